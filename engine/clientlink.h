#pragma once

#include "engine/nvt.h"

#include <QObject>
#include <QString>

class QTcpSocket;

// The outgoing TCP connection of a client channel: host and port, open, close, send, and
// notifications on the owning thread. A send while not connected does nothing.
class ClientLink : public QObject {
    Q_OBJECT
public:
    explicit ClientLink(QObject *parent = nullptr);

    void setHost(const QString &host) { m_host = host; }
    void setPort(quint16 port) { m_port = port; }
    QString host() const { return m_host; }
    quint16 port() const { return m_port; }

    // Starts the name lookup and connect; the outcome arrives as connected() or errorOccurred().
    void open();
    // Closes at once; a connected link emits disconnected() while closing. Safe to call when closed.
    void close();
    bool isConnected() const;

    // Queues data and writes what the socket takes now; nothing while not connected.
    void send(const QByteArray &data);
    void send(const char *data, qsizetype count);
    qint64 bytesToWrite() const; // bytes queued in the socket, not yet taken by the kernel
    qint64 bytesAvailable() const;
    // The link's byte stream, for reading what arrived.
    QIODevice *device() const;

    // Decoder of the incoming NVT stream; starts afresh with every connection.
    NvtDecoder &decoder() { return m_decoder; }

    // Most bytes the socket reads ahead of the channel; beyond it TCP slows the sender.
    static constexpr qint64 ReadAhead = 256 * 1024; // bytes

signals:
    void connected();
    void readyRead();
    void disconnected();
    void errorOccurred();
    void bytesWritten();

private:
    QTcpSocket *m_socket = nullptr;
    QString m_host;
    quint16 m_port = 0;
    NvtDecoder m_decoder;
    bool m_closing = false;
};
