#pragma once

#include "engine/nvt.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class QHostInfo;
class QSocketNotifier;

// The outgoing TCP connection of a client channel: host and port, open, close, send, and
// notifications on the owning thread. A send while not connected does nothing.
//
// The connection is a plain non-blocking socket under two socket notifiers, not a
// QTcpSocket: a read notification costs one recv into the link's own buffer, and a send
// goes straight to the kernel. That is the whole work per block on the serial-byte path.
class ClientLink : public QObject {
    Q_OBJECT
public:
    explicit ClientLink(QObject *parent = nullptr);
    ~ClientLink() override;

    void setHost(const QString &host) { m_host = host; }
    void setPort(quint16 port) { m_port = port; }
    QString host() const { return m_host; }
    quint16 port() const { return m_port; }

    // Starts the name lookup and connect; the outcome arrives as connected() or
    // errorOccurred(), always from the event loop, never inside this call.
    void open();
    // Closes at once; a connected link emits disconnected() while closing. Safe to call when
    // closed. Bytes received but not yet read are dropped.
    void close();
    bool isConnected() const { return m_state == State::Connected; }

    // Sends what the kernel takes now and queues the rest; nothing while not connected. A
    // failing send closes the link and emits errorOccurred() before it returns.
    void send(const QByteArray &data);
    void send(const char *data, qsizetype count);
    // Bytes queued, not yet taken by the kernel.
    qint64 bytesToWrite() const { return m_out.size() - m_outHead; }
    // Bytes received and not yet read; they stay readable after the far end closed or the
    // link failed, until close() or open().
    qint64 bytesAvailable() const { return m_in.size() - m_inHead; }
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

    // Most bytes the link reads ahead of the channel; beyond it TCP slows the sender.
    static constexpr qint64 ReadAhead = 256 * 1024; // bytes

signals:
    void connected();
    void readyRead();
    // The far end closed the connection (after readyRead for its last bytes), or close() ended
    // a connected link.
    void disconnected();
    // Name lookup, connect, send or receive failed; the link is closed already.
    void errorOccurred();
    // Queued bytes went to the kernel.
    void bytesWritten();

private:
    enum class State { Closed, LookingUp, Connecting, Connected };

    void onLookedUp(const QHostInfo &info);
    void connectNext(bool later); // later: a failure is reported from the event loop
    void onConnectDone();
    void onReadable();
    void onWritable();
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
    QList<QHostAddress> m_addresses; // still to try, in the order of the lookup
    QString m_host;
    quint16 m_port = 0;
    QByteArray m_in; // received, read from m_inHead on
    qsizetype m_inHead = 0;
    QByteArray m_out; // queued for the kernel, from m_outHead on
    qsizetype m_outHead = 0;
    NvtDecoder m_decoder;
    int m_error = 0; // errno of the last failure; 0 with no address to connect to
    bool m_closing = false;
    std::function<void()> m_onReadyRead; // called before readyRead's receivers
};
