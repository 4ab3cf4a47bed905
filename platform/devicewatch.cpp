#include "platform/devicewatch.h"

#include "platform/backgroundclose.h"
#include "platform/fdnotifier.h"
#include "platform/resourcelimits.h"

#include <QMetaObject>

#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/inotify.h>
#include <unistd.h>

namespace
{
thread_local DeviceWatch *t_watch = nullptr;
}

DeviceWatch *DeviceWatch::acquire(QString *why)
{
    if (!t_watch) {
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) {
            if (why)
                *why = InotifyInstanceErrorText(errno);
            return nullptr;
        }
        t_watch = new DeviceWatch(fd);
    }
    ++t_watch->m_users;
    return t_watch;
}

DeviceWatch::DeviceWatch(int fd) : m_fd(fd)
{
    m_notifier = new FdNotifier(fd, QSocketNotifier::Read, nullptr, [this] {
        collect();
        wakeOwners();
    });
}

DeviceWatch::~DeviceWatch()
{
    // Deleted later: its activation may be what runs now.
    m_notifier->setEnabled(false);
    m_notifier->deleteLater();
    CloseInBackground(m_fd);
    if (t_watch == this)
        t_watch = nullptr;
}

void DeviceWatch::release()
{
    --m_users;
    dropIfUnused();
}

void DeviceWatch::dropIfUnused()
{
    if (m_users == 0 && m_busy == 0)
        delete this;
}

int DeviceWatch::add(const QByteArray &path, uint32_t mask, std::function<void()> woken,
                     QString *why)
{
    const int id = ::inotify_add_watch(m_fd, path.constData(), mask);
    if (id < 0) {
        if (why)
            *why = InotifyWatchErrorText(errno);
        return -1;
    }
    // A new device may get the id of a watch whose device has gone (its IN_IGNORED read or
    // not): whatever was filed under it is not this device's.
    m_watches[id] = Watch{{}, std::move(woken)};
    return id;
}

void DeviceWatch::setWoken(int id, std::function<void()> woken)
{
    const auto found = m_watches.find(id);
    if (found != m_watches.end())
        found->second.woken = std::move(woken);
}

void DeviceWatch::remove(int id)
{
    if (m_watches.erase(id) != 0)
        ::inotify_rm_watch(m_fd, id); // EINVAL when the device is gone already: nothing to do
}

void DeviceWatch::collect(int taker)
{
    alignas(inotify_event) char events[4096];
    bool othersWait = false;
    for (;;) {
        const ssize_t n = ::read(m_fd, events, sizeof events);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, events + at, sizeof event);
            at += ssize_t(sizeof event + event.len);
            if (event.mask & IN_Q_OVERFLOW) {
                for (auto &[id, watch] : m_watches)
                    watch.pending.overflow = true;
                othersWait = true;
                continue;
            }
            const auto found = m_watches.find(event.wd);
            if (found == m_watches.end() || (event.mask & IN_IGNORED))
                continue;
            found->second.pending.masks.push_back(event.mask);
            othersWait = othersWait || event.wd != taker;
        }
        if (n < ssize_t(sizeof events))
            break; // a read short of the buffer took every event there was
    }
    if (othersWait)
        askWake();
}

DeviceWatch::Events DeviceWatch::take(int id)
{
    const auto found = m_watches.find(id);
    if (found == m_watches.end())
        return {};
    return std::exchange(found->second.pending, Events{});
}

void DeviceWatch::askWake()
{
    if (m_wakeAsked)
        return;
    m_wakeAsked = true;
    QMetaObject::invokeMethod(
        m_notifier,
        [this, alive = std::weak_ptr<char>(m_alive)] {
            if (!alive.expired())
                wakeOwners();
        },
        Qt::QueuedConnection);
}

void DeviceWatch::wakeOwners()
{
    m_wakeAsked = false;
    std::vector<int> due;
    for (const auto &[id, watch] : m_watches) {
        if (watch.pending.any())
            due.push_back(id);
    }
    ++m_busy;
    for (const int id : due) {
        // An owner's handler may remove other watches, or its own.
        const auto found = m_watches.find(id);
        if (found != m_watches.end() && found->second.pending.any() && found->second.woken) {
            const std::function<void()> woken = found->second.woken;
            woken();
        }
    }
    --m_busy;
    dropIfUnused();
}
