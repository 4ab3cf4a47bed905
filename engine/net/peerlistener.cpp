#include "engine/net/peerlistener.h"

#include "engine/errors.h"

#include <QHostInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// An IPv4-mapped address in its IPv4 form; any other as it is.
QHostAddress PeerAddress(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

// The addresses to try for a LocalAddress: every address for an empty one, the address
// itself, or a host name's addresses in the resolver's order. Throws LinvarError for a name
// that does not resolve.
QList<QHostAddress> ListenAddresses(const QString &text, quint16 port)
{
    const QString name = text.trimmed();
    if (name.isEmpty())
        return {QHostAddress(QHostAddress::Any)};
    if (const QHostAddress address(name); !address.isNull())
        return {address};
    const QHostInfo info = QHostInfo::fromName(name);
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty())
        throw LinvarError(
            QStringLiteral("Не удалось открыть порт %1 на адресе %2 для входящих соединений: %3")
                .arg(port)
                .arg(name, info.error() != QHostInfo::NoError
                               ? info.errorString()
                               : QStringLiteral("у имени нет адреса")));
    return info.addresses();
}

} // namespace

PeerListener::PeerListener(QObject *parent)
    : QObject(parent), m_server(new QTcpServer(this)), m_resume(new QTimer(this))
{
    m_resume->setSingleShot(true);
    connect(m_resume, &QTimer::timeout, this, [this] {
        if (m_acceptNotifier)
            m_acceptNotifier->setEnabled(true);
    });
}

PeerListener::~PeerListener() = default;

void PeerListener::listen()
{
    const QList<QHostAddress> addresses = ListenAddresses(m_address, m_port);
    if (m_server->isListening() && m_server->serverPort() == m_port &&
        addresses.contains(m_server->serverAddress()))
        return;
    // The new port is taken before the old one is given up: when another program holds it,
    // this listener goes on as it was.
    auto *server = new QTcpServer(this);
    QString why;
    const auto bind = [&] {
        for (const QHostAddress &address : addresses) {
            if (server->listen(address, m_port))
                return;
            why = server->errorString();
        }
    };
    bind();
    if (!server->isListening() && m_server->isListening() && m_server->serverPort() == m_port) {
        // The same port at another address: the kernel refuses it beside the open one, so
        // that one is given up first.
        dropAcceptNotifier();
        m_server->close();
        bind();
    }
    if (!server->isListening()) {
        delete server;
        if (m_address.trimmed().isEmpty())
            throw LinvarError(
                QStringLiteral("Не удалось открыть порт %1 для входящих соединений: %2")
                    .arg(m_port)
                    .arg(why));
        throw LinvarError(
            QStringLiteral("Не удалось открыть порт %1 на адресе %2 для входящих соединений: %3")
                .arg(m_port)
                .arg(m_address.trimmed(), why));
    }
    dropAcceptNotifier();
    delete m_server;
    m_server = server;
    // The listener accepts by itself: QTcpServer neither pauses nor resumes on a failed accept
    // that it takes for a passing one (EMFILE after an EAGAIN), and tries again at once,
    // without end, while the socket stays readable.
    m_server->pauseAccepting();
    m_acceptNotifier =
        new QSocketNotifier(m_server->socketDescriptor(), QSocketNotifier::Read, m_server);
    connect(m_acceptNotifier, &QSocketNotifier::activated, this, &PeerListener::acceptWaiting);
}

QHostAddress PeerListener::listenAddress() const
{
    return m_server->isListening() ? m_server->serverAddress() : QHostAddress();
}

bool PeerListener::admit(qintptr descriptor)
{
    if (m_allowed.everyone())
        return true;
    sockaddr_storage from = {};
    socklen_t size = sizeof from;
    QHostAddress address;
    quint16 port = 0;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&from), &size) == 0) {
        address.setAddress(reinterpret_cast<const sockaddr *>(&from));
        if (from.ss_family == AF_INET)
            port = ntohs(reinterpret_cast<const sockaddr_in *>(&from)->sin_port);
        else if (from.ss_family == AF_INET6)
            port = ntohs(reinterpret_cast<const sockaddr_in6 *>(&from)->sin6_port);
    }
    // A peer whose address cannot be read (gone already) is judged as an unknown one.
    const PeerVerdict verdict = JudgePeer(m_allowed, address);
    if (verdict == PeerVerdict::Admitted)
        return true;
    // A reset, not an orderly close: the peer learns at once, and no closing state stays
    // behind here however many strangers knock.
    const linger reset = {1, 0};
    ::setsockopt(int(descriptor), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(int(descriptor));
    emit refused(PeerAddress(address), port, verdict);
    return false;
}

void PeerListener::dropAcceptNotifier()
{
    // Later: this may run inside the notifier's own notification.
    if (m_acceptNotifier) {
        m_acceptNotifier->setEnabled(false);
        m_acceptNotifier->deleteLater();
    }
    m_acceptNotifier = nullptr;
    m_resume->stop();
}

void PeerListener::close()
{
    dropAcceptNotifier();
    m_server->close();
}

bool PeerListener::isListening() const
{
    return m_server->isListening();
}

QHostAddress PeerListener::peerAddress(const QTcpSocket *socket)
{
    return PeerAddress(socket->peerAddress());
}

void PeerListener::acceptWaiting()
{
    // Bounded per wake-up, so that a flood of peers leaves the loop its other work.
    for (int k = 0; k < 64 && m_acceptNotifier; ++k) {
        const int fd = ::accept4(int(m_server->socketDescriptor()), nullptr, nullptr,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED || error == EPROTO)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK)
                return;
            pauseAfter(error);
            return;
        }
        if (!admit(fd))
            continue; // refused by the allowed list, before any socket object is made
        emit admitted(fd);
        if (!m_acceptNotifier || !m_acceptNotifier->isEnabled())
            return; // closed or moved meanwhile
    }
}

void PeerListener::pauseAfter(int error)
{
    // The connection stays in the kernel's queue until the pause ends and it is tried again.
    m_acceptNotifier->setEnabled(false);
    m_resume->start(m_acceptPause);
    if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM)
        return;
    // Told once for a shortage, however often a connection is taken and the next accept fails
    // again: a shortage ends when no accept has failed for ten pauses.
    const bool told =
        m_lastShortage.isValid() && m_lastShortage.elapsed() <= 10 * m_acceptPause.count();
    m_lastShortage.start();
    if (told)
        return;
    emit acceptPaused(
        QStringLiteral("не хватает дескрипторов файлов или памяти для нового подключения: приём "
                       "подключений на порту %1 приостанавливается на %2 мс, пока они не "
                       "освободятся")
            .arg(m_port)
            .arg(m_acceptPause.count()));
}
