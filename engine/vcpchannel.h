#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

// Longest port name a channel keeps; longer names are cut to this many characters.
inline constexpr int ComNameMaxChars = 63;

// A port name as a record keeps it: at most ComNameMaxChars UTF-16 units, never ending in half
// of a surrogate pair. Every path that puts a name into COMName (load, save, switch-on) cuts
// through here.
inline QString CutComName(const QString &name)
{
    if (name.size() <= ComNameMaxChars)
        return name;
    QString cut = name.left(ComNameMaxChars);
    if (cut.back().isHighSurrogate())
        cut.chop(1);
    return cut;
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

// The settings of one channel: values only, the thirteen the settings file keeps. Field names
// and meaning are the ones the settings file and the main window use. What runs (the port,
// the link, the listener, the link status and the byte counters) is the channel's own (Channel).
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
    bool Trace = false;   // the channel's traffic trace file is on
    QString LocalAddress; // server: the address listened on; empty: every address
    QString AllowedPeers; // server: addresses and CIDR ranges admitted; empty: everyone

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
