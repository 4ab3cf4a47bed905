// Any bytes as an incoming NVT stream, cut where the first byte says: decoding in pieces gives
// what decoding in one block gives, never more bytes than came in; escaping then decoding any
// data gives the data back.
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

    QByteArray escaped;
    NvtEscape(wire.constData(), wire.size(), escaped);
    NvtDecoder back;
    QByteArray decoded = escaped;
    decoded.truncate(back.decode(decoded.constData(), decoded.size(), decoded.data()));
    if (decoded != wire)
        std::abort();
    return 0;
}
