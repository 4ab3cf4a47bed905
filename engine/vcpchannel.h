#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>

class VirtualPort;
class ClientLink;
class PeerListener;
class QTimer;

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

// One channel: a virtual serial port joined to one TCP side. Field names and meaning are
// the ones the settings file and the main window use; the references are bound once at load
// and owned elsewhere (the engine), never by the record.
struct VcpChannel {
    bool Enabled = false; // the user switched the channel on
    int32_t Mode = 0;     // 0: TCP client; any other value: TCP server
    bool UseNVT = false;  // Telnet NVT framing on the TCP side
    int32_t Status = 0;   // LinkStatus code 0..8 of the client link
    VirtualPort *PortControl = nullptr;
    QString COMName; // at most ComNameMaxChars characters
    ClientLink *Client = nullptr;
    int32_t ClientType = 0;       // 0: direct to the converter; otherwise through the relay
    uint32_t BytesOut = 0;        // bytes, wraps
    uint32_t BytesIn = 0;         // bytes, wraps
    int32_t ReconnectTimeout = 0; // seconds to wait before a lost link is reopened
    QByteArray RemoteIP;          // Windows-1251 text: dotted IPv4 address or host name
    int32_t RemotePort = 0;
    int32_t ConverterSN = 0; // shown and written as unsigned decimal
    QByteArray MirvoID;      // Windows-1251 text: the relay secret word
    PeerListener *Server = nullptr;
    int32_t LocalPort = 0;
    int32_t MaxConnection = 0;
    QTimer *ReconnectTimer = nullptr;
    bool Trace = false; // the channel's traffic trace file is on
};

// Values of Mode as the page writes them. Any value but ModeClient is read as a server.
enum ChannelMode : int32_t {
    ModeClient = 0,
    ModeServer = 1,
};
// Values of ClientType as the page writes them. Any value but ClientDirect is read as a relay
// client, except when the link connects, where only ClientRelay sends the CONN line.
enum ClientKind : int32_t {
    ClientDirect = 0,
    ClientRelay = 1,
};

// True when the channel serves peers (Mode not ModeClient).
inline bool IsServer(const VcpChannel &c)
{
    return c.Mode != ModeClient;
}
// True when a client channel goes through the relay (ClientType not ClientDirect).
inline bool UsesRelay(const VcpChannel &c)
{
    return c.ClientType != ClientDirect;
}

// The two channels; index 0 is VCP[1], index 1 is VCP[2].
using ChannelTable = std::array<VcpChannel, 2>;
