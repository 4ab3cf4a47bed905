/*
 * Sends state datagrams to the service manager over one process-wide socket that stays open once
 * made. NotifyServiceManager reads NOTIFY_SOCKET anew at each call, has NotifySocketAddress turn
 * it into an address, and opens the socket if that has not succeeded yet. The socket is never
 * connected, so each datagram carries its address.
 */
#include "platform/servicenotify.h"

#include "platform/privatefile.h"
#include "platform/resourcelimits.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

bool NotifySocketAddress(const QByteArray &name, sockaddr_un *address, socklen_t *length)
{
    *address = {};
    address->sun_family = AF_UNIX;
    const bool abstract = name.startsWith('@');
    // A path needs room for its terminator, an abstract name does not: with the 108-byte sun_path
    // of Linux that allows 107 and 108 bytes. A bare "/" or "@" is refused.
    if ((!abstract && !name.startsWith('/')) || name.size() < 2 ||
        size_t(name.size()) > sizeof(address->sun_path) - (abstract ? 0 : 1))
        return false;
    std::memcpy(address->sun_path, name.constData(), size_t(name.size()));
    // The length must be exact for an abstract name, where a trailing zero would count as part of
    // it: "@n" adds 2 bytes to the offset, "/n" adds 3.
    if (abstract)
        address->sun_path[0] = '\0'; // the name is the bytes after it, no terminator
    *length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(name.size()) + (abstract ? 0 : 1));
    return true;
}

namespace
{
// The one socket of every message: opened at the start, before the channels take their
// descriptors, so a process at its descriptor limit can still tell the service manager.
int g_notifySocket = -1;
} // namespace

QString OpenServiceNotify()
{
    if (g_notifySocket >= 0 || qEnvironmentVariableIsEmpty("NOTIFY_SOCKET"))
        return {};
    g_notifySocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (g_notifySocket < 0)
        return QStringLiteral("NOTIFY_SOCKET: %1").arg(DescriptorErrorText(errno));
    return {};
}

QString NotifyServiceManager(const QByteArray &state)
{
    const QByteArray name = qgetenv("NOTIFY_SOCKET");
    if (name.isEmpty())
        return {};
    sockaddr_un address;
    socklen_t length = 0;
    if (!NotifySocketAddress(name, &address, &length))
        return QStringLiteral("NOTIFY_SOCKET=%1: это не имя сокета")
            .arg(QString::fromLocal8Bit(name));
    if (const QString error = OpenServiceNotify(); !error.isEmpty())
        return error;
    const ssize_t sent =
        ::sendto(g_notifySocket, state.constData(), size_t(state.size()), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr *>(&address), length);
    // Saved at once, since building the message may change errno.
    const int err = errno;
    if (sent != ssize_t(state.size()))
        return QStringLiteral("NOTIFY_SOCKET=%1: %2")
            .arg(QString::fromLocal8Bit(name),
                 sent < 0 ? SystemErrorText(err) : QStringLiteral("отправлено не полностью"));
    return {};
}
