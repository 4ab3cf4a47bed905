#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

// What the window's indication and the tray show of one channel, as the engine last
// published it (ChannelEngine::view). The byte counts are not part of it: they change with
// every block and are read on their own (ChannelEngine::counts).
struct ChannelView {
    bool enabled = false;     // the record's Enabled flag
    QString comName;          // the record's port name
    bool portCreated = false; // the channel holds its port
    bool listening = false;   // its listener takes connections (a running server channel)
    int32_t status = 0;       // LinkStatus code of its client link
    QStringList peers;        // "address:port" of each accepted peer, in the listener's order

    bool operator==(const ChannelView &) const = default;
};
