#include "relayemu.h"

#include <QTimer>

RelayEmu::RelayEmu(QObject *parent) : ConverterEmu(parent) {}

void RelayEmu::onData(RecordingConnection *connection, const QByteArray &chunk)
{
    // The line has no terminator: on loopback the client's single send arrives as one block.
    if (m_joined.contains(connection))
        return;
    if (chunk.startsWith("LIST ")) {
        m_listRequests.append(chunk);
        if (m_listReplies.isEmpty())
            return;
        const ListReply reply = m_listReplies.takeFirst();
        // Step k sends part k, the step after the last closes when asked to; the timers have
        // the connection as context, so a connection gone meanwhile gets nothing more.
        for (qsizetype k = 0; k <= reply.parts.size(); ++k) {
            const auto step = [to = connection, reply, k] {
                if (k < reply.parts.size())
                    to->send(reply.parts[k]);
                else if (reply.close)
                    to->close();
            };
            if (k == 0)
                step();
            else
                QTimer::singleShot(PartGap * k, connection, step);
        }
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
