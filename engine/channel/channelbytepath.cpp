// The byte path of a channel, both ways. Port to network: a block the port holds is read,
// escaped when NVT is on, and sent to the client link or to every peer; while a destination
// is full (or the trace file lags far behind) the bytes stay in the port, as under flow
// control. Network to port: a block from the link or a peer is decoded and written to the
// port; while the port's queue is full it stays in the socket. No signal on the path: the
// port and the link call the handlers directly; the trace is one line each way, taken only
// while it captures.

#include "engine/channel/channel.h"
#include "engine/net/clientlink.h"
#include "engine/net/peerlistener.h"
#include "engine/notice/counttext.h"
#include "engine/protocol/rfc2217.h"
#include "engine/protocol/telnet.h"
#include "engine/trace/channeltrace.h"
#include "engine/trace/trace.h"
#include "platform/virtualport.h"

#include <QPointer>
#include <QTcpSocket>

#include <algorithm>
#include <vector>

// ---- port to network ----

bool Channel::destinationsFull()
{
    if (!IsServer(m_runningMode))
        return m_link->bytesToWrite() > QueueBound;
    bool full = false;
    for (qsizetype k = 0; k < m_listener->count(); ++k) {
        QTcpSocket *peer = m_listener->connection(k);
        QElapsedTimer &since = m_listener->fullSince(peer);
        if (peer->bytesToWrite() > QueueBound) {
            full = true;
            if (!since.isValid())
                since.start();
        } else {
            since.invalidate();
        }
    }
    return full;
}

void Channel::sendToNetwork(const char *data, qsizetype count)
{
    if (!IsServer(m_runningMode))
        m_link->send(data, count);
    else
        m_listener->sendToAll(data, count);
}

void Channel::ChannelRxChar(int count)
{
    if (count <= 0 || m_inRxChar)
        return;
    // While a destination is full the bytes stay in the port; the local program is slowed
    // as by flow control, and the step runs again when the queue drains.
    if (destinationsFull())
        return;
    const bool capture = m_trace->capturing();
    // A trace file far behind holds the bytes in the port as a full queue does.
    if (Q_UNLIKELY(capture) && m_trace->holdsBack())
        return;
    m_inRxChar = true;

    m_readBuffer.resize(count);
    const qint64 n = m_port->Read(m_readBuffer.data(), count);
    if (Q_UNLIKELY(capture)) {
        const bool server = IsServer(m_runningMode);
        m_trace->addBlock(TraceDirection::ToNetwork, {},
                          QByteArrayView(m_readBuffer.constData(), n));
        if (!server ? !m_link->isConnected() : m_listener->count() == 0)
            m_trace->addEvent(QStringLiteral("не отправлено: %1, %2")
                                  .arg(RussianCountText(n, "байт", "байта", "байт"))
                                  .arg(!server ? QStringLiteral("нет связи")
                                               : QStringLiteral("нет подключений")));
    }
    const char *out = m_readBuffer.constData();
    qsizetype m = qsizetype(n);
    if (m_settings.UseNVT) {
        // resize, not clear: clear frees the buffer, and freeing and taking back a block this
        // size every time made malloc shrink and grow the heap (brk) on each block.
        m_escapeBuffer.resize(0);
        NvtEscape(m_readBuffer.constData(), qsizetype(n), m_escapeBuffer);
        out = m_escapeBuffer.constData();
        m = m_escapeBuffer.size();
    }

    sendToNetwork(out, m);
    m_bytesOut += uint32_t(m);
    m_liveOut.store(m_bytesOut, std::memory_order_relaxed);
    countsMovedHere();
    m_inRxChar = false;
}

void Channel::resumeFromPort()
{
    const qint64 waiting = m_port->bytesAvailable();
    if (waiting > 0)
        ChannelRxChar(int(waiting));
}

void Channel::ChannelLineChange(const LineSettings &line, const LineSettings &before)
{
    if (tracing()) {
        for (const QString &change : LineChanges(before, line))
            traceEvent(QStringLiteral("локальная программа установила ") + change);
    }
    sendLineFrames(line);
}

void Channel::ChannelFlush(unsigned what)
{
    if (tracing()) {
        static const char *const which[] = {"", "свой ввод", "свой вывод", "свой ввод и вывод"};
        traceEvent(QStringLiteral("локальная программа сбросила %1")
                       .arg(QString::fromUtf8(which[what & 3])));
    }
    if (!m_settings.UseNVT)
        return;
    const LineFrame frame = PurgeFrame(what);
    traceFrameSent(frame, nullptr);
    sendToNetwork(frame.bytes.constData(), frame.bytes.size());
}

void Channel::sendLineFrames(const LineSettings &portLine, QTcpSocket *peer, bool fresh)
{
    if (!m_settings.UseNVT)
        return;
    const LineSettings line = withStoredLine(portLine);
    if (!peer && !IsServer(m_runningMode)) {
        const QList<LineFrame> frames = LineFrames(line, fresh ? NothingTold : m_linkTold);
        m_linkTold = line;
        for (const LineFrame &frame : frames) {
            traceFrameSent(frame, nullptr);
            m_link->send(frame.bytes);
        }
        return;
    }
    if (peer) {
        const LineSettings told = fresh ? NothingTold : m_peerTold.value(peer, NothingTold);
        sendFramesToPeer(peer, line, LineFrames(line, told), false);
        return;
    }
    // Every peer, in the order of acceptance. They are normally told the same, and then the
    // trace says so once.
    std::vector<QPointer<QTcpSocket>> peers;
    std::vector<QList<LineFrame>> frames;
    for (qsizetype k = 0; k < m_listener->count(); ++k) {
        QTcpSocket *to = m_listener->connection(k);
        peers.emplace_back(to);
        frames.push_back(LineFrames(line, m_peerTold.value(to, NothingTold)));
    }
    const bool alike = std::all_of(frames.begin(), frames.end(), [&](const QList<LineFrame> &f) {
        return f.size() == frames.front().size() &&
               std::equal(
                   f.begin(), f.end(), frames.front().begin(),
                   [](const LineFrame &a, const LineFrame &b) { return a.bytes == b.bytes; });
    });
    if (alike && !frames.empty()) {
        for (const LineFrame &frame : frames.front())
            traceFrameSent(frame, QStringLiteral(" всем подключениям"));
    }
    for (size_t k = 0; k < peers.size(); ++k) {
        if (peers[k] && m_listener->contains(peers[k]))
            sendFramesToPeer(peers[k], line, frames[k], alike);
    }
}

LineSettings Channel::withStoredLine(const LineSettings &portLine) const
{
    // What a pty cannot carry, a client channel's settings ask of its far end (a server's
    // peers set their own line); a value outside RFC 2217's numbers is left as 0.
    LineSettings line = portLine;
    if (!IsServer(m_runningMode)) {
        const int32_t bits = m_settings.DataBits, parity = m_settings.Parity;
        line.dataBits = bits >= 5 && bits <= 8 ? uint8_t(bits) : 0;
        line.parity = parity >= 1 && parity <= 5 ? uint8_t(parity) : 0;
    }
    return line;
}

void Channel::tellStoredLine(const VcpChannel &before)
{
    // The far end of a link that carries frames now is told at once; any other learns it
    // with the frames of its next connect.
    if ((before.DataBits == m_settings.DataBits && before.Parity == m_settings.Parity) ||
        IsServer(m_runningMode) || !m_link->isConnected() ||
        BlockIsRelayReply(m_runningKind, m_session.status))
        return;
    sendLineFrames(m_port->line());
}

void Channel::sendFramesToPeer(QTcpSocket *peer, const LineSettings &line,
                               const QList<LineFrame> &frames, bool traced)
{
    m_peerTold.insert(peer, line);
    for (const LineFrame &frame : frames) {
        if (!traced)
            traceFrameSent(frame, peer);
        m_listener->send(peer, frame.bytes.constData(), frame.bytes.size());
    }
}

// ---- network to port ----

template <typename Source> qsizetype Channel::receive(Source *from, NvtDecoder &decoder)
{
    const qint64 n = from->bytesAvailable();
    if (n < 1)
        return -1;
    // One buffer for every block: a fresh one per block costs an allocation each time.
    m_netBuffer.resize(n);
    const qint64 got = from->read(m_netBuffer.data(), n);
    if (got <= 0)
        return -1;
    if (!m_settings.UseNVT) {
        decoder.reset();
        return qsizetype(got);
    }
    return decoder.decode(m_netBuffer.constData(), qsizetype(got), m_netBuffer.data());
}

void Channel::addBytesIn(qsizetype count)
{
    m_bytesIn += uint32_t(count);
    m_liveIn.store(m_bytesIn, std::memory_order_relaxed);
    countsMovedHere();
}

bool Channel::toPortHeldBack(bool capture)
{
    // Bytes of a closing connection have no later chance: they are never held.
    if (m_flushingToPort)
        return false;
    // Resumed by the port's writeDrained, or by the trace's roomAgain.
    return m_port->bytesToWrite() > QueueBound || (Q_UNLIKELY(capture) && m_trace->holdsBack());
}

void Channel::ChannelClientRead()
{
    const bool capture = m_trace->capturing();
    if (toPortHeldBack(capture))
        return;
    const qsizetype d = receive(m_link, m_link->decoder());
    if (d < 0)
        return;
    if (!BlockIsRelayReply(m_runningKind, m_session.status)) {
        m_port->Write(m_netBuffer.constData(), d);
        if (Q_UNLIKELY(capture) && d > 0)
            m_trace->addBlock(TraceDirection::ToPort, {},
                              QByteArrayView(m_netBuffer.constData(), d));
    } else {
        ChannelRelayReply(QByteArray(m_netBuffer.constData(), d));
    }
    takeTelnetCommands(nullptr);
    addBytesIn(d);
}

void Channel::ChannelServerClientRead(QTcpSocket *peer)
{
    const bool capture = m_trace->capturing();
    if (toPortHeldBack(capture))
        return;
    NvtDecoder *decoder = m_listener->decoder(peer);
    if (!decoder)
        return;
    const qsizetype d = receive(peer, *decoder);
    if (d < 0)
        return;
    m_port->Write(m_netBuffer.constData(), d);
    if (Q_UNLIKELY(capture) && d > 0)
        m_trace->addBlock(TraceDirection::ToPort, peerLabel(peer),
                          QByteArrayView(m_netBuffer.constData(), d));
    takeTelnetCommands(peer);
    addBytesIn(d);
}

void Channel::resumeToPort()
{
    if (m_link->bytesAvailable() > 0)
        ChannelClientRead();
    for (qsizetype k = 0; k < m_listener->count(); ++k) {
        QTcpSocket *peer = m_listener->connection(k);
        if (peer->bytesAvailable() > 0)
            ChannelServerClientRead(peer);
    }
}

template <typename Source>
void Channel::handOverBeforeClose(Source *from, const std::function<void()> &readHandler)
{
    // Bytes the far end sent before it went away still belong to the local program, even
    // past the port's bound: they have no later chance.
    m_flushingToPort = true;
    while (from->bytesAvailable() > 0) {
        const qint64 before = from->bytesAvailable();
        readHandler();
        if (from->bytesAvailable() >= before)
            break;
    }
    m_flushingToPort = false;
}

template void Channel::handOverBeforeClose<ClientLink>(ClientLink *, const std::function<void()> &);
template void Channel::handOverBeforeClose<QTcpSocket>(QTcpSocket *, const std::function<void()> &);
