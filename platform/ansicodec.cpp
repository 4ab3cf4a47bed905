#include "ansicodec.h"

#include <QHash>
#include <QtGlobal>

#include <array>
#include <cerrno>
#include <iconv.h>

namespace
{

struct AnsiTable {
    std::array<char16_t, 256> toUnicode{};
    QHash<char32_t, char> fromUnicode;

    AnsiTable()
    {
        // Built once from iconv, byte by byte, so an undefined byte cannot stall a whole
        // conversion. Without the converter only ASCII is kept, the rest becomes '?'.
        iconv_t cd = iconv_open("UTF-16LE", "WINDOWS-1251");
        if (cd == reinterpret_cast<iconv_t>(-1))
            qWarning("iconv не знает Windows-1251; преобразуется только текст ASCII");
        for (int b = 0; b < 256; ++b) {
            char16_t u = b < 0x80 ? char16_t(b) : char16_t(0);
            if (b >= 0x80 && cd != reinterpret_cast<iconv_t>(-1)) {
                char in = char(b);
                char out[4] = {};
                char *inp = &in;
                char *outp = out;
                size_t inLeft = 1;
                size_t outLeft = sizeof out;
                iconv(cd, nullptr, nullptr, nullptr, nullptr);
                if (iconv(cd, &inp, &inLeft, &outp, &outLeft) != size_t(-1) && outLeft == 2)
                    u = char16_t(uchar(out[0]) | (uchar(out[1]) << 8));
                else
                    u = char16_t(b); // undefined in the code page: the C1 control, as Windows
            } else if (b >= 0x80) {
                continue;
            }
            toUnicode[size_t(b)] = u;
            fromUnicode.insert(char32_t(u), char(b));
        }
        if (cd != reinterpret_cast<iconv_t>(-1))
            iconv_close(cd);
    }
};

const AnsiTable &table()
{
    static const AnsiTable t;
    return t;
}

} // namespace

QByteArray ToAnsi(const QString &text)
{
    const AnsiTable &t = table();
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out.append('?'); // no character outside the BMP is in the code page
            ++i;
            continue;
        }
        out.append(t.fromUnicode.value(char32_t(c.unicode()), '?'));
    }
    return out;
}

QString FromAnsi(const QByteArray &bytes)
{
    const AnsiTable &t = table();
    QString out;
    out.reserve(bytes.size());
    for (char b : bytes) {
        const char16_t u = t.toUnicode[uchar(b)];
        out.append(u == 0 && b != 0 ? QChar(u'?') : QChar(u));
    }
    return out;
}
