// The server side of a channel: its peers joining (named for the trace, told the port's line
// when NVT is on), taken or refused by the channel's MaxConnection, strangers refused by its
// allowed list before they join (counted, traced, told to the journal at a limited rate),
// leaving on an error after
// handing what they sent to the port, and closed when they take nothing for the stalled-peer
// timeout while the others wait. What the port sends goes to every peer (channelbytepath.cpp).

#include "engine/channel/channel.h"
#include "engine/net/peerlistener.h"
#include "engine/protocol/rfc2217.h"
#include "engine/protocol/telnet.h"
#include "engine/trace/channeltrace.h"
#include "engine/trace/trace.h"
#include "platform/virtualport.h"

#include <QTcpSocket>

#include <chrono>
#include <vector>

namespace
{
int64_t SteadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
} // namespace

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
        traceEvent(QStringLiteral("подключение %1 закрыто").arg(QString::fromLatin1(label)));
    });
    // Every Telnet command the peer sends is kept for an answer.
    if (NvtDecoder *decoder = m_listener->decoder(peer))
        decoder->setCommandLog(&m_nvtCommands);
    sendLineFrames(m_port->line(), peer, true);
}

void Channel::ChannelServerAccept(QTcpSocket *peer)
{
    const int most = m_settings.MaxConnection;
    const bool refused = m_listener->count() > most;
    if (tracing()) {
        const QString who = QString::fromLatin1(peerLabel(peer));
        traceEvent(refused ? QStringLiteral("подключение %1 отклонено: подключений не более %2")
                                 .arg(who)
                                 .arg(most)
                           : QStringLiteral("подключение %1 принято (%2 из %3 возможных)")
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
        traceEvent(QStringLiteral("подключение %1: %2")
                       .arg(QString::fromLatin1(peerLabel(peer)), peer->errorString()));
    handOverBeforeClose(peer, [this, peer] { ChannelServerClientRead(peer); });
    m_listener->closeConnection(peer);
    resumeFromPort();
    publish();
}

void Channel::ChannelServerRefused(const QHostAddress &address, quint16 port, PeerVerdict why)
{
    ++m_refused;
    m_lastRefusal = TraceEndpoint(address, port) + QStringLiteral(": ") + PeerRefusalText(why);
    traceEvent(QStringLiteral("подключение %1 отклонено: %2")
                   .arg(TraceEndpoint(address, port), PeerRefusalText(why)));
    // The page and the tray see the count at the next tick's publish: a storm of strangers
    // wakes no reader more than once a tick.
    m_refusalNotice.setInterval(m_shared.refusalNoticeInterval);
    tellRefusals(m_refusalNotice.note(SteadyMs()));
}

void Channel::tellRefusals(int64_t count)
{
    if (count > 0)
        emit journal(PeerRefusalsText(m_settings.COMName, count, m_lastRefusal));
}

void Channel::tellHeldRefusals()
{
    m_refusalNotice.setInterval(m_shared.refusalNoticeInterval);
    tellRefusals(m_refusalNotice.due(SteadyMs()));
}

void Channel::applyAllowedPeers()
{
    const PeerAllowList allowed = ParseAllowedPeers(m_settings.AllowedPeers);
    const QList<QTcpSocket *> excluded = m_listener->setAllowed(allowed);
    // Closed as they are: what such a peer sent and the port has not taken yet goes with it.
    for (QTcpSocket *peer : excluded) {
        const QString why = PeerRefusalText(JudgePeer(allowed, peer->peerAddress()));
        const QString who = QString::fromLatin1(peerLabel(peer));
        traceEvent(QStringLiteral("подключение %1 закрыто: %2").arg(who, why));
        emit journal(
            QStringLiteral("%1: подключение %2 закрыто: %3").arg(m_settings.COMName, who, why));
        m_listener->closeConnection(peer);
    }
    if (!excluded.isEmpty()) {
        resumeFromPort();
        publish();
    }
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
            traceEvent(QStringLiteral("подключение %1 закрыто LINVAR: оно ничего не принимало %2 с")
                           .arg(QString::fromLatin1(peerLabel(peer)))
                           .arg(QString::number(double(timeout.count()) / 1000.0)));
        m_listener->closeConnection(peer);
    }
    if (!stalled.empty())
        resumeFromPort();
}
