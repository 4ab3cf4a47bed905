#pragma once

#include "engine/net/tlsconfig.h"
#include "engine/protocol/telnet.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QHostInfo;
class QSocketNotifier;
class QSslSocket;
class QTimer;

// One address a connect tried, for the trace: why it failed, or empty while the connect to
// it is under way or once it connected.
struct ConnectAttempt {
    QHostAddress address;
    QString failure;
};

// The outgoing TCP connection of a client channel: host and port, open, close, send, and
// notifications on the owning thread. A send while not connected does nothing.
//
// The connection is a plain non-blocking socket under two socket notifiers, not a
// QTcpSocket: a read notification costs one recv into the link's own buffer, and a send
// goes straight to the kernel. That is the whole work per block on the serial-byte path.
// With TLS set, the connected socket is handed to a QSslSocket, and the link counts as
// connected only once the handshake is done and the far end's certificate accepted.
class ClientLink : public QObject
{
    Q_OBJECT
public:
    explicit ClientLink(QObject *parent = nullptr);
    ~ClientLink() override;

    void setHost(const QString &host) { m_host = host; }
    void setPort(quint16 port) { m_port = port; }
    QString host() const { return m_host; }
    quint16 port() const { return m_port; }

    // Looks a host name up; returns its addresses in the order to try them, empty when there
    // are none. The link uses it in place of the system's lookup, and takes its answer from
    // the event loop as it would take the system's. Empty (the default): the system's
    // lookup, made in the background.
    using Resolver = std::function<QList<QHostAddress>(const QString &host)>;
    void setResolver(Resolver resolver) { m_resolver = std::move(resolver); }

    // A connect to one address that has not completed by then is given up: the next address
    // is tried, and after the last one the link fails. Without it the kernel keeps a connect
    // into a black hole (a dead route, a far end whose accept queue is full) going through
    // its SYN retries for about two minutes, and a far end that comes back meanwhile is
    // reached only at the next retry, up to half a minute later. Ten seconds lets the kernel
    // resend a lost SYN three times (at 1, 3 and 7 s), more than a live link needs even
    // across a lossy mobile network, while a converter that comes back is reached within
    // one deadline and one reconnect tick.
    static constexpr auto ConnectDeadline = std::chrono::seconds(10);
    // Another deadline for connects started from now on (tests shorten it).
    void setConnectDeadline(std::chrono::milliseconds deadline) { m_connectDeadline = deadline; }

    // TLS for the connects started from now on; none: plain TCP.
    void setTls(std::optional<TlsSetup> tls) { m_tls = std::move(tls); }
    // After connected(): the session's words for the trace (TlsSessionText); empty without TLS.
    QString tlsSession() const { return m_tlsSession; }
    // After errorOccurred: true when the TLS handshake or the far end's certificate failed
    // (errorString() says why, TlsRefusalText).
    bool tlsRefused() const { return !m_tlsFailure.isEmpty(); }

    // Starts the name lookup and connect; the outcome arrives as connected() or
    // errorOccurred(), always from the event loop, never inside this call. The addresses of a
    // host name are tried in the lookup's order, except that the one this link last
    // connected to for the same host goes first: a dead first address would otherwise cost
    // the connect deadline at every reconnect.
    void open();
    // Closes at once; a connected link emits disconnected() while closing. Safe to call when
    // closed. Bytes received but not yet read are dropped.
    void close();
    bool isConnected() const { return m_state == State::Connected; }

    // Sends what the kernel takes now and queues the rest; nothing while not connected. A
    // failing send closes the link and emits errorOccurred() before it returns.
    void send(const QByteArray &data);
    void send(const char *data, qsizetype count);
    // Bytes handed to send() since the connection opened (taken or queued).
    qint64 bytesSent() const { return m_sent; }
    // Bytes handed to send() that the far end has not acknowledged yet: this link's queue and
    // the kernel's send queue (SIOCOUTQ). 0 while not connected.
    qint64 bytesUnacknowledged() const;
    // Bytes queued, not yet taken by the kernel.
    qint64 bytesToWrite() const;
    // Bytes received and not yet read; they stay readable after the far end closed or the
    // link failed, until close() or open().
    qint64 bytesAvailable() const;
    // Takes up to count received bytes; returns how many were taken.
    qint64 read(char *buffer, qint64 count);

    // The owner's own route for readyRead: a plain call made just before the signal's
    // receivers run. The byte path runs once per block, and a signal's dispatch there costs
    // more than the block's recv. The handler must not delete the link. Empty: none.
    void setReadyReadHandler(std::function<void()> handler) { m_onReadyRead = std::move(handler); }

    // Decoder of the incoming NVT stream; starts afresh with every connection.
    NvtDecoder &decoder() { return m_decoder; }

    // Why the last errorOccurred came: the system's text for the failed call, or that the
    // host name has no address. For the traffic trace.
    QString errorString() const;
    // The addresses the last open() tried so far, in order, each with why it failed; after
    // connected(), the last one is the address connected to. For the traffic trace.
    const QList<ConnectAttempt> &attempts() const { return m_attempts; }

    // Most bytes the link reads ahead of the channel; beyond it TCP slows the sender.
    static constexpr qint64 ReadAhead = 256 * 1024; // bytes

signals:
    void connected();
    void readyRead();
    // The far end closed the connection (after readyRead for its last bytes), or close() ended
    // a connected link.
    void disconnected();
    // Name lookup, connect (one past its deadline too, which covers the TLS handshake), the
    // TLS handshake or the far end's certificate, send or receive failed; the link is closed
    // already.
    void errorOccurred();
    // Queued bytes went to the kernel.
    void bytesWritten();

private:
    enum class State { Closed, LookingUp, Connecting, Handshaking, Connected };

    void onLookedUp(const QHostInfo &info);
    // Takes the addresses to try; the one last connected to for this host goes first.
    void setAddresses(QList<QHostAddress> addresses);
    void connectNext(bool later); // later: a failure is reported from the event loop
    void onConnectDone();
    void onConnectDeadline();
    void onReadable();
    void onWritable();
    // TLS: the connected socket handed to a QSslSocket, its handshake, its bytes.
    void startTls();
    void onTlsErrors(const QList<QSslError> &errors);
    void onTlsEncrypted();
    void onTlsError();
    void onTlsReadable();
    void onTlsClosed();
    // The TLS handshake or the certificate failed for why: the link closed and the failure
    // reported.
    void refuseTls(const QString &why);
    // Drops the descriptor and its notifiers; the receive buffer stays.
    void dropSocket();
    // Closes the socket, then reports the failure (now, or from the event loop while open()
    // may still be on the stack).
    void fail(bool later);

    State m_state = State::Closed;
    int m_fd = -1;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    int m_lookupId = -1;
    quint64 m_attempt = 0; // grows with every open() and close(); stale reports are ignored
    QList<QHostAddress> m_addresses;  // still to try, in the order of the lookup
    QList<ConnectAttempt> m_attempts; // tried by the last open
    QString m_lastGoodHost;           // the host last connected to, and at which address
    QHostAddress m_lastGood;
    Resolver m_resolver;
    QTimer *m_connectTimer = nullptr; // the deadline of the connect under way
    std::chrono::milliseconds m_connectDeadline = ConnectDeadline;
    QString m_host;
    quint16 m_port = 0;
    QByteArray m_in; // received, read from m_inHead on
    qsizetype m_inHead = 0;
    QByteArray m_out; // queued for the kernel, from m_outHead on
    qsizetype m_outHead = 0;
    qint64 m_sent = 0;
    NvtDecoder m_decoder;
    int m_error = 0; // errno of the last failure; 0 with no address to connect to
    bool m_closing = false;
    std::function<void()> m_onReadyRead; // called before readyRead's receivers
    std::optional<TlsSetup> m_tls;
    QSslSocket *m_ssl = nullptr; // the connection while TLS runs; it owns the descriptor
    QString m_tlsSession;        // of the connection under way
    QString m_tlsFailure;        // why the last handshake failed; empty when none did
    QString m_tlsText;           // why an established TLS connection failed
};
