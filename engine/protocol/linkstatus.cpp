#include "engine/protocol/linkstatus.h"

#include <array>

QString LinkStatusText(int32_t status)
{
    static const std::array<const char *, 9> texts = {
        "Waiting...",
        "Connecting...",
        "Connected",
        "Error",
        "Try connect to Converter",
        "Converter Connected",
        "Converter not found",
        "Converter busy",
        "Unknown answer from MIRVO",
    };
    if (status < 0 || status >= int32_t(texts.size()))
        return {};
    return QString::fromLatin1(texts[size_t(status)]);
}

QByteArray ConnLine(int32_t converterSN, const QByteArray &secretWord)
{
    const QByteArray number =
        QByteArray::number(static_cast<uint32_t>(converterSN), 16).toUpper().rightJustified(4, '0');
    return "CONN " + number + ' ' + secretWord;
}

LinkStatus ClassifyRelayReply(const QByteArray &block)
{
    const qsizetype zero = block.indexOf('\0');
    const QByteArray text = zero < 0 ? block : block.left(zero);
    if (text.contains("OK"))
        return LinkConverterConnected;
    if (text.contains("BUSY"))
        return LinkConverterBusy;
    if (text.contains("NONE"))
        return LinkConverterNotFound;
    return LinkUnknownAnswer;
}

RelayReplyParts SplitRelayReply(QByteArrayView block)
{
    qsizetype text = 0;
    while (text < block.size() && (block[text] == '\r' || block[text] == '\n'))
        ++text;
    const qsizetype end = block.indexOf('\n', text);
    if (end < 0)
        return {block, {}};
    RelayReplyParts parts{block.first(end + 1), {}};
    if (ClassifyRelayReply(parts.answer.toByteArray()) == LinkConverterConnected)
        parts.data = block.sliced(end + 1);
    return parts;
}
