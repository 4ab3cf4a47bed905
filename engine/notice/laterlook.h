#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <functional>

// A look held back until a moment (a link notice within its interval), on a steady clock: one
// single-shot timer whatever the number of channels. Asked for several moments it runs the
// look at the earliest; each look asks again for what is still held back.
class LaterLook
{
public:
    LaterLook(QObject *parent, const std::function<void()> &look) : m_timer(new QTimer(parent))
    {
        m_timer->setSingleShot(true);
        QObject::connect(m_timer, &QTimer::timeout, parent, look);
        m_clock.start();
    }

    // Milliseconds of the steady clock the moments are given in.
    int64_t now() const { return m_clock.elapsed(); }

    void at(int64_t dueMs)
    {
        const int delay = int(std::max<int64_t>(0, dueMs - now()));
        if (!m_timer->isActive() || m_timer->remainingTime() > delay)
            m_timer->start(delay);
    }

private:
    QTimer *m_timer; // owned by the parent
    QElapsedTimer m_clock;
};
