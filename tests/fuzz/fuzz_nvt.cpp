// Any bytes as an incoming NVT stream, cut where the first byte says: decoding in pieces gives
// what decoding in one block gives, never more bytes than came in, with or without a log of
// the commands consumed; escaping then decoding any data gives the data back. The commands
// then go through the negotiation and both roles' RFC 2217 handling: every answer is one
// well-formed command that decodes to no data, an option this program refuses is answered at
// most once per side, and a server's answer answers the command it was given.
#include "engine/protocol/rfc2217.h"
#include "engine/protocol/telnet.h"

#include <cstdint>
#include <cstdlib>

namespace
{

// bytes decode to exactly one command and no data; returns it taken apart.
TelnetCommand OneCommand(const QByteArray &bytes)
{
    QList<QByteArray> log;
    NvtDecoder decoder;
    decoder.setCommandLog(&log);
    QByteArray data = bytes;
    if (decoder.decode(data.constData(), data.size(), data.data()) != 0 || log.size() != 1 ||
        log.front() != bytes)
        std::abort();
    return ParseTelnetCommand(bytes);
}

void CheckCommands(const QList<QByteArray> &commands)
{
    TelnetNegotiation negotiation;
    int refusedAnswers[2][256] = {};
    ComPortLine confirmed;
    ComPortPeer peer;
    const ComPortLine port{9600, 8, 1, 1, 1};
    for (const QByteArray &bytes : commands) {
        const TelnetCommand command = ParseTelnetCommand(bytes);
        if (command.kind == TelnetCommand::Kind::Negotiation) {
            const QByteArray answer = negotiation.answer(command.verb, command.option);
            if (answer.isEmpty())
                continue;
            const TelnetCommand a = OneCommand(answer);
            const bool asksLocal = command.verb == Telnet::DO || command.verb == Telnet::DONT;
            const bool answersLocal = a.verb == Telnet::WILL || a.verb == Telnet::WONT;
            if (a.kind != TelnetCommand::Kind::Negotiation || a.option != command.option ||
                asksLocal != answersLocal)
                std::abort();
            if (!TelnetNegotiation::Agreed(command.option) &&
                ++refusedAnswers[asksLocal][command.option] > 1)
                std::abort();
        } else if (command.kind == TelnetCommand::Kind::Subnegotiation &&
                   command.option == Telnet::ComPortOption) {
            const FarEndStep step = TakeFarEndCommand(confirmed, command.payload, "LINVAR");
            if (step.words.isEmpty())
                std::abort();
            if (!step.answer.isEmpty() && OneCommand(step.answer).payload.front() != 0)
                std::abort();
            const PeerAsk ask = ReadPeerRequest(command.payload);
            if ((ask.line.dataSize != 0 && (ask.line.dataSize < 5 || ask.line.dataSize > 8)) ||
                ask.line.parity > 5 || ask.line.stopSize > 3 || ask.purge > 3)
                std::abort();
            const QByteArray answer = AnswerPeer(peer, command.payload, port, "LINVAR");
            if (!answer.isEmpty()) {
                const TelnetCommand a = OneCommand(answer);
                if (a.kind != TelnetCommand::Kind::Subnegotiation ||
                    a.option != Telnet::ComPortOption ||
                    uint8_t(a.payload.front()) != uint8_t(command.payload.front()) + 100)
                    std::abort();
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t step = size_t(data[0] % 16) + 1;
    const QByteArray wire(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));

    NvtDecoder whole;
    QByteArray once = wire;
    once.truncate(whole.decode(once.constData(), once.size(), once.data()));
    if (once.size() > wire.size())
        std::abort();

    NvtDecoder pieces;
    QByteArray joined;
    for (qsizetype at = 0; at < wire.size(); at += qsizetype(step)) {
        QByteArray block = wire.mid(at, qsizetype(step));
        block.truncate(pieces.decode(block.constData(), block.size(), block.data()));
        joined += block;
    }
    if (joined != once)
        std::abort();

    // With a command log (the trace's): the same data, and the same commands whether decoded
    // whole or in pieces, each starting with IAC, and never more bytes than came in.
    QList<QByteArray> wholeLog, piecesLog;
    NvtDecoder logged;
    logged.setCommandLog(&wholeLog);
    QByteArray withLog = wire;
    withLog.truncate(logged.decode(withLog.constData(), withLog.size(), withLog.data()));
    NvtDecoder loggedPieces;
    loggedPieces.setCommandLog(&piecesLog);
    for (qsizetype at = 0; at < wire.size(); at += qsizetype(step)) {
        QByteArray block = wire.mid(at, qsizetype(step));
        loggedPieces.decode(block.constData(), block.size(), block.data());
    }
    if (withLog != once || wholeLog != piecesLog)
        std::abort();
    qsizetype commandBytes = 0;
    for (const QByteArray &command : std::as_const(wholeLog)) {
        if (command.isEmpty() || uchar(command.front()) != Telnet::IAC)
            std::abort();
        commandBytes += command.size();
    }
    if (commandBytes + once.size() > wire.size())
        std::abort();
    CheckCommands(wholeLog);

    QByteArray escaped;
    NvtEscape(wire.constData(), wire.size(), escaped);
    NvtDecoder back;
    QByteArray decoded = escaped;
    decoded.truncate(back.decode(decoded.constData(), decoded.size(), decoded.data()));
    if (decoded != wire)
        std::abort();
    return 0;
}
