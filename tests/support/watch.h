#pragma once

#include "enginerig.h"

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <functional>

// The largest value a probe returns while this object lives, sampled every few milliseconds
// on the event loop (the engine changes its queues only in its handlers, between samples).
class PeakSampler
{
public:
    explicit PeakSampler(std::function<qint64()> probe) : m_probe(std::move(probe))
    {
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { sample(); });
        m_timer.start(2);
    }
    qint64 peak()
    {
        sample();
        return m_peak;
    }

private:
    void sample() { m_peak = std::max(m_peak, m_probe()); }
    std::function<qint64()> m_probe;
    QTimer m_timer;
    qint64 m_peak = 0;
};

// The monitor's lines of the rig's channel 0, as they come.
struct Monitor {
    explicit Monitor(EngineRig &rig)
    {
        QObject::connect(rig.engine.get(), &ChannelEngine::traceLines, rig.engine.get(),
                         [this](int index, const QStringList &batch) {
                             if (index == 0)
                                 lines += batch;
                         });
        rig.engine->setTraceWatched(0, true);
    }
    // True once a line ends with text.
    bool has(const QString &text) const
    {
        return std::any_of(lines.begin(), lines.end(),
                           [&text](const QString &line) { return line.endsWith(text); });
    }
    // True once a line holds text.
    bool contains(const QString &text) const
    {
        return std::any_of(lines.begin(), lines.end(),
                           [&text](const QString &line) { return line.contains(text); });
    }
    QStringList lines;
};
