// The order of the line among the program's bytes on Linux (see ptyport_unix.cpp for the
// kernel behaviour): an inotify watch for the program's writes and the master's status in one
// epoll set that is only looked at, never waited on, so its ready list holds them in the order
// they came.

#include "platform/backgroundclose.h"
#include "platform/virtualport_p.h"

#include <cerrno>

#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace
{
// The order set's two items.
constexpr uint32_t OrderWrote = 1;
constexpr uint32_t OrderStatus = 2;
} // namespace

bool VirtualPortPrivate::orderWanted()
{
    const bool wanted = m_orderWanted && m_orderWanted();
    PtyDevice *d = m_dev.get();
    if (wanted == (d->order >= 0))
        return wanted;
    if (!wanted) {
        ::close(d->order);
        CloseInBackground(d->writes); // closing an inotify instance waits for the kernel
        d->order = d->writes = -1;
        return false;
    }
    if (d->orderFailed)
        return false;
    d->writes = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    d->order = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event wrote{};
    wrote.events = EPOLLIN | EPOLLET;
    wrote.data.u32 = OrderWrote;
    epoll_event status{};
    status.events = EPOLLPRI | EPOLLET;
    status.data.u32 = OrderStatus;
    if (d->writes < 0 || d->order < 0 ||
        ::inotify_add_watch(d->writes, d->devicePath.constData(), IN_MODIFY) < 0 ||
        ::epoll_ctl(d->order, EPOLL_CTL_ADD, d->writes, &wrote) != 0 ||
        ::epoll_ctl(d->order, EPOLL_CTL_ADD, d->master, &status) != 0) {
        for (int *fd : {&d->order, &d->writes}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
        d->orderFailed = true; // out of inotify watches, say: the device's own order, then
        return false;
    }
    m_unreadBefore = m_statusKnown = false;
    return true;
}

OrderLook VirtualPortPrivate::lookAtOrder()
{
    OrderLook look;
    epoll_event events[4];
    int n;
    do {
        n = ::epoll_wait(m_dev->order, events, 4, 0);
    } while (n < 0 && errno == EINTR);
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u32 == OrderWrote) {
            look.wrote = true;
            look.wroteFirst = look.wroteFirst || !look.status;
        } else if (events[i].events & EPOLLPRI) {
            look.status = true;
        }
    }
    // Emptied, so that the next write queues an event of its own (and wakes the set) instead
    // of being merged into this one.
    if (look.wrote) {
        alignas(inotify_event) char drained[1024];
        ssize_t got;
        do { // one read as a rule: the writes of one block are a few events at most
            got = ::read(m_dev->writes, drained, sizeof drained);
        } while (got == ssize_t(sizeof drained) || (got < 0 && errno == EINTR));
    }
    return look;
}

void VirtualPortPrivate::onStatus(unsigned char status, bool ordered)
{
    if (ordered) {
        if (!m_statusKnown && lookAtOrder().wrote)
            m_unreadBefore = true; // a write and this status both came during this wake-up
        m_statusKnown = false;
        if (m_unreadBefore) {
            m_heldStatus |= status;
            return;
        }
    }
    handleStatus(status);
}
