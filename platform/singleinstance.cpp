#include "platform/singleinstance.h"

#include "platform/privatefile.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr QByteArrayView kRequest = "show\n";
constexpr QByteArrayView kAnswer = "shown\n";
constexpr QByteArrayView kNoWindowAnswer = "no window\n";
constexpr qsizetype kMaxRequest = 64;                  // bytes; anything longer is not ours
constexpr auto kPeerTimeout = std::chrono::seconds(5); // a peer that says nothing is dropped
constexpr auto kRetryPause = std::chrono::milliseconds(50);

void drop(QLocalSocket *peer)
{
    peer->abort();
    peer->deleteLater();
}
} // namespace

SingleInstance::SingleInstance(const QString &dir, QObject *parent)
    : QObject(parent), m_dir(dir.isEmpty() ? defaultDirectory() : dir)
{
}

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close(); // removes the socket file while the lock still guards it
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

QString SingleInstance::defaultDirectory()
{
    const QString runtime = UserRuntimeDirectory();
    if (!runtime.isEmpty())
        return runtime;
    return RuntimeFallbackDirectory(); // where the ports go too
}

QString SingleInstance::socketPath() const
{
    return m_dir + QStringLiteral("/linvar.instance");
}

SingleInstance::Role SingleInstance::claim(std::chrono::milliseconds answerWait)
{
    Q_ASSERT(m_lockFd < 0 && !m_server);
    // A directory that someone else made or may write to could hand our socket to them.
    m_error = PreparePrivateDirectory(m_dir);
    if (!m_error.isEmpty())
        return Role::Unavailable;

    const QByteArray lockPath = QFile::encodeName(socketPath() + QStringLiteral(".lock"));
    m_lockFd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lockFd < 0) {
        m_error = QStringLiteral("%1: %2").arg(QFile::decodeName(lockPath), SystemErrorText(errno));
        return Role::Unavailable;
    }
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(m_lockFd);
        m_lockFd = -1;
        if (err == EWOULDBLOCK)
            return handOver(answerWait);
        m_error = QStringLiteral("%1: %2").arg(QFile::decodeName(lockPath), SystemErrorText(err));
        return Role::Unavailable;
    }

    // We hold the lock, so a socket file there is what a crashed run left behind.
    QLocalServer::removeServer(socketPath());
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(socketPath())) {
        m_error = QStringLiteral("%1: %2").arg(socketPath(), m_server->errorString());
        delete m_server;
        m_server = nullptr;
        return Role::Unavailable; // still the only one: the lock stays ours
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    return Role::Primary;
}

SingleInstance::Role SingleInstance::handOver(std::chrono::milliseconds answerWait)
{
    // The running one may hold the lock but not listen yet: try again until the deadline.
    const QDeadlineTimer deadline(answerWait);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (!socket.waitForConnected(int(qMax<qint64>(1, deadline.remainingTime())))) {
            QThread::msleep(kRetryPause.count());
            continue;
        }
        socket.write(kRequest.data(), kRequest.size());
        QByteArray answer;
        while (!answer.contains('\n') && !deadline.hasExpired() &&
               (socket.bytesAvailable() > 0 ||
                socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))))
            answer += socket.readAll();
        if (answer == kAnswer)
            return Role::HandedOver;
        if (answer == kNoWindowAnswer)
            return Role::RunsWithoutWindow;
        break;
    }
    m_error = QStringLiteral("%1: работающий LINVAR не ответил").arg(socketPath());
    return Role::NoAnswer;
}

void SingleInstance::onNewConnection()
{
    while (QLocalSocket *peer = m_server->nextPendingConnection()) {
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        connect(peer, &QLocalSocket::readyRead, this, [this, peer] { onRequest(peer); });
        QTimer::singleShot(kPeerTimeout, peer, [peer] { drop(peer); });
    }
}

void SingleInstance::onRequest(QLocalSocket *peer)
{
    if (!peer->canReadLine()) {
        if (peer->bytesAvailable() > kMaxRequest)
            drop(peer);
        return;
    }
    const QByteArray line = peer->readLine(kMaxRequest + 1);
    if (line != kRequest) {
        drop(peer);
        return;
    }
    const QByteArrayView answer = m_withoutWindow ? kNoWindowAnswer : kAnswer;
    peer->write(answer.data(), answer.size());
    peer->disconnectFromServer(); // after the answer has been written
    emit showRequested();
}
