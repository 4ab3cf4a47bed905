#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

// Pure: events told at most once within an interval, each telling with the number of events
// since the one before, so that a flood costs one line per interval and none is lost from the
// count. No clock: each call is given the time, a steady clock in ms.
class CountedNotice
{
public:
    explicit CountedNotice(std::chrono::milliseconds interval) : m_interval(interval) {}

    void setInterval(std::chrono::milliseconds interval) { m_interval = interval; }
    // One event at nowMs: how many to tell now (this one and those held back before it), or 0
    // when the last telling is within the interval and this one is held back.
    int64_t note(int64_t nowMs)
    {
        ++m_held;
        return due(nowMs);
    }
    // A later look: the events held back, once the interval since the last telling has passed;
    // 0 while it has not, or when none are held.
    int64_t due(int64_t nowMs)
    {
        if (m_held == 0 || (m_toldMs && nowMs - *m_toldMs < m_interval.count()))
            return 0;
        m_toldMs = nowMs;
        const int64_t count = m_held;
        m_held = 0;
        return count;
    }

private:
    std::chrono::milliseconds m_interval;
    std::optional<int64_t> m_toldMs; // the last telling
    int64_t m_held = 0;              // events since the last telling
};
