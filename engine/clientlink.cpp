/*
 * Wraps one QTcpSocket as a client channel's outgoing link and passes its signals on as the link's
 * own. open() drops the old connection before starting a new one, and send() does nothing unless
 * connected.
 */
#include "engine/clientlink.h"

#include "engine/tcpoptions.h"

#include <QTcpSocket>

ClientLink::ClientLink(QObject *parent) : QObject(parent), m_socket(new QTcpSocket(this))
{
    m_socket->setReadBufferSize(ReadAhead);
    connect(m_socket, &QTcpSocket::connected, this, [this] {
        ApplyLinkSocketOptions(m_socket);
        emit connected();
    });
    connect(m_socket, &QTcpSocket::readyRead, this, &ClientLink::readyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &ClientLink::disconnected);
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this] {
        // abort() in close() is the link's own doing, so an error raised during it is not reported
        // as a failure.
        if (!m_closing)
            emit errorOccurred();
    });
    connect(m_socket, &QTcpSocket::bytesWritten, this, &ClientLink::bytesWritten);
}

void ClientLink::open()
{
    close();
    // A Telnet command cut off with the old connection must not swallow the new one's first bytes.
    m_decoder.reset();
    m_socket->connectToHost(m_host, m_port);
}

void ClientLink::close()
{
    if (m_closing || m_socket->state() == QAbstractSocket::UnconnectedState)
        return;
    // The flag keeps a slot run by abort() from entering close() again.
    m_closing = true;
    m_socket->abort();
    m_closing = false;
}

bool ClientLink::isConnected() const
{
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

void ClientLink::send(const QByteArray &data)
{
    send(data.constData(), data.size());
}

void ClientLink::send(const char *data, qsizetype count)
{
    if (!isConnected() || count <= 0)
        return;
    // Hand the bytes to the kernel now instead of on the next event-loop pass.
    SendNow(m_socket, data, count);
}

qint64 ClientLink::bytesToWrite() const
{
    return m_socket->bytesToWrite();
}

qint64 ClientLink::bytesAvailable() const
{
    return m_socket->bytesAvailable();
}

QIODevice *ClientLink::device() const
{
    return m_socket;
}
