// The server side of a channel: its peers joining (named for the trace, told the port's line
// when NVT is on), taken or refused by the channel's MaxConnection, leaving on an error after
// handing what they sent to the port, and closed when they take nothing for the stalled-peer
// timeout while the others wait. What the port sends goes to every peer (channelbytepath.cpp).

#include "engine/channel.h"
#include "engine/channeltrace.h"
#include "engine/nvt.h"
#include "engine/peerlistener.h"
#include "engine/trace.h"
#include "platform/virtualport.h"

#include <QTcpSocket>

#include <vector>

QByteArray Channel::peerLabel(const QTcpSocket *peer) const
{
    return m_peerLabels.value(peer);
}

void Channel::ChannelServerClientConnect(QTcpSocket *peer)
{
    // The peer's name for the trace, kept while the socket lives: it is gone from the socket
    // once it has closed.
    const QByteArray label =
        TraceEndpoint(PeerListener::peerAddress(peer), peer->peerPort()).toLatin1();
    m_peerLabels.insert(peer, label);
    connect(peer, &QObject::destroyed, this, [this, peer] {
        m_peerLabels.remove(peer);
        m_peerTold.remove(peer);
    });
    connect(peer, &QTcpSocket::disconnected, this, [this, label] {
        traceEvent(QStringLiteral("peer %1 closed").arg(QString::fromLatin1(label)));
    });
    if (tracing()) {
        if (NvtDecoder *decoder = m_listener->decoder(peer))
            decoder->setCommandLog(&m_nvtCommands);
    }
    sendLineFrames(m_port->line(), peer, true);
}

void Channel::ChannelServerAccept(QTcpSocket *peer)
{
    const int most = m_settings.MaxConnection;
    const bool refused = m_listener->count() > most;
    if (tracing()) {
        const QString who = QString::fromLatin1(peerLabel(peer));
        traceEvent(refused ? QStringLiteral("peer %1 refused: %2 peers at most").arg(who).arg(most)
                           : QStringLiteral("peer %1 accepted (%2 of at most %3)")
                                 .arg(who)
                                 .arg(m_listener->count())
                                 .arg(most));
    }
    if (refused)
        m_listener->closeConnection(peer);
    publish();
}

void Channel::ChannelServerClientError(QTcpSocket *peer)
{
    if (!m_listener->contains(peer))
        return;
    if (tracing())
        traceEvent(QStringLiteral("peer %1: %2")
                       .arg(QString::fromLatin1(peerLabel(peer)), peer->errorString()));
    handOverBeforeClose(peer, [this, peer] { ChannelServerClientRead(peer); });
    m_listener->closeConnection(peer);
    resumeFromPort();
    publish();
}

void Channel::closeStalledPeers()
{
    if (m_listener->count() == 0)
        return;
    destinationsFull(); // refreshes each peer's full-since mark
    const auto timeout = m_shared.stalledPeerTimeout;
    std::vector<QTcpSocket *> stalled;
    for (qsizetype k = 0; k < m_listener->count(); ++k) {
        QTcpSocket *peer = m_listener->connection(k);
        const QElapsedTimer &since = m_listener->fullSince(peer);
        if (since.isValid() && since.elapsed() >= timeout.count())
            stalled.push_back(peer);
    }
    for (QTcpSocket *peer : stalled) {
        if (tracing())
            traceEvent(QStringLiteral("peer %1 closed by LINVAR: it has taken nothing for %2 s")
                           .arg(QString::fromLatin1(peerLabel(peer)))
                           .arg(QString::number(double(timeout.count()) / 1000.0)));
        m_listener->closeConnection(peer);
    }
    if (!stalled.empty())
        resumeFromPort();
}
