#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

// What the traffic monitor needs from the channels, and nothing more: the window supplies an
// adapter over the engine (EngineTraceSource), the tests one of their own. Channels are
// numbered from 0. Every call may throw; the monitor shows the error.
class TraceSource : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // The channel's port name ("COM6"), for the monitor's title.
    virtual QString portName(int index) = 0;
    // A monitor is open on the channel (watched) or not any more. Lines come only while
    // watched.
    virtual void watch(int index, bool watched) = 0;
    // Switches the channel's trace file on or off; the choice is kept with the channel.
    virtual void setTrace(int index, bool on) = 0;
    // Whether the channel's trace file is on now.
    virtual bool isTraceOn(int index) = 0;
    // Where the channel's trace file is (or will be once switched on).
    virtual QString traceFile(int index) = 0;

signals:
    // A batch of the channel's trace lines, oldest first, each without its line end. Batches
    // come at most ten a second per channel; a flood comes summarised.
    void lines(int index, const QStringList &lines);
};
