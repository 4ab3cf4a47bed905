/*
 * Plays the far end of TCP connections for tests. Sockets either come from the loopback listener
 * in ConverterEmu or are made with plain system calls, so that buffer sizes and the local address
 * are settled before the handshake, and then handed to Qt. Received bytes go through take(), which
 * appends them to the record before dataReceived tells listeners, among them the onData() hook of
 * ConverterEmu. A single open flag, shared by close() and the handler for a lost socket, makes
 * closed() come once per connection.
 */
#include "converteremu.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// Bounded so that a connection that stops reading really stops taking bytes from the kernel.
constexpr qint64 ReadBufferBytes = 64 * 1024;

// Zero or less leaves the system's default. An explicit size also ends the kernel's autotuning of
// the receive buffer.
void setKernelReceiveBuffer(int fd, int bytes)
{
    if (bytes > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void setKernelSendBuffer(int fd, int bytes)
{
    if (bytes > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}
} // namespace

RecordingConnection::RecordingConnection(QTcpSocket *socket, QObject *parent)
    : QObject(parent), m_socket(socket)
{
    // The connection owns the socket from here on; one accepted by a QTcpServer was the server's
    // child until now.
    m_socket->setParent(this);
    m_socket->setReadBufferSize(ReadBufferBytes);
    connect(m_socket, &QTcpSocket::readyRead, this, &RecordingConnection::take);
    // One loss can raise both errorOccurred and disconnected, so the first to find the socket no
    // longer connected clears m_open and the other does nothing. An error that leaves the socket
    // connected is ignored.
    const auto lost = [this] {
        if (!m_open || m_socket->state() == QAbstractSocket::ConnectedState)
            return;
        // Take the last bytes before closed() goes out, so that a listener finds them in
        // received(), unless reading is off.
        take();
        m_open = false;
        emit closed();
    };
    connect(m_socket, &QTcpSocket::disconnected, this, lost);
    connect(m_socket, &QTcpSocket::errorOccurred, this, lost);
}

RecordingConnection *RecordingConnection::connectTo(quint16 port, int receiveBuffer,
                                                    QObject *parent)
{
    return connectTo(QHostAddress(QHostAddress::LocalHost), port, receiveBuffer, parent);
}

RecordingConnection *RecordingConnection::connectTo(const QHostAddress &address, quint16 port,
                                                    int receiveBuffer, QObject *parent)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    // The window scale is fixed by the handshake, so the buffer must be set before connect.
    setKernelReceiveBuffer(fd, receiveBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address.toIPv4Address());
    // On loopback the kernel completes the handshake at once, before the listener accepts.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return nullptr;
    }
    auto *socket = new QTcpSocket;
    // The descriptor is already connected, which is the state setSocketDescriptor assumes by
    // default; on success the QTcpSocket owns it and closes it.
    if (!socket->setSocketDescriptor(fd)) {
        delete socket;
        ::close(fd);
        return nullptr;
    }
    return new RecordingConnection(socket, parent);
}

RecordingConnection *RecordingConnection::connectFrom(const QHostAddress &from,
                                                      const QHostAddress &to, quint16 port,
                                                      QObject *parent)
{
    const bool v6 = to.protocol() == QAbstractSocket::IPv6Protocol;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    // Zeroed storage large enough for either family. The local port stays 0, so bind fixes the
    // address and the kernel picks a free port.
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t size = 0;
    if (v6) {
        auto *l = reinterpret_cast<sockaddr_in6 *>(&local);
        auto *r = reinterpret_cast<sockaddr_in6 *>(&remote);
        l->sin6_family = r->sin6_family = AF_INET6;
        const Q_IPV6ADDR a = from.toIPv6Address();
        const Q_IPV6ADDR b = to.toIPv6Address();
        std::memcpy(&l->sin6_addr, a.c, 16);
        std::memcpy(&r->sin6_addr, b.c, 16);
        r->sin6_port = htons(port);
        size = sizeof(sockaddr_in6);
    } else {
        auto *l = reinterpret_cast<sockaddr_in *>(&local);
        auto *r = reinterpret_cast<sockaddr_in *>(&remote);
        l->sin_family = r->sin_family = AF_INET;
        l->sin_addr.s_addr = htonl(from.toIPv4Address());
        r->sin_addr.s_addr = htonl(to.toIPv4Address());
        r->sin_port = htons(port);
        size = sizeof(sockaddr_in);
    }
    auto *socket = new QTcpSocket;
    // The order matters: bind must come before connect, or the kernel would choose the source
    // address itself. The first step that fails skips the rest, and one cleanup serves all three.
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), size) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr *>(&remote), size) != 0 ||
        !socket->setSocketDescriptor(fd)) {
        delete socket;
        ::close(fd);
        return nullptr;
    }
    return new RecordingConnection(socket, parent);
}

void RecordingConnection::take()
{
    // With reading off the bytes stay in the socket: Qt's buffer fills to ReadBufferBytes, then
    // the kernel's, and then TCP holds the sender back.
    if (!m_reading || !m_socket->isOpen())
        return;
    const QByteArray chunk = m_socket->readAll();
    if (chunk.isEmpty())
        return;
    // Record first, so that a slot of dataReceived already sees the chunk in received().
    m_received += chunk;
    emit dataReceived(chunk);
}

void RecordingConnection::send(const QByteArray &data)
{
    if (!isOpen())
        return;
    m_socket->write(data);
    // Offers the data to the kernel now rather than at the next turn of the event loop; what it
    // refuses stays counted in bytesToWrite().
    m_socket->flush();
}

void RecordingConnection::close(bool reset)
{
    if (!isOpen())
        return;
    if (reset) {
        // Linger with a zero timeout turns the close into a reset.
        const linger hard{1, 0};
        ::setsockopt(int(m_socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        m_socket->abort();
    } else {
        m_socket->disconnectFromHost();
    }
    // The socket may have reported the disconnect during the call above, in which case the handler
    // has already emitted closed(). If it is still sending queued bytes, closed() is emitted here
    // and the later disconnect is ignored.
    if (m_open) {
        m_open = false;
        emit closed();
    }
}

bool RecordingConnection::isOpen() const
{
    return m_open && m_socket->state() == QAbstractSocket::ConnectedState;
}

void RecordingConnection::setReading(bool on)
{
    m_reading = on;
    // Bytes that arrived while reading was off have had their readyRead already, so fetch them
    // here instead of waiting for another.
    if (on)
        take();
}

qint64 RecordingConnection::bytesToWrite() const
{
    return m_socket->bytesToWrite();
}

void RecordingConnection::setSendBuffer(int bytes)
{
    setKernelSendBuffer(int(m_socket->socketDescriptor()), bytes);
}

quint16 RecordingConnection::localPort() const
{
    return m_socket->localPort();
}

ConverterEmu::ConverterEmu(QObject *parent) : QObject(parent), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &ConverterEmu::acceptPending);
}

ConverterEmu::~ConverterEmu() = default;

bool ConverterEmu::listen(quint16 port)
{
    if (!m_server->listen(QHostAddress::LocalHost, port))
        return false;
    // With port 0 the system chose the number, so ask the server for it; the copy outlives
    // stopListening().
    m_port = m_server->serverPort();
    // Accepted connections inherit the listener's buffer, window scale included.
    setKernelReceiveBuffer(int(m_server->socketDescriptor()), m_receiveBuffer);
    return true;
}

void ConverterEmu::stopListening()
{
    m_server->close();
}

bool ConverterEmu::isListening() const
{
    return m_server->isListening();
}

RecordingConnection *ConverterEmu::connection(int k) const
{
    if (k < 0 || k >= connectionCount())
        return nullptr;
    return m_connections[size_t(k)];
}

void ConverterEmu::onData(RecordingConnection *, const QByteArray &) {}

void ConverterEmu::acceptPending()
{
    // Takes whatever is waiting in one go; a later signal that finds nothing left ends at once.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        auto *connection = new RecordingConnection(socket, this);
        // Entries are not removed when a connection closes, so an index given to connection()
        // keeps its meaning.
        m_connections.push_back(connection);
        // Hooked up before control returns to the event loop, so onData() misses no bytes. The
        // greeting goes out before newConnection, so it precedes anything a slot sends.
        connect(connection, &RecordingConnection::dataReceived, this,
                [this, connection](const QByteArray &chunk) { onData(connection, chunk); });
        if (!m_greeting.isEmpty())
            connection->send(m_greeting);
        emit newConnection(connection);
    }
}
