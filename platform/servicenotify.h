#pragma once

#include <QByteArray>
#include <QString>

#include <sys/socket.h>
#include <sys/un.h>

// The service manager's readiness protocol (systemd's sd_notify): one datagram of
// "NAME=value" lines to the Unix socket named by NOTIFY_SOCKET. A name starting with '@' is
// an abstract socket (the '@' stands for the leading zero byte).

// The socket address of a NOTIFY_SOCKET value into *address and *length. False for a value
// that is neither an absolute path nor '@' and a name, or too long for a socket address.
bool NotifySocketAddress(const QByteArray &name, sockaddr_un *address, socklen_t *length);

// Opens the socket every message goes through, once, where NOTIFY_SOCKET is set (nothing
// otherwise); called at the start, before the channels take descriptors. Empty, or why it
// could not be opened (then each message tries again).
QString OpenServiceNotify();

// Sends state (e.g. "READY=1\nSTATUS=...") to the socket of NOTIFY_SOCKET, through the one
// socket OpenServiceNotify opened (opening it now if it has not). Without
// NOTIFY_SOCKET nothing is sent and the result is empty; otherwise empty once sent, or why it
// could not be.
QString NotifyServiceManager(const QByteArray &state);
