#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

class FdNotifier;

// One inotify instance for the opens and closes of every port's device on a thread. A user
// may have few instances (fs.inotify.max_user_instances, 128 by default) but many watches,
// and closing an instance waits for the kernel for milliseconds while removing a watch does
// not; so the ports share one instance, and each reads its own events from here.
//
// A port's look before each write toward its program reads the instance (collect) and takes
// its own events at once (take), so it never misses an open that came before its write. The
// events of the other ports read in that look wait for them here, and their owners are told
// from the event loop (the woken function given to add), as they are when the instance
// itself wakes the loop. All calls on the thread that made the watch.
class DeviceWatch
{
public:
    // Events of one watch since its last take, in the order they came. overflow: the kernel's
    // queue overflowed meanwhile and events of any watch may be missing.
    struct Events {
        std::vector<uint32_t> masks;
        bool overflow = false;
        bool any() const { return overflow || !masks.empty(); }
    };

    // The thread's watch, made with the first use; every acquire is paired with a release,
    // and the last release closes the instance (off this thread). Null, with *why naming the
    // limit reached, when no instance can be made.
    static DeviceWatch *acquire(QString *why);
    void release();

    // Watches path for mask (IN_OPEN, IN_CLOSE_...). woken is called from the event loop once
    // events for it have come that its owner has not taken; it must take them. Returns the
    // watch's id, or -1 with *why naming the limit reached.
    int add(const QByteArray &path, uint32_t mask, std::function<void()> woken, QString *why);
    // Another woken function for watch id (its owner took the device over).
    void setWoken(int id, std::function<void()> woken);
    // Stops watching; events not taken are dropped.
    void remove(int id);
    // Reads every event the instance holds and files each under its watch; the owners of
    // watches other than taker (who takes its own at once) are woken from the loop. One read
    // that returns nothing when there are none.
    void collect(int taker = -1);
    // The events of watch id filed since its last take.
    Events take(int id);

private:
    DeviceWatch(int fd);
    ~DeviceWatch();
    DeviceWatch(const DeviceWatch &) = delete;
    DeviceWatch &operator=(const DeviceWatch &) = delete;

    struct Watch {
        Events pending;
        std::function<void()> woken;
    };
    // Tells the owner of every watch with events waiting (from the event loop).
    void wakeOwners();
    void askWake();
    void dropIfUnused();

    int m_fd = -1;
    FdNotifier *m_notifier = nullptr;
    std::unordered_map<int, Watch> m_watches;
    int m_users = 0;
    int m_busy = 0;           // wakeOwners runs: the last release waits for it to end
    bool m_wakeAsked = false; // a queued wakeOwners is on its way
    // The queued wakeOwners holds a weak reference: it does nothing once this is gone.
    std::shared_ptr<char> m_alive = std::make_shared<char>();
};
