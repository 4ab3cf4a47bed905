#pragma once

#include "ui/tracesource.h"

class ChannelEngine;

// The traffic monitor's view of the engine. Lives on the window's thread: every call goes
// through ChannelEngine::call, and the engine's batches of trace lines arrive queued.
class EngineTraceSource : public TraceSource
{
    Q_OBJECT
public:
    // engine: must outlive this object.
    explicit EngineTraceSource(ChannelEngine &engine, QObject *parent = nullptr);

    QString portName(int index) override;
    void watch(int index, bool watched) override;
    void setTrace(int index, bool on) override;
    bool isTraceOn(int index) override;
    QString traceFile(int index) override;

private:
    ChannelEngine &m_engine;
};
