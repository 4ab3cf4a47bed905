#include "engine/enginethread.h"

#include <QAbstractEventDispatcher>
#include <QObject>

namespace
{

// Runs job on thread (which runs its event loop) and waits for it, before or after the engine
// exists there. A stand-in object carries the job there and comes back to be destroyed where
// it was made.
void RunOnThread(QThread &thread, const std::function<void()> &job)
{
    QObject anchor;
    anchor.moveToThread(&thread);
    RunBlocking(&anchor, [&anchor, &job, home = QThread::currentThread()] {
        // Back home however job ends, so the anchor is destroyed on the thread that made it.
        struct GoHome {
            QObject &anchor;
            QThread *home;
            ~GoHome() { anchor.moveToThread(home); }
        } goHome{anchor, home};
        job();
    });
}

} // namespace

EngineThread::EngineThread(const QString &settingsFile, const DispatcherFactory &dispatcher)
{
    m_thread.setObjectName(QStringLiteral("linvar engine"));
    if (QAbstractEventDispatcher *chosen = dispatcher ? dispatcher() : nullptr)
        m_thread.setEventDispatcher(chosen);
    m_thread.start();
    try {
        RunOnThread(m_thread, [this, &settingsFile] {
            m_engine = std::make_unique<ChannelEngine>(settingsFile);
        });
    } catch (...) {
        // No destructor runs for a constructor that throws: the thread must end here.
        m_thread.quit();
        m_thread.wait();
        throw;
    }
}

EngineThread::~EngineThread()
{
    // The ports are removed and the sockets closed by the engine's destructor; their notifiers
    // belong to the engine's thread, so it runs there, while the thread still runs.
    RunOnThread(m_thread, [this] { m_engine.reset(); });
    m_thread.quit();
    m_thread.wait();
}
