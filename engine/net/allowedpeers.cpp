/*
 * Turns a channel's list of allowed peers into masked networks and tests a peer's address against
 * them. ParseAllowedPeers() splits the text and hands each piece to ParseEntry(), which yields a
 * range or a reason in words; JudgePeer() builds an AddressRange from the peer and looks for a
 * range that covers it. Both sides bring IPv4-mapped IPv6 addresses down to plain IPv4 and cut
 * host bits with KeepPrefix(), so matching is a comparison of bytes. No state is kept between
 * calls apart from the compiled separator pattern.
 */
#include "engine/net/allowedpeers.h"

#include <QRegularExpression>

#include <algorithm>
#include <optional>
#include <unordered_set>

namespace
{

// Four decimal parts 0..255 without leading zeros: the one spelling that cannot be read two
// ways (inet_aton would take "010" as octal and "10.1" as 10.0.0.1).
std::optional<std::array<uint8_t, 4>> ParseIpv4(QStringView text)
{
    const QList<QStringView> parts = text.split(u'.');
    if (parts.size() != 4)
        return std::nullopt;
    std::array<uint8_t, 4> bytes{};
    for (qsizetype k = 0; k < 4; ++k) {
        const QStringView part = parts[k];
        // The three-digit cap also holds value at 999 or less, so the sum below cannot overflow.
        // "0" passes, "00" and "010" do not.
        if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part[0] == u'0'))
            return std::nullopt;
        int value = 0;
        for (const QChar ch : part) {
            if (ch < u'0' || ch > u'9')
                return std::nullopt;
            value = value * 10 + (ch.unicode() - u'0');
        }
        if (value > 255)
            return std::nullopt;
        bytes[size_t(k)] = uint8_t(value);
    }
    return bytes;
}

// Reads a bit count from 0 to most; signs, blanks and an empty text are refused. With most 32,
// "24" gives 24 and "33" gives nothing.
std::optional<int> ParsePrefix(QStringView text, int most)
{
    if (text.isEmpty() || text.size() > 3)
        return std::nullopt;
    int value = 0;
    for (const QChar ch : text) {
        if (ch < u'0' || ch > u'9')
            return std::nullopt;
        value = value * 10 + (ch.unicode() - u'0');
    }
    if (value > most)
        return std::nullopt;
    return value;
}

bool IsMapped(const Q_IPV6ADDR &a)
{
    for (int k = 0; k < 10; ++k) {
        if (a[k] != 0)
            return false;
    }
    return a[10] == 0xff && a[11] == 0xff;
}

// Clears the bits beyond the prefix, so that a range compares by its network alone.
void KeepPrefix(AddressRange &range)
{
    const int bytes = range.ipv6 ? 16 : 4;
    for (int k = 0; k < bytes; ++k) {
        // For /20 the four bytes keep 8, 8, 4 and 0 bits: 0xff00 shifted right by 4 is 0x0ff0,
        // whose low byte 0xf0 masks the third byte, and a shift of 0 leaves the low byte 0x00 that
        // clears the fourth.
        const int kept = std::clamp(range.prefix - k * 8, 0, 8);
        range.bytes[size_t(k)] &= uint8_t(0xff00u >> kept);
    }
}

// One entry, or why it is not one.
std::optional<AddressRange> ParseEntry(const QString &entry, QString *why)
{
    const qsizetype slash = entry.indexOf(u'/');
    const QStringView address = QStringView(entry).left(slash < 0 ? entry.size() : slash);
    AddressRange range;
    if (const auto v4 = ParseIpv4(address)) {
        std::copy(v4->begin(), v4->end(), range.bytes.begin());
        range.prefix = 32;
    } else {
        QHostAddress v6;
        // A text without a colon has already failed as strict IPv4, so Qt's own parser gets no
        // second try at it.
        if (!address.contains(u':') || address.contains(u'%') ||
            !v6.setAddress(address.toString()) || v6.protocol() != QAbstractSocket::IPv6Protocol) {
            *why = QStringLiteral("\"%1\" — не адрес IPv4 или IPv6").arg(entry);
            return std::nullopt;
        }
        const Q_IPV6ADDR bytes = v6.toIPv6Address();
        std::copy(std::begin(bytes.c), std::end(bytes.c), range.bytes.begin());
        range.ipv6 = true;
        range.prefix = 128;
    }
    if (slash >= 0) {
        // range.prefix still holds the full width of the family, 32 or 128, and so serves as the
        // upper limit. A bare "/" leaves an empty text, which is refused.
        const auto prefix = ParsePrefix(QStringView(entry).mid(slash + 1), range.prefix);
        if (!prefix) {
            *why = QStringLiteral("\"%1\": после \"/\" ожидается длина префикса от 0 до %2 бит")
                       .arg(entry)
                       .arg(range.prefix);
            return std::nullopt;
        }
        range.prefix = *prefix;
    }
    // ::ffff:a.b.c.d/n names IPv4 addresses: it is kept as the IPv4 range, which is how
    // such a peer is judged.
    if (range.ipv6 && range.prefix >= 96) {
        Q_IPV6ADDR bytes;
        std::copy(range.bytes.begin(), range.bytes.end(), std::begin(bytes.c));
        if (IsMapped(bytes)) {
            std::copy(range.bytes.begin() + 12, range.bytes.end(), range.bytes.begin());
            // Equality and hash take in all sixteen bytes, so leftovers here would make one
            // network written both ways count as two.
            std::fill(range.bytes.begin() + 4, range.bytes.end(), uint8_t(0));
            range.ipv6 = false;
            range.prefix -= 96;
        }
    }
    KeepPrefix(range);
    return range;
}

struct AddressRangeHash {
    size_t operator()(const AddressRange &r) const
    {
        const auto *b = reinterpret_cast<const char *>(r.bytes.data());
        return qHash(QByteArrayView(b, qsizetype(r.bytes.size())), size_t(r.prefix * 2 + r.ipv6));
    }
};

bool InRange(const AddressRange &range, const AddressRange &address)
{
    if (range.ipv6 != address.ipv6)
        return false;
    AddressRange masked = address;
    masked.prefix = range.prefix;
    KeepPrefix(masked);
    return masked.bytes == range.bytes;
}

} // namespace

PeerAllowList ParseAllowedPeers(const QString &text)
{
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    PeerAllowList list;
    // A repeated entry is kept once; the ranges seen are looked up by hash, so a list of
    // 100,000 entries reads in time proportional to its length.
    std::unordered_set<AddressRange, AddressRangeHash> seen;
    for (const QString &entry : text.split(separators, Qt::SkipEmptyParts)) {
        QString why;
        if (const auto range = ParseEntry(entry, &why)) {
            if (seen.insert(*range).second)
                list.ranges.push_back(*range);
        } else {
            list.errors << why;
        }
    }
    return list;
}

QString AllowedPeersUnusable(const QString &text)
{
    return ParseAllowedPeers(text).errors.join(QStringLiteral("; "));
}

PeerVerdict JudgePeer(const PeerAllowList &list, const QHostAddress &peer)
{
    // Errors are tested first: the well-formed entries of a malformed text are still in ranges and
    // must not admit anyone.
    if (list.unreadable())
        return PeerVerdict::ListUnreadable;
    if (list.everyone())
        return PeerVerdict::Admitted;
    AddressRange address;
    if (peer.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 v4 = peer.toIPv4Address();
        address.bytes = {uint8_t(v4 >> 24), uint8_t(v4 >> 16), uint8_t(v4 >> 8), uint8_t(v4)};
        address.prefix = 32;
    } else if (peer.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR bytes = peer.toIPv6Address();
        if (IsMapped(bytes)) {
            std::copy(std::begin(bytes.c) + 12, std::end(bytes.c), address.bytes.begin());
            address.prefix = 32;
        } else {
            std::copy(std::begin(bytes.c), std::end(bytes.c), address.bytes.begin());
            address.ipv6 = true;
            address.prefix = 128;
        }
    } else {
        // An address of neither family, such as a null one, cannot lie in a range.
        return PeerVerdict::NotListed;
    }
    const bool listed =
        std::any_of(list.ranges.begin(), list.ranges.end(),
                    [&](const AddressRange &range) { return InRange(range, address); });
    return listed ? PeerVerdict::Admitted : PeerVerdict::NotListed;
}

QString PeerRefusalText(PeerVerdict verdict)
{
    switch (verdict) {
    case PeerVerdict::Admitted:
        break;
    case PeerVerdict::NotListed:
        return QStringLiteral("не в списке разрешённых");
    case PeerVerdict::ListUnreadable:
        return QStringLiteral("список разрешённых не читается");
    }
    return QString();
}

QString PeerRefusalsText(const QString &comName, int64_t count, const QString &last)
{
    if (count == 1)
        return QStringLiteral("%1: отклонено подключение %2").arg(comName, last);
    return QStringLiteral("%1: отклонено подключений: %2, последнее %3")
        .arg(comName)
        .arg(count)
        .arg(last);
}
