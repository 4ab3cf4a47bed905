// The Telnet commands a connection sent, taken after each block it delivered (the decoder has
// already kept them from the port): the option negotiation answered on that connection, and
// RFC 2217 understood: a client channel's far end tells the line it confirmed, a server
// channel's peer is answered with the line the port has. Each is told in the trace.

#include "engine/channel.h"
#include "engine/channeltrace.h"
#include "engine/clientlink.h"
#include "engine/peerlistener.h"
#include "engine/rfc2217.h"
#include "engine/telnetoptions.h"
#include "engine/trace.h"
#include "platform/virtualport.h"

#include <QTcpSocket>

namespace
{
// What this program tells a far end that asks who it is (RFC 2217's SIGNATURE).
constexpr QByteArrayView OwnSignature = "LINVAR";
} // namespace

void Channel::takeTelnetCommands(QTcpSocket *peer)
{
    if (m_nvtCommands.isEmpty())
        return;
    QList<QByteArray> commands;
    commands.swap(m_nvtCommands);
    for (const QByteArray &bytes : std::as_const(commands)) {
        // An answer whose send failed has closed the peer: what it sent after is moot.
        if (peer && !m_listener->contains(peer))
            break;
        if (tracing())
            traceEvent(TraceNvtCommand(bytes));
        const TelnetCommand command = ParseTelnetCommand(bytes);
        if (command.kind == TelnetCommand::Kind::Negotiation) {
            TelnetNegotiation &negotiation =
                peer ? m_listener->telnet(peer)->negotiation : m_linkNegotiation;
            sendTelnet(peer, negotiation.answer(command.verb, command.option));
        } else if (command.kind == TelnetCommand::Kind::Subnegotiation &&
                   command.option == Telnet::ComPortOption) {
            if (peer)
                answerPeer(peer, command.payload);
            else
                takeFarEnd(command.payload);
        }
    }
}

void Channel::sendTelnet(QTcpSocket *peer, const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    if (tracing()) {
        QString to;
        if (peer)
            to = QStringLiteral(" подключению ") + QString::fromLatin1(peerLabel(peer));
        traceEvent(QStringLiteral("отправлена команда NVT%1: %2 (%3)")
                       .arg(to, QString::fromLatin1(bytes.toHex(' ').toUpper()),
                            TelnetCommandName(bytes)));
    }
    if (peer)
        m_listener->send(peer, bytes.constData(), bytes.size());
    else
        m_link->send(bytes);
}

void Channel::takeFarEnd(const QByteArray &payload)
{
    const FarEndStep step = TakeFarEndCommand(m_farEndLine, payload, OwnSignature);
    traceEvent(step.words);
    sendTelnet(nullptr, step.answer);
    if (step.lineChanged)
        publish();
}

void Channel::answerPeer(QTcpSocket *peer, const QByteArray &payload)
{
    // The port takes what a pseudo-terminal can be given by this side: the speed, which the
    // local program then reads. Its stop bits and flow control stay the program's own, and
    // a peer is answered with them, as with the 8 bits and no parity a pty always has.
    const PeerAsk ask = ReadPeerRequest(payload);
    if (ask.line.baud != 0)
        m_port->setBaudrate(ask.line.baud);
    if (ask.purge & ComPort::PurgeReceive) { // what the program wrote, not yet sent
        char scratch[4096];
        while (m_port->bytesAvailable() > 0 && m_port->Read(scratch, sizeof scratch) > 0) {
        }
    }
    if (ask.purge & ComPort::PurgeTransmit) // what the network sent, not yet taken
        m_port->dropQueued();
    // A speed kept while a program holds the port is the one this side has taken: the peer
    // hears it, and the program reads it once it lets go.
    ComPortLine line = portLine();
    if (m_port->pendingBaudrate() != 0)
        line.baud = m_port->pendingBaudrate();
    const QByteArray answer =
        AnswerPeer(m_listener->telnet(peer)->comPort, payload, line, OwnSignature);
    if (tracing())
        traceEvent(
            QStringLiteral("подключение %1 просит %2")
                .arg(QString::fromLatin1(peerLabel(peer)), PeerRequestWords(payload, answer)));
    if (!answer.isEmpty())
        m_listener->send(peer, answer.constData(), answer.size());
}

ComPortLine Channel::portLine() const
{
    const LineSettings port = m_port->line();
    ComPortLine line;
    line.baud = port.baudrate;
    line.dataSize = 8; // a pseudo-terminal is always 8 bits without parity
    line.parity = 1;
    line.stopSize = port.stopBits == LineSettings::StopBits::Two ? 2 : 1;
    line.flow = port.flowControl == LineSettings::FlowControl::Hardware  ? ComPort::FlowHardware
                : port.flowControl == LineSettings::FlowControl::XonXoff ? ComPort::FlowXonXoff
                                                                         : ComPort::FlowNone;
    return line;
}
