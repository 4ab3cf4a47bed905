#pragma once

#include <QString>
#include <QStringList>

class ChannelEngine;

// What the windowless program tells a service manager (NOTIFY_SOCKET): readiness and the
// status line, at start and at the end of each reload.

// Pure: "1 канал", "2 канала", "5 каналов", "21 канал", ...
QString ChannelCountText(qsizetype count);

// Pure: the status line given with readiness, once every enabled channel has started or
// failed: the ports that run and how many ("COM6, COM7: 2 канала"), then those that did not
// start ("COM6: 1 канал; не запущен: COM7"; "не запущены: COM7, COM8" for more). Each list
// names at most five ports, each cut to 64 characters, and counts the rest ("COM6, COM7,
// COM8, COM9, COM10 и ещё 251: 256 каналов"), so the message stays well within the 4,096
// bytes a service manager takes whatever the number of channels and their names.
QString ReadyStatusText(const QStringList &running, const QStringList &notStarted);

// Readiness for a service manager (nothing without NOTIFY_SOCKET): every enabled channel has
// started or failed and been reported by now; the status names the ports that run. Told at
// start and again at the end of each reload. A notice that cannot be sent is a journal event.
void TellReady(const ChannelEngine &engine);
