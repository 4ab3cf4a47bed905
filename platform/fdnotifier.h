#pragma once

#include <QEvent>
#include <QSocketNotifier>

#include <functional>
#include <utility>

// A socket notifier that calls one function when its descriptor is ready, straight from the
// notifier's event: no activated() signal. QSocketNotifier emits two activated() signals per
// event, and on the byte path, where every block is one event, their dispatch costs more
// than the system call the block needs. The epoll dispatcher skips the event as well and
// calls ready() itself.
class FdNotifier : public QSocketNotifier
{
public:
    FdNotifier(qintptr fd, Type type, QObject *parent, std::function<void()> onReady)
        : QSocketNotifier(fd, type, parent), m_onReady(std::move(onReady))
    {
    }

    // The descriptor is ready: runs the function unless the notifier was disabled meanwhile.
    void ready()
    {
        if (isEnabled())
            m_onReady();
    }

protected:
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::SockAct) {
            ready();
            return true;
        }
        return QSocketNotifier::event(e);
    }

private:
    std::function<void()> m_onReady;
};
