#include "engine/enginethread.h"

#include <QAbstractEventDispatcher>
#include <QObject>

#include <exception>

namespace {

// Runs job on thread (which runs its event loop) and waits for it; an exception that leaves
// job is thrown again here. A stand-in object carries the job there and comes back to be
// destroyed where it was made.
void RunOnThread(QThread &thread, const std::function<void()> &job)
{
    QObject anchor;
    anchor.moveToThread(&thread);
    std::exception_ptr error;
    QMetaObject::invokeMethod(
        &anchor,
        [&anchor, &job, &error, home = QThread::currentThread()] {
            try {
                job();
            } catch (...) {
                error = std::current_exception();
            }
            anchor.moveToThread(home);
        },
        Qt::BlockingQueuedConnection);
    if (error)
        std::rethrow_exception(error);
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
