#pragma once

#include <QtGlobal>

class QAbstractSocket;

// Sets the options every link and peer of a channel uses: no Nagle delay (a serial byte
// should leave at once), and keepalive probes tight enough that a far end that vanished
// without closing (power lost, cable pulled) is noticed within about a minute.
void ApplyLinkSocketOptions(QAbstractSocket *socket);
void ApplyLinkSocketOptions(int fd);

// Sends count bytes on a connected socket at once. While nothing waits in the socket's own
// queue the bytes go straight to the kernel: one system call, where the buffered write path
// switches the write notifier on and off around each block (two wake-ups of the event loop
// per block, a tenth of a small round trip). What the kernel does not take, and any error,
// goes through the socket's queue, which keeps the order and reports the error as before. A
// QSslSocket's bytes always go through its encryption.
void SendNow(QAbstractSocket *socket, const char *data, qsizetype count);
// The same, but the socket's own buffer takes no more than buffered bytes in all: returns how
// many of count were taken (by the kernel or that buffer); the rest is the caller's to keep.
qsizetype SendUpTo(QAbstractSocket *socket, const char *data, qsizetype count, qint64 buffered);
