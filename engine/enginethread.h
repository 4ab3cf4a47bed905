#pragma once

#include "engine/channelengine.h"

#include <QString>
#include <QThread>

#include <functional>
#include <memory>

class QAbstractEventDispatcher;

// A ChannelEngine on a thread of its own, so that the byte path runs under its own event
// dispatcher while the program's main thread keeps the one its windows need. The engine is
// made on that thread and destroyed on it (its destructor removes the ports), so every
// notifier, socket and timer it owns lives there. Reach it from other threads with
// engine().call(...); its signals arrive queued in the receiver's thread.
class EngineThread
{
public:
    using DispatcherFactory = std::function<QAbstractEventDispatcher *()>;

    // Starts the thread and builds the engine on it over settingsFile; returns once the engine
    // exists. dispatcher, when given, makes the event dispatcher the thread runs (installed
    // before it starts; the thread owns it); without it, or when it returns null, Qt's default
    // is used.
    explicit EngineThread(const QString &settingsFile, const DispatcherFactory &dispatcher = {});
    // Destroys the engine on its thread (ports removed, links closed), then ends the thread
    // and waits for it.
    ~EngineThread();

    EngineThread(const EngineThread &) = delete;
    EngineThread &operator=(const EngineThread &) = delete;

    ChannelEngine &engine() { return *m_engine; }
    QThread &thread() { return m_thread; }

private:
    QThread m_thread;
    std::unique_ptr<ChannelEngine> m_engine;
};
