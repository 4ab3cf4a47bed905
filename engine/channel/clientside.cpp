// The client side of a channel, as the channel lives it: each notification of the link and
// each reconnect tick is one step of StepLink (linksession.h, pure), whose action is carried out
// here (open, the CONN line, the line's frames) with its trace. A link that is lost first hands
// what it holds to the port. The far end's Telnet commands are answered on the link, and its
// RFC 2217 answers taken into the line it confirmed (shown on the page).

#include "engine/channel/clientside.h"

#include "engine/atscopeend.h"
#include "engine/channel/channel.h"
#include "engine/net/clientlink.h"
#include "engine/protocol/linkstatus.h"
#include "engine/trace/channeltrace.h"
#include "engine/trace/trace.h"
#include "platform/ansicodec.h"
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

ClientSide::ClientSide(Channel &channel) : QObject(&channel), m_ch(channel), m_link(makeLink()) {}

ClientSide::~ClientSide()
{
    // The link goes with this object; its notifications must not reach a half-destroyed one.
    m_link->disconnect(this);
    m_link->setReadyReadHandler(nullptr);
}

ClientLink *ClientSide::makeLink()
{
    auto *link = new ClientLink(this);
    connect(link, &ClientLink::connected, this, &ClientSide::ChannelClientConnect);
    link->setReadyReadHandler([this] { ChannelClientRead(); });
    // Every Telnet command the link's far end sends is kept for an answer.
    link->decoder().setCommandLog(&m_ch.m_nvtCommands);
    connect(link, &ClientLink::disconnected, this, &ClientSide::ChannelClientDisconnect);
    connect(link, &ClientLink::errorOccurred, this, &ClientSide::ChannelClientError);
    connect(link, &ClientLink::bytesWritten, this, [this] {
        m_ch.resumeFromPort();
        // Read again once what waits for the far end is back under the bound.
        if (m_link->bytesAvailable() > 0 && m_link->bytesToWrite() <= ConnectionQueueBound)
            ChannelClientRead();
    });
    return link;
}

bool ClientSide::awaitsRelayReply() const
{
    return BlockIsRelayReply(m_ch.m_runningKind, m_session.status);
}

// ---- the session ----

StartResult ClientSide::start(const VcpChannel &c)
{
    closeLink();
    const bool relay = UsesRelay(m_ch.m_runningKind);
    if (relay) {
        m_link->setHost(m_ch.m_shared.globals.RelayHostName);
        m_link->setPort(m_ch.m_shared.relayPort);
    } else {
        m_link->setHost(FromAnsi(c.RemoteIP));
        m_link->setPort(quint16(c.RemotePort));
    }
    m_link->setTls(m_ch.m_tls);
    if (m_ch.tracing())
        m_ch.traceEvent(QStringLiteral("установка соединения с %1%2")
                            .arg(TraceEndpoint(m_link->host(), m_link->port()),
                                 relay ? QStringLiteral(" (сервер Mirvo)") : QString()));
    step(linkInput(LinkEvent::Open));
    return {};
}

LinkInput ClientSide::linkInput(LinkEvent event) const
{
    LinkInput in;
    in.event = event;
    in.kind = m_ch.m_runningKind;
    in.nvt = m_ch.m_settings.UseNVT;
    in.nowMs = SteadyNowMs();
    in.reconnectTimeout = m_ch.m_settings.ReconnectTimeout;
    in.periodMs = m_ch.m_shared.reconnectPeriod.count();
    in.relayAnswerDeadlineMs = m_ch.m_shared.relayAnswerDeadline.count();
    return in;
}

void ClientSide::step(const LinkInput &input)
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
        if (input.event == LinkEvent::Tick && m_ch.tracing())
            m_ch.traceEvent(QStringLiteral("переподключение: установка соединения с %1")
                                .arg(TraceEndpoint(m_link->host(), m_link->port())));
        m_link->open();
        return;
    case LinkAction::SendLineFrames:
        m_session = next.session;
        sendLineFrames(m_ch.m_port->line(), true);
        return;
    case LinkAction::GiveUp:
        // As a connection that failed: LinkError first, then the close, whose notification
        // finds the link lost already.
        m_session = next.session;
        if (m_ch.tracing())
            m_ch.traceEvent(TraceRelaySilent(m_ch.m_shared.relayAnswerDeadline));
        closeLink();
        return;
    case LinkAction::None:
        m_session = next.session;
        return;
    }
}

void ClientSide::sendConnLine()
{
    const VcpChannel &c = m_ch.m_settings;
    if (m_ch.tracing())
        m_ch.traceEvent(TraceConnLine(c.ConverterSN));
    m_link->send(ConnLine(c.ConverterSN, c.MirvoID));
}

void ClientSide::closeLink()
{
    m_closingLink = true;
    m_link->close();
    m_closingLink = false;
}

void ClientSide::close()
{
    closeLink();
    step(linkInput(LinkEvent::Off));
}

void ClientSide::ChannelClientConnect()
{
    const AtScopeEnd published([this] { m_ch.publish(); });
    if (m_ch.tracing()) {
        QString text = TraceConnected(m_link->host(), m_link->port(), m_link->attempts());
        if (const QString tls = m_link->tlsSession(); !tls.isEmpty())
            text += QStringLiteral(", ") + tls;
        m_ch.traceEvent(text);
    }
    // A new connection negotiates afresh and has confirmed nothing yet.
    m_negotiation.reset();
    m_comPortAgreed = false;
    m_answers.clear();
    m_waitingSince.invalidate();
    m_farEndLine = ComPortLine();
    step(linkInput(LinkEvent::Connected));
}

void ClientSide::ChannelRelayReply(const QByteArray &block)
{
    const AtScopeEnd published([this] { m_ch.publish(); });
    const RelayReplyParts parts = SplitRelayReply(block);
    const QByteArray answer = parts.answer.toByteArray();
    if (m_ch.tracing())
        m_ch.traceEvent(TraceRelayReply(answer));
    // The converter's first bytes, in the answer's segment, go to the port before the step
    // sends anything: a send that fails hands over the bytes that came after them.
    if (!parts.data.isEmpty()) {
        m_ch.m_port->Write(parts.data.data(), parts.data.size());
        if (Q_UNLIKELY(m_ch.m_trace->capturing()))
            m_ch.m_trace->addBlock(TraceDirection::ToPort, {}, parts.data);
    }
    LinkInput in = linkInput(LinkEvent::Reply);
    in.reply = answer;
    step(in);
}

void ClientSide::markLinkLost()
{
    m_ch.handOverBeforeClose(m_link, [this] { ChannelClientRead(); });
    m_link->close();
    step(linkInput(LinkEvent::Lost));
    m_ch.publish();
    // Bytes held back for a full link are dropped now, so the local program is not left blocked.
    m_ch.resumeFromPort();
}

void ClientSide::ChannelClientError()
{
    if (m_ch.tracing())
        m_ch.traceEvent(m_session.status == LinkConnecting
                            ? TraceConnectFailed(m_link->host(), m_link->port(), m_link->attempts(),
                                                 m_link->errorString())
                            : QStringLiteral("связь потеряна: %1").arg(m_link->errorString()));
    if (m_link->tlsRefused()) {
        m_lastTlsRefusal = m_link->errorString();
        m_tlsNotice.setInterval(LinkNoticeInterval);
        tellTlsRefusals(m_tlsNotice.note(SteadyNowMs()));
    }
    markLinkLost();
}

void ClientSide::ChannelClientDisconnect()
{
    if (m_ch.tracing())
        m_ch.traceEvent(m_closingLink
                            ? QStringLiteral("соединение закрыто")
                            : QStringLiteral("связь потеряна: другая сторона закрыла соединение"));
    markLinkLost();
}

bool ClientSide::closeIfStalled()
{
    // Taken: acknowledged by the far end. The kernel's queue counts too, or a far end that
    // never reads would hide behind its megabytes.
    const qint64 waiting = m_link->bytesUnacknowledged();
    const qint64 taken = m_link->bytesSent() - waiting;
    if (waiting == 0) {
        m_waitingSince.invalidate();
        return false;
    }
    if (!m_waitingSince.isValid() || taken != m_takenAtMark) {
        m_takenAtMark = taken;
        m_waitingSince.start();
        return false;
    }
    const auto timeout = m_ch.m_shared.stalledPeerTimeout;
    if (m_waitingSince.elapsed() < timeout.count())
        return false;
    const QString why =
        QStringLiteral("связь закрыта LINVAR: удалённая сторона ничего не принимала %1 с")
            .arg(QString::number(double(timeout.count()) / 1000.0));
    m_ch.traceEvent(why);
    emit m_ch.journal(m_ch.m_settings.COMName + QStringLiteral(": ") + why);
    m_waitingSince.invalidate();
    // As a link lost: what it holds goes to the port, and the session reconnects.
    m_ch.handOverBeforeClose(m_link, [this] { ChannelClientRead(); });
    closeLink();
    return true;
}

void ClientSide::tellTlsRefusals(int64_t count)
{
    if (count <= 0)
        return;
    QString line = QStringLiteral("%1: %2").arg(m_ch.m_settings.COMName, m_lastTlsRefusal);
    if (count > 1)
        line += QStringLiteral(" (раз: %1)").arg(count);
    emit m_ch.journal(line);
}

void ClientSide::tick()
{
    tellTlsRefusals(m_tlsNotice.due(SteadyNowMs()));
    if (closeIfStalled())
        return;
    const LinkStatus before = m_session.status;
    step(linkInput(LinkEvent::Tick));
    // A CONN line whose send failed at once lost the link: the same tick reopens it, as it
    // would a link found lost. A relay given up for its silence waits for the next tick, as a
    // connect that failed does.
    if (before != LinkError && before != LinkTryConverter && m_session.status == LinkError)
        step(linkInput(LinkEvent::Tick));
}

// ---- the byte path ----

void ClientSide::send(const char *data, qsizetype count)
{
    m_link->send(data, count);
}

bool ClientSide::room()
{
    return m_link->bytesToWrite() <= Channel::QueueBound;
}

QString ClientSide::nobodyText() const
{
    return m_link->isConnected() ? QString() : QStringLiteral("нет связи");
}

void ClientSide::ChannelClientRead()
{
    const bool capture = m_ch.m_trace->capturing();
    if (m_ch.toPortHeldBack(capture))
        return;
    // A far end that asks without reading its answers is not read while the bound is passed:
    // its questions wait in TCP (read again at bytesWritten). A closing link's bytes are read.
    if (m_link->bytesToWrite() > ConnectionQueueBound && !m_ch.m_flushingToPort)
        return;
    const qsizetype d = m_ch.receive(m_link, m_link->decoder());
    if (d < 0)
        return;
    if (!awaitsRelayReply())
        m_ch.toPort(d, {}, capture);
    else
        ChannelRelayReply(QByteArray(m_ch.m_netBuffer.constData(), d));
    if (m_ch.hasTelnetCommands())
        m_ch.takeTelnetCommands(
            m_negotiation, {.send = [this](const QByteArray &bytes) { sendTelnet(bytes); },
                            .comPort = [this](const QByteArray &payload) { takeFarEnd(payload); },
                            .negotiated = [this] { tellLineOnceAgreed(); },
                            .open = [] { return true; },
                            .label = {}});
    m_ch.addBytesIn(d);
}

void ClientSide::resume()
{
    if (m_link->bytesAvailable() > 0)
        ChannelClientRead();
}

// ---- the line ----

void ClientSide::purge(const LineFrame &frame)
{
    m_ch.traceFrameSent(frame, QString());
    m_link->send(frame.bytes);
}

void ClientSide::tellLine(const LineSettings &portLine)
{
    sendLineFrames(portLine, false);
}

void ClientSide::sendLineFrames(const LineSettings &portLine, bool fresh)
{
    if (!m_ch.m_settings.UseNVT)
        return;
    const LineSettings line = withStoredLine(portLine);
    const QList<LineFrame> frames = LineFrames(line, fresh ? NothingTold : m_told);
    m_told = line;
    for (const LineFrame &frame : frames) {
        m_ch.traceFrameSent(frame, QString());
        m_link->send(frame.bytes);
    }
}

LineSettings ClientSide::withStoredLine(const LineSettings &portLine) const
{
    // What a pty cannot carry, a client channel's settings ask of its far end (a server's
    // peers set their own line); a value outside RFC 2217's numbers is left as 0.
    LineSettings line = portLine;
    const int32_t bits = m_ch.m_settings.DataBits, parity = m_ch.m_settings.Parity;
    line.dataBits = bits >= 5 && bits <= 8 ? uint8_t(bits) : 0;
    line.parity = parity >= 1 && parity <= 5 ? uint8_t(parity) : 0;
    return line;
}

void ClientSide::tellStoredLine()
{
    if (IsServer(m_ch.m_runningMode) || !m_link->isConnected() || awaitsRelayReply())
        return;
    sendLineFrames(m_ch.m_port->line(), false);
}

// ---- Telnet and RFC 2217 ----

void ClientSide::sendTelnet(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    if (m_ch.tracing())
        m_ch.traceTelnetSent(bytes, QString());
    m_link->send(bytes);
}

void ClientSide::tellLineOnceAgreed()
{
    if (m_comPortAgreed || !m_negotiation.comPortAgreed())
        return;
    m_comPortAgreed = true;
    // A far end that keeps Telnet's rule ignored the frames sent before the option held
    // (sredird does): it hears the whole line again now. One that never negotiates has had
    // them from the connect.
    if (!m_ch.m_settings.UseNVT)
        return;
    m_ch.traceEvent(QStringLiteral(
        "удалённая сторона согласилась на COM-PORT-OPTION: линия сообщается заново"));
    sendLineFrames(m_ch.m_port->line(), true);
}

void ClientSide::takeFarEnd(const QByteArray &payload)
{
    const FarEndStep step = TakeFarEndCommand(m_farEndLine, payload, ComPort::OwnSignature);
    m_ch.traceEvent(step.words);
    // The same answer still waiting in the link's queue answers this question too.
    if (!step.answer.isEmpty() &&
        m_answers.admit(step.answer, m_link->bytesSent(), m_link->bytesToWrite()))
        sendTelnet(step.answer);
    if (step.lineChanged)
        m_ch.publish();
}
