// Any bytes as an incoming NVT stream, cut where the first byte says: decoding in pieces gives
// what decoding in one block gives, never more bytes than came in, with or without a log of
// the commands consumed; escaping then decoding any data gives the data back.
#include "engine/nvt.h"

#include <cstdint>
#include <cstdlib>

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
        if (command.isEmpty() || uchar(command.front()) != TelnetIAC)
            std::abort();
        commandBytes += command.size();
    }
    if (commandBytes + once.size() > wire.size())
        std::abort();

    QByteArray escaped;
    NvtEscape(wire.constData(), wire.size(), escaped);
    NvtDecoder back;
    QByteArray decoded = escaped;
    decoded.truncate(back.decode(decoded.constData(), decoded.size(), decoded.data()));
    if (decoded != wire)
        std::abort();
    return 0;
}
