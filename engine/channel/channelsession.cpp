// The session of a client channel's link, as the channel lives it: each notification of the
// link and each reconnect tick is one step of StepLink (linksession.h, pure), whose action the
// channel carries out here (open, the CONN line, the line's frames) with its trace. A link that is
// lost first hands what it holds to the port.

#include "engine/atscopeend.h"
#include "engine/channel/channel.h"
#include "engine/net/clientlink.h"
#include "engine/protocol/linkstatus.h"
#include "engine/trace/channeltrace.h"
#include "engine/trace/trace.h"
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
    in.relayAnswerDeadlineMs = m_shared.relayAnswerDeadline.count();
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
            traceEvent(QStringLiteral("переподключение: установка соединения с %1")
                           .arg(TraceEndpoint(m_link->host(), m_link->port())));
        m_link->open();
        return;
    case LinkAction::SendLineFrames:
        m_session = next.session;
        sendLineFrames(m_port->line(), nullptr, true);
        return;
    case LinkAction::GiveUp:
        // As a connection that failed: LinkError first, then the close, whose notification
        // finds the link lost already.
        m_session = next.session;
        if (tracing())
            traceEvent(TraceRelaySilent(m_shared.relayAnswerDeadline));
        closeLink();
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
        traceEvent(TraceConnected(m_link->host(), m_link->port(), m_link->attempts()));
    // A new connection negotiates afresh and has confirmed nothing yet.
    m_linkNegotiation.reset();
    m_farEndLine = ComPortLine();
    step(linkInput(LinkEvent::Connected));
}

void Channel::ChannelRelayReply(const QByteArray &block)
{
    const AtScopeEnd published([this] { publish(); });
    const RelayReplyParts parts = SplitRelayReply(block);
    const QByteArray answer = parts.answer.toByteArray();
    if (tracing())
        traceEvent(TraceRelayReply(answer));
    // The converter's first bytes, in the answer's segment, go to the port before the step
    // sends anything: a send that fails hands over the bytes that came after them.
    if (!parts.data.isEmpty()) {
        m_port->Write(parts.data.data(), parts.data.size());
        if (Q_UNLIKELY(m_trace->capturing()))
            m_trace->addBlock(TraceDirection::ToPort, {}, parts.data);
    }
    LinkInput in = linkInput(LinkEvent::Reply);
    in.reply = answer;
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
        traceEvent(m_session.status == LinkConnecting
                       ? TraceConnectFailed(m_link->host(), m_link->port(), m_link->attempts(),
                                            m_link->errorString())
                       : QStringLiteral("связь потеряна: %1").arg(m_link->errorString()));
    markLinkLost();
}

void Channel::ChannelClientDisconnect()
{
    if (tracing())
        traceEvent(m_closingLink
                       ? QStringLiteral("соединение закрыто")
                       : QStringLiteral("связь потеряна: другая сторона закрыла соединение"));
    markLinkLost();
}

void Channel::ChannelReconnectTimer()
{
    const LinkStatus before = m_session.status;
    step(linkInput(LinkEvent::Tick));
    // A CONN line whose send failed at once lost the link: the same tick reopens it, as it
    // would a link found lost. A relay given up for its silence waits for the next tick, as a
    // connect that failed does.
    if (before != LinkError && before != LinkTryConverter && m_session.status == LinkError)
        step(linkInput(LinkEvent::Tick));
    closeStalledPeers();
    tellHeldRefusals();
    publish();
}
