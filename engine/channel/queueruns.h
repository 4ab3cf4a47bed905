#pragma once

#include "platform/byteranges.h" // WithoutRanges, for the queue a purge keeps

#include <QtGlobal>

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

// Who each byte of a first-in first-out queue came from, kept as runs in the queue's order, so
// that a purge drops one source's bytes and nobody else's. The queue's front drains on its own
// (the kernel takes bytes); sync() takes the size it has now. Pure: no I/O.
class QueueRuns
{
public:
    // count bytes of owner were appended at the queue's end.
    void append(uint64_t owner, qint64 count);
    // The queue holds waiting bytes now: what left its front is forgotten. Bytes it holds
    // beyond those told (a write not noted) count as owner 0's, at the end.
    void sync(qint64 waiting);
    qint64 size() const { return m_size; }
    qsizetype runs() const { return qsizetype(m_runs.size()); }
    // Where owner's bytes are (offset from the front, length), in order.
    std::vector<std::pair<qint64, qint64>> rangesOf(uint64_t owner) const;
    // owner's bytes are gone from the queue (a purge took them).
    void drop(uint64_t owner);
    void clear()
    {
        m_runs.clear();
        m_size = 0;
    }

private:
    struct Run {
        uint64_t owner;
        qint64 count;
    };
    std::deque<Run> m_runs;
    qint64 m_size = 0;
};
