/*
 * Translates between LineSettings, RFC 2217 numbers, framed bytes and Russian trace text, for the
 * client and the server end of a connection. On the client side LineFrames compares two lines
 * through one row table and builds frames for what differs, and TakeFarEndCommand folds the
 * answers into the confirmed line. On the server side ReadPeerRequest extracts what a peer wants,
 * the caller applies it to the port, and only then does AnswerPeer report the line the port really
 * has. Both directions validate line values through TakeLineValue, so a value is accepted or
 * refused alike in each role. The functions keep no state of their own: the confirmed line, the
 * peer's flags and the list of waiting answers belong to the caller and are changed in place.
 */
#include "engine/protocol/rfc2217.h"

#include "engine/protocol/telnet.h"

#include <QStringList>

#include <array>

namespace
{

using namespace ComPort;

// Indexed directly by command code, so the order must follow ComPort::Command from 0 to
// LastCommand. LineFrames and PurgeFrame index it without a bound check; ComPortCommandName, which
// takes codes from the network, checks first.
const char *const CommandNames[] = {
    "SIGNATURE",           "SET-BAUDRATE",       "SET-DATASIZE",       "SET-PARITY",
    "SET-STOPSIZE",        "SET-CONTROL",        "NOTIFY-LINESTATE",   "NOTIFY-MODEMSTATE",
    "FLOWCONTROL-SUSPEND", "FLOWCONTROL-RESUME", "SET-LINESTATE-MASK", "SET-MODEMSTATE-MASK",
    "PURGE-DATA",
};

// The command a server's answer answers, or the command itself.
uint8_t Base(uint8_t command)
{
    // 101 becomes 1 and 100 becomes 0, while 0 to 99 pass unchanged. The result can still be an
    // unknown command: 113 gives 13, so callers need a default case or a bound check.
    return command >= ServerOffset ? uint8_t(command - ServerOffset) : command;
}

// Empty for 0 and for anything above 5. Callers test for the empty string to tell a known parity
// from an unknown one, so a placeholder text here would end up in the trace as if it were a
// parity.
QString ParityWord(uint8_t parity)
{
    static const char *const words[] = {"без чётности", "нечёт", "чёт", "маркер", "пробел"};
    return parity >= 1 && parity <= 5 ? QString::fromUtf8(words[parity - 1]) : QString();
}

// Follows the same convention as ParityWord: an empty string means that the number is not a stop
// size, and callers rely on that.
QString StopWords(uint8_t stop)
{
    static const char *const words[] = {"1 стоп-бит", "2 стоп-бита", "1,5 стоп-бита"};
    return stop >= 1 && stop <= 3 ? QString::fromUtf8(words[stop - 1]) : QString();
}

// Separates the SET-CONTROL values that describe the line's flow control from those for BREAK,
// DTR, RTS and the inbound direction. The query value 0 is excluded too, so a query can never be
// stored as a setting.
bool IsFlow(uint8_t control)
{
    return (control >= FlowNone && control <= FlowHardware) || control == FlowDcd ||
           control == FlowDsr;
}

QString ControlWords(uint8_t control)
{
    // Position in this table is the SET-CONTROL value itself, 0 to 19, queries included. A value
    // added to ComPort::Control needs its words at the same index; 20 and above fall through to
    // the numeric text.
    static const char *const words[] = {
        "управление потоком (запрос)",
        "без управления потоком",
        "XON/XOFF",
        "RTS/CTS",
        "BREAK (запрос)",
        "BREAK вкл.",
        "BREAK выкл.",
        "DTR (запрос)",
        "DTR вкл.",
        "DTR выкл.",
        "RTS (запрос)",
        "RTS вкл.",
        "RTS выкл.",
        "входящий поток (запрос)",
        "входящий поток без управления",
        "входящий поток XON/XOFF",
        "входящий поток RTS/CTS",
        "поток по DCD",
        "входящий поток по DTR",
        "поток по DSR",
    };
    return control < std::size(words) ? QString::fromUtf8(words[control])
                                      : QStringLiteral("значение %1").arg(control);
}

// Names are listed from bit 0 upwards, so names[0] belongs to the lowest bit. The text none stands
// for a byte with no bit set.
QString BitWords(uint8_t bits, const std::array<const char *, 8> &names, const QString &none)
{
    QStringList set;
    for (int bit = 0; bit < 8; ++bit) {
        if (bits & (1 << bit))
            set.append(QString::fromUtf8(names[size_t(bit)]));
    }
    return set.isEmpty() ? none : set.join(QStringLiteral(", "));
}

QString LineStateWords(uint8_t state)
{
    // The names run from bit 0 to bit 7. For example 0x60 has bits 5 and 6 set and gives "буфер
    // передачи пуст, сдвиговый регистр пуст".
    return BitWords(state,
                    {"данные готовы", "переполнение", "ошибка чётности", "ошибка кадра", "BREAK",
                     "буфер передачи пуст", "сдвиговый регистр пуст", "тайм-аут"},
                    QStringLiteral("событий нет"));
}

QString ModemStateWords(uint8_t state)
{
    // The high four bits are the lines, the low four which of them changed.
    static constexpr std::array<const char *, 4> lines = {"CTS", "DSR", "RI", "CD"};
    // One pass tests both halves of the byte for the same line. With 0x31, bits 0x10 and 0x20 put
    // CTS and DSR among the lines that are on, and bit 0x01 puts CTS among the changed ones.
    QStringList on, changed;
    for (int k = 0; k < 4; ++k) {
        if (state & (0x10 << k))
            on.append(QLatin1String(lines[size_t(k)]));
        if (state & (0x01 << k))
            changed.append(QLatin1String(lines[size_t(k)]));
    }
    QString text = on.isEmpty() ? QStringLiteral("все линии выкл.")
                                : QStringLiteral("вкл.: ") + on.join(QStringLiteral(", "));
    if (!changed.isEmpty())
        text += QStringLiteral("; изменились: ") + changed.join(QStringLiteral(", "));
    return text;
}

// Reads exactly four bytes without checking, so the caller must have made sure that value holds at
// least four. Going through uint8_t keeps bytes of 0x80 and above from being sign-extended into
// the higher ones: 00 00 25 80 gives 9600.
uint32_t BigEndian32(QByteArrayView value)
{
    uint32_t v = 0;
    for (qsizetype k = 0; k < 4; ++k)
        v = (v << 8) | uint8_t(value[k]);
    return v;
}

QByteArray Byte(uint8_t b)
{
    return QByteArray(1, char(b));
}

// The text may come from the far end, so anything outside printable ASCII becomes a dot, which
// keeps control characters and line breaks out of the trace. Bytes are replaced one for one, so
// the length still shows.
QString Quoted(QByteArrayView text)
{
    QString out = QStringLiteral("\"");
    for (const char c : text)
        out.append(uchar(c) >= 0x20 && uchar(c) <= 0x7E ? QChar(QLatin1Char(c)) : QChar(u'.'));
    return out + u'"';
}

// What the far end is told of a port's line: one row per property, in the order sent, over
// the line in RFC 2217's numbers.
struct LineFrameRow {
    // Also the index into CommandNames when LineFrames names the frame.
    Command command;
    int width;                                // value bytes
    // Plain function pointers, so the lambdas in the table must not capture anything.
    uint32_t (*value)(const ComPortLine &);   // the field
    QString (*describe)(const ComPortLine &); // for the trace: "скорость 19200"
};

// Row order is the order in which frames go out and changes are described. A new line property
// needs a row here to be both sent and traced. The describe functions expect a line made by
// ComPortLineOf, whose stop size is 1 or 2 and whose flow is 1 to 3; other values would fall into
// the last wording.
const LineFrameRow LineFrameRows[] = {
    {SetBaudrate, 4, [](const ComPortLine &l) { return l.baud; },
     [](const ComPortLine &l) { return QStringLiteral("скорость %1").arg(l.baud); }},
    {SetDatasize, 1, [](const ComPortLine &l) { return uint32_t(l.dataSize); },
     [](const ComPortLine &l) {
         return l.dataSize == 0 ? QStringLiteral("биты данных: не менять")
                                : QStringLiteral("%1 бит данных").arg(l.dataSize);
     }},
    {SetParity, 1, [](const ComPortLine &l) { return uint32_t(l.parity); },
     [](const ComPortLine &l) {
         static const char *const names[] = {"не менять", "нет",    "нечёт",
                                             "чёт",       "маркер", "пробел"};
         // The remainder keeps the index inside the six names, because parity is copied from the
         // settings without a range check.
         return QStringLiteral("чётность: %1").arg(QString::fromUtf8(names[l.parity % 6]));
     }},
    {SetStopsize, 1, [](const ComPortLine &l) { return uint32_t(l.stopSize); },
     [](const ComPortLine &l) {
         return l.stopSize == 2 ? QStringLiteral("2 стоповых бита")
                                : QStringLiteral("1 стоповый бит");
     }},
    {SetControl, 1, [](const ComPortLine &l) { return uint32_t(l.flow); },
     [](const ComPortLine &l) {
         return QStringLiteral("управление потоком: %1")
             .arg(l.flow == FlowXonXoff    ? QStringLiteral("XON/XOFF")
                  : l.flow == FlowHardware ? QStringLiteral("RTS/CTS")
                                           : QStringLiteral("нет"));
     }},
};

} // namespace

QByteArray ComPortFrame(uint8_t command, QByteArrayView value)
{
    QByteArray frame;
    // Room for the worst case: six framing bytes plus a value in which each byte has to be
    // doubled.
    frame.reserve(6 + 2 * value.size());
    frame.append(char(Telnet::IAC))
        .append(char(Telnet::SB))
        .append(char(Telnet::ComPortOption))
        .append(char(command));
    // An undoubled 0xFF would be read as the start of a Telnet command and end the value early. A
    // speed of 255 therefore travels as 00 00 00 FF FF, while 9600 needs no doubling and makes a
    // 10-byte frame: FF FA 2C 01 00 00 25 80 FF F0.
    for (const char b : value) {
        frame.append(b);
        if (uint8_t(b) == Telnet::IAC)
            frame.append(b);
    }
    frame.append(char(Telnet::IAC)).append(char(Telnet::SE));
    return frame;
}

QByteArray ComPortValue(uint32_t value, int width)
{
    // The bytes start uninitialized because the loop writes each of them. With width 4 the shifts
    // are 24, 16, 8 and 0; with width 1 only the low byte of the number is kept. A width above 4
    // would shift by 32 bits or more, which is undefined.
    QByteArray bytes(width, Qt::Uninitialized);
    for (int k = 0; k < width; ++k)
        bytes[k] = char(value >> (8 * (width - 1 - k)));
    return bytes;
}

ComPortLine ComPortLineOf(const LineSettings &line)
{
    // Data bits and parity are already held in RFC 2217's numbers and are copied. Stop bits other
    // than Two become 1, and flow control other than Hardware or XonXoff becomes FlowNone, so
    // these two fields are never 0 here.
    ComPortLine out;
    out.baud = line.baudrate;
    out.dataSize = line.dataBits;
    out.parity = line.parity;
    out.stopSize = line.stopBits == LineSettings::StopBits::Two ? 2 : 1;
    out.flow = line.flowControl == LineSettings::FlowControl::Hardware  ? FlowHardware
               : line.flowControl == LineSettings::FlowControl::XonXoff ? FlowXonXoff
                                                                        : FlowNone;
    return out;
}

bool TakeLineValue(ComPortLine &line, uint8_t command, QByteArrayView value)
{
    // An empty value is treated as 0, which fails each one-byte range check below, so a missing
    // value and a query are both refused. Checks come before the assignment, hence a false result
    // means that line is untouched.
    const uint8_t v = value.isEmpty() ? 0 : uint8_t(value[0]);
    switch (command) {
    case SetBaudrate:
        // Some servers send 4 more zero bytes (pyserial's notes on sredird): the first 4 count.
        if (value.size() < 4 || BigEndian32(value) == 0)
            return false;
        line.baud = BigEndian32(value);
        return true;
    case SetDatasize:
        if (v < 5 || v > 8)
            return false;
        line.dataSize = v;
        return true;
    case SetParity:
        if (v < 1 || v > 5)
            return false;
        line.parity = v;
        return true;
    case SetStopsize:
        if (v < 1 || v > 3)
            return false;
        line.stopSize = v;
        return true;
    case SetControl:
        // BREAK, DTR, RTS and inbound flow values share this command but are no part of the line,
        // so they return false. TakeFarEndCommand depends on that to tell them from a confirmed
        // flow control.
        if (!IsFlow(v))
            return false;
        line.flow = v;
        return true;
    default:
        return false;
    }
}

QList<LineFrame> LineFrames(const LineSettings &line, const LineSettings &told)
{
    // Both sides go through the same mapping, so the comparison is between the numbers that would
    // be sent. From 9600 with one stop bit to 19200 with two, the result is SET-BAUDRATE then
    // SET-STOPSIZE. Data bits going from 8 to 0 differ but produce no frame.
    const ComPortLine to = ComPortLineOf(line);
    const ComPortLine from = ComPortLineOf(told);
    QList<LineFrame> frames;
    for (const LineFrameRow &row : LineFrameRows) {
        const uint32_t value = row.value(to);
        if (value != row.value(from) && value != 0)
            frames.append({CommandNames[row.command], value,
                           ComPortFrame(row.command, ComPortValue(value, row.width))});
    }
    return frames;
}

LineSettings ToldAfter(const LineSettings &told, QByteArrayView frame)
{
    const TelnetCommand command = ParseTelnetCommand(frame);
    if (command.kind != TelnetCommand::Kind::Subnegotiation ||
        command.option != Telnet::ComPortOption || command.payload.isEmpty())
        return told;
    ComPortLine line = ComPortLineOf(told);
    line.dataSize = told.dataBits;
    line.parity = told.parity;
    // Base lets a command (1) and an answer (101) count the same, since either one informs the far
    // end of the value. Inbound flow, DTR and BREAK answers are refused by TakeLineValue and so
    // leave told as it was.
    if (!TakeLineValue(line, Base(uint8_t(command.payload[0])),
                       QByteArrayView(command.payload).sliced(1)))
        return told;
    // Starting from a copy keeps whatever the frame did not carry.
    LineSettings out = told;
    out.baudrate = line.baud;
    out.dataBits = line.dataSize;
    out.parity = line.parity;
    // One and a half stop bits (3) is valid in RFC 2217 but is not converted, so the earlier
    // setting stays. The cast relies on the StopBits enumerators having the numeric values 1 and
    // 2.
    if (line.stopSize == 1 || line.stopSize == 2)
        out.stopBits = LineSettings::StopBits(line.stopSize);
    // DCD and DSR flow control match none of these branches and leave the earlier setting in
    // place.
    if (line.flow == FlowNone)
        out.flowControl = LineSettings::FlowControl::None;
    else if (line.flow == FlowXonXoff)
        out.flowControl = LineSettings::FlowControl::XonXoff;
    else if (line.flow == FlowHardware)
        out.flowControl = LineSettings::FlowControl::Hardware;
    return out;
}

QStringList LineChanges(const LineSettings &before, const LineSettings &line)
{
    const ComPortLine to = ComPortLineOf(line);
    const ComPortLine from = ComPortLineOf(before);
    QStringList changes;
    for (const LineFrameRow &row : LineFrameRows) {
        // Unlike LineFrames, a change to 0 is reported here as well, with the wording "не менять",
        // although no frame is sent for it.
        if (row.value(to) != row.value(from))
            changes << row.describe(to);
    }
    return changes;
}

LineFrame PurgeFrame(unsigned flush)
{
    // The two bits combine into PurgeBoth: 1 | 2 = 3. A flush with neither bit still yields a
    // frame, with value 0, so callers should pass at least one of them.
    const uint32_t value = ((flush & FlushInput) ? uint32_t(PurgeReceive) : 0u) |
                           ((flush & FlushOutput) ? uint32_t(PurgeTransmit) : 0u);
    return {CommandNames[PurgeData], value, ComPortFrame(PurgeData, ComPortValue(value, 1))};
}

QString ComPortLineWords(const ComPortLine &line)
{
    // Unknown fields are skipped rather than marked, so a line with only speed and parity
    // confirmed reads "9600 бод, чёт".
    QStringList parts;
    if (line.baud != 0)
        parts.append(QStringLiteral("%1 бод").arg(line.baud));
    if (line.dataSize != 0)
        parts.append(QStringLiteral("%1 бит").arg(line.dataSize));
    if (!ParityWord(line.parity).isEmpty())
        parts.append(ParityWord(line.parity));
    if (!StopWords(line.stopSize).isEmpty())
        parts.append(StopWords(line.stopSize));
    if (IsFlow(line.flow))
        parts.append(ControlWords(line.flow));
    return parts.join(QStringLiteral(", "));
}

QString ComPortLineText(const ComPortLine &line)
{
    QStringList parts;
    if (line.baud != 0)
        parts.append(QStringLiteral("%1 бод").arg(line.baud));
    // The usual short form (8N1): data bits, parity's letter, stop bits; ? for what is unknown.
    if (line.dataSize != 0 || line.parity != 0 || line.stopSize != 0) {
        static const char parity[] = "NOEMS";
        static const char *const stop[] = {"1", "2", "1,5"};
        parts.append(
            (line.dataSize != 0 ? QString::number(line.dataSize) : QStringLiteral("?")) +
            QLatin1Char(line.parity >= 1 && line.parity <= 5 ? parity[line.parity - 1] : '?') +
            (line.stopSize >= 1 && line.stopSize <= 3 ? QLatin1String(stop[line.stopSize - 1])
                                                      : QLatin1String("?")));
    }
    if (line.flow == FlowNone)
        parts.append(QStringLiteral("без управления потоком"));
    else if (IsFlow(line.flow))
        parts.append(ControlWords(line.flow).remove(QStringLiteral("поток по ")));
    return parts.join(QStringLiteral(", "));
}

QString ComPortCommandName(uint8_t command)
{
    // The lookup uses the base code, but an unknown command is printed with the number that
    // arrived: 177 has base 77 and is shown as "команда 177".
    const uint8_t base = Base(command);
    return base <= LastCommand ? QLatin1String(CommandNames[base])
                               : QStringLiteral("команда %1").arg(command);
}

QString ComPortValueWords(uint8_t command, QByteArrayView value)
{
    const uint8_t base = Base(command);
    // SET-BAUDRATE is exempt from the first-byte test because usual speeds begin with a zero byte:
    // 9600 is 00 00 25 80. Its query is recognized below by the whole number being 0.
    const bool query = value.isEmpty() || (base != SetBaudrate && uint8_t(value[0]) == 0);
    const QString asked = QStringLiteral("(запрос)");
    switch (base) {
    case Signature:
        return value.isEmpty() ? asked : Quoted(value);
    case SetBaudrate:
        // This check must precede BigEndian32, which reads four bytes regardless. An empty value
        // is thus described as too short, not as a query.
        if (value.size() < 4)
            return QStringLiteral("(короче 4 байт)");
        return BigEndian32(value) == 0 ? asked : QStringLiteral("%1 бод").arg(BigEndian32(value));
    case SetDatasize:
        return query ? asked : QStringLiteral("%1 бит").arg(uint8_t(value[0]));
    case SetParity:
        if (query)
            return asked;
        return ParityWord(uint8_t(value[0])).isEmpty()
                   ? QStringLiteral("значение %1").arg(uint8_t(value[0]))
                   : ParityWord(uint8_t(value[0]));
    case SetStopsize:
        if (query)
            return asked;
        return StopWords(uint8_t(value[0])).isEmpty()
                   ? QStringLiteral("значение %1").arg(uint8_t(value[0]))
                   : StopWords(uint8_t(value[0]));
    case SetControl:
        // ControlWords names the queries itself, because this command has several (0, 4, 7, 10 and
        // 13) and a bare "(запрос)" would hide which state is being asked about.
        return value.isEmpty() ? asked : ControlWords(uint8_t(value[0]));
    case NotifyLinestate:
        return value.isEmpty() ? asked : LineStateWords(uint8_t(value[0]));
    case NotifyModemstate:
        return value.isEmpty() ? asked : ModemStateWords(uint8_t(value[0]));
    case SetLinestateMask:
    case SetModemstateMask:
        return value.isEmpty()
                   ? asked
                   : QStringLiteral("маска 0x%1").arg(uint8_t(value[0]), 2, 16, QLatin1Char('0'));
    case PurgeData: {
        static const char *const words[] = {"приёмный буфер", "буфер передачи", "оба буфера"};
        const uint8_t v = value.isEmpty() ? 0 : uint8_t(value[0]);
        return v >= 1 && v <= 3 ? QString::fromUtf8(words[v - 1])
                                : QStringLiteral("значение %1").arg(v);
    }
    default:
        // An unknown command's value is shown as spaced hexadecimal bytes; without a value the
        // text is empty, which is why callers trim the joined string.
        return value.isEmpty() ? QString()
                               : QString::fromLatin1(value.toByteArray().toHex(' ').toUpper());
    }
}

FarEndStep TakeFarEndCommand(ComPortLine &confirmed, QByteArrayView payload,
                             QByteArrayView signature)
{
    FarEndStep step;
    const QByteArrayView empty;
    // An empty payload reads as command 0, the same number as SIGNATURE, so the emptiness test
    // below has to come before any decision made on command.
    const uint8_t command = payload.isEmpty() ? 0 : uint8_t(payload[0]);
    const QByteArrayView value = payload.isEmpty() ? empty : payload.sliced(1);
    const QString name = ComPortCommandName(command);
    const QString valueWords = ComPortValueWords(command, value);
    const auto told = [&] {
        return QStringLiteral("удалённая сторона: %1 %2").arg(name, valueWords).trimmed();
    };
    if (payload.isEmpty()) {
        step.words = QStringLiteral("удалённая сторона: COM-PORT-OPTION без команды");
        return step;
    }
    if (command < ServerOffset) {
        // A client's command: this channel is the client and answers none but SIGNATURE's
        // server form below.
        step.words =
            QStringLiteral("удалённая сторона прислала %1 %2 (команда клиента: без ответа)")
                .arg(name, valueWords);
        return step;
    }
    // TakeLineValue edits confirmed in place, so the old line must be copied first for the
    // comparison at the end.
    const ComPortLine before = confirmed;
    bool lineReply = true;
    bool valid = !value.isEmpty();
    switch (Base(command)) {
    case SetBaudrate:
    case SetDatasize:
    case SetParity:
    case SetStopsize:
        // Replaces the initial guess made from the value's presence: a present but out-of-range
        // value, such as a data size of 9, is also invalid and leads to the message that quotes
        // the still confirmed line.
        valid = TakeLineValue(confirmed, Base(command), value);
        break;
    case SetControl:
        // A refusal here does not mean a bad value: an answer about DTR or BREAK is ordinary but
        // says nothing of the line, so it takes the plain trace path instead of the invalid-value
        // one.
        lineReply = TakeLineValue(confirmed, SetControl, value);
        break;
    case Signature:
        lineReply = false;
        if (value.isEmpty()) {
            // The reply carries the client's code 0, not 100, since this side is the client. A
            // signature with text needs no reply and is only traced.
            step.answer = ComPortFrame(Signature, signature);
            step.words = QStringLiteral("удалённая сторона запросила подпись: отправлено %1")
                             .arg(Quoted(signature));
            return step;
        }
        break;
    default:
        lineReply = false;
        break;
    }
    if (!lineReply) {
        step.words = told();
        return step;
    }
    if (!valid) {
        step.words = QStringLiteral("удалённая сторона: %1 %2, такого значения нет; линия: %3")
                         .arg(name, valueWords,
                              confirmed == ComPortLine() ? QStringLiteral("не подтверждена")
                                                         : ComPortLineWords(confirmed));
        return step;
    }
    // A repeated confirmation of the same value is traced but does not count as a change. With
    // 9600 confirmed, the payload 101, 00 00 4B 00 sets 19200 and makes this true; the same
    // payload again makes it false.
    step.lineChanged = confirmed != before;
    step.words = QStringLiteral("удалённая сторона: ") + ComPortLineWords(confirmed);
    return step;
}

PeerAsk ReadPeerRequest(QByteArrayView payload)
{
    PeerAsk ask;
    // A command without a value asks nothing of the port. This also guarantees that payload[1]
    // exists for the read below.
    if (payload.size() < 2)
        return ask;
    const auto command = uint8_t(payload[0]);
    const auto v = uint8_t(payload[1]);
    if (command == PurgeData) {
        if (v >= PurgeReceive && v <= PurgeBoth)
            ask.purge = v;
    } else {
        // The result can be ignored because a refused value or a query leaves the field at 0,
        // which already means "not asked for". The command is not passed through Base, so a
        // server's number such as 101 sets nothing.
        TakeLineValue(ask.line, command, payload.sliced(1));
        // A speed no serial line has is not asked of the port; the answer tells its own.
        if (!SpeedALineCanHave(ask.line.baud))
            ask.line.baud = 0;
    }
    return ask;
}

QByteArray AnswerPeer(ComPortPeer &peer, QByteArrayView payload, const ComPortLine &port,
                      QByteArrayView signature)
{
    if (payload.isEmpty())
        return QByteArray();
    const auto command = uint8_t(payload[0]);
    const QByteArrayView value = payload.sliced(1);
    const uint8_t v = value.isEmpty() ? 0 : uint8_t(value[0]);
    // The commands that reach this lambda are at most 12, so adding ServerOffset stays within a
    // byte.
    const auto reply = [command](const QByteArray &with) {
        return ComPortFrame(uint8_t(command + ServerOffset), with);
    };
    // Codes from ServerOffset upwards match no case and get no reply, so two ends that both act as
    // servers cannot keep answering each other's answers.
    switch (command) {
    case Signature:
        return value.isEmpty() ? reply(signature.toByteArray()) : QByteArray();
    case SetBaudrate:
        // The peer hears the port's actual speed, not the one it requested, so the caller must
        // apply the result of ReadPeerRequest before calling this. A refused speed is thereby
        // answered with the one still in force.
        return value.size() >= 4 ? reply(ComPortValue(port.baud, 4)) : QByteArray();
    case SetDatasize:
        return value.isEmpty() ? QByteArray() : reply(Byte(port.dataSize));
    case SetParity:
        return value.isEmpty() ? QByteArray() : reply(Byte(port.parity));
    case SetStopsize:
        return value.isEmpty() ? QByteArray() : reply(Byte(port.stopSize));
    case SetControl:
        if (value.isEmpty())
            return QByteArray();
        switch (v) {
        case FlowRequest:
        case FlowNone:
        case FlowXonXoff:
        case FlowHardware:
        case FlowDcd:
        case FlowDsr:
            return reply(Byte(port.flow));
        case InFlowRequest:
        case InFlowNone:
        case InFlowXonXoff:
        case InFlowHardware:
        case InFlowDtr:
            // The port's flow control works both ways.
            return reply(Byte(port.flow == FlowXonXoff    ? InFlowXonXoff
                              : port.flow == FlowHardware ? InFlowHardware
                                                          : InFlowNone));
        case BreakOn:
        case BreakOff:
            // A set command stores the state and then falls through to the query's reply, so
            // setting and asking give the same kind of answer. DTR and RTS below work the same
            // way: value 9 clears peer.dtr and is answered with 9, as is a later query 7.
            peer.breakOn = v == BreakOn;
            [[fallthrough]];
        case BreakRequest:
            return reply(Byte(peer.breakOn ? BreakOn : BreakOff));
        case DtrOn:
        case DtrOff:
            peer.dtr = v == DtrOn;
            [[fallthrough]];
        case DtrRequest:
            return reply(Byte(peer.dtr ? DtrOn : DtrOff));
        case RtsOn:
        case RtsOff:
            peer.rts = v == RtsOn;
            [[fallthrough]];
        case RtsRequest:
            return reply(Byte(peer.rts ? RtsOn : RtsOff));
        default:
            return QByteArray();
        }
    case NotifyLinestate:
        return reply(Byte(0));
    case NotifyModemstate:
        return reply(Byte(0));
    case FlowControlSuspend:
    case FlowControlResume:
        // Only the flag is recorded; holding data back is left to the caller.
        peer.suspended = command == FlowControlSuspend;
        return QByteArray();
    case SetLinestateMask:
    case SetModemstateMask:
        if (value.isEmpty())
            return QByteArray();
        (command == SetLinestateMask ? peer.lineStateMask : peer.modemStateMask) = v;
        return reply(Byte(v));
    case PurgeData:
        // The purge is acknowledged by echoing its value, using the same range that
        // ReadPeerRequest accepts, so a value that asked for no purge is not acknowledged.
        return v >= PurgeReceive && v <= PurgeBoth ? reply(Byte(v)) : QByteArray();
    default:
        return QByteArray();
    }
}

QString PeerRequestWords(QByteArrayView payload, const QByteArray &answer)
{
    if (payload.isEmpty())
        return QStringLiteral("COM-PORT-OPTION без команды, без ответа");
    const auto command = uint8_t(payload[0]);
    // Trimming removes the space left behind when the value has no words, as with
    // FLOWCONTROL-SUSPEND.
    const QString asked =
        (ComPortCommandName(command) + u' ' + ComPortValueWords(command, payload.sliced(1)))
            .trimmed();
    // The answer is a complete frame, so it is parsed back to reach its value. An empty one yields
    // no sub-negotiation payload and is traced as unanswered.
    const TelnetCommand reply = ParseTelnetCommand(answer);
    if (reply.kind != TelnetCommand::Kind::Subnegotiation || reply.payload.isEmpty())
        return asked + QStringLiteral(", без ответа");
    const QString told =
        ComPortValueWords(uint8_t(reply.payload[0]), QByteArrayView(reply.payload).sliced(1));
    return asked + QStringLiteral(", ответ: ") + told;
}

bool PendingAnswers::admit(const QByteArray &answer, qint64 sent, qint64 waiting)
{
    // Position in the stream up to which bytes have left the queue. Say a 10-byte answer was
    // admitted at sent = 100, so its end is 110. At sent = 150 with 45 waiting, gone is 105 and an
    // identical answer is refused; with 40 waiting, gone is 110, the entry is dropped and the
    // answer is admitted.
    const qint64 gone = sent - waiting;
    std::erase_if(m_waiting, [gone](const Waiting &w) { return w.end <= gone; });
    for (const Waiting &w : m_waiting) {
        if (w.bytes == answer)
            return false;
    }
    // The recorded end assumes that the answer is handed over next, directly behind the sent
    // bytes. If the caller queued something else first or dropped the answer after a true result,
    // the entry would expire at the wrong moment.
    m_waiting.push_back({answer, sent + answer.size()});
    return true;
}
