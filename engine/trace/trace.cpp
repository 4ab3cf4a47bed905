/*
 * Produces the text of a trace: timestamps, data blocks as hex and text, and the wording of link
 * events. Data goes through FormatTraceDataAt(), which builds the head shared by a block's lines
 * once, makes room for the largest possible result, fills it through a raw pointer and cuts off
 * the rest. Events go through FormatTraceEventAt(), which escapes their controls. The state kept
 * between calls is a per-thread cache of the last second formatted. The connection messages
 * combine TraceEndpoint() with the list of attempts.
 */
#include "engine/trace/trace.h"

#include "engine/net/clientlink.h"
#include "engine/notice/counttext.h"
#include "engine/protocol/linkstatus.h"
#include "engine/protocol/telnet.h"
#include "engine/trace/controlescape.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include <sys/time.h>

namespace
{

constexpr char HexDigits[] = "0123456789ABCDEF";

// "XX " for every byte (a fourth byte, written and then overwritten, lets one four-byte store
// do a byte's hex), and its text column character.
struct ByteTables {
    std::array<std::array<char, 4>, 256> hex{};
    std::array<char, 256> text{};
    constexpr ByteTables()
    {
        for (int b = 0; b < 256; ++b) {
            hex[size_t(b)] = {HexDigits[b >> 4], HexDigits[b & 15], ' ', ' '};
            text[size_t(b)] = b >= 0x20 && b <= 0x7E ? char(b) : '.';
        }
    }
};
constexpr ByteTables Tables;

char *put(char *to, QByteArrayView bytes)
{
    if (!bytes.isEmpty())
        std::memcpy(to, bytes.data(), size_t(bytes.size()));
    return to + bytes.size();
}

char *putNumber(char *to, qint64 value)
{
    // Digits come out lowest first and are copied back in reverse; testing at the end of the loop
    // makes zero print as "0". The value must not be negative. A qint64 has at most 19 digits, so
    // 24 places are enough.
    char digits[24];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (n > 0)
        *to++ = digits[--n];
    return to;
}

QByteArrayView directionText(TraceDirection direction)
{
    return direction == TraceDirection::ToNetwork ? QByteArrayView("порт->сеть")
                                                  : QByteArrayView("сеть->порт");
}

QString printable(const QByteArray &bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (const char b : bytes)
        text.append(QLatin1Char(Tables.text[uchar(b)]));
    return text;
}

} // namespace

qint64 TraceClock()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

QByteArray FormatTraceTime(qint64 microseconds)
{
    // The date and time of day change once a second; a trace writes many lines per second.
    thread_local qint64 cachedSecond = -1;
    // Per thread because the channel's thread and the writer's thread both format times. The first
    // 19 characters are used, the length of "2025-03-14 09:26:53".
    thread_local std::array<char, 20> cachedText{};
    qint64 second = microseconds / 1000000;
    qint64 fraction = microseconds % 1000000;
    // Division truncates toward zero, so a time before the epoch needs moving down one second:
    // -1500000 gives second -1 and fraction -500000, which become -2 and 500000.
    if (fraction < 0) {
        fraction += 1000000;
        --second;
    }
    if (second != cachedSecond) {
        const time_t t = time_t(second);
        tm local{};
        ::localtime_r(&t, &local);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        std::memcpy(cachedText.data(), text, 19);
        cachedSecond = second;
    }
    QByteArray out(26, Qt::Uninitialized);
    char *p = out.data();
    std::memcpy(p, cachedText.data(), 19);
    p[19] = '.';
    // Filling six places from the right keeps leading zeros: a fraction of 120 becomes "000120".
    for (int k = 25; k >= 20; --k) {
        p[k] = char('0' + fraction % 10);
        fraction /= 10;
    }
    return out;
}

void FormatTraceData(QByteArray &out, qint64 time, TraceDirection direction, QByteArrayView peer,
                     QByteArrayView data)
{
    FormatTraceDataAt(out, FormatTraceTime(time), direction, peer, data);
}

qsizetype FormatTraceDataAt(QByteArray &out, QByteArrayView timeText, TraceDirection direction,
                            QByteArrayView peer, QByteArrayView data, qsizetype maxLines)
{
    // Rounds up, so 33 bytes take (33 + 31) / 32 = 2 lines; an empty block still takes one. A
    // maxLines of zero or less adds nothing to out.
    const qsizetype lines = std::min(
        maxLines, data.isEmpty() ? 1 : (data.size() + TraceBytesPerLine - 1) / TraceBytesPerLine);
    if (lines <= 0)
        return 0;
    const qsizetype end = std::min(data.size(), lines * TraceBytesPerLine);
    // The head that every line of the block starts with: time, direction, peer, length.
    char head[400];
    // The caps below keep the head inside its 400 bytes: 64 of time, 18 of direction in UTF-8, 255
    // of peer, 19 digits and three blanks make 359 at most.
    char *h = head;
    h = put(h, timeText.first(std::min<qsizetype>(timeText.size(), 64)));
    *h++ = ' ';
    h = put(h, directionText(direction));
    *h++ = ' ';
    if (!peer.isEmpty()) {
        h = put(h, peer.first(std::min<qsizetype>(peer.size(), 255)));
        *h++ = ' ';
    }
    // This is the length of the whole block, even where maxLines cuts off part of it.
    h = putNumber(h, data.size());
    const QByteArrayView headText(head, h - head);

    // Per line: head, " +offset", " | ", hex (3 per byte), " | ", text, '\n'.
    const qsizetype start = out.size();
    // An upper bound, truncated to the real length at the end. Beyond the head a line needs at
    // most 28 bytes: " +", 19 offset digits, two separators of three and the line end. A data byte
    // needs four, three for hex and one for text.
    out.resize(start + lines * (headText.size() + 30) + end * 4 + 1);
    char *p = out.data() + start;
    const auto *bytes = reinterpret_cast<const uchar *>(data.data());
    // The loop tests at its end so that an empty block, where end is 0, still writes its one line.
    qsizetype offset = 0;
    do {
        const qsizetype n = std::min(TraceBytesPerLine, end - offset);
        p = put(p, headText);
        if (offset > 0) {
            *p++ = ' ';
            *p++ = '+';
            p = putNumber(p, offset);
        }
        std::memcpy(p, " | ", 3);
        p += 3;
        const uchar *b = bytes + offset;
        for (qsizetype k = 0; k < n; ++k) {
            std::memcpy(p, Tables.hex[b[k]].data(), 4);
            p += 3;
        }
        // An empty block has written no hex, so there is no trailing space to take back.
        if (n > 0)
            --p; // no space after the last byte
        std::memcpy(p, " | ", 3);
        p += 3;
        for (qsizetype k = 0; k < n; ++k)
            p[k] = Tables.text[b[k]];
        p += n;
        *p++ = '\n';
        offset += n;
    } while (offset < end);
    out.truncate(p - out.constData());
    return end;
}

void FormatTraceEvent(QByteArray &out, qint64 time, const QString &text)
{
    FormatTraceEventAt(out, FormatTraceTime(time), text.toUtf8());
}

void FormatTraceEventAt(QByteArray &out, QByteArrayView timeText, QByteArrayView utf8)
{
    out.append(timeText).append(" -- ");
    AppendEscapingControls(out, utf8);
    out.append('\n');
}

QString TraceEndpoint(const QHostAddress &address, quint16 port)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        return QStringLiteral("%1:%2").arg(QHostAddress(v4).toString()).arg(port);
    // The brackets keep the colons of the address apart from the one before the port.
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return QStringLiteral("[%1]:%2").arg(address.toString()).arg(port);
    return QStringLiteral("%1:%2").arg(address.toString()).arg(port);
}

QString TraceEndpoint(const QString &host, quint16 port)
{
    QHostAddress address;
    // A literal address takes the other overload, so "::1" gets its brackets here as well.
    if (address.setAddress(host))
        return TraceEndpoint(address, port);
    return QStringLiteral("%1:%2").arg(host).arg(port);
}

QString TraceConnLine(int32_t converterSN)
{
    // The mask goes to ConnLine() in the word's place, so the real word does not pass through this
    // function.
    const QByteArray line = ConnLine(converterSN, "******");
    return QStringLiteral("Mirvo: отправлено \"%1\"").arg(QString::fromLatin1(line));
}

QString TraceRelayReply(const QByteArray &block)
{
    const int32_t status = ClassifyRelayReply(block);
    return QStringLiteral("Mirvo ответил \"%1\": %2").arg(printable(block), LinkStatusText(status));
}

QString TraceSpan(std::chrono::milliseconds span)
{
    const qint64 ms = span.count();
    return ms % 1000 == 0 ? QStringLiteral("%1 с").arg(ms / 1000) : QStringLiteral("%1 мс").arg(ms);
}

namespace
{

// Text that Qt cannot parse as an address counts as a name; no lookup is made.
bool IsHostName(const QString &host)
{
    return !QHostAddress().setAddress(host);
}

// An address as the trace shows it: an IPv4-mapped IPv6 address in its IPv4 form.
QString AddressText(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

// "192.0.2.6: why; 192.0.2.7: why" for the first count attempts.
QString FailedAttempts(const QList<ConnectAttempt> &attempts, qsizetype count)
{
    QStringList parts;
    // count must not exceed attempts.size(), because at() does not accept an index past the end.
    for (qsizetype k = 0; k < count; ++k)
        parts << QStringLiteral("%1: %2").arg(AddressText(attempts.at(k).address),
                                              attempts.at(k).failure);
    return parts.join(QStringLiteral("; "));
}

} // namespace

QString TraceConnected(const QString &host, quint16 port, const QList<ConnectAttempt> &attempts)
{
    QString text = QStringLiteral("соединение с %1 установлено").arg(TraceEndpoint(host, port));
    // A literal address reached at the first attempt is already in the text, so repeating it would
    // tell nothing new.
    if (attempts.isEmpty() || (!IsHostName(host) && attempts.size() == 1))
        return text;
    // The last attempt is taken as the one that connected; those before it are listed with their
    // failures.
    text += QStringLiteral(" (%1").arg(AddressText(attempts.last().address));
    if (attempts.size() > 1)
        text += QStringLiteral("; до него: ") + FailedAttempts(attempts, attempts.size() - 1);
    return text + u')';
}

QString TraceConnectFailed(const QString &host, quint16 port, const QList<ConnectAttempt> &attempts,
                           const QString &why)
{
    const QString head =
        QStringLiteral("не удалось соединиться с %1: ").arg(TraceEndpoint(host, port));
    if (attempts.isEmpty())
        return head + why;
    // The head already names the single literal address, so the reason alone follows it.
    if (!IsHostName(host) && attempts.size() == 1)
        return head + attempts.first().failure;
    return head + FailedAttempts(attempts, attempts.size());
}

QString TraceRelaySilent(std::chrono::milliseconds deadline)
{
    return QStringLiteral("Mirvo: нет ответа за %1").arg(TraceSpan(deadline));
}

QString TraceNvtCommand(const QByteArray &command)
{
    QString text = QString::fromLatin1(command.toHex(' ').toUpper());
    // A command without a known name is shown by its hex bytes alone.
    if (const QString name = TelnetCommandName(command); !name.isEmpty())
        text += QStringLiteral(" (%1)").arg(name);
    return QStringLiteral("получена команда NVT: ") + text;
}

QString TraceLeftOut(qint64 blocks, qint64 bytes, qint64 events)
{
    QString text = QStringLiteral("монитор: здесь пропущено %1 (%2)")
                       .arg(RussianCountText(blocks, "блок", "блока", "блоков"),
                            RussianCountText(bytes, "байт", "байта", "байт"));
    // Events are mentioned when at least one was left out, whereas the block and byte counts
    // appear even at zero.
    if (events > 0)
        text +=
            QStringLiteral(" и %1").arg(RussianCountText(events, "событие", "события", "событий"));
    return text + QStringLiteral(", их слишком много для показа");
}
