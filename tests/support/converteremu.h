#pragma once

#include <QByteArray>
#include <QObject>

#include <vector>

class QHostAddress;
class QTcpServer;
class QTcpSocket;

// One TCP connection of a test fixture: it records every byte it receives, sends what the
// test scripts, and can stop reading to play a far end that stalls.
class QHostAddress;

// A TCP socket bound to the local address from (127.0.0.2, ::1) and connected to to:port, IPv4
// or IPv6, so that the far end sees that peer address; non-blocking when asked (the connect then
// only begun). Returns its descriptor, or -1 when it cannot be made, bound or connected.
int RawConnectFrom(const QHostAddress &from, const QHostAddress &to, quint16 port,
                   bool nonBlocking = false);

// What a server channel with NVT offers each new peer after the line's frames: WILL ECHO,
// WILL SUPPRESS-GO-AHEAD.
inline QByteArray PeerOfferBytes()
{
    return QByteArray::fromHex("fffb01fffb03");
}

class RecordingConnection : public QObject
{
    Q_OBJECT
public:
    // Takes over socket (it becomes a child of this object) and starts recording.
    explicit RecordingConnection(QTcpSocket *socket, QObject *parent = nullptr);

    // Connects to 127.0.0.1:port at once, with a kernel receive buffer of receiveBuffer bytes
    // (0: the system's default) fixed before the handshake, so that a stalled reader holds the
    // sender back after a few KiB instead of after the kernel's autotuned megabytes.
    // Returns null when the connect fails.
    static RecordingConnection *connectTo(quint16 port, int receiveBuffer = 0,
                                          QObject *parent = nullptr);
    // The same to another IPv4 address (127.0.0.2: another loopback address).
    static RecordingConnection *connectTo(const QHostAddress &address, quint16 port,
                                          int receiveBuffer = 0, QObject *parent = nullptr);
    // The same from the local address from (127.0.0.2, ::1) to to:port, IPv4 or IPv6, so that
    // the far end sees that peer address. One connect: a far end that resets it at once is not
    // tried again, as Qt's own connect would.
    static RecordingConnection *connectFrom(const QHostAddress &from, const QHostAddress &to,
                                            quint16 port, QObject *parent = nullptr);

    // Every byte received so far, in order.
    const QByteArray &received() const { return m_received; }
    // Writes data and hands it to the kernel; does nothing once the connection is closed.
    void send(const QByteArray &data);
    // Orderly close (FIN), or with reset true an abortive one (RST), as a crashing peer does.
    void close(bool reset = false);
    // True until either side has closed the connection.
    bool isOpen() const;
    // Reading off stops taking bytes from the socket, so TCP's flow control holds the sender
    // back; turning it on again takes everything waiting at once.
    void setReading(bool on);
    // Bytes written by send() that the kernel has not taken yet.
    qint64 bytesToWrite() const;
    // Fixes the kernel's send buffer at bytes, so that what the far side does not take stays
    // here (in bytesToWrite) instead of in the kernel's autotuned megabytes.
    void setSendBuffer(int bytes);
    // Port of this end of the connection.
    quint16 localPort() const;

signals:
    void dataReceived(const QByteArray &chunk);
    void closed();

private:
    void take();

    QTcpSocket *m_socket = nullptr;
    QByteArray m_received;
    bool m_reading = true;
    bool m_open = true;
};

// A converter on loopback: a TCP server on 127.0.0.1 that records, per connection, every byte
// it receives, and answers only what the test tells it to (plus an optional greeting sent to
// every new connection, as a Telnet server sends its option negotiation).
class ConverterEmu : public QObject
{
    Q_OBJECT
public:
    explicit ConverterEmu(QObject *parent = nullptr);
    ~ConverterEmu() override;

    // Listens on 127.0.0.1:port (0: any free port). Returns false when the port is taken.
    bool listen(quint16 port = 0);
    // Stops accepting; open connections stay.
    void stopListening();
    bool isListening() const;
    // Port listened on (kept after stopListening, so the same port can be taken again).
    quint16 port() const { return m_port; }

    // Bytes sent to every connection as soon as it is accepted.
    void setGreeting(const QByteArray &bytes) { m_greeting = bytes; }
    // Kernel receive buffer, in bytes (0: default), of connections accepted after the next
    // listen(): set it before listening.
    void setReceiveBuffer(int bytes) { m_receiveBuffer = bytes; }

    // Connections accepted so far, closed ones included, in order of acceptance.
    int connectionCount() const { return int(m_connections.size()); }
    // Connection k (0 is the first accepted); null when there is no such connection.
    RecordingConnection *connection(int k) const;

signals:
    void newConnection(RecordingConnection *connection);

protected:
    // Called for every block received on connection; the default records only.
    virtual void onData(RecordingConnection *connection, const QByteArray &chunk);

private:
    void acceptPending();

    QTcpServer *m_server = nullptr;
    quint16 m_port = 0;
    QByteArray m_greeting;
    int m_receiveBuffer = 0;
    std::vector<RecordingConnection *> m_connections;
};
