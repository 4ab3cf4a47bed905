// The session of a client channel's link, as the channel lives it: each notification of the
// link and each reconnect tick is one step of StepLink (linksession.h, pure), whose action the
// channel carries out here (open, the CONN line, the line's frames) with its trace. A link that is
// lost first hands what it holds to the port.

#include "engine/atscopeend.h"
#include "engine/channel.h"
#include "engine/channeltrace.h"
#include "engine/clientlink.h"
#include "engine/linkstatus.h"
#include "engine/trace.h"
#include "platform/virtualport.h"

#include <chrono>

namespace
{

int64_t SteadyNowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

LinkInput Channel::linkInput(LinkEvent event) const
{
    LinkInput in;
    in.event = event;
    in.kind = m_runningKind;
    in.nvt = m_settings.UseNVT;
    in.nowMs = SteadyNowMs();
    in.reconnectTimeout = m_settings.ReconnectTimeout;
    in.periodMs = m_shared.reconnectPeriod.count();
    return in;
}

void Channel::step(const LinkInput &input)
{
    const LinkStep next = StepLink(m_session, input);
    switch (next.action) {
    case LinkAction::SendConnLine:
        sendConnLine();
        // A send that failed has already lost the link (LinkError stands).
        if (m_link->isConnected())
            m_session = next.session;
        return;
    case LinkAction::Open:
        // Status first: whenever the link reports a failure of this open, LinkError must
        // stand so that the next tick tries again.
        m_session = next.session;
        if (input.event == LinkEvent::Tick && tracing())
            traceEvent(QStringLiteral("reconnect: connecting to %1")
                           .arg(TraceEndpoint(m_link->host(), m_link->port())));
        m_link->open();
        return;
    case LinkAction::SendBaudFrame:
        m_session = next.session;
        sendLineFrames(m_port->line(), nullptr, true);
        return;
    case LinkAction::None:
        m_session = next.session;
        return;
    }
}

void Channel::sendConnLine()
{
    if (tracing())
        traceEvent(TraceConnLine(m_settings.ConverterSN));
    m_link->send(ConnLine(m_settings.ConverterSN, m_settings.MirvoID));
}

void Channel::closeLink()
{
    m_closingLink = true;
    m_link->close();
    m_closingLink = false;
}

void Channel::ChannelClientConnect()
{
    const AtScopeEnd published([this] { publish(); });
    if (tracing())
        traceEvent(
            QStringLiteral("connected to %1").arg(TraceEndpoint(m_link->host(), m_link->port())));
    step(linkInput(LinkEvent::Connected));
}

void Channel::ChannelRelayReply(const QByteArray &block)
{
    const AtScopeEnd published([this] { publish(); });
    if (tracing())
        traceEvent(TraceRelayReply(block));
    LinkInput in = linkInput(LinkEvent::Reply);
    in.reply = block;
    step(in);
}

void Channel::markLinkLost()
{
    handOverBeforeClose(m_link, [this] { ChannelClientRead(); });
    m_link->close();
    step(linkInput(LinkEvent::Lost));
    publish();
    // Bytes held back for a full link are dropped now, so the local program is not left blocked.
    resumeFromPort();
}

void Channel::ChannelClientError()
{
    if (tracing())
        traceEvent(
            m_session.status == LinkConnecting
                ? QStringLiteral("cannot connect to %1: %2")
                      .arg(TraceEndpoint(m_link->host(), m_link->port()), m_link->errorString())
                : QStringLiteral("lost: %1").arg(m_link->errorString()));
    markLinkLost();
}

void Channel::ChannelClientDisconnect()
{
    if (tracing())
        traceEvent(m_closingLink ? QStringLiteral("link closed")
                                 : QStringLiteral("lost: the far end closed the connection"));
    markLinkLost();
}

void Channel::ChannelReconnectTimer()
{
    const LinkStatus before = m_session.status;
    step(linkInput(LinkEvent::Tick));
    // A CONN line whose send failed at once lost the link: the same tick reopens it, as it
    // would a link found lost.
    if (before != LinkError && m_session.status == LinkError)
        step(linkInput(LinkEvent::Tick));
    closeStalledPeers();
    publish();
}
