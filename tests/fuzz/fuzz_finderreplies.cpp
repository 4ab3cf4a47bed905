// Any bytes as a converter's answer to the UDP search and as the relay's listing reply: the
// search gives no lines or exactly two, each taken apart again into the sender and a port;
// the listing lists no more serials than the text has tokens, and a listing read back from
// its own serials gives the same serials.
#include "finders/mirvolist.h"
#include "finders/udpreply.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype zero = bytes.indexOf('\0');
    const QByteArray text = zero < 0 ? bytes : bytes.left(zero);

    const QString sender = QStringLiteral("10.1.2.3");
    const QStringList lines = ConverterReplyLines(sender, bytes);
    if (lines.isEmpty() == text.contains("T481QX"))
        std::abort();
    if (!lines.isEmpty() && lines.size() != 2)
        std::abort();
    for (const QString &line : lines) {
        if (line.size() > 2 * bytes.size() + 32)
            std::abort();
        const FoundEntry entry = SplitFoundEntry(line);
        if (entry.address != sender || entry.port.contains(u' '))
            std::abort();
    }

    const RelayListing listing = ParseRelayListing(bytes);
    if (listing.accepted != text.contains("LIST"))
        std::abort();
    if (!listing.accepted && (!listing.serials.isEmpty() || listing.badToken))
        std::abort();
    if (listing.serials.size() > text.size() / 2)
        std::abort();
    if (listing.badToken && BadSerialMessage(*listing.badToken).size() > 200)
        std::abort();
    QByteArray again = "LIST";
    for (const qint32 serial : listing.serials)
        again += ' ' + QByteArray::number(quint32(serial), 16);
    const RelayListing back = ParseRelayListing(again);
    if (!back.accepted || back.badToken || back.serials != listing.serials)
        std::abort();
    return 0;
}
