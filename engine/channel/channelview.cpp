// What readers on other threads see of a channel without waking the engine: the byte
// counters, stored by the byte path after each block (a relaxed atomic store, no lock, no
// signal), and the ChannelView, published here when it has changed and told by viewChanged.
// A missed change is caught by the next reconnect tick, which publishes too.

#include "engine/channel/channel.h"
#include "engine/channel/clientside.h"
#include "engine/channel/serverside.h"
#include "engine/net/peerlistener.h"
#include "engine/settings/channelcopy.h"
#include "platform/virtualport.h"

Channel::Counts Channel::counts() const
{
    return {m_liveOut.load(std::memory_order_relaxed), m_liveIn.load(std::memory_order_relaxed)};
}

ChannelView Channel::view() const
{
    const QMutexLocker lock(&m_viewLock);
    return m_view;
}

void Channel::storeCounts()
{
    const bool outMoved = m_liveOut.exchange(m_bytesOut, std::memory_order_relaxed) != m_bytesOut;
    const bool inMoved = m_liveIn.exchange(m_bytesIn, std::memory_order_relaxed) != m_bytesIn;
    if (outMoved || inMoved)
        countsMovedHere();
}

void Channel::publish()
{
    // Counters set outside the byte path (a load resets them) are stored here too.
    storeCounts();
    ChannelView now;
    now.enabled = m_settings.Enabled;
    now.comName = m_settings.COMName;
    now.server = IsServer(m_settings);
    now.farEnd = FarEndText(m_settings);
    now.portCreated = m_port->PortCreated();
    now.listening = listener()->isListening();
    now.status = m_client->status();
    now.farEndLine = ComPortLineText(m_client->farEndLine());
    now.peers = m_server->peerRows();
    now.refused = m_server->refusedCount();
    now.notApplied = m_notApplied;
    {
        const QMutexLocker lock(&m_viewLock);
        m_view = now;
    }
    // An attempt under way (Connecting, Try connect to Converter) is not told by itself: it
    // ends within moments, and its end is told. So a link that is refused and retried each
    // second, in and out of Connecting, wakes no reader.
    if (now == m_toldView)
        return;
    if (now.status == LinkConnecting || now.status == LinkTryConverter) {
        ChannelView before = now;
        before.status = m_toldView.status;
        if (before == m_toldView)
            return;
    }
    m_toldView = std::move(now);
    // Outside the lock: a receiver connected directly may read the view at once.
    emit viewChanged();
}

QString NotAppliedText(const QString &notApplied)
{
    return notApplied.isEmpty() ? QString() : QStringLiteral("; не применено ") + notApplied;
}
