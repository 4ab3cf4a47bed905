#pragma once

#include <algorithm>
#include <chrono>

// When the byte path's loop should look for an answer for a moment instead of going to sleep.
// A sleeping thread takes tens of microseconds to wake on a virtual machine's idle core, as
// long as a whole exchange with a nearby device; a look of SpinFor catches an answer that is
// already on its way, and keeps the loop's core awake for it.
//
// One policy per source of messages (the port, a link): the loop asks the policy of the source
// whose short message has just gone through. It looks by default, and learns only from what
// its looks find: a look that misses (no answer within SpinFor) leaves out the next chance,
// and each further miss in a row doubles that, up to MaxBackOff, so a source whose answers
// come too late for a look (slow traffic, a program that answers after a while, a core busy
// with other work) pays for a look only rarely; a look that finds its answer in time ends the
// back-off. Nothing else is taken into account, in particular not how long the loop's sleeps
// were: a sleep's length includes the loop's own wake-up, the very cost a look saves, so on a
// machine where waking is slow a loop that judged by its sleeps would never look, and a run
// that started slow would stay slow. Streams (large blocks) and idle links never ask. No clock
// and no system call here: the loop reports what happened.
class QuickLookPolicy
{
public:
    static constexpr std::chrono::microseconds SpinFor{40};
    static constexpr int MaxBackOff = 64;
    // bytes; a read below this is a message (a program writing a few bytes at a time), not
    // part of a stream
    static constexpr long MessageBytes = 512;

    // A short message from this source has gone through and the loop is about to sleep: true
    // when it should look first.
    bool lookFirst()
    {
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

private:
    int m_backOff = 0; // chances left out after the last miss; doubles per miss in a row
    int m_skip = 0;    // chances still to leave out
};
