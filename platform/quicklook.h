#pragma once

#include <algorithm>
#include <chrono>

// When the byte path's loop should look for an answer for a moment instead of going to sleep.
// A sleeping thread takes tens of microseconds to wake on a virtual machine's idle core, as
// long as a whole exchange with a nearby device; a look of SpinFor catches an answer that is
// already on its way. The loop looks only after a short message went through (answerDue())
// and while its last sleep ended within QuickSleep, so idle, slow or streaming traffic never
// looks. A look that misses leaves out the next chance, and each further miss in a row
// doubles that, up to MaxBackOff: traffic that is quick but not quick enough pays for a look
// only rarely. No clock and no system call here: the loop reports what happened.
class QuickLookPolicy
{
public:
    static constexpr std::chrono::microseconds SpinFor{40};
    static constexpr std::chrono::microseconds QuickSleep{100};
    static constexpr int MaxBackOff = 64;
    // bytes; a read below this is a message (a program writing a few bytes at a time), not
    // part of a stream
    static constexpr long MessageBytes = 512;

    // A short message has just gone through.
    void answerDue() { m_due = true; }

    // The loop is about to sleep: true when it should look first. Uses up answerDue().
    bool lookFirst()
    {
        const bool due = m_due;
        m_due = false;
        if (!due || !m_quick)
            return false;
        if (m_skip > 0) {
            --m_skip;
            return false;
        }
        return true;
    }

    // The look found something (true) or ran out (false).
    void looked(bool found)
    {
        if (found) {
            m_backOff = 0;
            return;
        }
        m_backOff = std::clamp(m_backOff * 2, 1, MaxBackOff);
        m_skip = m_backOff;
    }

    // The loop slept for asleep and was woken by a descriptor (woken) or by a timer.
    void slept(bool woken, std::chrono::nanoseconds asleep)
    {
        m_quick = woken && asleep < QuickSleep;
    }

private:
    bool m_due = false;
    bool m_quick = false; // the last sleep ended within QuickSleep
    int m_backOff = 0;    // chances left out after the last miss; doubles per miss in a row
    int m_skip = 0;       // chances still to leave out
};
