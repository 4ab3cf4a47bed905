#pragma once

#include "engine/net/allowedpeers.h"
#include "engine/net/tlsconfig.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>
#include <variant>

// Longest port name a channel keeps; longer names are cut to this many characters.
inline constexpr int ComNameMaxChars = 63;

// A text as a record keeps it when its value has a bound: at most maxChars UTF-16 units, never
// ending in half of a surrogate pair.
inline QString CutText(const QString &text, int maxChars)
{
    if (text.size() <= maxChars)
        return text;
    QString cut = text.left(maxChars);
    if (cut.back().isHighSurrogate())
        cut.chop(1);
    return cut;
}

// A port name as a record keeps it (the bound of COMName in ChannelValues). Every path that
// puts a name into COMName (load, save, switch-on) cuts through here.
inline QString CutComName(const QString &name)
{
    return CutText(name, ComNameMaxChars);
}

// Values of Mode as the page writes them; the settings file stores the integer. Any value but
// ModeClient is read as a server (a stored 7 stays 7 through a load and a save).
enum ChannelMode : int32_t {
    ModeClient = 0,
    ModeServer = 1,
};
// Values of ClientType as the page writes them; the settings file stores the integer. Any
// value but ClientDirect is read as a relay client, except when the link connects, where only
// ClientRelay sends the CONN line.
enum ClientKind : int32_t {
    ClientDirect = 0,
    ClientRelay = 1,
};

// The settings of one channel: values only, those the settings file keeps (ChannelValues below
// says how each is stored, defaulted, compared and shown), and which of them it could not read.
// Field names and meaning are the ones the settings file and the main window use. What runs (the
// port, the link, the listener, the link status and the byte counters) is the channel's own
// (Channel).
struct VcpChannel {
    bool Enabled = false; // the user switched the channel on
    ChannelMode Mode = ModeClient;
    bool UseNVT = false; // Telnet NVT framing on the TCP side
    QString COMName;     // at most ComNameMaxChars characters
    ClientKind ClientType = ClientDirect;
    int32_t ReconnectTimeout = 0; // seconds to wait before a lost link is reopened
    QByteArray RemoteIP;          // Windows-1251 text: dotted IPv4 address or host name
    int32_t RemotePort = 0;
    int32_t ConverterSN = 0; // shown and written as unsigned decimal
    QByteArray MirvoID;      // Windows-1251 text: the relay secret word
    int32_t LocalPort = 0;
    int32_t MaxConnection = 0;
    bool Trace = false; // the channel's traffic trace file is on
    // Server: the one local address listened on (an address or a host name); empty: every
    // address, IPv4 and IPv6.
    QString LocalAddress;
    // Server: the peers admitted, addresses and CIDR ranges (ParseAllowedPeers); empty:
    // everyone.
    QString AllowedPeers;
    // What a pseudo-terminal cannot carry (it is always 8 bits without parity), asked of a
    // client channel's far end in RFC 2217's numbers; 0: leave the far end's as it is.
    int32_t DataBits = 0; // 5 to 8
    int32_t Parity = 0;   // 1 none, 2 odd, 3 even, 4 mark, 5 space
    // A direct client's link or a server's peers over TLS (never a relay client's: the relay
    // speaks plain CONN lines).
    bool TLS = false;
    // PEM of the authorities trusted: a client's for the far end (empty: the system's store),
    // a server's for its peers (set: every peer must show a certificate signed by one).
    QString TLSCAFile;
    // Client: the name the far end's certificate must carry; empty: RemoteIP.
    QString TLSServerName;
    // Client: SHA-256 of the far end's certificate in hex (colons and spaces allowed); set, it
    // alone decides and no authority is needed.
    QString TLSFingerprint;
    // The channel's own certificate and key (PEM): a server's, required with TLS on; a
    // client's, for a far end that asks for one. The key file must be the user's, closed to
    // others.
    QString TLSCertFile;
    QString TLSKeyFile;
    // Not stored: the values the settings file holds but that could not be read (they took
    // their defaults), by name, each with why; a row that must be read (ChannelValue::mustBeRead)
    // keeps the channel from starting while it is here. A value typed on the page leaves it.
    QMap<QString, QString> Unread;

    bool operator==(const VcpChannel &) const = default;
};

// True when the channel serves peers (Mode not ModeClient).
inline bool IsServer(ChannelMode mode)
{
    return mode != ModeClient;
}
inline bool IsServer(const VcpChannel &c)
{
    return IsServer(c.Mode);
}
// True when a client channel goes through the relay (ClientType not ClientDirect).
inline bool UsesRelay(ClientKind kind)
{
    return kind != ClientDirect;
}
inline bool UsesRelay(const VcpChannel &c)
{
    return UsesRelay(c.ClientType);
}

// True when the channel's TCP side runs TLS (the relay's never does: a start refuses that).
inline bool UsesTls(const VcpChannel &c)
{
    return c.TLS;
}
// The values the channel's TLS is made of.
inline TlsValues TlsValuesOf(const VcpChannel &c)
{
    return {c.TLSCAFile, c.TLSServerName, c.TLSFingerprint, c.TLSCertFile, c.TLSKeyFile};
}
// A reload counts a change of a TLS value only while TLS is on before or after it.
template <QString VcpChannel::*member>
bool TlsValueDiffers(const VcpChannel &before, const VcpChannel &after)
{
    return (before.TLS || after.TLS) && before.*member != after.*member;
}

// ---- the stored values of a channel, one row each ----
//
// ChannelValues drives the load (each value on its own), the save, the defaults of channel n,
// the first settings file, the reload's comparison and the channel page. A new stored value
// is a member above, a row below, and the code that uses it.

// How a value is kept in the settings file (the read and write rules are regstore.h's). A
// flag is read as a whole number in either form, nonzero on.
enum class StoredAs : uint8_t {
    Text,         // REG_SZ
    AnsiText,     // REG_SZ; the record keeps it in Windows-1251
    Integer,      // REG_DWORD (decimal text where the user made it text)
    Flag,         // REG_DWORD 0 or 1
    FlagText,     // REG_SZ "0" or "1"
    UnsignedText, // REG_SZ, the number in unsigned decimal
    Secret,       // the secret word, protected for the user; a plain REG_SZ is the word itself;
                  // never in the first settings file (unreadable by hand there)
};

// The roles that run with a value: a reload compares only those of the channel's role.
// OwnRule: not compared so (Enabled starts or stops a channel, Trace switches alone).
enum ValueUse : unsigned {
    OwnRule = 0,
    UsedByServer = 1,
    UsedByDirect = 2,
    UsedByRelay = 4,
    UsedByClient = UsedByDirect | UsedByRelay,
    UsedByEvery = UsedByServer | UsedByClient,
};

// When the channel page takes a value from its control into the record.
enum class PageTake : uint8_t {
    Nowhere,           // not through a control bound here (the page has rules of its own)
    AtSwitchOn,        // when "Включен" becomes ticked, in table order
    Live,              // at every change
    LiveAndAtSwitchOn, // at every change, and again when "Включен" becomes ticked
};

// A field of the record; an enum field is stored as its integer.
using ChannelMember =
    std::variant<bool VcpChannel::*, int32_t VcpChannel::*, ChannelMode VcpChannel::*,
                 ClientKind VcpChannel::*, QString VcpChannel::*, QByteArray VcpChannel::*>;
// A value as a row's default gives it: bool, int32_t (also for an enum), QString or QByteArray,
// as the member holds it.
using StoredValue = std::variant<bool, int32_t, QString, QByteArray>;

// One choice of a value offered as a drop-down list: the stored number and the page's text
// (UTF-8).
struct ValueChoice {
    int32_t value;
    const char *text;
};
inline constexpr ValueChoice DataBitsChoices[] = {
    {0, "не менять"}, {5, "5"}, {6, "6"}, {7, "7"}, {8, "8"}};
inline constexpr ValueChoice ParityChoices[] = {{0, "не менять"}, {1, "нет"},    {2, "нечёт"},
                                                {3, "чёт"},       {4, "маркер"}, {5, "пробел"}};

struct ChannelValue {
    const char *name; // in the settings file
    ChannelMember member;
    StoredAs stored;
    unsigned use; // ValueUse
    // Before anything is stored, for channel index (0 for VCP[1]); defaultSecretWord is the
    // global DefaultSecretWord.
    StoredValue (*byDefault)(int index, const QByteArray &defaultSecretWord);
    // A number's bound: one stored outside takes the nearest bound and is reported as a value
    // that cannot be read.
    int32_t low = INT32_MIN;
    int32_t high = INT32_MAX;
    int maxChars = 0; // a text's bound: a longer one is cut (0: none)
    // The channel page's control that shows the value and edits it (its object name), and
    // when its edits reach the record. Rows of one client kind (UsedByDirect or UsedByRelay
    // alone) may share a control: it shows the one of the record's ClientType.
    const char *control = nullptr;
    PageTake take = PageTake::Nowhere;
    // Whether a reload counts a change: by default any difference of the field.
    bool (*differs)(const VcpChannel &before, const VcpChannel &after) = nullptr;
    // A text's check: why it cannot be used as it stands (empty when it can), and what the
    // channel does with such a text. A load keeps the text, since its default may mean more
    // than the user wrote (an empty list admits everyone), and reports both; the page's
    // switch-on refuses it.
    QString (*unusable)(const QString &text) = nullptr;
    const char *whileUnusable = nullptr; // UTF-8
    // A change that a running channel takes without a restart (Channel::takeValues): a
    // reload tells it and leaves the port, the link and the peers it still admits alone.
    bool takenRunning = false;
    // A number the page offers as a list of these choices (its control a drop-down list that
    // cannot be typed in); empty: typed. A stored number within the bound that is none of them
    // takes the default and is reported.
    std::span<const ValueChoice> choices = {};
    // A value the channel's role must have read as the user wrote it: while the file's value
    // cannot be read, a start of that role fails and says why, rather than run with the
    // default (a relay client would send the user's secret word for another converter).
    bool mustBeRead = false;
};

// In the order of the settings file (read and written so).
inline constexpr ChannelValue ChannelValues[] = {
    {.name = "COMName",
     .member = &VcpChannel::COMName,
     .stored = StoredAs::Text,
     .use = UsedByEvery,
     .byDefault = [](int n, const QByteArray &) -> StoredValue {
         return QStringLiteral("COM%1").arg(n + 6);
     },
     .maxChars = ComNameMaxChars,
     .control = "ComE",
     .take = PageTake::AtSwitchOn},
    {.name = "Enabled",
     .member = &VcpChannel::Enabled,
     .stored = StoredAs::Flag,
     .use = OwnRule,
     .byDefault = [](int, const QByteArray &) -> StoredValue { return false; }},
    {.name = "Mode",
     .member = &VcpChannel::Mode,
     .stored = StoredAs::Integer,
     .use = UsedByEvery,
     .byDefault = [](int, const QByteArray &) -> StoredValue { return int32_t(ModeClient); },
     // Any nonzero Mode is a server: 1 and 7 run alike.
     .differs = [](const VcpChannel &a,
                   const VcpChannel &b) { return IsServer(a.Mode) != IsServer(b.Mode); }},
    {.name = "UseNVT",
     .member = &VcpChannel::UseNVT,
     .stored = StoredAs::FlagText,
     .use = UsedByEvery,
     .byDefault = [](int, const QByteArray &) -> StoredValue { return false; },
     .control = "NvtCB",
     .take = PageTake::Live},
    {.name = "ClientType",
     .member = &VcpChannel::ClientType,
     .stored = StoredAs::Integer,
     .use = UsedByClient,
     .byDefault = [](int, const QByteArray &) -> StoredValue { return int32_t(ClientDirect); }},
    {.name = "ReconnectTimeout",
     .member = &VcpChannel::ReconnectTimeout,
     .stored = StoredAs::Integer,
     .use = UsedByClient,
     .byDefault = [](int, const QByteArray &) -> StoredValue { return int32_t(0); },
     .control = "ReconnectSE",
     .take = PageTake::Live},
    {.name = "RemoteIP",
     .member = &VcpChannel::RemoteIP,
     .stored = StoredAs::AnsiText,
     .use = UsedByDirect,
     .byDefault = [](int n, const QByteArray &) -> StoredValue {
         // Counted on as one number past 192.168.1.255 (channel 157 on: 192.168.2.0, ...), so
         // that every channel up to the most keeps an address of its own.
         const quint32 address = (192u << 24 | 168u << 16 | 1u << 8 | 100u) + quint32(n);
         return QStringLiteral("%1.%2.%3.%4")
             .arg(address >> 24)
             .arg((address >> 16) & 0xFF)
             .arg((address >> 8) & 0xFF)
             .arg(address & 0xFF)
             .toLatin1();
     },
     .control = "RAddrE",
     .take = PageTake::LiveAndAtSwitchOn},
    {.name = "RemotePort",
     .member = &VcpChannel::RemotePort,
     .stored = StoredAs::Integer,
     .use = UsedByDirect,
     .byDefault = [](int, const QByteArray &) -> StoredValue { return int32_t(1000); },
     .control = "RPortE",
     .take = PageTake::LiveAndAtSwitchOn},
    {.name = "ConverterSN",
     .member = &VcpChannel::ConverterSN,
     .stored = StoredAs::UnsignedText,
     .use = UsedByRelay,
     .byDefault = [](int, const QByteArray &) -> StoredValue { return int32_t(30000); },
     .control = "RAddrE",
     .take = PageTake::LiveAndAtSwitchOn,
     .mustBeRead = true},
    {.name = "MirvoID",
     .member = &VcpChannel::MirvoID,
     .stored = StoredAs::Secret,
     .use = UsedByRelay,
     .byDefault = [](int, const QByteArray &defaultSecretWord) -> StoredValue {
         return defaultSecretWord;
     },
     .control = "RPortE",
     .take = PageTake::LiveAndAtSwitchOn,
     .mustBeRead = true},
    {.name = "LocalPort",
     .member = &VcpChannel::LocalPort,
     .stored = StoredAs::Integer,
     .use = UsedByServer,
     .byDefault = [](int n, const QByteArray &) -> StoredValue { return int32_t(5000 + n); },
     .control = "LPortE",
     .take = PageTake::AtSwitchOn},
    {.name = "MaxConnection",
     .member = &VcpChannel::MaxConnection,
     .stored = StoredAs::Integer,
     .use = UsedByServer,
     .byDefault = [](int, const QByteArray &) -> StoredValue { return int32_t(4); },
     .low = 1,
     .high = 8,
     .control = "MaxConSE",
     .take = PageTake::AtSwitchOn},
    {.name = "Trace",
     .member = &VcpChannel::Trace,
     .stored = StoredAs::Flag,
     .use = OwnRule,
     .byDefault = [](int, const QByteArray &) -> StoredValue { return false; }},
    {.name = "LocalAddress",
     .member = &VcpChannel::LocalAddress,
     .stored = StoredAs::Text,
     .use = UsedByServer,
     .byDefault = [](int, const QByteArray &) -> StoredValue { return QString(); },
     .control = "LAddrE",
     .take = PageTake::AtSwitchOn},
    {.name = "AllowedPeers",
     .member = &VcpChannel::AllowedPeers,
     .stored = StoredAs::Text,
     .use = UsedByServer,
     .byDefault = [](int, const QByteArray &) -> StoredValue { return QString(); },
     .control = "AllowedE",
     .take = PageTake::AtSwitchOn,
     .unusable = &AllowedPeersUnusable,
     .whileUnusable = "канал не принимает ни одного подключения, пока список не исправлен",
     .takenRunning = true},
    {.name = "DataBits",
     .member = &VcpChannel::DataBits,
     .stored = StoredAs::Integer,
     .use = UsedByClient,
     .byDefault = [](int, const QByteArray &) -> StoredValue { return int32_t(0); },
     .low = 0,
     .high = 8,
     .control = "DataBitsCB",
     .take = PageTake::Live,
     .takenRunning = true,
     .choices = DataBitsChoices},
    {.name = "Parity",
     .member = &VcpChannel::Parity,
     .stored = StoredAs::Integer,
     .use = UsedByClient,
     .byDefault = [](int, const QByteArray &) -> StoredValue { return int32_t(0); },
     .low = 0,
     .high = 5,
     .control = "ParityCB",
     .take = PageTake::Live,
     .takenRunning = true,
     .choices = ParityChoices},
    {.name = "TLS",
     .member = &VcpChannel::TLS,
     .stored = StoredAs::Flag,
     // A relay client's too, so that a reload that turns it on is refused with the reason.
     .use = UsedByEvery,
     .byDefault = [](int, const QByteArray &) -> StoredValue { return false; },
     .control = "TlsCB",
     .take = PageTake::Live,
     // Unread, it would leave the link plain.
     .mustBeRead = true},
    {.name = "TLSCAFile",
     .member = &VcpChannel::TLSCAFile,
     .stored = StoredAs::Text,
     .use = UsedByDirect | UsedByServer,
     .byDefault = [](int, const QByteArray &) -> StoredValue { return QString(); },
     .control = "TlsCaE",
     .take = PageTake::AtSwitchOn,
     .differs = &TlsValueDiffers<&VcpChannel::TLSCAFile>,
     // Unread, the system's authorities would vouch for the far end.
     .mustBeRead = true},
    {.name = "TLSServerName",
     .member = &VcpChannel::TLSServerName,
     .stored = StoredAs::Text,
     .use = UsedByDirect,
     .byDefault = [](int, const QByteArray &) -> StoredValue { return QString(); },
     .control = "TlsNameE",
     .take = PageTake::AtSwitchOn,
     .differs = &TlsValueDiffers<&VcpChannel::TLSServerName>},
    {.name = "TLSFingerprint",
     .member = &VcpChannel::TLSFingerprint,
     .stored = StoredAs::Text,
     .use = UsedByDirect,
     .byDefault = [](int, const QByteArray &) -> StoredValue { return QString(); },
     .control = "TlsPinE",
     .take = PageTake::AtSwitchOn,
     .differs = &TlsValueDiffers<&VcpChannel::TLSFingerprint>,
     .unusable = &TlsFingerprintUnusable,
     .whileUnusable = "канал с TLS не запускается, пока отпечаток не исправлен",
     // Unread, any certificate an authority vouches for would do.
     .mustBeRead = true},
    {.name = "TLSCertFile",
     .member = &VcpChannel::TLSCertFile,
     .stored = StoredAs::Text,
     .use = UsedByDirect | UsedByServer,
     .byDefault = [](int, const QByteArray &) -> StoredValue { return QString(); },
     .control = "TlsCertE",
     .take = PageTake::AtSwitchOn,
     .differs = &TlsValueDiffers<&VcpChannel::TLSCertFile>},
    {.name = "TLSKeyFile",
     .member = &VcpChannel::TLSKeyFile,
     .stored = StoredAs::Text,
     .use = UsedByDirect | UsedByServer,
     .byDefault = [](int, const QByteArray &) -> StoredValue { return QString(); },
     .control = "TlsKeyE",
     .take = PageTake::AtSwitchOn,
     .differs = &TlsValueDiffers<&VcpChannel::TLSKeyFile>},
};

// Calls f with the row's field of record c, as a reference of the field's own type.
template <typename Record, typename F>
decltype(auto) WithField(const ChannelValue &v, Record &c, F &&f)
{
    return std::visit([&](auto member) -> decltype(auto) { return f(c.*member); }, v.member);
}

// True when another row shows its value in the same control of the page (only the two client
// kinds' rows do).
constexpr bool SharesControl(const ChannelValue &v)
{
    for (const ChannelValue &other : ChannelValues)
        if (&other != &v && v.control && other.control &&
            std::string_view(v.control) == other.control)
            return true;
    return false;
}

// True when the page's control of this row shows it for a record of that client kind: a row
// of one client kind only shares its control with the other kind's row; a control of its own
// always shows its row.
inline bool ShownFor(const ChannelValue &v, bool relay)
{
    if (!SharesControl(v))
        return true;
    if (v.use == UsedByDirect)
        return !relay;
    if (v.use == UsedByRelay)
        return relay;
    return true;
}

// The name in the settings file of the row that holds member ("LocalPort"): code that speaks
// of one value by name takes it from its row. Null for a member no row holds.
template <typename T> constexpr const char *ValueName(T VcpChannel::*member)
{
    for (const ChannelValue &v : ChannelValues) {
        if (std::holds_alternative<T VcpChannel::*>(v.member) &&
            std::get<T VcpChannel::*>(v.member) == member)
            return v.name;
    }
    return nullptr;
}
// The same as a text, for messages and lists of names.
template <typename T> QString ValueNameText(T VcpChannel::*member)
{
    return QString::fromLatin1(ValueName(member));
}

namespace ChannelValuesCheck
{
// The table is checked as it compiles: each storage fits its field, names are unique, a
// control is shared only by the two client kinds, a bound belongs to a number or a text, a
// text's check to a text (its function cannot be looked at here: whileUnusable stands for it),
// and choices to a number shown on the page, each within its bound.
constexpr bool fits(const ChannelValue &v)
{
    switch (v.stored) {
    case StoredAs::Text:
        return std::holds_alternative<QString VcpChannel::*>(v.member);
    case StoredAs::AnsiText:
    case StoredAs::Secret:
        return std::holds_alternative<QByteArray VcpChannel::*>(v.member);
    case StoredAs::Integer:
    case StoredAs::UnsignedText:
        return std::holds_alternative<int32_t VcpChannel::*>(v.member) ||
               std::holds_alternative<ChannelMode VcpChannel::*>(v.member) ||
               std::holds_alternative<ClientKind VcpChannel::*>(v.member);
    case StoredAs::Flag:
    case StoredAs::FlagText:
        return std::holds_alternative<bool VcpChannel::*>(v.member);
    }
    return false;
}
constexpr bool bounded(const ChannelValue &v)
{
    const bool number = v.stored == StoredAs::Integer || v.stored == StoredAs::UnsignedText;
    return (v.low == INT32_MIN && v.high == INT32_MAX) || (number && v.low <= v.high);
}
constexpr bool valid()
{
    for (auto a = std::begin(ChannelValues); a != std::end(ChannelValues); ++a) {
        if (!fits(*a) || !bounded(*a) || (a->maxChars != 0 && a->stored != StoredAs::Text) ||
            (a->whileUnusable && a->stored != StoredAs::Text) ||
            ((a->control == nullptr) != (a->take == PageTake::Nowhere)) ||
            (!a->choices.empty() && (a->stored != StoredAs::Integer || !a->control)))
            return false;
        for (const ValueChoice &choice : a->choices)
            if (choice.value < a->low || choice.value > a->high)
                return false;
        for (auto b = std::begin(ChannelValues); b != a; ++b) {
            if (std::string_view(a->name) == b->name)
                return false;
            if (a->control && b->control && std::string_view(a->control) == b->control &&
                !((a->use == UsedByDirect && b->use == UsedByRelay) ||
                  (a->use == UsedByRelay && b->use == UsedByDirect)))
                return false;
        }
    }
    return true;
}
static_assert(valid(), "ChannelValues: a row does not fit its field, a name or a control repeats");
static_assert(ValueName(&VcpChannel::COMName) && ValueName(&VcpChannel::LocalPort) &&
                  ValueName(&VcpChannel::RemotePort) && ValueName(&VcpChannel::AllowedPeers) &&
                  ValueName(&VcpChannel::DataBits) && ValueName(&VcpChannel::Parity),
              "ChannelValues: a value the code names has no row");
} // namespace ChannelValuesCheck
