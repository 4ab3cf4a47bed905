#pragma once

#include "engine/net/allowedpeers.h"
#include "engine/protocol/rfc2217.h"
#include "engine/protocol/telnet.h"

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
// leaves the list. A peer outside the allowed list is closed as it is accepted, before any
// object is made for it or a byte read or sent, and told by refused() alone.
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
    // The local address to listen on: empty for every address (IPv4 and IPv6), else an IPv4
    // or IPv6 address or a host name, resolved at listen().
    void setAddress(const QString &address) { m_address = address; }
    // Who is admitted from the next connection on (default: everyone). Returns the listed
    // connections the new list excludes, in the list's order; they stay open for the caller
    // to close.
    QList<QTcpSocket *> setAllowed(const PeerAllowList &allowed);
    // Listens on the port at the set address (a host name's addresses tried in turn); one open
    // on the same port and address stays as it is, and a new one is bound before the old one
    // closes. Throws LinvarError naming the address and the reason when the port cannot be
    // taken there or the name does not resolve (an open listener then stays open).
    void listen();
    // Where it listens now ("127.0.0.3", "::", "0.0.0.0" for every address); null when not.
    QHostAddress listenAddress() const;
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
    // What the peer negotiated and set by Telnet; null for a socket not in the list.
    struct PeerTelnet {
        TelnetNegotiation negotiation;
        ComPortPeer comPort;
    };
    PeerTelnet *telnet(const QTcpSocket *socket);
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
    // A peer the allowed list refuses: closed at once (reset), never listed.
    void refused(const QHostAddress &address, quint16 port, PeerVerdict why);
    // Accepting paused for want of descriptors or memory (the user's text); told once for a
    // shortage, which ends when no accept has failed for ten pauses.
    void acceptPaused(const QString &message);

private:
    struct Peer {
        QTcpSocket *socket = nullptr;
        NvtDecoder decoder;
        PeerTelnet telnet;
        QElapsedTimer fullSince;
    };
    Peer *find(const QTcpSocket *socket);
    // Takes the connections waiting in the kernel's queue.
    void acceptWaiting();
    // An accept failed with errno error: accepting pauses for m_acceptPause.
    void pauseAfter(int error);
    void adopt(QTcpSocket *socket);
    void dropAcceptNotifier();
    // The allowed list's check on a connection the kernel has just accepted; false when it
    // was refused and its descriptor closed.
    bool admit(qintptr descriptor);
    void forget(QTcpSocket *socket);

    QTcpServer *m_server = nullptr;
    quint16 m_port = 0;
    QString m_address;
    PeerAllowList m_allowed;
    QPointer<QSocketNotifier> m_acceptNotifier; // the listening socket readable: peers wait
    QTimer *m_resume = nullptr;                 // ends the pause after a failed accept
    std::chrono::milliseconds m_acceptPause = AcceptPause;
    QElapsedTimer m_lastShortage; // the last accept that failed for want of descriptors
    std::vector<std::unique_ptr<Peer>> m_peers;
};
