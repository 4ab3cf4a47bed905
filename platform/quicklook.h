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
// that started slow would stay slow. Streams (large blocks) and idle links never ask. No system
// call here: the loop reports what happened (looked), or hands its poll and clock to LookBriefly.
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

// One look, once policy.lookFirst() said to take it: poll() (the loop's epoll without waiting;
// what it found, 0 for nothing, negative for an error) is asked again until it finds something
// or QuickLookPolicy::SpinFor has passed on now() (the loop's steady clock, a test's own
// clock), and the policy is told how it went. An answer found only after the look's time had
// gone by was not waited for but waited behind other work on this core: a miss, or the loop
// would go on giving its core away. Returns what poll found, 0 when nothing.
template <typename Poll, typename Now>
int LookBriefly(QuickLookPolicy &policy, Poll &&poll, Now &&now)
{
    const auto until = now() + QuickLookPolicy::SpinFor;
    int n;
    do {
        n = poll();
    } while (n == 0 && now() < until);
    policy.looked(n > 0 && now() <= until);
    return std::max(n, 0);
}
