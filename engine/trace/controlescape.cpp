/*
 * Copies text in runs: bytes that need no escape are appended together, and a control character
 * first flushes the run before it and then adds its escape.
 */
#include "engine/trace/controlescape.h"

namespace
{
constexpr char kHex[] = "0123456789ABCDEF";

bool isC0(uchar c)
{
    return c < 0x20 || c == 0x7F;
}

// The second byte of a C1 control after its lead byte 0xC2.
bool isC1Tail(uchar c)
{
    return c >= 0x80 && c <= 0x9F;
}
} // namespace

void AppendEscapingControls(QByteArray &out, QByteArrayView utf8)
{
    const auto *p = reinterpret_cast<const uchar *>(utf8.data());
    const qsizetype n = utf8.size();
    qsizetype plain = 0; // start of the run not yet appended
    for (qsizetype k = 0; k < n; ++k) {
        const uchar c = p[k];
        const bool c1 = c == 0xC2 && k + 1 < n && isC1Tail(p[k + 1]);
        if (!isC0(c) && !c1)
            continue;
        out.append(utf8.sliced(plain, k - plain));
        if (c == '\t') {
            out.append("\\t");
        } else if (c == '\n') {
            out.append("\\n");
        } else if (c == '\r') {
            out.append("\\r");
        } else {
            // For a C1 control, ++k also consumes the second byte, so the next run starts after
            // the pair.
            const uchar code = c1 ? p[++k] : c;
            out.append(c1 ? "\\u00" : "\\x");
            out.append(kHex[code >> 4]).append(kHex[code & 0xF]);
        }
        plain = k + 1;
    }
    out.append(utf8.sliced(plain));
}
