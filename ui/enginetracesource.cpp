/*
 * Forwards each request to the engine as a lambda and relays the engine's trace signal as this
 * object's own; nothing is cached, so queries read the engine's current state.
 */
#include "ui/enginetracesource.h"

#include "engine/channelengine.h"

EngineTraceSource::EngineTraceSource(ChannelEngine &engine, QObject *parent)
    : TraceSource(parent), m_engine(engine)
{
    // This object's thread is the window's: the batches cross over queued.
    connect(&engine, &ChannelEngine::traceLines, this, &TraceSource::lines);
}

QString EngineTraceSource::portName(int index)
{
    // The lambda returns by value, so the name is copied inside the call.
    return m_engine.call([this, index] { return m_engine.channel(index).settings().COMName; });
}

void EngineTraceSource::watch(int index, bool watched)
{
    m_engine.call([this, index, watched] { m_engine.setTraceWatched(index, watched); });
}

void EngineTraceSource::setTrace(int index, bool on)
{
    m_engine.call([this, index, on] { m_engine.setTrace(index, on); });
}

bool EngineTraceSource::isTraceOn(int index)
{
    // Asks the channel's settings instead of remembering the last setTrace.
    return m_engine.call([this, index] { return m_engine.channel(index).settings().Trace; });
}

QString EngineTraceSource::traceFile(int index)
{
    return m_engine.call([this, index] { return m_engine.traceFile(index); });
}
