#include "finders/udpreply.h"

#include "platform/ansicodec.h"

namespace
{
// Text before the first blank; empty when there is no blank at all.
QByteArray valueBeforeBlank(const QByteArray &text)
{
    const qsizetype blank = text.indexOf(' ');
    return blank < 0 ? QByteArray() : text.left(blank);
}

// Position of key counted from 1, or 0 when it is missing (then the caller drops from the
// start of the text).
qsizetype keyPosition(const QByteArray &text, const char *key)
{
    return text.indexOf(key) + 1;
}

QByteArray dropFirst(const QByteArray &text, qsizetype count)
{
    return count >= text.size() ? QByteArray() : text.mid(count);
}
} // namespace

std::optional<ConverterReply> ParseConverterReply(const QByteArray &datagram)
{
    QByteArray text = datagram;
    if (const qsizetype zero = text.indexOf('\0'); zero >= 0)
        text.truncate(zero);
    if (!text.contains("T481QX"))
        return std::nullopt;

    // " SN": the blank and "SN" are dropped (p + 2 with p counted from 1), nothing more.
    QByteArray rest = dropFirst(text, keyPosition(text, " SN") + 2);
    ConverterReply reply;
    reply.serial = FromAnsi(valueBeforeBlank(rest));
    // " L1_Port": the blank, the seven letters and one character more.
    rest = dropFirst(rest, keyPosition(rest, " L1_Port") + 8);
    reply.port1 = FromAnsi(valueBeforeBlank(rest));
    rest = dropFirst(rest, keyPosition(rest, " L2_Port") + 8);
    reply.port2 = FromAnsi(valueBeforeBlank(rest));
    return reply;
}

QStringList ConverterReplyLines(const QString &sender, const QByteArray &datagram)
{
    const auto reply = ParseConverterReply(datagram);
    if (!reply)
        return {};
    const QString tail = QStringLiteral(" (S/N:") + reply->serial + u')';
    return {sender + u':' + reply->port1 + tail, sender + u':' + reply->port2 + tail};
}

FoundEntry SplitFoundEntry(const QString &line)
{
    const qsizetype colon = line.indexOf(u':');
    FoundEntry entry;
    entry.address = colon < 0 ? QString() : line.left(colon);
    const QString rest = line.mid(colon + 1);
    const qsizetype blank = rest.indexOf(u' ');
    entry.port = blank < 0 ? QString() : rest.left(blank);
    return entry;
}
