/*
 * Keeps run lengths by owner beside a queue whose bytes live elsewhere: appends grow the tail,
 * sync() trims the head, and m_size stays the sum of the counts.
 */
#include "engine/channel/queueruns.h"

#include <algorithm>

void QueueRuns::append(uint64_t owner, qint64 count)
{
    if (count <= 0)
        return;
    if (!m_runs.empty() && m_runs.back().owner == owner)
        m_runs.back().count += count;
    else
        m_runs.push_back({owner, count});
    m_size += count;
}

void QueueRuns::sync(qint64 waiting)
{
    if (waiting > m_size) {
        append(0, waiting - m_size);
        return;
    }
    // A negative waiting empties the record. With runs of 5 and 3 and waiting 2, gone is 6: the
    // first run goes whole, the second keeps 2.
    qint64 gone = m_size - std::max<qint64>(waiting, 0);
    while (gone > 0 && !m_runs.empty()) {
        Run &front = m_runs.front();
        const qint64 take = std::min(gone, front.count);
        front.count -= take;
        m_size -= take;
        gone -= take;
        if (front.count == 0)
            m_runs.pop_front();
    }
}

std::vector<std::pair<qint64, qint64>> QueueRuns::rangesOf(uint64_t owner) const
{
    std::vector<std::pair<qint64, qint64>> ranges;
    qint64 at = 0;
    for (const Run &run : m_runs) {
        if (run.owner == owner)
            ranges.emplace_back(at, run.count);
        // Other owners' runs advance the offset too.
        at += run.count;
    }
    return ranges;
}

void QueueRuns::drop(uint64_t owner)
{
    std::deque<Run> kept;
    m_size = 0;
    for (const Run &run : m_runs) {
        if (run.owner == owner)
            continue;
        // Dropping a run can make two runs of one owner neighbours; they merge as in append().
        if (!kept.empty() && kept.back().owner == run.owner)
            kept.back().count += run.count;
        else
            kept.push_back(run);
        m_size += run.count;
    }
    m_runs.swap(kept);
}
