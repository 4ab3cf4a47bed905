#include "platform/epolldispatcher.h"

#include "platform/fdnotifier.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace
{
constexpr uint64_t WakeMark = ~uint64_t(0);
constexpr int MaxEvents = 64;

// Which epoll bits wake which notifier type: the same as the poll dispatchers, where a hang-up
// or an error wakes every notifier of the descriptor so that its owner sees it.
constexpr uint32_t Wanted[3] = {EPOLLIN, EPOLLOUT, EPOLLPRI};
constexpr uint32_t Wakes[3] = {EPOLLIN | EPOLLHUP | EPOLLERR, EPOLLOUT | EPOLLHUP | EPOLLERR,
                               EPOLLPRI | EPOLLHUP | EPOLLERR};

thread_local EpollEventDispatcher *t_running = nullptr;

uint64_t Tag(int fd, uint32_t generation)
{
    return (uint64_t(generation) << 32) | uint32_t(fd);
}
} // namespace

EpollEventDispatcher::EpollEventDispatcher(QObject *parent)
    : QAbstractEventDispatcher(parent), m_epoll(::epoll_create1(EPOLL_CLOEXEC)),
      m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (m_epoll < 0 || m_wake < 0)
        throw std::system_error(errno, std::generic_category(), "цикл событий epoll");
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = WakeMark;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev) != 0)
        throw std::system_error(errno, std::generic_category(), "цикл событий epoll");
}

EpollEventDispatcher::~EpollEventDispatcher()
{
    ::close(m_wake);
    ::close(m_epoll);
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    m_interrupted.store(false, std::memory_order_relaxed);
    t_running = this;
    const bool tell = m_listeners.load(std::memory_order_relaxed) > 0;
    if (tell)
        emit awake();
    QCoreApplication::sendPostedEvents();

    const bool withNotifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
    const bool withTimers = !(flags & QEventLoop::X11ExcludeTimers);
    const bool mayWait =
        (flags & QEventLoop::WaitForMoreEvents) && !m_interrupted.load(std::memory_order_relaxed);
    const int timeout = waitMilliseconds(mayWait, Clock::now());
    if (timeout != 0 && tell)
        emit aboutToBlock();
    epoll_event events[MaxEvents];
    int n = timeout != 0 ? waitBriefly(events, MaxEvents) : 0;
    if (n == 0)
        n = ::epoll_wait(m_epoll, events, MaxEvents, timeout);
    if (n < 0)
        n = 0; // EINTR: a signal came; the loop simply goes round again
    if (timeout != 0 && tell)
        emit awake();

    bool handled = false;
    for (int k = 0; k < n; ++k) {
        const uint64_t tag = events[k].data.u64;
        if (tag == WakeMark) {
            uint64_t count;
            [[maybe_unused]] const auto got = ::read(m_wake, &count, sizeof count);
            m_wakePending.store(false);
            // Whatever was posted from elsewhere goes now, not a round later.
            QCoreApplication::sendPostedEvents();
            handled = true;
        } else if (withNotifiers) {
            deliver(int(uint32_t(tag)), uint32_t(tag >> 32), events[k].events);
            handled = true;
        }
    }
    if (withNotifiers && !m_unpollable.empty()) {
        const std::vector<QSocketNotifier *> ready = m_unpollable;
        for (QSocketNotifier *notifier : ready) {
            if (std::find(m_unpollable.begin(), m_unpollable.end(), notifier) != m_unpollable.end())
                activate(int(notifier->socket()), int(notifier->type()));
        }
        handled = true;
    }
    if (withTimers && !m_timers.empty() && fireTimers(Clock::now()))
        handled = true;
    return handled;
}

void EpollEventDispatcher::expectAnswer() noexcept
{
    if (t_running)
        t_running->m_answerFrom = t_running->m_delivering;
}

int EpollEventDispatcher::waitBriefly(epoll_event *events, int max)
{
    const int from = m_answerFrom;
    m_answerFrom = Nothing;
    if (from == Nothing)
        return 0;
    QuickLookPolicy &policy =
        from >= 0 && size_t(from) < m_fds.size() ? m_fds[size_t(from)].look : m_elsewhereLook;
    if (!policy.lookFirst())
        return 0;
    ++m_looks;
    return LookBriefly(
        policy,
        [this, events, max] {
            const int n = ::epoll_wait(m_epoll, events, max, 0);
            // Whoever else is ready to run on this core goes first: often the very program
            // whose answer is awaited, or the kernel's worker that moves it through the
            // terminal. With nothing else to run, this returns at once and the core stays awake.
            if (n == 0)
                ::sched_yield();
            return n;
        },
        [] { return Clock::now(); });
}

void EpollEventDispatcher::deliver(int fd, uint32_t generation, uint32_t revents)
{
    for (int type = 0; type < 3; ++type) {
        // A function run for the previous type may have dropped this descriptor, or even
        // closed it and registered a new one under the same number: look again each time.
        if (size_t(fd) >= m_fds.size() || m_fds[size_t(fd)].generation != generation)
            return;
        if (m_fds[size_t(fd)].notifier[type] && (revents & Wakes[type]))
            activate(fd, type);
    }
}

void EpollEventDispatcher::activate(int fd, int type)
{
    const FdEntry &entry = m_fds[size_t(fd)];
    // Restored after: a nested loop in the handler delivers other descriptors meanwhile.
    const int outer = m_delivering;
    m_delivering = fd;
    if (FdNotifier *direct = entry.direct[type]) {
        direct->ready();
    } else {
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(entry.notifier[type], &event);
    }
    m_delivering = outer;
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    if (fd < 0 || type < 0 || type > 2)
        return;
    if (size_t(fd) >= m_fds.size())
        m_fds.resize(size_t(fd) + 1);
    FdEntry &entry = m_fds[size_t(fd)];
    entry.notifier[type] = notifier;
    entry.direct[type] = dynamic_cast<FdNotifier *>(notifier);
    updateFd(fd);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    m_unpollable.erase(std::remove(m_unpollable.begin(), m_unpollable.end(), notifier),
                       m_unpollable.end());
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    if (fd < 0 || size_t(fd) >= m_fds.size() || type < 0 || type > 2)
        return;
    FdEntry &entry = m_fds[size_t(fd)];
    if (entry.notifier[type] != notifier)
        return;
    entry.notifier[type] = nullptr;
    entry.direct[type] = nullptr;
    updateFd(fd);
}

void EpollEventDispatcher::updateFd(int fd)
{
    FdEntry &entry = m_fds[size_t(fd)];
    uint32_t wanted = 0;
    for (int type = 0; type < 3; ++type) {
        if (entry.notifier[type])
            wanted |= Wanted[type];
    }
    if (wanted == entry.events)
        return;
    if (wanted == 0) {
        // Fails harmlessly when the descriptor was closed first: the kernel dropped it then.
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        entry.events = 0;
        entry.generation = 0;
        return;
    }
    epoll_event ev = {};
    ev.events = wanted;
    int op = EPOLL_CTL_MOD;
    if (entry.events == 0) {
        op = EPOLL_CTL_ADD;
        if (++m_generation == 0)
            ++m_generation;
        entry.generation = m_generation;
        entry.look = QuickLookPolicy(); // another connection, perhaps another kind of traffic
    }
    ev.data.u64 = Tag(fd, entry.generation);
    int rc = ::epoll_ctl(m_epoll, op, fd, &ev);
    if (rc != 0 && errno == EEXIST) // closed and reopened under the same number unseen
        rc = ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
    else if (rc != 0 && errno == ENOENT)
        rc = ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
    if (rc == 0) {
        entry.events = wanted;
        return;
    }
    if (errno == EPERM) {
        // A regular file or a directory: poll calls those always ready, and so do we.
        for (int type = 0; type < 3; ++type) {
            QSocketNotifier *n = entry.notifier[type];
            if (n && std::find(m_unpollable.begin(), m_unpollable.end(), n) == m_unpollable.end())
                m_unpollable.push_back(n);
        }
        return;
    }
    qWarning("EpollEventDispatcher: не удалось следить за дескриптором %d: %s", fd,
             strerror(errno));
}

void EpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                         QObject *object)
{
    interval = std::max<qint64>(interval, 0);
    m_timers.push_back(
        {timerId, interval, timerType, object, Clock::now() + std::chrono::milliseconds(interval)});
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    const auto it = std::find_if(m_timers.begin(), m_timers.end(),
                                 [timerId](const Timer &t) { return t.id == timerId; });
    if (it == m_timers.end())
        return false;
    m_timers.erase(it);
    return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject *object)
{
    const auto from = std::remove_if(m_timers.begin(), m_timers.end(),
                                     [object](const Timer &t) { return t.object == object; });
    const bool any = from != m_timers.end();
    m_timers.erase(from, m_timers.end());
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo>
EpollEventDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> list;
    for (const Timer &t : m_timers) {
        if (t.object == object)
            list.append(TimerInfo(t.id, int(t.interval), t.type));
    }
    return list;
}

int EpollEventDispatcher::remainingTime(int timerId)
{
    for (const Timer &t : m_timers) {
        if (t.id == timerId) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(t.deadline - Clock::now());
            return int(std::clamp<qint64>(left.count(), 0, INT_MAX));
        }
    }
    return -1;
}

bool EpollEventDispatcher::fireTimers(Clock::time_point now)
{
    // Ids first: a handler may stop, restart or add timers, or run a nested loop.
    std::vector<int> due;
    for (const Timer &t : m_timers) {
        if (t.deadline <= now && !t.delivering)
            due.push_back(t.id);
    }
    if (due.empty())
        return false;
    for (const int id : due) {
        // An earlier timer's handler may have stopped or restarted this one.
        const auto it = std::find_if(m_timers.begin(), m_timers.end(),
                                     [id](const Timer &t) { return t.id == id; });
        if (it == m_timers.end() || it->deadline > now || it->delivering)
            continue;
        const auto interval = std::chrono::milliseconds(it->interval);
        it->deadline += interval;
        if (it->deadline <= now)
            it->deadline = now + interval; // late: skip the missed ticks rather than burst
        it->delivering = true;
        QObject *object = it->object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        // Looked up again: the handler may have changed the list. A timer it stopped is gone,
        // and one it started again under the same id is a new entry, never held back.
        const auto after = std::find_if(m_timers.begin(), m_timers.end(),
                                        [id](const Timer &t) { return t.id == id; });
        if (after != m_timers.end())
            after->delivering = false;
    }
    return true;
}

int EpollEventDispatcher::waitMilliseconds(bool mayWait, Clock::time_point now) const
{
    if (!mayWait || !m_unpollable.empty())
        return 0;
    bool any = false;
    Clock::time_point first;
    for (const Timer &t : m_timers) {
        if (t.delivering)
            continue;
        first = any ? std::min(first, t.deadline) : t.deadline;
        any = true;
    }
    if (!any)
        return -1;
    // Rounded up: waking a little early would only go round the loop again for nothing.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - now);
    return int(std::clamp<qint64>(left.count(), 0, INT_MAX));
}

void EpollEventDispatcher::connectNotify(const QMetaMethod &signal)
{
    if (signal == QMetaMethod::fromSignal(&QAbstractEventDispatcher::awake) ||
        signal == QMetaMethod::fromSignal(&QAbstractEventDispatcher::aboutToBlock))
        ++m_listeners;
}

void EpollEventDispatcher::disconnectNotify(const QMetaMethod &signal)
{
    // A wholesale disconnect (invalid method) may leave listeners behind: then the count
    // stays, and the signals go on being sent, which costs time but never misses one.
    if (signal == QMetaMethod::fromSignal(&QAbstractEventDispatcher::awake) ||
        signal == QMetaMethod::fromSignal(&QAbstractEventDispatcher::aboutToBlock))
        --m_listeners;
}

void EpollEventDispatcher::wakeUp()
{
    // One write is enough until the loop has read it.
    if (m_wakePending.exchange(true))
        return;
    const uint64_t one = 1;
    [[maybe_unused]] const auto put = ::write(m_wake, &one, sizeof one);
}

void EpollEventDispatcher::interrupt()
{
    m_interrupted.store(true, std::memory_order_relaxed);
    wakeUp();
}
