// The order of the line among the program's bytes on Linux (see ptyport_unix.cpp for the
// kernel behaviour): an inotify watch for the program's writes, the master's status and the
// held slave's wake at each change of the settings in one epoll set that is only looked at,
// never waited on, so its ready list holds them in the order they came. The watch of the
// writes also wakes the loop by itself, so that a write's late notice is taken at once.

#include "platform/backgroundclose.h"
#include "platform/fdnotifier.h"
#include "platform/resourcelimits.h"
#include "platform/virtualport.h"
#include "platform/virtualport_p.h"

#include <cerrno>

#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace
{
// The order set's items.
constexpr uint32_t OrderWrote = 1;
constexpr uint32_t OrderStatus = 2;
constexpr uint32_t OrderSettings = 3;
} // namespace

bool VirtualPortPrivate::orderWanted()
{
    const bool wanted = m_orderWanted && m_orderWanted();
    PtyDevice *d = m_dev.get();
    if (wanted == (d->order >= 0))
        return wanted;
    if (!wanted) {
        if (d->writesNotifier) { // may be the sender whose activation runs now
            d->writesNotifier->setEnabled(false);
            d->writesNotifier->deleteLater();
            d->writesNotifier = nullptr;
        }
        ::close(d->order);
        CloseInBackground(d->writes); // closing an inotify instance waits for the kernel
        d->order = d->writes = -1;
        return false;
    }
    if (d->orderFailed)
        return false;
    if (m_orderSetError != 0) {
        errno = m_orderSetError;
        d->writes = -1;
    } else {
        d->writes = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    epoll_event wrote{};
    wrote.events = EPOLLIN | EPOLLET;
    wrote.data.u32 = OrderWrote;
    epoll_event status{};
    status.events = EPOLLPRI | EPOLLET;
    status.data.u32 = OrderStatus;
    epoll_event settings{};
    settings.events = HeldSettingsWake;
    settings.data.u32 = OrderSettings;
    QString why; // the step that failed, and why
    if (d->writes < 0)
        why = InotifyInstanceErrorText(errno);
    else if ((d->order = ::epoll_create1(EPOLL_CLOEXEC)) < 0)
        why = DescriptorErrorText(errno);
    else if (::inotify_add_watch(d->writes, d->devicePath.constData(), IN_MODIFY) < 0)
        why = InotifyWatchErrorText(errno);
    else if (::epoll_ctl(d->order, EPOLL_CTL_ADD, d->writes, &wrote) != 0 ||
             ::epoll_ctl(d->order, EPOLL_CTL_ADD, d->master, &status) != 0 ||
             ::epoll_ctl(d->order, EPOLL_CTL_ADD, d->held, &settings) != 0)
        why = DescriptorErrorText(errno);
    if (!why.isEmpty()) {
        for (int *fd : {&d->order, &d->writes}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
        d->orderFailed = true; // the device's own order from now on, told once
        // Told from the event loop: this runs inside the byte path and the port's making.
        QMetaObject::invokeMethod(
            q, [port = q, why] { emit port->orderLost(why); }, Qt::QueuedConnection);
        return false;
    }
    // A write's notice comes at the end of its call, when its bytes may have been read
    // already (by a loop that looks for an answer without sleeping, say). Left in the set, it
    // would stand before the program's next change as a write whose bytes are still unread,
    // and hold that change behind the bytes written after it. Woken by it, a look takes it
    // while it is the only thing new.
    d->writesNotifier = new FdNotifier(d->writes, QSocketNotifier::Read, q, [this] { onWrites(); });
    // The held slave's item is ready once as it is added; the first look only reads the
    // settings then.
    m_unreadBefore = m_statusKnown = false;
    return true;
}

OrderLook VirtualPortPrivate::lookAtOrder()
{
    // The settings are read before the look: a change they show has woken the held slave
    // already, so a look without that wake means it was lost.
    const LineSettings seen = currentLine();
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
            look.wroteBeforeSettings = look.wroteBeforeSettings || !look.settings;
        } else if (events[i].data.u32 == OrderSettings) {
            look.settings = true;
        } else if (events[i].events & EPOLLPRI) {
            look.status = true;
        }
    }
    // A change of the settings has no status to read: it is taken here, at once when no
    // byte written before it can be unread, else held with the statuses.
    if (look.settings) {
        if (m_unreadBefore || look.wroteBeforeSettings)
            m_heldStatus |= TIOCPKT_IOCTL;
        else
            handleStatus(TIOCPKT_IOCTL);
    } else if (!(m_heldStatus & TIOCPKT_IOCTL) && seen != m_seenLine) {
        // Lost by a look made while the program was in the middle of a write that followed
        // the change: it goes before the bytes read since the last look.
        checkLine(m_rxAtLook);
    }
    m_rxAtLook = m_rxIn;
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
