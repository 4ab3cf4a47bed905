#include "engine/net/clientlink.h"

#include "engine/net/tcpoptions.h"
#include "engine/trace/trace.h"
#include "platform/epolldispatcher.h"
#include "platform/fdnotifier.h"

#include <QHostInfo>
#include <QMetaMethod>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// Fills a socket address for addr:port; returns its length, 0 for an address that is
// neither IPv4 nor IPv6.
socklen_t toSockaddr(const QHostAddress &addr, quint16 port, sockaddr_storage &out)
{
    std::memset(&out, 0, sizeof out);
    bool isV4 = false;
    const quint32 v4 = addr.toIPv4Address(&isV4);
    if (isV4) {
        auto *in = reinterpret_cast<sockaddr_in *>(&out);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(v4);
        return sizeof(sockaddr_in);
    }
    if (addr.protocol() != QAbstractSocket::IPv6Protocol)
        return 0;
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    const Q_IPV6ADDR bytes = addr.toIPv6Address();
    std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
    in6->sin6_scope_id = addr.scopeId().toUInt();
    return sizeof(sockaddr_in6);
}

} // namespace

ClientLink::ClientLink(QObject *parent) : QObject(parent), m_connectTimer(new QTimer(this))
{
    m_connectTimer->setSingleShot(true);
    connect(m_connectTimer, &QTimer::timeout, this, &ClientLink::onConnectDeadline);
}

ClientLink::~ClientLink()
{
    if (m_lookupId >= 0)
        QHostInfo::abortHostLookup(m_lookupId);
    dropSocket();
}

void ClientLink::open()
{
    close();
    m_decoder.reset();
    m_attempts.clear();
    QHostAddress literal;
    if (literal.setAddress(m_host)) {
        m_addresses = {literal};
        connectNext(true);
        return;
    }
    if (m_resolver) {
        setAddresses(m_resolver(m_host));
        connectNext(true);
        return;
    }
    m_state = State::LookingUp;
    const quint64 attempt = m_attempt;
    m_lookupId = QHostInfo::lookupHost(m_host, this, [this, attempt](const QHostInfo &info) {
        if (attempt != m_attempt)
            return;
        m_lookupId = -1;
        setAddresses(info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>());
        m_error = 0;
        connectNext(false);
    });
}

void ClientLink::setAddresses(QList<QHostAddress> addresses)
{
    if (m_host == m_lastGoodHost) {
        const qsizetype at = addresses.indexOf(m_lastGood);
        if (at > 0)
            addresses.move(at, 0);
    }
    m_addresses = std::move(addresses);
}

// Tries the addresses left, in order, until one connect is under way.
void ClientLink::connectNext(bool later)
{
    while (!m_addresses.isEmpty()) {
        const QHostAddress addr = m_addresses.takeFirst();
        sockaddr_storage sa;
        const socklen_t length = toSockaddr(addr, m_port, sa);
        if (length == 0)
            continue;
        m_attempts.append({addr, QString()});
        const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            m_error = errno;
            m_attempts.last().failure = errorString();
            continue;
        }
        int rc;
        do {
            rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&sa), length);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0 && errno != EINPROGRESS) {
            m_error = errno;
            m_attempts.last().failure = errorString();
            ::close(fd);
            continue;
        }
        // Also a connect that completed at once is reported from the event loop, when the
        // socket shows writable: open() never reports anything before it returns.
        m_fd = fd;
        m_state = State::Connecting;
        m_readNotifier =
            new FdNotifier(qintptr(fd), QSocketNotifier::Read, this, [this] { onReadable(); });
        m_readNotifier->setEnabled(false);
        m_writeNotifier =
            new FdNotifier(qintptr(fd), QSocketNotifier::Write, this, [this] { onWritable(); });
        m_connectTimer->start(m_connectDeadline);
        return;
    }
    fail(later);
}

void ClientLink::onConnectDone()
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error == EINPROGRESS || error == EINTR)
        return;
    if (error != 0) {
        m_error = error;
        if (!m_attempts.isEmpty())
            m_attempts.last().failure = errorString();
        dropSocket();
        connectNext(false);
        return;
    }
    m_addresses.clear();
    m_connectTimer->stop();
    m_state = State::Connected;
    if (!m_attempts.isEmpty()) {
        m_lastGoodHost = m_host;
        m_lastGood = m_attempts.last().address;
    }
    ApplyLinkSocketOptions(m_fd);
    m_writeNotifier->setEnabled(false);
    m_readNotifier->setEnabled(true);
    emit connected();
}

void ClientLink::onConnectDeadline()
{
    if (m_state != State::Connecting)
        return;
    if (!m_attempts.isEmpty())
        m_attempts.last().failure =
            QStringLiteral("нет ответа за %1").arg(TraceSpan(m_connectDeadline));
    dropSocket();
    connectNext(false);
}

void ClientLink::close()
{
    if (m_closing)
        return;
    ++m_attempt; // a lookup or an error report still under way is void now
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    const bool wasConnected = m_state == State::Connected;
    dropSocket();
    m_addresses.clear();
    m_in.resize(0);
    m_inHead = 0;
    if (wasConnected) {
        m_closing = true;
        emit disconnected();
        m_closing = false;
    }
}

void ClientLink::dropSocket()
{
    // Deleted later: one of them may be the sender whose activation runs right now.
    for (QSocketNotifier *n : {m_readNotifier, m_writeNotifier}) {
        if (n) {
            n->setEnabled(false);
            n->deleteLater();
        }
    }
    m_readNotifier = m_writeNotifier = nullptr;
    m_connectTimer->stop();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_state = State::Closed;
    m_out.resize(0);
    m_outHead = 0;
}

void ClientLink::fail(bool later)
{
    dropSocket();
    if (!later) {
        if (!m_closing)
            emit errorOccurred();
        return;
    }
    const quint64 attempt = m_attempt;
    QMetaObject::invokeMethod(
        this,
        [this, attempt] {
            if (attempt == m_attempt && !m_closing)
                emit errorOccurred();
        },
        Qt::QueuedConnection);
}

void ClientLink::send(const QByteArray &data)
{
    send(data.constData(), data.size());
}

void ClientLink::send(const char *data, qsizetype count)
{
    if (!isConnected() || count <= 0)
        return;
    if (bytesToWrite() == 0) {
        ssize_t n;
        do {
            n = ::send(m_fd, data, size_t(count), MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            m_error = errno;
            fail(false);
            return;
        }
        if (n > 0) {
            data += n;
            count -= n;
        }
        if (count == 0)
            return;
    }
    // Behind what is queued, so the order of bytes stays that of the sends.
    m_out.append(data, count);
    m_writeNotifier->setEnabled(true);
}

void ClientLink::onWritable()
{
    if (m_state == State::Connecting) {
        onConnectDone();
        return;
    }
    bool wrote = false;
    while (bytesToWrite() > 0) {
        const ssize_t n = ::send(m_fd, m_out.constData() + m_outHead, size_t(bytesToWrite()),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            m_outHead += n;
            wrote = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        m_error = errno;
        fail(false);
        return;
    }
    if (bytesToWrite() == 0) {
        m_out.resize(0); // keeps the allocation for the next burst
        m_outHead = 0;
        m_writeNotifier->setEnabled(false);
    } else if (m_outHead * 2 >= m_out.size()) {
        m_out.remove(0, m_outHead);
        m_outHead = 0;
    }
    if (wrote)
        emit bytesWritten();
}

void ClientLink::onReadable()
{
    const qint64 room = ReadAhead - bytesAvailable();
    if (room <= 0) {
        m_readNotifier->setEnabled(false); // read() turns it on again
        return;
    }
    if (m_inHead > 0 && (m_inHead == m_in.size() || m_inHead * 2 >= m_in.size())) {
        m_in.remove(0, m_inHead);
        m_inHead = 0;
    }
    const qsizetype old = m_in.size();
    m_in.resize(old + qsizetype(room));
    ssize_t n;
    do {
        n = ::recv(m_fd, m_in.data() + old, size_t(room), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    m_in.resize(old + std::max<qsizetype>(n, 0));
    if (n > 0) {
        if (n < QuickLookPolicy::MessageBytes)
            EpollEventDispatcher::expectAnswer();
        if (bytesAvailable() >= ReadAhead)
            m_readNotifier->setEnabled(false);
        if (m_onReadyRead)
            m_onReadyRead();
        // With no receiver, a block costs no signal dispatch.
        static const QMetaMethod readyReadSignal = QMetaMethod::fromSignal(&ClientLink::readyRead);
        if (isSignalConnected(readyReadSignal))
            emit readyRead();
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (n < 0) {
        m_error = errno;
        fail(false);
        return;
    }
    // The far end closed; what it sent before stays readable.
    dropSocket();
    emit disconnected();
}

qint64 ClientLink::read(char *buffer, qint64 count)
{
    const qint64 n = std::min(count, bytesAvailable());
    if (n <= 0)
        return 0;
    std::memcpy(buffer, m_in.constData() + m_inHead, size_t(n));
    m_inHead += qsizetype(n);
    if (m_inHead == m_in.size()) {
        m_in.resize(0); // keeps the allocation for the next block
        m_inHead = 0;
    }
    if (m_readNotifier && m_state == State::Connected && !m_readNotifier->isEnabled() &&
        bytesAvailable() < ReadAhead)
        m_readNotifier->setEnabled(true);
    return n;
}

QString ClientLink::errorString() const
{
    if (m_error == 0)
        return QStringLiteral("нет адреса для соединения");
    return QString::fromLocal8Bit(std::strerror(m_error));
}
