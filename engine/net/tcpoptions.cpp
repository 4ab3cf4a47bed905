#include "engine/net/tcpoptions.h"

#include <QAbstractSocket>
#include <QSslSocket>

#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace
{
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

void SendNow(QAbstractSocket *socket, const char *data, qsizetype count)
{
    // The descriptor of a TLS socket carries records, never the program's bytes themselves.
    if (qobject_cast<QSslSocket *>(socket)) {
        socket->write(data, count);
        return;
    }
    const auto fd = static_cast<int>(socket->socketDescriptor());
    if (fd >= 0 && socket->bytesToWrite() == 0) {
        ssize_t n;
        do {
            n = ::send(fd, data, static_cast<size_t>(count), MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            data += n;
            count -= n;
        }
    }
    if (count > 0) {
        socket->write(data, count);
        socket->flush();
    }
}
