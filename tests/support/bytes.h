#pragma once

#include "engine/protocol/telnet.h"

#include <QByteArray>
#include <QRandomGenerator>

// data as NVT puts it on the wire: every 0xFF doubled.
inline QByteArray NvtEscaped(const QByteArray &data)
{
    QByteArray out;
    NvtEscape(data.constData(), data.size(), out);
    return out;
}

// size random bytes from seed, of which about one in oneIn is 0xFF (many of them in runs), so
// that escaping is exercised.
inline QByteArray RandomWithFF(qsizetype size, quint32 seed, quint32 oneIn)
{
    QRandomGenerator random(seed);
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype k = 0; k < size; ++k) {
        const quint32 r = random.generate();
        data[k] = char((r >> 8) % oneIn == 0 ? 0xFF : r & 0xFF);
    }
    return data;
}
