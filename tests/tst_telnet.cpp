// Pure Telnet and RFC 2217 code over the decoder's command log: the commands taken apart, the
// option negotiation's answers (real peers' openings, repeats, refusals, a peer that asks
// again for ever) whatever the block split, a client channel's understanding of its far end,
// and a server channel's answers to its peers.
#include "engine/protocol/rfc2217.h"
#include "engine/protocol/telnet.h"

#include <QTest>

namespace
{
// Two hex digits give one byte. QByteArray::fromHex skips characters that are not hex digits
// instead of failing, so a typo in a row shortens the bytes silently and shows up as a wrong
// comparison.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// What a connection's negotiation answers to wire, decoded in blocks cut at cuts, and the
// data left for the port.
struct Answered {
    QByteArray answers;
    QByteArray data;
};
// The caller owns negotiation, so what was agreed or refused carries over from call to call. The
// decoder is local: a command may span the blocks of one call but not two calls. The cuts must
// ascend and lie within wire, because each block runs from the previous bound to the next.
Answered Negotiate(TelnetNegotiation &negotiation, const QByteArray &wire,
                   const QList<qsizetype> &cuts = {})
{
    NvtDecoder decoder;
    QList<QByteArray> log;
    // Commands are taken out of the data, so this log is where the loop below finds them; it has
    // to be set before the first decode.
    decoder.setCommandLog(&log);
    Answered out;
    qsizetype from = 0;
    QList<qsizetype> bounds = cuts;
    // The end of the wire is the last bound, so cuts {a, b} give three blocks and no cuts give
    // one. Equal bounds give an empty block, which the decoder has to accept without losing its
    // place.
    bounds.append(wire.size());
    for (const qsizetype to : bounds) {
        // The block is decoded over itself: decode returns how many data bytes it wrote, and
        // truncate drops the rest. When the block is the whole wire, mid may share its buffer;
        // data() then detaches, so the caller's wire is not overwritten.
        QByteArray block = wire.mid(from, to - from);
        block.truncate(decoder.decode(block.constData(), block.size(), block.data()));
        out.data += block;
        for (const QByteArray &bytes : std::as_const(log)) {
            const TelnetCommand command = ParseTelnetCommand(bytes);
            // Sub-negotiations and other commands are parsed too but get no answer here, since the
            // negotiation deals in a verb and an option.
            if (command.kind == TelnetCommand::Kind::Negotiation)
                out.answers += negotiation.answer(command.verb, command.option);
        }
        // Without this the next block would hand the same commands to the negotiation again, and a
        // replayed DO and DONT pair, for one, would draw extra answers.
        log.clear();
        from = to;
    }
    return out;
}

// A zero field stands for "not known" or "not asked". The codes as the rows below use them: parity
// 1 none, 2 odd, 3 even; stop 1 one, 2 two, 3 one and a half; flow 1 none, 2 XON/XOFF, 3 RTS/CTS.
// Four neighbouring arguments have the same type, so a swapped pair compiles without complaint.
ComPortLine Line(uint32_t baud, uint8_t data, uint8_t parity, uint8_t stop, uint8_t flow)
{
    ComPortLine line;
    line.baud = baud;
    line.dataSize = data;
    line.parity = parity;
    line.stopSize = stop;
    line.flow = flow;
    return line;
}
} // namespace

// Qt Test runs the private slots as tests and calls a slot ending in _data first, to fill the rows
// for the slot of the same name without the ending. The class has no fields: the objects under
// test are built inside the slots, so no test depends on another having run.
class TestTelnet : public QObject
{
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void commandNames();
    void negotiation_data();
    void negotiation();
    void peerAskingForEver();
    void twoSidesNeverLoop();
    void farEnd_data();
    void farEnd();
    void farEndSession();
    void peerAnswers_data();
    void peerAnswers();
    void lineWords();
    void speedsALineCanHave_data();
    void speedsALineCanHave();
    void toldAfter_data();
    void toldAfter();
    void pendingAnswers();
    void offeredOptions_data();
    void offeredOptions();
    void textMode_data();
    void textMode();
};

// The kind column is compared with int(command.kind), so the rows depend on the order of the
// enumerators. The expected payload is what lies between the option byte and IAC SE, with doubled
// 0xFF bytes already made single.
void TestTelnet::parse_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("kind"); // 0 negotiation, 1 sub-negotiation, 2 other
    QTest::addColumn<int>("verb");
    QTest::addColumn<int>("option");
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("DO COM-PORT-OPTION") << hex("fffd2c") << 0 << 0xfd << 44 << QByteArray();
    QTest::newRow("WONT ECHO") << hex("fffc01") << 0 << 0xfc << 1 << QByteArray();
    // The bytes split as ff fa 2c, then 65 00 00 4b 00, then ff f0. The command byte 65 stays in
    // the payload, and the value after it is big-endian: 0x4b00 is 19200.
    QTest::newRow("SET-BAUDRATE answer")
        << hex("fffa2c6500004b00fff0") << 1 << 0xfa << 44 << hex("6500004b00");
    QTest::newRow("escaped IAC in the value is one byte")
        << hex("fffa2c0100ffff0000fff0") << 1 << 0xfa << 44 << hex("0100ff0000");
    // Pairs have to be read from the left: ff ff is one data byte and the following ff f0 is the
    // end, which leaves 0b ff.
    QTest::newRow("escaped IAC right before SE")
        << hex("fffa2c0bfffffff0") << 1 << 0xfa << 44 << hex("0bff");
    // An empty payload is still a complete sub-negotiation; the kind tells it from a broken one,
    // whose payload is empty as well.
    QTest::newRow("empty sub-negotiation of an option")
        << hex("fffa18fff0") << 1 << 0xfa << 24 << QByteArray();
    // A broken sub-negotiation keeps its verb 0xfa but gives up the option and the payload, so
    // half a value cannot be taken for a whole one.
    QTest::newRow("cut short by data (no IAC SE)")
        << hex("fffa2c01000025") << 2 << 0xfa << 0 << QByteArray();
    // The last two bytes are ff f0, yet that ff is the second half of an escaped pair. Looking
    // just at the tail would accept this command; walking the pairs shows that it has no end.
    QTest::newRow("cut short after an escaped IAC and an F0 byte")
        << hex("fffa2cfffff0") << 2 << 0xfa << 0 << QByteArray();
    // Inside a sub-negotiation IAC may be followed by IAC or SE. Here 41 follows, so the whole
    // command is rejected although it ends in a proper ff f0.
    QTest::newRow("stray IAC inside") << hex("fffa2c01ff41fff0") << 2 << 0xfa << 0 << QByteArray();
    QTest::newRow("NOP") << hex("fff1") << 2 << 0xf1 << 0 << QByteArray();
    QTest::newRow("negotiation without its option")
        << hex("fffb") << 2 << 0xfb << 0 << QByteArray();
    QTest::newRow("not a command") << hex("41") << 2 << 0 << 0 << QByteArray();
}

void TestTelnet::parse()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, kind);
    QFETCH(int, verb);
    QFETCH(int, option);
    QFETCH(QByteArray, payload);
    const TelnetCommand command = ParseTelnetCommand(bytes);
    QCOMPARE(int(command.kind), kind);
    QCOMPARE(int(command.verb), verb);
    QCOMPARE(int(command.option), option);
    // Byte arrays are compared as spaced hex here and in the other tests, so a failure prints
    // readable bytes.
    QCOMPARE(command.payload.toHex(' '), payload.toHex(' '));
}

// An option without a name is shown by its decimal number (0x63 is 99), and so is an unknown
// command (0xef is 239). A sub-negotiation is named by its option alone, without its value.
void TestTelnet::commandNames()
{
    QCOMPARE(TelnetCommandName(hex("fffb2c")), QStringLiteral("WILL COM-PORT-OPTION"));
    QCOMPARE(TelnetCommandName(hex("fffe01")), QStringLiteral("DONT ECHO"));
    QCOMPARE(TelnetCommandName(hex("fffd18")), QStringLiteral("DO TERMINAL-TYPE"));
    QCOMPARE(TelnetCommandName(hex("fffd63")), QStringLiteral("DO 99"));
    QCOMPARE(TelnetCommandName(hex("fffa2c0100002580fff0")), QStringLiteral("SB COM-PORT-OPTION"));
    QCOMPARE(TelnetCommandName(hex("fff9")), QStringLiteral("GA"));
    QCOMPARE(TelnetCommandName(hex("ffef")), QStringLiteral("команда 239"));
}

void TestTelnet::negotiation_data()
{
    // What the far end sends (with data between, which must reach the port untouched) and
    // what this program answers, in order.
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QByteArray>("answers");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("comPort"); // COM-PORT-OPTION agreed afterwards
    // DO is answered with WILL and WILL with DO. This row and the next show that agreement in
    // either direction alone is enough for comPortAgreed().
    QTest::newRow("DO COM-PORT-OPTION") << hex("fffd2c") << hex("fffb2c") << QByteArray() << true;
    QTest::newRow("WILL COM-PORT-OPTION") << hex("fffb2c") << hex("fffd2c") << QByteArray() << true;
    QTest::newRow("BINARY both ways")
        << hex("fffd00fffb00") << hex("fffb00fffd00") << QByteArray() << false;
    // The two directions are refused with different verbs: WILL (fb) gets DONT (fe), DO (fd) gets
    // WONT (fc).
    QTest::newRow("ECHO refused both ways")
        << hex("fffb01fffd01") << hex("fffe01fffc01") << QByteArray() << false;
    QTest::newRow("an unknown option refused")
        << hex("41fffd1842") << hex("fffc18") << hex("4142") << false;
    // Silence on a request that changes nothing is the rule that ends an exchange. If a repeat
    // were confirmed, two such sides could go on confirming each other.
    QTest::newRow("a request repeated is answered once")
        << hex("fffd2cfffd2cfffb00fffb00") << hex("fffb2cfffd00") << QByteArray() << true;
    QTest::newRow("a refused request repeated is refused once")
        << hex("fffb03fffb03fffd03fffd03") << hex("fffe03fffc03") << QByteArray() << false;
    // Four commands, three answers: DO gets WILL, DONT gets WONT, the second DONT finds the option
    // off and gets nothing, the last DO gets WILL. An option the peer turned off is not held as
    // refused, so it can be agreed again.
    QTest::newRow("DONT after agreement is acknowledged, then DO agreed again")
        << hex("fffd2cfffe2cfffe2cfffd2c") << hex("fffb2cfffc2cfffb2c") << QByteArray() << true;
    QTest::newRow("WONT and DONT of what is off: no answer")
        << hex("fffc2cfffe00fffc01") << QByteArray() << QByteArray() << false;
    QTest::newRow("WONT after a refusal: no answer")
        << hex("fffb01fffc01") << hex("fffe01") << QByteArray() << false;
    // Seven commands, six answers: the fourth, DONT ECHO, concerns this side's own ECHO, which is
    // off already, so it gets nothing. The WILL ECHO before it is about the peer's side and is
    // refused.
    QTest::newRow("ser2net's opening")
        << hex("fffb03fffd03fffb01fffe01fffd00fffb00fffd2c")
        << hex("fffe03fffc03fffe01fffb00fffd00fffb2c") << QByteArray() << true;
    QTest::newRow("pyserial PortManager's opening")
        << hex("fffb01fffb03fffd00fffb2c") << hex("fffe01fffe03fffb00fffd2c") << QByteArray()
        << true;
    QTest::newRow("pyserial rfc2217 client's opening")
        << hex("fffd01fffb03fffd03fffd2cfffb2c") << hex("fffc01fffe03fffc03fffb2cfffd2c")
        << QByteArray() << true;
    // Four data bytes remain, 61 ff 62 63: the doubled ff becomes one, and the sub-negotiation
    // leaves neither data nor an answer.
    QTest::newRow("inside data, IAC IAC and a sub-negotiation")
        << hex("61ffff62fffa2c6500002580fff0fffd2c63") << hex("fffb2c") << hex("61ff6263") << true;
}

void TestTelnet::negotiation()
{
    QFETCH(QByteArray, wire);
    QFETCH(QByteArray, answers);
    QFETCH(QByteArray, data);
    QFETCH(bool, comPort);
    // Whole, then cut at every place and every pair of places: the same answers and data.
    for (qsizetype a = 0; a <= wire.size(); ++a) {
        for (qsizetype b = a; b <= wire.size(); ++b) {
            // A fresh negotiation for every pair of cuts: one that had seen the wire before would
            // stay silent on the repeated requests.
            TelnetNegotiation negotiation;
            const Answered got = Negotiate(negotiation, wire, {a, b});
            QCOMPARE(got.answers.toHex(' '), answers.toHex(' '));
            QCOMPARE(got.data.toHex(' '), data.toHex(' '));
            QCOMPARE(negotiation.comPortAgreed(), comPort);
        }
    }
}

void TestTelnet::peerAskingForEver()
{
    // A peer that asks again after every refusal gets one refusal, then silence; a new
    // connection (reset) is refused once more.
    TelnetNegotiation negotiation;
    int refusals = 0;
    for (int round = 0; round < 50; ++round) {
        // WILL speaks of the peer's side of the option and the DO below of this side's. The
        // negotiation remembers them separately, so they can be refused separately.
        if (!negotiation.answer(Telnet::WILL, Telnet::Echo).isEmpty())
            ++refusals;
        if (!negotiation.answer(Telnet::DO, 24).isEmpty())
            ++refusals;
    }
    // One refusal for WILL ECHO and one for DO 24, both in the first round; the other 49 rounds
    // pass in silence.
    QCOMPARE(refusals, 2);
    QCOMPARE(negotiation.remote(Telnet::Echo), OptionState::Refused);
    // What was refused belongs to one connection. Without a reset between connections, a new
    // peer's first request would meet silence instead of a refusal.
    negotiation.reset();
    QCOMPARE(negotiation.answer(Telnet::WILL, Telnet::Echo).toHex(' '), hex("fffe01").toHex(' '));
}

void TestTelnet::twoSidesNeverLoop()
{
    // Two negotiators, each answering what the other sent, from an opening of every kind for the
    // options that matter: the exchange ends within three rounds (an answer, the answer to
    // it taken as a request, silence).
    const uint8_t options[] = {Telnet::Binary, Telnet::Echo, Telnet::SuppressGoAhead, 24,
                               Telnet::ComPortOption};
    const uint8_t verbs[] = {Telnet::WILL, Telnet::WONT, Telnet::DO, Telnet::DONT};
    for (const uint8_t option : options) {
        for (const uint8_t verb : verbs) {
            TelnetNegotiation a, b;
            const char opening[] = {char(Telnet::IAC), char(verb), char(option)};
            // The opening is put on the wire by hand, so the first negotiator does not know of it
            // and takes the reply for a new request. That is the longest case: DO BINARY gets
            // WILL, WILL gets DO, and that DO finds the option on and gets nothing, which makes
            // three rounds.
            QByteArray toB(opening, 3), toA;
            int rounds = 0;
            // The limit of 10 makes a negotiation that loops fail the check below instead of
            // hanging the test.
            for (; rounds < 10 && !(toA.isEmpty() && toB.isEmpty()); ++rounds) {
                // Answers are gathered apart and swapped in at the end of the round, so both sides
                // answer what was sent in the round before. Otherwise an answer could be consumed
                // in the round that made it and the count would mean nothing.
                QByteArray nextA, nextB;
                // An answer is a run of three-byte commands, IAC, verb, option; the bound k + 2
                // keeps the reads inside the array.
                for (qsizetype k = 0; k + 2 < toB.size(); k += 3)
                    nextA += b.answer(uint8_t(toB[k + 1]), uint8_t(toB[k + 2]));
                for (qsizetype k = 0; k + 2 < toA.size(); k += 3)
                    nextB += a.answer(uint8_t(toA[k + 1]), uint8_t(toA[k + 2]));
                toA = nextA;
                toB = nextB;
            }
            QVERIFY2(rounds <= 3, qPrintable(QStringLiteral("verb %1 option %2: %3 rounds")
                                                 .arg(verb)
                                                 .arg(option)
                                                 .arg(rounds)));
        }
    }
}

// A payload starts with the command byte. The far end's answers use the client's command number
// plus 100, so 65 (101) answers SET-BAUDRATE, which is 1. The words for a changed line spell out
// the whole line, not just the field that changed.
void TestTelnet::farEnd_data()
{
    // One answer or notice of a client channel's far end, on a line confirmed as
    // 9600 8N1 with no flow control.
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("words");
    QTest::addColumn<bool>("changed");
    QTest::addColumn<ComPortLine>("after");
    QTest::addColumn<QByteArray>("answer");
    // This has to be the same line farEnd() starts from, or the rows that expect no change would
    // fail.
    const ComPortLine before = Line(9600, 8, 1, 1, 1);
    QTest::newRow("SET-BAUDRATE answer")
        << hex("6500004b00")
        << "удалённая сторона: 19200 бод, 8 бит, без чётности, 1 стоп-бит, без управления потоком"
        << true << Line(19200, 8, 1, 1, 1) << QByteArray();
    // Just the first four bytes of the value count: 00 00 e1 00 is 57600 and the zeros behind them
    // are ignored.
    QTest::newRow("SET-BAUDRATE answer with 4 more zero bytes (sredird)")
        << hex("650000e10000000000")
        << "удалённая сторона: 57600 бод, 8 бит, без чётности, 1 стоп-бит, без управления потоком"
        << true << Line(57600, 8, 1, 1, 1) << QByteArray();
    QTest::newRow("the same speed again: nothing changed")
        << hex("6500002580")
        << "удалённая сторона: 9600 бод, 8 бит, без чётности, 1 стоп-бит, без управления потоком"
        << false << before << QByteArray();
    QTest::newRow("SET-DATASIZE answer")
        << hex("6607")
        << "удалённая сторона: 9600 бод, 7 бит, без чётности, 1 стоп-бит, без управления потоком"
        << true << Line(9600, 7, 1, 1, 1) << QByteArray();
    QTest::newRow("SET-PARITY even")
        << hex("6703")
        << "удалённая сторона: 9600 бод, 8 бит, чёт, 1 стоп-бит, без управления потоком" << true
        << Line(9600, 8, 3, 1, 1) << QByteArray();
    QTest::newRow("SET-STOPSIZE 1.5")
        << hex("6803")
        << "удалённая сторона: 9600 бод, 8 бит, без чётности, 1,5 стоп-бита, без управления потоком"
        << true << Line(9600, 8, 1, 3, 1) << QByteArray();
    QTest::newRow("SET-CONTROL RTS/CTS")
        << hex("6903") << "удалённая сторона: 9600 бод, 8 бит, без чётности, 1 стоп-бит, RTS/CTS"
        << true << Line(9600, 8, 1, 1, 3) << QByteArray();
    // SET-CONTROL carries flow control as well as DTR, RTS and break in one number space. Value 8
    // is DTR on; stored as flow it would spoil the line, so it is reported and the line stays as
    // it was.
    QTest::newRow("SET-CONTROL DTR on is not the line")
        << hex("6908") << "удалённая сторона: SET-CONTROL DTR вкл." << false << before
        << QByteArray();
    // A value that cannot be used leaves the confirmed line alone; the words name the bad value
    // and then repeat the line that still holds.
    QTest::newRow("a parity RFC 2217 does not have")
        << hex("6709")
        << "удалённая сторона: SET-PARITY значение 9, такого значения нет; линия: 9600 бод, 8 бит, "
           "без чётности, 1 стоп-бит, без управления потоком"
        << false << before << QByteArray();
    QTest::newRow("SET-BAUDRATE answer too short")
        << hex("650025")
        << "удалённая сторона: SET-BAUDRATE (короче 4 байт), такого значения нет; линия: 9600 бод, "
           "8 бит, без чётности, 1 стоп-бит, без управления потоком"
        << false << before << QByteArray();
    // 0x61 has bits 0, 5 and 6 set, which gives the three states in the words.
    QTest::newRow("NOTIFY-LINESTATE")
        << hex("6a61")
        << "удалённая сторона: NOTIFY-LINESTATE данные готовы, буфер передачи пуст, сдвиговый "
           "регистр пуст"
        << false << before << QByteArray();
    // The high four bits of 0xb1 are the lines' present levels (CD, DSR and CTS on, RI off), and
    // the low four tell what changed: bit 0, CTS.
    QTest::newRow("NOTIFY-MODEMSTATE")
        << hex("6bb1") << "удалённая сторона: NOTIFY-MODEMSTATE вкл.: CTS, DSR, CD; изменились: CTS"
        << false << before << QByteArray();
    QTest::newRow("NOTIFY-MODEMSTATE no line")
        << hex("6b00") << "удалённая сторона: NOTIFY-MODEMSTATE все линии выкл." << false << before
        << QByteArray();
    QTest::newRow("PURGE-DATA answer") << hex("7003") << "удалённая сторона: PURGE-DATA оба буфера"
                                       << false << before << QByteArray();
    QTest::newRow("FLOWCONTROL-SUSPEND")
        << hex("6c") << "удалённая сторона: FLOWCONTROL-SUSPEND" << false << before << QByteArray();
    QTest::newRow("its signature")
        << hex("64736572326e6574") << "удалённая сторона: SIGNATURE \"ser2net\"" << false << before
        << QByteArray();
    // A signature command without text is a question, and with text, as in the row above, a
    // statement. This side is the client here, so it answers with command 00; the server channel's
    // answer further down uses 64.
    QTest::newRow("it asks for ours")
        << hex("64") << "удалённая сторона запросила подпись: отправлено \"LINVAR\"" << false
        << before << hex("fffa2c004c494e564152fff0");
    // A command number without the offset of 100 is a client's. Coming from the server side it is
    // put into words, but it neither confirms a speed nor gets an answer.
    QTest::newRow("a client's command (a LINVAR server's greeting)")
        << hex("0100004b00")
        << "удалённая сторона прислала SET-BAUDRATE 19200 бод (команда клиента: без ответа)"
        << false << before << QByteArray();
    QTest::newRow("an unknown answer") << hex("7f0102") << "удалённая сторона: команда 127 01 02"
                                       << false << before << QByteArray();
}

void TestTelnet::farEnd()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, words);
    QFETCH(bool, changed);
    QFETCH(ComPortLine, after);
    QFETCH(QByteArray, answer);
    ComPortLine line = Line(9600, 8, 1, 1, 1);
    // The line is changed in place, so the comparison with after also catches a field that was
    // touched without being reported.
    const FarEndStep step = TakeFarEndCommand(line, payload, "LINVAR");
    QCOMPARE(step.words, words);
    QCOMPARE(step.lineChanged, changed);
    QVERIFY(line == after);
    QCOMPARE(step.answer.toHex(' '), answer.toHex(' '));
}

void TestTelnet::farEndSession()
{
    // ser2net's answers to a connect's frames, from nothing confirmed: each event tells the
    // line as far as it is confirmed.
    ComPortLine line;
    // A single line is passed through all five answers, and each fills one field that was still
    // zero. That is why every step has to report a change, even where the value is a usual one
    // such as 8 bits.
    const QList<QByteArray> answers = {hex("6500002580"), hex("6608"), hex("6703"), hex("6801"),
                                       hex("6903")};
    QStringList words;
    for (const QByteArray &payload : answers) {
        const FarEndStep step = TakeFarEndCommand(line, payload, "LINVAR");
        QVERIFY(step.lineChanged);
        words.append(step.words);
    }
    QCOMPARE(words.front(), QStringLiteral("удалённая сторона: 9600 бод"));
    QCOMPARE(words.back(),
             QStringLiteral("удалённая сторона: 9600 бод, 8 бит, чёт, 1 стоп-бит, RTS/CTS"));
    QVERIFY(line == Line(9600, 8, 3, 1, 3));
}

// In the asked column a zero field means that the port is not to be touched there. An answer
// states what the port has, not what was requested, so a peer can see when its request was not
// taken.
void TestTelnet::peerAnswers_data()
{
    // A peer's command to a server channel whose port has 9600 baud, 8 bits, no parity, one
    // stop bit and no flow control: what it asks the port to take, and the answer (given the
    // port as it is then: a speed the channel set shows in its answer, see the row after).
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<ComPortLine>("port");
    QTest::addColumn<ComPortLine>("asked");
    QTest::addColumn<int>("purge");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("words");
    const ComPortLine port = Line(9600, 8, 1, 1, 1);
    const ComPortLine none;
    QTest::newRow("SET-BAUDRATE 19200 asked")
        << hex("0100004b00") << port << Line(19200, 0, 0, 0, 0) << 0 << hex("fffa2c6500002580fff0")
        << QStringLiteral("SET-BAUDRATE 19200 бод, ответ: 9600 бод");
    QTest::newRow("SET-BAUDRATE answered with the speed the port took")
        << hex("0100004b00") << Line(19200, 8, 1, 1, 1) << Line(19200, 0, 0, 0, 0) << 0
        << hex("fffa2c6500004b00fff0")
        << QStringLiteral("SET-BAUDRATE 19200 бод, ответ: 19200 бод");
    // Zero means a question in the commands for speed, data size, parity, stop bits and flow:
    // nothing is asked of the port, and the answer tells its present value.
    QTest::newRow("SET-BAUDRATE 0 asks what it is")
        << hex("0100000000") << port << none << 0 << hex("fffa2c6500002580fff0")
        << QStringLiteral("SET-BAUDRATE (запрос), ответ: 9600 бод");
    QTest::newRow("SET-BAUDRATE too short: no answer")
        << hex("010025") << port << none << 0 << QByteArray()
        << QStringLiteral("SET-BAUDRATE (короче 4 байт), без ответа");
    // 130816 is 0x0001ff00. Inside a frame the ff must be doubled, or the peer would read it as
    // IAC and lose its place in the frame.
    QTest::newRow("a speed with 0xFF in it is doubled in the answer")
        << hex("010001ff00") << Line(130816, 8, 1, 1, 1) << Line(130816, 0, 0, 0, 0) << 0
        << hex("fffa2c650001ffff00fff0")
        << QStringLiteral("SET-BAUDRATE 130816 бод, ответ: 130816 бод");
    QTest::newRow("SET-DATASIZE 7: the port's 8")
        << hex("0207") << port << Line(0, 7, 0, 0, 0) << 0 << hex("fffa2c6608fff0")
        << QStringLiteral("SET-DATASIZE 7 бит, ответ: 8 бит");
    QTest::newRow("SET-DATASIZE query") << hex("0200") << port << none << 0 << hex("fffa2c6608fff0")
                                        << QStringLiteral("SET-DATASIZE (запрос), ответ: 8 бит");
    QTest::newRow("SET-PARITY even: the port's none")
        << hex("0303") << port << Line(0, 0, 3, 0, 0) << 0 << hex("fffa2c6701fff0")
        << QStringLiteral("SET-PARITY чёт, ответ: без чётности");
    QTest::newRow("SET-STOPSIZE 2")
        << hex("0402") << port << Line(0, 0, 0, 2, 0) << 0 << hex("fffa2c6801fff0")
        << QStringLiteral("SET-STOPSIZE 2 стоп-бита, ответ: 1 стоп-бит");
    QTest::newRow("SET-CONTROL flow query")
        << hex("0500") << Line(9600, 8, 1, 1, 3) << none << 0 << hex("fffa2c6903fff0")
        << QStringLiteral("SET-CONTROL управление потоком (запрос), ответ: RTS/CTS");
    QTest::newRow("SET-CONTROL RTS/CTS asked")
        << hex("0503") << port << Line(0, 0, 0, 0, 3) << 0 << hex("fffa2c6901fff0")
        << QStringLiteral("SET-CONTROL RTS/CTS, ответ: без управления потоком");
    // The inbound direction has values of its own: 0d is the question, and a port with flow 2
    // (XON/XOFF) answers 0f. The tail of the expected hex reads 0f, then ff f0.
    QTest::newRow("SET-CONTROL inbound query")
        << hex("050d") << Line(9600, 8, 1, 1, 2) << none << 0 << hex("fffa2c690ffff0")
        << QStringLiteral("SET-CONTROL входящий поток (запрос), ответ: входящий поток XON/XOFF");
    // DTR and RTS settings are confirmed with the value that was asked for, but they do not show
    // in the asked line, which has no field for them.
    QTest::newRow("SET-CONTROL DTR on") << hex("0508") << port << none << 0 << hex("fffa2c6908fff0")
                                        << QStringLiteral("SET-CONTROL DTR вкл., ответ: DTR вкл.");
    QTest::newRow("SET-CONTROL RTS off")
        << hex("050c") << port << none << 0 << hex("fffa2c690cfff0")
        << QStringLiteral("SET-CONTROL RTS выкл., ответ: RTS выкл.");
    // A question about break is answered with 06, off, and not with a copy of the question.
    QTest::newRow("SET-CONTROL break query")
        << hex("0504") << port << none << 0 << hex("fffa2c6906fff0")
        << QStringLiteral("SET-CONTROL BREAK (запрос), ответ: BREAK выкл.");
    QTest::newRow("SET-CONTROL unknown value: no answer")
        << hex("0540") << port << none << 0 << QByteArray()
        << QStringLiteral("SET-CONTROL значение 64, без ответа");
    QTest::newRow("PURGE-DATA both") << hex("0c03") << port << none << 3 << hex("fffa2c7003fff0")
                                     << QStringLiteral("PURGE-DATA оба буфера, ответ: оба буфера");
    QTest::newRow("PURGE-DATA unknown: no answer")
        << hex("0c07") << port << none << 0 << QByteArray()
        << QStringLiteral("PURGE-DATA значение 7, без ответа");
    // A poll is a notify command without a value. The answer carries a zero byte, so the peer
    // still receives a complete reply when there is nothing to report.
    QTest::newRow("NOTIFY-MODEMSTATE poll: no lines")
        << hex("07") << port << none << 0 << hex("fffa2c6b00fff0")
        << QStringLiteral("NOTIFY-MODEMSTATE (запрос), ответ: все линии выкл.");
    QTest::newRow("NOTIFY-LINESTATE poll")
        << hex("06") << port << none << 0 << hex("fffa2c6a00fff0")
        << QStringLiteral("NOTIFY-LINESTATE (запрос), ответ: событий нет");
    QTest::newRow("SET-MODEMSTATE-MASK")
        << hex("0bf0") << port << none << 0 << hex("fffa2c6ff0fff0")
        << QStringLiteral("SET-MODEMSTATE-MASK маска 0xf0, ответ: маска 0xf0");
    QTest::newRow("FLOWCONTROL-SUSPEND: no answer")
        << hex("08") << port << none << 0 << QByteArray()
        << QStringLiteral("FLOWCONTROL-SUSPEND, без ответа");
    QTest::newRow("SIGNATURE asked")
        << hex("00") << port << none << 0 << hex("fffa2c644c494e564152fff0")
        << QStringLiteral("SIGNATURE (запрос), ответ: \"LINVAR\"");
    // Answering a signature that was given with one's own could set two sides telling each other
    // their names without end.
    QTest::newRow("SIGNATURE given: no answer")
        << hex("0070797365726961") << port << none << 0 << QByteArray()
        << QStringLiteral("SIGNATURE \"pyseria\", без ответа");
    // A payload with a server's number is never answered, so two ends that both act as servers
    // cannot keep each other busy.
    QTest::newRow("a server's answer: no answer")
        << hex("6500002580") << port << none << 0 << QByteArray()
        << QStringLiteral("SET-BAUDRATE 9600 бод, без ответа");
    QTest::newRow("an unknown command: no answer")
        << hex("2a01") << port << none << 0 << QByteArray()
        << QStringLiteral("команда 42 01, без ответа");
}

// A request passes through three functions: ReadPeerRequest tells what to ask of the port,
// AnswerPeer builds the frame from the port's line as it is afterwards, and PeerRequestWords
// describes both. The last takes the real answer, so an empty one is put down as unanswered.
void TestTelnet::peerAnswers()
{
    QFETCH(QByteArray, payload);
    QFETCH(ComPortLine, port);
    QFETCH(ComPortLine, asked);
    QFETCH(int, purge);
    QFETCH(QByteArray, answer);
    const PeerAsk ask = ReadPeerRequest(payload);
    QVERIFY(ask.line == asked);
    QCOMPARE(int(ask.purge), purge);
    ComPortPeer peer;
    QFETCH(QString, words);
    const QByteArray got = AnswerPeer(peer, payload, port, "LINVAR");
    QCOMPARE(got.toHex(' '), answer.toHex(' '));
    QCOMPARE(PeerRequestWords(payload, got), words);
}

// ComPortLineWords spells each field out, while ComPortLineText uses the short form such as 7O2.
// Both leave out what is zero, so an empty line gives an empty string.
void TestTelnet::lineWords()
{
    QCOMPARE(ComPortLineWords(Line(9600, 8, 3, 1, 3)),
             QStringLiteral("9600 бод, 8 бит, чёт, 1 стоп-бит, RTS/CTS"));
    QCOMPARE(ComPortLineWords(Line(0, 7, 0, 2, 0)), QStringLiteral("7 бит, 2 стоп-бита"));
    QCOMPARE(ComPortLineWords(ComPortLine()), QString());
    QCOMPARE(ComPortLineText(Line(115200, 7, 2, 2, 2)),
             QStringLiteral("115200 бод, 7O2, XON/XOFF"));
    QCOMPARE(ComPortLineText(Line(9600, 8, 1, 3, 1)),
             QStringLiteral("9600 бод, 8N1,5, без управления потоком"));
    // Unknown parity between known data and stop bits becomes a question mark, which keeps the
    // other two in their places; the unknown flow control is dropped altogether.
    QCOMPARE(ComPortLineText(Line(19200, 8, 0, 1, 0)), QStringLiteral("19200 бод, 8?1"));
    QCOMPARE(ComPortLineText(Line(0, 0, 0, 0, 19)), QStringLiteral("DSR"));
    QCOMPARE(ComPortLineText(ComPortLine()), QString());
}

// The accepted range is 50 to 4000000, both ends included; the rows sit on each limit and one step
// outside it. A value out of range counts as asking for nothing rather than being clamped.
void TestTelnet::speedsALineCanHave_data()
{
    // A peer's SET-BAUDRATE value and the speed it asks the port to take (0: none; the
    // answer then carries the port's).
    QTest::addColumn<uint>("value");
    QTest::addColumn<uint>("asked");
    QTest::newRow("0 is a query") << 0u << 0u;
    QTest::newRow("1") << 1u << 0u;
    QTest::newRow("49") << 49u << 0u;
    QTest::newRow("50") << 50u << 50u;
    QTest::newRow("9600") << 9600u << 9600u;
    QTest::newRow("4000000") << 4000000u << 4000000u;
    QTest::newRow("4000001") << 4000001u << 0u;
    QTest::newRow("4294967295") << 4294967295u << 0u;
}

void TestTelnet::speedsALineCanHave()
{
    QFETCH(uint, value);
    QFETCH(uint, asked);
    // The payload is built as it looks after decoding, without doubled bytes, which matters for
    // 4294967295, whose four value bytes are all ff.
    const QByteArray payload = QByteArray(1, char(ComPort::SetBaudrate)) + ComPortValue(value, 4);
    QCOMPARE(uint(ReadPeerRequest(payload).line.baud), asked);
    // Whatever was asked, the answer is the port's speed.
    ComPortPeer peer;
    QCOMPARE(AnswerPeer(peer, payload, Line(9600, 8, 1, 1, 1), "LINVAR").toHex(' '),
             hex("fffa2c6500002580fff0").toHex(' '));
}

void TestTelnet::toldAfter_data()
{
    // A peer told 9600 with one stop bit and no flow control is sent frames (answers, mostly);
    // then the port's line becomes 9600 1 stop bit, no flow control: what LineFrames tells it.
    QTest::addColumn<QList<QByteArray>>("sent");
    QTest::addColumn<QStringList>("toldThen"); // the frames' names with values
    // Adding ServerOffset turns a client's command number into the number of its answer. The sum
    // is an int, hence the cast back to one byte.
    const auto answer = [](uint8_t command, const QByteArray &value) {
        return ComPortFrame(uint8_t(command + ComPort::ServerOffset), value);
    };
    using QL = QList<QByteArray>;
    QTest::newRow("nothing sent: nothing to tell") << QL{} << QStringList{};
    // The last speed sent is the one that counts: the peer now believes 255, so 9600 has to be
    // told. The byte ff in 255 is doubled inside the frame, so the value has to be unescaped
    // before it is compared.
    QTest::newRow("answered 19200 then 255: the speed is told")
        << QL{answer(ComPort::SetBaudrate, ComPortValue(19200, 4)),
              answer(ComPort::SetBaudrate, ComPortValue(255, 4))}
        << QStringList{QStringLiteral("SET-BAUDRATE 9600")};
    QTest::newRow("answered 19200, then 9600 again: nothing to tell")
        << QL{answer(ComPort::SetBaudrate, ComPortValue(19200, 4)),
              answer(ComPort::SetBaudrate, ComPortValue(9600, 4))}
        << QStringList{};
    QTest::newRow("a frame of LineFrames counts as an answer does")
        << QL{SetBaudrateFrame(57600)} << QStringList{QStringLiteral("SET-BAUDRATE 9600")};
    // Two fields differ and give two frames, stop bits before flow control. The speed was not
    // touched and stays out.
    QTest::newRow("answered 2 stop bits and RTS/CTS")
        << QL{answer(ComPort::SetStopsize, QByteArray(1, 2)),
              answer(ComPort::SetControl, QByteArray(1, char(ComPort::FlowHardware)))}
        << QStringList{QStringLiteral("SET-STOPSIZE 1"), QStringLiteral("SET-CONTROL 1")};
    // The first frame is a SET-CONTROL but concerns DTR. Taking it for a flow setting would make
    // the peer be told a flow control it already knows.
    QTest::newRow("DTR, a signature, a purge, a query's answer of the same speed: nothing")
        << QL{answer(ComPort::SetControl, QByteArray(1, char(ComPort::DtrOn))),
              answer(ComPort::Signature, "LINVAR"), answer(ComPort::PurgeData, QByteArray(1, 3)),
              answer(ComPort::SetBaudrate, ComPortValue(9600, 4))}
        << QStringList{};
    // Stop size 9 and speed 0 leave the record as it was. If they were stored, the comparison with
    // the port would find a difference and send frames without need.
    QTest::newRow("a value outside RFC 2217's numbers counts for nothing")
        << QL{answer(ComPort::SetStopsize, QByteArray(1, 9)),
              answer(ComPort::SetBaudrate, ComPortValue(0, 4))}
        << QStringList{};
    QTest::newRow("a Telnet negotiation counts for nothing") << QL{hex("fffb2c")} << QStringList{};
}

void TestTelnet::toldAfter()
{
    QFETCH(QList<QByteArray>, sent);
    QFETCH(QStringList, toldThen);
    // ToldAfter folds one sent frame after another into what the peer last heard, starting from
    // 9600 and the defaults of the other fields. LineFrames then compares the port's line with
    // that record and returns frames for the differences.
    LineSettings told{.baudrate = 9600};
    for (const QByteArray &frame : sent)
        told = ToldAfter(told, frame);
    QStringList got;
    for (const LineFrame &frame : LineFrames(LineSettings{.baudrate = 9600}, told))
        got.append(QStringLiteral("%1 %2").arg(QLatin1String(frame.name)).arg(frame.value));
    QCOMPARE(got, toldThen);
}

void TestTelnet::pendingAnswers()
{
    // A far end that asks for the signature without pause and never reads: one answer waits;
    // once the queue has sent past it, the next question is answered again.
    PendingAnswers pending;
    const QByteArray signature = ComPortFrame(100, "LINVAR");
    const QByteArray speed = ComPortFrame(101, ComPortValue(9600, 4));
    // sent counts all bytes ever queued and waiting those still in the queue, so sent - waiting is
    // how far the stream has really gone. An answer is pending until that point reaches its end.
    qint64 sent = 0, waiting = 0;
    // The counters move only when the answer is admitted, as a refused one never enters the queue.
    const auto ask = [&](const QByteArray &answer) {
        if (!pending.admit(answer, sent, waiting))
            return false;
        sent += answer.size();
        waiting += answer.size();
        return true;
    };
    QVERIFY(ask(signature));
    int answered = 0;
    for (int k = 0; k < 10000; ++k)
        answered += ask(signature) ? 1 : 0;
    // The far end reads nothing, so a flood of 10000 questions adds no bytes to the queue.
    QCOMPARE(answered, 0);
    QVERIFY(ask(speed)); // another question has its own answer
    QVERIFY(!ask(speed));
    QCOMPARE(pending.count(), 2);
    // Data behind them (not an answer) moves the stream on.
    sent += 1000;
    waiting += 1000;
    // The signature frame is 12 bytes and the speed frame 10, so they end at 12 and 22. Now sent
    // is 1022 and waiting 1010: the stream stands at 12, past the signature but not past the
    // speed, hence the two different results below.
    waiting -= signature.size(); // the kernel took the signature only
    QVERIFY(!ask(speed));
    QVERIFY(ask(signature));
    waiting = 0; // everything left
    QVERIFY(ask(speed));
    // With waiting at 0 the second signature has left as well, so just the speed answer queued a
    // moment ago is still counted.
    QCOMPARE(pending.count(), 1);
    pending.clear();
    QCOMPARE(pending.count(), 0);
}

void TestTelnet::offeredOptions_data()
{
    // A server peer offered WILL ECHO and WILL SUPPRESS-GO-AHEAD; what it answers and what this
    // side says back.
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QByteArray>("answers");
    QTest::addColumn<bool>("echo"); // local ECHO holds afterwards
    // DO ECHO here replies to this side's own offer, so it completes the agreement and needs no
    // answer. Without an offer the same command is refused, as the negotiation rows show.
    QTest::newRow("telnet agrees: nothing more said")
        << hex("fffd01fffd03") << QByteArray() << true;
    QTest::newRow("agreement repeated: nothing")
        << hex("fffd01fffd01fffd03fffd03") << QByteArray() << true;
    QTest::newRow("refused: nothing said back") << hex("fffe01fffe03") << QByteArray() << false;
    // A refusal of the offer does not close the matter: having offered the option, this side still
    // agrees when the peer asks for it later.
    QTest::newRow("refused, then asked: agreed") << hex("fffe01fffd01") << hex("fffb01") << true;
    QTest::newRow("agreed, then turned off: acknowledged once")
        << hex("fffd01fffe01fffe01") << hex("fffc01") << false;
    // The offer covers this side's ECHO. The peer's ECHO has a state of its own and is refused,
    // while the local agreement stands.
    QTest::newRow("the peer's own ECHO is still refused")
        << hex("fffd01fffb01") << hex("fffe01") << true;
    // The two DO commands settle the offers in silence. Of the peer's own requests, BINARY is
    // agreed, while its SUPPRESS-GO-AHEAD and option 24 are refused.
    QTest::newRow("Debian telnet's answers to the offers and its own requests")
        << hex("fffd01fffd03fffb03fffd00fffb18") << hex("fffe03fffb00fffe18") << true;
}

void TestTelnet::offeredOptions()
{
    QFETCH(QByteArray, wire);
    QFETCH(QByteArray, answers);
    QFETCH(bool, echo);
    TelnetNegotiation negotiation;
    QByteArray offers;
    for (const TelnetOffer &offer : ServerPeerOffers)
        offers += negotiation.offer(offer.verb, offer.option);
    QCOMPARE(offers.toHex(' '), hex("fffb01fffb03").toHex(' '));
    // Offered again while the first offer waits: nothing.
    QVERIFY(negotiation.offer(Telnet::WILL, Telnet::Echo).isEmpty());
    QCOMPARE(negotiation.local(Telnet::Echo), OptionState::Asked);
    // The same object has to be used here, since its Asked states are what make the peer's DO an
    // agreement instead of a request.
    const Answered got = Negotiate(negotiation, wire);
    QCOMPARE(got.answers.toHex(' '), answers.toHex(' '));
    // Asked and Refused both count as not holding; the option is in force in the Yes state alone.
    QCOMPARE(negotiation.local(Telnet::Echo) == OptionState::Yes, echo);
}

// In text mode a NUL directly after a CR is padding and is dropped, while any other NUL is data.
// The decoder therefore has to remember whether its last data byte was a CR.
void TestTelnet::textMode_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<bool>("text");
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("CR NUL is CR") << hex("610d0062") << true << hex("610d62");
    QTest::newRow("CR LF stays") << hex("0d0a0d00") << true << hex("0d0a0d");
    QTest::newRow("NUL alone stays") << hex("00610000") << true << hex("00610000");
    // The first CR is followed by a CR, so both stay. The second CR takes the first NUL with it
    // and the memory is then spent, so the last NUL remains.
    QTest::newRow("CR CR NUL NUL") << hex("0d0d0000") << true << hex("0d0d00");
    // The command between them is not data, so it must not make the decoder forget the CR.
    QTest::newRow("a command between CR and NUL") << hex("0dfff100") << true << hex("0d");
    QTest::newRow("CR NUL in a run after an escaped 0xFF")
        << hex("ffff0d0041") << true << hex("ff0d41");
    QTest::newRow("an escaped CR then NUL") << hex("ff0d00") << true << hex("0d");
    // The escaped 0xFF is a data byte, so it does end the memory of the CR, and the NUL after it
    // is kept.
    QTest::newRow("escaped 0xFF after CR") << hex("0dffff00") << true << hex("0dff00");
    QTest::newRow("binary: CR NUL kept") << hex("610d0062") << false << hex("610d0062");
}

void TestTelnet::textMode()
{
    QFETCH(QByteArray, wire);
    QFETCH(bool, text);
    QFETCH(QByteArray, data);
    // Whole and cut at every place and every pair of places.
    for (qsizetype a = 0; a <= wire.size(); ++a) {
        for (qsizetype b = a; b <= wire.size(); ++b) {
            // A new decoder for each pair of cuts, so that a CR at the end of one run cannot
            // swallow a NUL at the start of the next.
            NvtDecoder decoder;
            decoder.setTextMode(text);
            QByteArray got;
            for (const auto &[from, to] :
                 {std::pair{qsizetype(0), a}, std::pair{a, b}, std::pair{b, wire.size()}}) {
                QByteArray block = wire.mid(from, to - from);
                block.truncate(decoder.decode(block.constData(), block.size(), block.data()));
                got += block;
            }
            QCOMPARE(got.toHex(' '), data.toHex(' '));
        }
    }
}

// This main creates no application object, so nothing tested here may rely on an event loop. The
// class is declared in a .cpp file, so the moc output has to be included below it.
QTEST_APPLESS_MAIN(TestTelnet)
#include "tst_telnet.moc"
