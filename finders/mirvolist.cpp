/*
 * Builds the listing request and turns the relay's raw answer into serial numbers.
 * ParseRelayListing() walks the text with one index and passes each token after the first to
 * parseHexSerial(). A refused token ends the walk but keeps the numbers read before it, and
 * BadSerialMessage() can then quote it.
 */
#include "finders/mirvolist.h"

#include "platform/ansicodec.h"

namespace
{
std::optional<qint32> parseHexSerial(QByteArrayView token)
{
    quint64 value = 0;
    for (const char ch : token) {
        int digit;
        if (ch >= '0' && ch <= '9')
            digit = ch - '0';
        else if (ch >= 'A' && ch <= 'F')
            digit = ch - 'A' + 10;
        else if (ch >= 'a' && ch <= 'f')
            digit = ch - 'a' + 10;
        else
            return std::nullopt;
        value = value * 16 + quint64(digit);
        // Checked after each digit, so value never exceeds 32 bits before the next multiplication
        // and a token of any length cannot wrap the 64-bit sum.
        if (value > 0xFFFFFFFFu)
            return std::nullopt;
    }
    if (token.isEmpty())
        return std::nullopt;
    // Values from 80000000 up turn negative: "FFFFFFFE" is listed as -2.
    return qint32(quint32(value));
}
} // namespace

QByteArray RelayListRequest(const QString &secretWord)
{
    return QByteArrayLiteral("LIST ") + ToAnsi(secretWord);
}

RelayListing ParseRelayListing(const QByteArray &reply)
{
    QByteArrayView text(reply);
    if (const qsizetype zero = text.indexOf('\0'); zero >= 0)
        text = text.first(zero);
    RelayListing listing;
    listing.accepted = text.contains(QByteArrayView("LIST"));
    if (!listing.accepted)
        return listing;

    bool first = true;
    qsizetype at = 0;
    while (at < text.size()) {
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        qsizetype end = text.indexOf(' ', at);
        if (end < 0)
            end = text.size();
        const QByteArrayView token = text.sliced(at, end - at);
        at = end;
        // "LIST 1F  A0" drops "LIST" and lists 31 and 160.
        if (first) {
            first = false;
            continue;
        }
        const auto serial = parseHexSerial(token);
        if (!serial) {
            listing.badToken = token.toByteArray();
            break;
        }
        listing.serials.append(*serial);
    }
    return listing;
}

QString BadSerialMessage(const QByteArray &token)
{
    static constexpr qsizetype Shown = 64; // characters of the token quoted in the message
    // Windows-1251 uses one byte per character, so cutting by bytes splits none.
    QString text = FromAnsi(token.left(Shown));
    if (token.size() > Shown)
        text += QStringLiteral("...");
    return QStringLiteral("'%1' - недопустимый серийный номер (шестнадцатеричное число до 32 бит)")
        .arg(text);
}
