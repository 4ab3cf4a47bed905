#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <algorithm>
#include <utility>
#include <vector>

// The bytes of queue without the ranges given (offset, length; in order, not overlapping),
// in order: what a purge of one source's bytes keeps. Ranges past the end are cut to it.
inline QByteArray WithoutRanges(QByteArrayView queue,
                                const std::vector<std::pair<qint64, qint64>> &ranges)
{
    QByteArray kept;
    kept.reserve(queue.size());
    qint64 at = 0;
    for (const auto &[offset, length] : ranges) {
        const qint64 from = std::clamp<qint64>(offset, at, queue.size());
        kept.append(queue.sliced(at, from - at));
        at = std::clamp<qint64>(offset + length, from, queue.size());
    }
    kept.append(queue.sliced(at));
    return kept;
}
