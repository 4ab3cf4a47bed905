#include "relayemu.h"

#include <QDeadlineTimer>
#include <QThread>

RelayEmu::RelayEmu(QObject *parent) : ConverterEmu(parent) {}

bool RelayEmu::listenOnRelayPort(int waitMs)
{
    // Once the port stayed taken, later tests of the same run skip at once instead of waiting.
    static bool gaveUp = false;
    const QDeadlineTimer deadline(gaveUp ? 0 : waitMs);
    while (!listen(Port)) {
        if (deadline.hasExpired()) {
            gaveUp = true;
            return false;
        }
        QThread::msleep(100);
    }
    gaveUp = false;
    return true;
}

void RelayEmu::onData(RecordingConnection *connection, const QByteArray &chunk)
{
    // The line has no terminator: on loopback the client's single send arrives as one block.
    if (m_joined.contains(connection))
        return;
    if (chunk.startsWith("LIST ")) {
        m_listRequests.append(chunk);
        if (m_listReplies.isEmpty())
            return;
        const QByteArray reply = m_listReplies.takeFirst();
        if (reply.isEmpty())
            connection->close();
        else
            connection->send(reply);
        return;
    }
    if (!chunk.startsWith("CONN "))
        return;
    m_connLines.append(chunk);
    if (m_replies.isEmpty())
        return;
    const QByteArray reply = m_replies.takeFirst();
    if (reply.contains("OK"))
        m_joined.append(connection);
    connection->send(reply);
}
