#pragma once

#include "platform/quicklook.h"

#include <QAbstractEventDispatcher>
#include <QList>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

class FdNotifier;
struct epoll_event;

// An event dispatcher for the thread that moves the channels' bytes: one epoll set, one
// eventfd for wake-ups from other threads, and a short timer list. Qt's own dispatchers
// (glib's or the poll one) spend a few thousand instructions per wake-up on bookkeeping that
// a thread with a handful of descriptors and two or three timers does not need, and they
// deliver every notification as an event through the application's notify(); this one calls
// an FdNotifier's function straight away and sends everything else the usual way, so
// QTcpSocket, QTcpServer, QTimer, QHostInfo and queued calls work on it unchanged.
// Install it before the thread's first event: QCoreApplication::setEventDispatcher for the
// main thread, QThread::setEventDispatcher for another.
class EpollEventDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT
public:
    explicit EpollEventDispatcher(QObject *parent = nullptr);
    ~EpollEventDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;

    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                       QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;

    // A short message has just come in on the calling thread and gone on: its answer may be
    // back within microseconds. Called from a descriptor's function, it counts for that
    // descriptor's own QuickLookPolicy. A no-op on a thread that runs another loop.
    static void expectAnswer() noexcept;
    // How often the loop has looked for an answer without sleeping.
    int quickLooks() const { return m_looks; }

    // Both may be called from any thread.
    void wakeUp() override;
    void interrupt() override;

protected:
    void connectNotify(const QMetaMethod &signal) override;
    void disconnectNotify(const QMetaMethod &signal) override;

private:
    using Clock = std::chrono::steady_clock;

    // What one descriptor has registered; a slot per notifier type (Read, Write, Exception).
    struct FdEntry {
        QSocketNotifier *notifier[3] = {};
        FdNotifier *direct[3] = {}; // the same notifier when it takes direct calls
        uint32_t generation = 0;    // tells a stale epoll event from one for a reused number
        uint32_t events = 0;        // the epoll mask currently set
        QuickLookPolicy look;       // after a short message read from it; new with each generation
    };
    struct Timer {
        int id;
        qint64 interval; // milliseconds
        Qt::TimerType type;
        QObject *object;
        Clock::time_point deadline;
        // Its event is being sent: a loop nested in its handler must neither send it again
        // nor wake for it, as with Qt's own loops.
        bool delivering = false;
    };

    // Before sleeping, after a short message and when the QuickLookPolicy of its source says
    // so, asks epoll without waiting for up to QuickLookPolicy::SpinFor. Returns what came
    // meanwhile, 0 when nothing did or it did not look.
    int waitBriefly(epoll_event *events, int max);
    void updateFd(int fd);
    void deliver(int fd, uint32_t generation, uint32_t revents);
    void activate(int fd, int type);
    bool fireTimers(Clock::time_point now);
    int waitMilliseconds(bool mayWait, Clock::time_point now) const;

    int m_epoll = -1;
    int m_wake = -1;
    std::vector<FdEntry> m_fds;                  // indexed by descriptor
    std::vector<QSocketNotifier *> m_unpollable; // e.g. regular files: always ready, as poll says
    uint32_t m_generation = 0;
    std::vector<Timer> m_timers;
    // Where the last short message came from: a descriptor, Elsewhere (outside any descriptor's
    // function), or Nothing since the last sleep.
    static constexpr int Nothing = -2;
    static constexpr int Elsewhere = -1;
    int m_delivering = Elsewhere; // the descriptor whose function runs now
    int m_answerFrom = Nothing;
    QuickLookPolicy m_elsewhereLook;
    int m_looks = 0;
    // awake() and aboutToBlock() go out only while something listens: nearly nothing does,
    // and every wake-up of the byte path would pay for two empty emissions.
    std::atomic<int> m_listeners{0};
    std::atomic<bool> m_interrupted{false};
    std::atomic<bool> m_wakePending{false}; // the eventfd holds a count the loop has not read
};
