#pragma once

#include <QString>
#include <QStringList>

#include "engine/linkstatus.h"

#include <cstdint>

// What the window's indication and the tray show of one channel, as the engine last
// published it (ChannelEngine::view). The byte counts are not part of it: they change with
// every block and are read on their own (ChannelEngine::counts).
struct ChannelView {
    bool enabled = false;            // the record's Enabled flag
    QString comName;                 // the record's port name
    bool portCreated = false;        // the channel holds its port
    bool listening = false;          // its listener takes connections (a running server channel)
    LinkStatus status = LinkWaiting; // of its client link
    QStringList peers;  // "address:port" of each accepted peer, in the listener's order
    qint64 refused = 0; // peers the allowed list refused since the channel was loaded

    bool operator==(const ChannelView &) const = default;
};

// What the window's channel page shows of a channel, ready to show: the texts of its edit
// boxes as the page writes them (Channel::page, engine's thread only).
struct ChannelPage {
    bool server = false; // Mode: the server group shows, not the client group
    bool relay = false;  // ClientType: the relay's fields show, not the converter's
    QString comName;
    bool enabled = false;     // Enabled
    bool portCreated = false; // the channel holds its port
    bool useNvt = false;
    int32_t reconnectTimeout = 0; // seconds
    QString address;              // serial number (relay) or the converter's address (direct)
    QString port;                 // secret word (relay) or the converter's TCP port (direct)
    QString status;               // the link status's text
    uint32_t bytesOut = 0;
    uint32_t bytesIn = 0;
    QString localPort;
    QString maxConnection;
    QString portPath; // where the port is, or will be under its name once made
    QStringList peers;
};
