/*
 * Keeps one outgoing TCP connection, plain or under TLS, on a non-blocking socket driven by the Qt
 * event loop. open() turns the host into a list of addresses, connectNext() tries them in turn,
 * and onConnectDone() either declares the link connected or hands the descriptor to a TLS socket.
 * Plain bytes wait in m_in and m_out, whose head offsets mark what is already consumed; under TLS
 * the QSslSocket does the queueing. A connection ends through dropSocket(), and m_attempt, raised
 * by close(), voids lookup answers and queued reports that belong to an earlier attempt.
 */
#include "engine/net/clientlink.h"

#include "engine/net/tcpoptions.h"
#include "engine/trace/trace.h"
#include "platform/epolldispatcher.h"
#include "platform/fdnotifier.h"

#include <QHostInfo>
#include <QMetaMethod>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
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
    // An IPv4-mapped IPv6 address also passes as IPv4 here, so it is reached over an AF_INET
    // socket.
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

// Tears down without a signal: unlike close(), it does not emit disconnected().
ClientLink::~ClientLink()
{
    if (m_lookupId >= 0)
        QHostInfo::abortHostLookup(m_lookupId);
    dropSocket();
}

// Starts afresh: close() ends the previous connection first, with disconnected() if it was up, and
// raises m_attempt. The results of this attempt come later through connected() or errorOccurred().
void ClientLink::open()
{
    close();
    m_decoder.reset();
    m_sent = 0;
    m_attempts.clear();
    m_tlsSession.clear();
    m_tlsFailure.clear();
    m_tlsText.clear();
    QHostAddress literal;
    if (literal.setAddress(m_host)) {
        m_addresses = {literal};
        // No lookup is needed, so connectNext() runs inside open(); true makes it queue a failure
        // instead of emitting it before the caller has control back.
        connectNext(true);
        return;
    }
    if (m_resolver) {
        setAddresses(m_resolver(m_host));
        connectNext(true);
        return;
    }
    m_state = State::LookingUp;
    // The number is captured by value, so an answer that arrives after close() or another open()
    // no longer matches and is ignored.
    const quint64 attempt = m_attempt;
    m_lookupId = QHostInfo::lookupHost(m_host, this, [this, attempt](const QHostInfo &info) {
        if (attempt != m_attempt)
            return;
        m_lookupId = -1;
        // A failed lookup becomes an empty list: connectNext() then goes straight to fail(), and
        // with m_error at 0 errorString() says there is no address.
        setAddresses(info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>());
        m_error = 0;
        connectNext(false);
    });
}

// Puts the address that last accepted a connection for this host in front, the others keeping
// their order: with B the last good one, A, B, C becomes B, A, C. Index 0 needs no move and -1
// means it is no longer offered.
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
        // An address of neither family is passed over and leaves no entry in m_attempts.
        if (length == 0)
            continue;
        m_attempts.append({addr, QString()});
        const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            m_error = errno;
            // errorString() reads m_error, so the code must be stored before the text is taken.
            m_attempts.last().failure = errorString();
            continue;
        }
        int rc;
        do {
            rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&sa), length);
        } while (rc != 0 && errno == EINTR);
        // EINPROGRESS is the normal answer of a non-blocking connect; its outcome is read in
        // onConnectDone().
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
        // While connecting, only writability tells the outcome; reading starts once the link is
        // up.
        m_readNotifier->setEnabled(false);
        m_writeNotifier =
            new FdNotifier(qintptr(fd), QSocketNotifier::Write, this, [this] { onWritable(); });
        // The deadline starts again for each address, so three silent ones can take three full
        // deadlines before the failure is reported.
        m_connectTimer->start(m_connectDeadline);
        return;
    }
    fail(later);
}

// Runs when the connecting socket shows writable, which happens on success and on failure alike;
// SO_ERROR tells which. A failure moves on to the next address, and errorOccurred() comes only
// when none is left.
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
    // One accepted connection settles the choice: a TLS refusal after this point ends the attempt
    // and does not try the remaining addresses.
    m_addresses.clear();
    if (!m_attempts.isEmpty()) {
        m_lastGoodHost = m_host;
        m_lastGood = m_attempts.last().address;
    }
    ApplyLinkSocketOptions(m_fd);
    if (m_tls) {
        startTls(); // under the same deadline
        return;
    }
    m_connectTimer->stop();
    m_state = State::Connected;
    // An idle socket is writable nearly all the time, so the notifier stays off until send()
    // leaves something queued.
    m_writeNotifier->setEnabled(false);
    m_readNotifier->setEnabled(true);
    // Emitted last, with the state complete, because a slot may call send() or close() right away.
    emit connected();
}

// A handshake that runs out of time ends the whole attempt, while a silent address only gives way
// to the next one.
void ClientLink::onConnectDeadline()
{
    if (m_state == State::Handshaking) {
        refuseTls(QStringLiteral("согласование TLS не закончено за %1")
                      .arg(TraceSpan(m_connectDeadline)));
        return;
    }
    if (m_state != State::Connecting)
        return;
    if (!m_attempts.isEmpty())
        m_attempts.last().failure =
            QStringLiteral("нет ответа за %1").arg(TraceSpan(m_connectDeadline));
    dropSocket();
    connectNext(false);
}

// ---- TLS ----

void ClientLink::startTls()
{
    // The TLS socket watches the descriptor itself, so two more notifiers on it would compete.
    // They are deleted later because this runs inside the write notifier's own callback.
    for (QSocketNotifier *n : {m_readNotifier, m_writeNotifier}) {
        n->setEnabled(false);
        n->deleteLater();
    }
    m_readNotifier = m_writeNotifier = nullptr;
    m_state = State::Handshaking;
    m_ssl = new QSslSocket(this);
    ApplyTlsSetup(*m_ssl, *m_tls);
    m_ssl->setReadBufferSize(ReadAhead);
    // With m_fd at -1, dropSocket() will not close a descriptor the TLS socket owns. If the
    // hand-over fails, nobody has taken it and it is closed here by hand.
    const int fd = std::exchange(m_fd, -1); // the TLS socket owns it from here on
    if (!m_ssl->setSocketDescriptor(fd)) {
        ::close(fd);
        refuseTls(m_ssl->errorString());
        return;
    }
    connect(m_ssl, &QSslSocket::sslErrors, this, &ClientLink::onTlsErrors);
    connect(m_ssl, &QSslSocket::encrypted, this, &ClientLink::onTlsEncrypted);
    connect(m_ssl, &QSslSocket::errorOccurred, this, &ClientLink::onTlsError);
    connect(m_ssl, &QSslSocket::readyRead, this, &ClientLink::onTlsReadable);
    connect(m_ssl, &QSslSocket::disconnected, this, &ClientLink::onTlsClosed);
    connect(m_ssl, &QSslSocket::bytesWritten, this, &ClientLink::bytesWritten);
    connect(m_ssl, &QSslSocket::encryptedBytesWritten, this, &ClientLink::bytesWritten);
    m_ssl->startClientEncryption();
}

// Called when Qt finds fault with the certificate chain; TlsVerdict() decides whether that is
// acceptable here, an empty answer meaning yes. The refusal text is stored before the handshake
// fails, so onTlsError() can report it in place of the general socket error.
void ClientLink::onTlsErrors(const QList<QSslError> &errors)
{
    const QString why = TlsVerdict(*m_tls, errors, m_ssl->peerCertificate());
    if (why.isEmpty()) {
        m_ssl->ignoreSslErrors();
        return;
    }
    // Not ignored, the handshake stops here and errorOccurred follows.
    m_tlsFailure = TlsRefusalText(why, m_ssl->peerCertificate());
}

void ClientLink::onTlsEncrypted()
{
    // Also a chain the authorities accept must carry the pin when one is set.
    const QSslCertificate peer = m_ssl->peerCertificate();
    // The error list is empty on purpose: chain errors were judged in onTlsErrors(), which is not
    // called for a chain without any.
    if (const QString why = TlsVerdict(*m_tls, {}, peer); !why.isEmpty()) {
        // From the event loop: the TLS socket goes on working after this signal, and must
        // not find itself closed under it. Meanwhile nothing is read or sent (Handshaking).
        m_tlsFailure = TlsRefusalText(why, peer);
        const quint64 attempt = m_attempt;
        QMetaObject::invokeMethod(
            this,
            [this, attempt] {
                // Before this runs, an error may have ended the attempt or a new one may have
                // begun; both checks keep the refusal from hitting the wrong connection.
                if (attempt == m_attempt && m_state == State::Handshaking)
                    refuseTls(m_tlsFailure);
            },
            Qt::QueuedConnection);
        return;
    }
    // The timer has run since the connect began, so one deadline covers the connect and the
    // handshake together.
    m_connectTimer->stop();
    m_tlsSession = TlsSessionText(*m_ssl);
    m_state = State::Connected;
    emit connected();
    // Data that came before the state changed was passed over by onTlsReadable() and is announced
    // now. m_ssl is tested again because a slot on connected() may have closed the link.
    if (m_ssl && m_ssl->bytesAvailable() > 0)
        onTlsReadable();
}

void ClientLink::onTlsError()
{
    if (m_state == State::Connected && m_ssl->error() == QAbstractSocket::RemoteHostClosedError)
        return; // disconnected follows, as for a plain link
    if (m_state == State::Connected) {
        // errorString() returns m_tlsText ahead of the text for this code.
        m_error = EPROTO;
        m_tlsText = m_ssl->errorString();
        fail(false);
        return;
    }
    refuseTls(m_tlsFailure.isEmpty() ? TlsRefusalText(m_ssl->errorString(), QSslCertificate())
                                     : m_tlsFailure);
}

// Ends the attempt with one reason, kept both for errorString() and in the entry of the address
// that was tried.
void ClientLink::refuseTls(const QString &why)
{
    m_tlsFailure = why;
    if (!m_attempts.isEmpty())
        m_attempts.last().failure = why;
    fail(false);
}

void ClientLink::onTlsReadable()
{
    // What the TLS socket decrypted stays in it (bounded by its read buffer) until read():
    // bytesAvailable() and read() take it from there.
    if (m_state != State::Connected || m_ssl->bytesAvailable() <= 0)
        return;
    if (m_onReadyRead)
        m_onReadyRead();
    // Looked up once; the check below then spares a signal dispatch when nobody listens.
    static const QMetaMethod readyReadSignal = QMetaMethod::fromSignal(&ClientLink::readyRead);
    if (isSignalConnected(readyReadSignal))
        emit readyRead();
}

void ClientLink::onTlsClosed()
{
    if (m_state != State::Connected) {
        if (m_state == State::Handshaking)
            refuseTls(m_tlsFailure.isEmpty()
                          ? TlsRefusalText(QStringLiteral("другая сторона закрыла соединение во "
                                                          "время согласования"),
                                           QSslCertificate())
                          : m_tlsFailure);
        return;
    }
    // The far end closed; what it sent before stays readable.
    while (m_ssl->bytesAvailable() > 0) {
        const QByteArray rest = m_ssl->readAll();
        m_in.append(rest);
    }
    dropSocket();
    emit disconnected();
}

void ClientLink::close()
{
    // A slot on the disconnected() emitted below may call close() again; that call returns here.
    if (m_closing)
        return;
    ++m_attempt; // a lookup or an error report still under way is void now
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    // Must be read before dropSocket() sets Closed. Giving up a connect still under way emits
    // nothing.
    const bool wasConnected = m_state == State::Connected;
    dropSocket();
    m_addresses.clear();
    // Unread input is discarded here and not in dropSocket(), which leaves it readable after the
    // far end has closed.
    m_in.resize(0);
    m_inHead = 0;
    if (wasConnected) {
        m_closing = true;
        emit disconnected();
        m_closing = false;
    }
}

// Releases the descriptor, notifiers, timer and TLS socket and discards unsent bytes, without
// emitting a signal. It keeps m_in and m_addresses, which read() and connectNext() still need, and
// may be called when nothing is open.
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
    if (m_ssl) {
        // Later too: it may be the sender whose signal runs now.
        m_ssl->disconnect(this);
        // Its signals were cut off first, so abort() cannot lead back into onTlsClosed().
        m_ssl->abort();
        m_ssl->deleteLater();
        m_ssl = nullptr;
    }
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_state = State::Closed;
    m_out.resize(0);
    m_outHead = 0;
}

// Closes the socket and reports the error, at once or, with later, from the event loop. Callers
// set m_error or a TLS text beforehand, since slots read errorString().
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

// Adds what the kernel still holds for the far end to the queue here: 300 bytes waiting in m_out
// and 1000 in the kernel give 1300. If the kernel cannot be asked, its share counts as 0.
qint64 ClientLink::bytesUnacknowledged() const
{
    if (!isConnected())
        return 0;
    // With TLS the kernel holds records, not the bytes handed over: the count moves as the
    // far end acknowledges, which is what a stall is judged by.
    const int fd = m_ssl ? int(m_ssl->socketDescriptor()) : m_fd;
    int kernel = 0;
    if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &kernel) != 0)
        kernel = 0;
    return bytesToWrite() + kernel;
}

void ClientLink::send(const QByteArray &data)
{
    send(data.constData(), data.size());
}

// Never blocks: what the kernel does not take at once is queued. Bytes given while the link is not
// connected are dropped and not counted in m_sent.
void ClientLink::send(const char *data, qsizetype count)
{
    if (!isConnected() || count <= 0)
        return;
    m_sent += count;
    if (m_ssl) {
        m_ssl->write(data, count);
        return;
    }
    // Direct sending is allowed only with an empty queue, or new bytes would overtake old ones. If
    // the kernel takes 600 of 1000 bytes, the other 400 go to m_out and onWritable() sends them.
    if (bytesToWrite() == 0) {
        ssize_t n;
        do {
            n = ::send(m_fd, data, size_t(count), MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        // A full kernel buffer is no error: n stays -1, data and count are untouched, and the
        // whole block is queued. MSG_NOSIGNAL turns a broken connection into EPIPE instead of a
        // SIGPIPE that would end the process.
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
        // Left on with an empty queue, it would wake the event loop again and again.
        m_writeNotifier->setEnabled(false);
    } else if (m_outHead * 2 >= m_out.size()) {
        // Moving the rest only when at least half is sent keeps copying cheap: with 600 of 1000
        // bytes gone, 400 move, never more than were sent.
        m_out.remove(0, m_outHead);
        m_outHead = 0;
    }
    // One signal for the whole pass, after the queue is in order, since a slot may send more or
    // close the link.
    if (wrote)
        emit bytesWritten();
}

void ClientLink::onReadable()
{
    // Free space under the ReadAhead limit, which bounds how much unread input is held.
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
    // recv() writes straight into the grown tail, which is then cut to what arrived; on an error n
    // is -1 and the old size comes back.
    m_in.resize(old + qsizetype(room));
    ssize_t n;
    do {
        n = ::recv(m_fd, m_in.data() + old, size_t(room), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    m_in.resize(old + std::max<qsizetype>(n, 0));
    if (n > 0) {
        if (n < QuickLookPolicy::MessageBytes)
            EpollEventDispatcher::expectAnswer();
        // With reading off, the kernel's receive buffer fills and TCP itself slows the sender
        // until read() makes room.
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

// Under TLS this adds plain bytes not yet encrypted and encrypted ones not yet written.
qint64 ClientLink::bytesToWrite() const
{
    if (m_ssl)
        return m_ssl->bytesToWrite() + m_ssl->encryptedBytesToWrite();
    return m_out.size() - m_outHead;
}

qint64 ClientLink::bytesAvailable() const
{
    const qint64 held = m_in.size() - m_inHead;
    if (m_ssl && m_state == State::Connected)
        return held + m_ssl->bytesAvailable();
    return held;
}

// Returns at most count bytes, and 0 when there are none or the TLS read fails. Input kept in m_in
// comes first; the TLS socket is read directly once m_in is used up.
qint64 ClientLink::read(char *buffer, qint64 count)
{
    if (m_ssl && m_state == State::Connected && m_inHead == m_in.size()) {
        const qint64 got = m_ssl->read(buffer, count);
        return std::max<qint64>(got, 0);
    }
    const qint64 n = std::min(count, qint64(m_in.size() - m_inHead));
    if (n <= 0)
        return 0;
    std::memcpy(buffer, m_in.constData() + m_inHead, size_t(n));
    m_inHead += qsizetype(n);
    if (m_inHead == m_in.size()) {
        m_in.resize(0); // keeps the allocation for the next block
        m_inHead = 0;
    }
    // Resumes reading that onReadable() paused at the limit. After the link has ended there is no
    // notifier, and only the rest of m_in is handed out.
    if (m_readNotifier && m_state == State::Connected && !m_readNotifier->isEnabled() &&
        bytesAvailable() < ReadAhead)
        m_readNotifier->setEnabled(true);
    return n;
}

// A TLS reason comes before the system's error text, as it says more than the code does; open()
// clears both TLS texts, so they do not outlive their attempt.
QString ClientLink::errorString() const
{
    if (!m_tlsFailure.isEmpty())
        return m_tlsFailure;
    if (!m_tlsText.isEmpty())
        return m_tlsText;
    if (m_error == 0)
        return QStringLiteral("нет адреса для соединения");
    return QString::fromLocal8Bit(std::strerror(m_error));
}
