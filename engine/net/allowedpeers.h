#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <vector>

// Pure: which peers a server channel admits (its AllowedPeers text), and the verdict on one.

// One network: an IPv4 or an IPv6 address and how many of its leading bits must match.
// An IPv4-mapped IPv6 entry (::ffff:a.b.c.d) is kept as the IPv4 network it names.
struct AddressRange {
    bool ipv6 = false;
    std::array<uint8_t, 16> bytes{}; // IPv4: the first four, in network order; host bits zero
    int prefix = 0;                  // bits: 0..32 for IPv4, 0..128 for IPv6

    bool operator==(const AddressRange &) const = default;
};

// The list as read from its text. An empty text (or one of separators only) admits everyone;
// a text with any malformed entry admits nobody (fail closed), so a typing error never opens
// the channel to the whole network.
struct PeerAllowList {
    std::vector<AddressRange> ranges;
    QStringList errors; // one per malformed entry: the entry in quotes and what is wrong with it

    bool everyone() const { return ranges.empty() && errors.isEmpty(); }
    bool unreadable() const { return !errors.isEmpty(); }
};

// Reads entries separated by commas or white space, each an IPv4 or IPv6 address, alone
// (10.0.0.5, ::1: that one address) or with a prefix length in bits (192.168.10.0/24,
// fd00::/8; host bits beyond the prefix are ignored). IPv4 is four decimal parts 0..255
// without leading zeros; an IPv6 address carries no zone ("%eth0").
PeerAllowList ParseAllowedPeers(const QString &text);

// Why the text cannot be used as a list (its malformed entries' reasons, "; " between them);
// empty when it can.
QString AllowedPeersUnusable(const QString &text);

enum class PeerVerdict {
    Admitted,
    NotListed,      // outside every range of the list
    ListUnreadable, // the list has a malformed entry: nobody is admitted
};

// The verdict on a peer's address. An IPv4 peer reached over an IPv6 socket
// (::ffff:a.b.c.d) is judged by its IPv4 address.
PeerVerdict JudgePeer(const PeerAllowList &list, const QHostAddress &peer);

// Why a peer was refused, as the user reads it: "не в списке разрешённых", "список
// разрешённых не читается"; empty for Admitted.
QString PeerRefusalText(PeerVerdict verdict);
// The journal's line for refused peers since its last one: "COM7: отклонено подключение
// 10.0.0.9:40000: не в списке разрешённых" for one, "COM7: отклонено подключений: 25,
// последнее 10.0.0.9:40000: не в списке разрешённых" for more. last: "address:port: why".
QString PeerRefusalsText(const QString &comName, int64_t count, const QString &last);
