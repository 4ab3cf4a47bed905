/*
 * Tunes connected TCP sockets and sends bytes on them with as little delay as possible. SendNow
 * hands everything to SendUpTo, which first offers the data straight to the kernel and gives the
 * remainder to Qt's write queue, up to the caller's limit. The direct route is open only while
 * that queue is empty, so bytes keep their order. A TLS socket skips it.
 */
#include "engine/net/tcpoptions.h"

#include <QAbstractSocket>
#include <QSslSocket>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace
{
// An idle far end that vanished is noticed after about 20 + 3 * 10 = 50 seconds.
constexpr int KeepIdleSeconds = 20;
constexpr int KeepIntervalSeconds = 10;
constexpr int KeepProbes = 3;
// Keepalive is silent while sent data waits for its acknowledgement; this bound covers that case.
constexpr unsigned UserTimeoutMs = 60000;

void set(int fd, int level, int name, int value)
{
    ::setsockopt(fd, level, name, &value, sizeof value);
}
} // namespace

void ApplyLinkSocketOptions(QAbstractSocket *socket)
{
    const auto fd = static_cast<int>(socket->socketDescriptor());
    if (fd >= 0)
        ApplyLinkSocketOptions(fd);
}

void ApplyLinkSocketOptions(int fd)
{
    set(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    set(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set(fd, IPPROTO_TCP, TCP_KEEPIDLE, KeepIdleSeconds);
    set(fd, IPPROTO_TCP, TCP_KEEPINTVL, KeepIntervalSeconds);
    set(fd, IPPROTO_TCP, TCP_KEEPCNT, KeepProbes);
    unsigned timeout = UserTimeoutMs;
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
}

qsizetype SendUpTo(QAbstractSocket *socket, const char *data, qsizetype count, qint64 buffered)
{
    // The descriptor of a TLS socket carries records, never the program's bytes themselves.
    if (qobject_cast<QSslSocket *>(socket)) {
        // With buffered 4096 and 4000 bytes already waiting, 96 of a 200-byte block are taken; a
        // queue at or over the limit takes none.
        const qsizetype rest = qsizetype(
            std::min<qint64>(count, std::max<qint64>(buffered - socket->bytesToWrite(), 0)));
        if (rest > 0)
            socket->write(data, rest);
        return rest;
    }
    const auto fd = static_cast<int>(socket->socketDescriptor());
    qsizetype taken = 0;
    // Bytes sent directly while older ones wait in the queue would overtake them.
    if (fd >= 0 && socket->bytesToWrite() == 0) {
        ssize_t n;
        do {
            n = ::send(fd, data, static_cast<size_t>(count), MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n > 0)
            taken = qsizetype(n);
    }
    const qsizetype rest = qsizetype(
        std::min<qint64>(count - taken, std::max<qint64>(buffered - socket->bytesToWrite(), 0)));
    if (rest > 0) {
        socket->write(data + taken, rest);
        socket->flush();
        taken += rest;
    }
    return taken;
}

void SendNow(QAbstractSocket *socket, const char *data, qsizetype count)
{
    // With no practical limit the whole block is taken, so the returned count says nothing new.
    SendUpTo(socket, data, count, std::numeric_limits<qint64>::max());
}
