#pragma once

#include "engine/net/allowedpeers.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>

#include <chrono>

class QTcpServer;
class QTcpSocket;
class QTimer;

// The listener of a server channel: it only accepts and admits. A connection the kernel
// accepted is judged by the allowed list before any socket object is made for it: a refused
// one is reset at once and told by refused(); an admitted one is handed over as a descriptor
// by admitted(), and whoever takes it makes its socket. Accepting pauses when descriptors or
// memory run out.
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
    // Who is admitted from the next connection on (default: everyone).
    void setAllowed(const PeerAllowList &allowed) { m_allowed = allowed; }
    const PeerAllowList &allowed() const { return m_allowed; }
    // Listens on the port at the set address (a host name's addresses tried in turn); one open
    // on the same port and address stays as it is, and a new one is bound before the old one
    // closes. Throws LinvarError naming the address and the reason when the port cannot be
    // taken there or the name does not resolve (an open listener then stays open).
    void listen();
    // Where it listens now ("127.0.0.3", "::", "0.0.0.0" for every address); null when not.
    QHostAddress listenAddress() const;
    // Stops listening.
    void close();
    bool isListening() const;

    // Remote address in IPv4 form where it has one.
    static QHostAddress peerAddress(const QTcpSocket *socket);

signals:
    // A connection the allowed list admits, as its descriptor (non-blocking, close-on-exec):
    // the receiver owns it from here on.
    void admitted(qintptr descriptor);
    // A peer the allowed list refuses: closed at once (reset), never handed over.
    void refused(const QHostAddress &address, quint16 port, PeerVerdict why);
    // Accepting paused for want of descriptors or memory (the user's text); told once for a
    // shortage, which ends when no accept has failed for ten pauses.
    void acceptPaused(const QString &message);

private:
    // Takes the connections waiting in the kernel's queue.
    void acceptWaiting();
    // An accept failed with errno error: accepting pauses for m_acceptPause.
    void pauseAfter(int error);
    void dropAcceptNotifier();
    // The allowed list's check on a connection the kernel has just accepted; false when it
    // was refused and its descriptor closed.
    bool admit(qintptr descriptor);

    QTcpServer *m_server = nullptr;
    quint16 m_port = 0;
    QString m_address;
    PeerAllowList m_allowed;
    QPointer<QSocketNotifier> m_acceptNotifier; // the listening socket readable: peers wait
    QTimer *m_resume = nullptr;                 // ends the pause after a failed accept
    std::chrono::milliseconds m_acceptPause = AcceptPause;
    QElapsedTimer m_lastShortage; // the last accept that failed for want of descriptors
};
