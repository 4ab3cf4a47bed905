#pragma once

#include "engine/nvt.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QStringList>

#include <chrono>
#include <memory>
#include <vector>

class QTcpServer;
class QTcpSocket;
class QTimer;

// The listener of a server channel and its connections, kept in the order of acceptance.
// For a new peer it emits clientConnect() and then accept(); a peer that closes simply
// leaves the list.
class PeerListener : public QObject
{
    Q_OBJECT
public:
    explicit PeerListener(QObject *parent = nullptr);
    ~PeerListener() override;

    // How long accepting pauses after a failed accept: the process has no descriptor left
    // for a new connection (or the system no memory), and the listener would stay readable
    // and be tried again at once, without end.
    static constexpr std::chrono::milliseconds AcceptPause{1000};

    void setPort(quint16 port) { m_port = port; }
    // The pause after a failed accept; tests set it short.
    void setAcceptPause(std::chrono::milliseconds pause) { m_acceptPause = pause; }
    quint16 port() const { return m_port; }
    // Binds all local addresses and listens; one open on the same port stays as it is, and a
    // new port is bound before the old one closes. Throws LinvarError when the port cannot be
    // taken (an open listener then stays open).
    void listen();
    // Stops listening and closes every connection.
    void close();
    bool isListening() const;

    qsizetype count() const { return qsizetype(m_peers.size()); }
    QTcpSocket *connection(qsizetype index) const;
    bool contains(const QTcpSocket *socket) const;
    // Closes one connection and drops it from the list; it is deleted later, never inside
    // its own notification.
    void closeConnection(QTcpSocket *socket);

    // The peer's incoming NVT decoder; null for a socket not in the list.
    NvtDecoder *decoder(const QTcpSocket *socket);
    // How long the peer's send queue has stayed above the bound; invalid when it is not.
    QElapsedTimer &fullSince(const QTcpSocket *socket);

    // Remote address in IPv4 form where it has one, and port, for the indication.
    static QHostAddress peerAddress(const QTcpSocket *socket);
    // "address:port" of each connection (address as peerAddress gives it), in the list's order.
    QStringList peerRows() const;

    // Sends data to one connection; nothing when it is not connected.
    void send(QTcpSocket *socket, const char *data, qsizetype count);
    // Sends data to every connection in the order of acceptance. A connection that a send
    // closes gets nothing more, and the ones after it still get their turn.
    void sendToAll(const char *data, qsizetype count);

signals:
    void clientConnect(QTcpSocket *socket);
    void accept(QTcpSocket *socket);
    void clientRead(QTcpSocket *socket);
    void clientError(QTcpSocket *socket);
    void bytesWritten(QTcpSocket *socket);
    // A connection closed by its peer has left the list.
    void left();
    // Accepting paused for want of descriptors or memory (the user's text); told once for a
    // shortage, which ends when no accept has failed for ten pauses.
    void acceptPaused(const QString &message);

private:
    struct Peer {
        QTcpSocket *socket = nullptr;
        NvtDecoder decoder;
        QElapsedTimer fullSince;
    };
    Peer *find(const QTcpSocket *socket);
    // Takes the connections waiting in the kernel's queue.
    void acceptWaiting();
    // An accept failed with errno error: accepting pauses for m_acceptPause.
    void pauseAfter(int error);
    void adopt(QTcpSocket *socket);
    void dropAcceptNotifier();
    void forget(QTcpSocket *socket);

    QTcpServer *m_server = nullptr;
    quint16 m_port = 0;
    QPointer<QSocketNotifier> m_acceptNotifier; // the listening socket readable: peers wait
    QTimer *m_resume = nullptr;                 // ends the pause after a failed accept
    std::chrono::milliseconds m_acceptPause = AcceptPause;
    QElapsedTimer m_lastShortage; // the last accept that failed for want of descriptors
    std::vector<std::unique_ptr<Peer>> m_peers;
};
