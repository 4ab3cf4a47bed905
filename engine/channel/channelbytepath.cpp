// The byte path of a channel, both ways, whichever side it runs. Port to network: a block the
// port holds is read, escaped when NVT is on, and sent through the side (to the client link or
// to every peer); while a destination is full (or the trace file lags far behind) the bytes
// stay in the port, as under flow control. Network to port: a block from the link or a peer is
// decoded and written to the port (the sides read it, see clientside.cpp and serverside.cpp);
// while the port's queue is full it stays in the socket. The Telnet commands a block carried
// are taken here for either side. No signal on the path: the port and the link call the
// handlers directly; the trace is one line each way, taken only while it captures.

#include "engine/channel/channel.h"
#include "engine/channel/channelside.h"
#include "engine/channel/clientside.h"
#include "engine/channel/serverside.h"
#include "engine/notice/counttext.h"
#include "engine/protocol/rfc2217.h"
#include "engine/protocol/telnet.h"
#include "engine/trace/channeltrace.h"
#include "engine/trace/trace.h"
#include "platform/virtualport.h"

// ---- port to network ----

void Channel::ChannelRxChar(int count)
{
    if (count <= 0 || m_inRxChar)
        return;
    ChannelSide &to = side();
    // While a destination is full the bytes stay in the port; the local program is slowed
    // as by flow control, and the step runs again when the queue drains.
    if (!to.room())
        return;
    const bool capture = m_trace->capturing();
    // A trace file far behind holds the bytes in the port as a full queue does.
    if (Q_UNLIKELY(capture) && m_trace->holdsBack())
        return;
    m_inRxChar = true;

    m_readBuffer.resize(count);
    const qint64 n = m_port->Read(m_readBuffer.data(), count);
    if (Q_UNLIKELY(capture)) {
        m_trace->addBlock(TraceDirection::ToNetwork, {},
                          QByteArrayView(m_readBuffer.constData(), n));
        if (const QString nobody = to.nobodyText(); !nobody.isEmpty())
            m_trace->addEvent(QStringLiteral("не отправлено: %1, %2")
                                  .arg(RussianCountText(n, "байт", "байта", "байт"), nobody));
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

    to.send(out, m);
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
    if (m_settings.UseNVT)
        side().tellLine(line);
}

void Channel::ChannelFlush(unsigned what)
{
    if (tracing()) {
        static const char *const which[] = {"", "свой ввод", "свой вывод", "свой ввод и вывод"};
        traceEvent(QStringLiteral("локальная программа сбросила %1")
                       .arg(QString::fromUtf8(which[what & 3])));
    }
    if (m_settings.UseNVT)
        side().purge(PurgeFrame(what));
}

// ---- network to port ----

void Channel::toPort(qsizetype count, const QByteArray &label, bool capture, uint64_t from)
{
    m_port->Write(m_netBuffer.constData(), count);
    m_toPortRuns.append(from, count);
    m_toPortRuns.sync(m_port->bytesToWrite());
    if (Q_UNLIKELY(capture) && count > 0)
        m_trace->addBlock(TraceDirection::ToPort, label,
                          QByteArrayView(m_netBuffer.constData(), count));
}

void Channel::dropToPortOf(uint64_t from)
{
    m_toPortRuns.sync(m_port->bytesToWrite());
    const auto ranges = m_toPortRuns.rangesOf(from);
    if (ranges.empty())
        return;
    m_port->dropQueued(ranges);
    m_toPortRuns.drop(from);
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

void Channel::resumeToPort()
{
    m_client->resume();
    m_server->resume();
}

// ---- Telnet commands ----

void Channel::takeTelnetCommands(TelnetNegotiation &negotiation, const TelnetHooks &hooks)
{
    QList<QByteArray> commands;
    commands.swap(m_nvtCommands);
    for (const QByteArray &bytes : std::as_const(commands)) {
        // An answer whose send failed has closed the connection: what it sent after is moot.
        if (!hooks.open())
            break;
        if (tracing())
            traceEvent(TraceNvtCommand(bytes));
        const TelnetCommand command = ParseTelnetCommand(bytes);
        if (command.kind == TelnetCommand::Kind::Negotiation) {
            hooks.send(negotiation.answer(command.verb, command.option));
            if (hooks.negotiated && hooks.open())
                hooks.negotiated();
        } else if (command.kind == TelnetCommand::Kind::Subnegotiation &&
                   command.option == Telnet::ComPortOption) {
            hooks.comPort(command.payload);
        } else if (command.kind == TelnetCommand::Kind::Other && command.verb == Telnet::IP) {
            interruptProgram(hooks.label);
        }
    }
}

void Channel::interruptProgram(const QByteArray &label)
{
    // The terminal's own interrupt character: the tty raises SIGINT where the program asked
    // for ISIG, and a raw program reads it as the byte it is. It follows the data of the
    // block that carried it.
    const int c = m_port->interruptCharacter();
    if (tracing())
        traceEvent(QStringLiteral("%1 прервать процесс (IP): %2")
                       .arg(label.isEmpty()
                                ? QStringLiteral("удалённая сторона:")
                                : QStringLiteral("подключение %1:").arg(QString::fromLatin1(label)),
                            c < 0 ? QStringLiteral("у порта нет символа прерывания")
                                  : QStringLiteral("программе передан символ %1").arg(c)));
    if (c >= 0) {
        const char byte = char(c);
        m_port->Write(&byte, 1);
        m_toPortRuns.append(0, 1);
        m_toPortRuns.sync(m_port->bytesToWrite());
    }
}

void Channel::traceTelnetSent(const QByteArray &bytes, const QString &to)
{
    traceEvent(
        QStringLiteral("отправлена команда NVT%1: %2 (%3)")
            .arg(to, QString::fromLatin1(bytes.toHex(' ').toUpper()), TelnetCommandName(bytes)));
}
