// The engine on a thread of its own: call() from another thread and from the engine's own,
// results, exceptions and signals across the threads, and the engine made, serving and
// destroyed on its thread.
#include "support/enginerig.h"
#include "support/settingsfile.h"

#include "engine/enginethread.h"
#include "engine/errors.h"
#include "engine/net/peerlistener.h"
#include "platform/epolldispatcher.h"
#include "platform/virtualport.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace
{

// The loop the program gives the engine's thread.
QAbstractEventDispatcher *EpollLoop()
{
    return new EpollEventDispatcher;
}

// An engine for a test: the rig's own (on the test's thread) or one on a thread of its own
// over the rig's settings file.
struct Engines {
    explicit Engines(bool ownThread)
    {
        if (ownThread)
            onThread = std::make_unique<EngineThread>(rig.settings, EpollLoop);
    }
    ChannelEngine &engine() { return onThread ? onThread->engine() : *rig.engine; }

    EngineRig rig;
    std::unique_ptr<EngineThread> onThread;
};

// An event dispatcher that delivers posted events and nothing else (no timers, no notifiers):
// enough to carry calls, and plainly not Qt's own, so a test sees which one the thread runs.
class PostedEventsOnly : public QAbstractEventDispatcher
{
public:
    bool processEvents(QEventLoop::ProcessEventsFlags flags) override
    {
        QCoreApplication::sendPostedEvents();
        if (flags & QEventLoop::WaitForMoreEvents) {
            std::unique_lock lock(m_mutex);
            // Bounded, so a lost wake-up costs a short delay rather than a hang.
            m_wake.wait_for(lock, std::chrono::milliseconds(50), [this] { return m_woken; });
            m_woken = false;
        }
        return true;
    }
    void wakeUp() override
    {
        {
            const std::lock_guard lock(m_mutex);
            m_woken = true;
        }
        m_wake.notify_one();
    }
    void interrupt() override { wakeUp(); }
    void registerSocketNotifier(QSocketNotifier *) override {}
    void unregisterSocketNotifier(QSocketNotifier *) override {}
    void registerTimer(int, qint64, Qt::TimerType, QObject *) override {}
    bool unregisterTimer(int) override { return true; }
    bool unregisterTimers(QObject *) override { return true; }
    QList<TimerInfo> registeredTimers(QObject *) const override { return {}; }
    int remainingTime(int) override { return -1; }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_woken = false;
};

} // namespace

class TestEngineThread : public QObject
{
    Q_OBJECT
private slots:
    void callRunsOnEnginesThread_data();
    void callRunsOnEnginesThread();
    void engineServesAndEndsOnItsThread();
    void problemArrivesInReceiversThread();
    void givenDispatcherRunsTheThread();
};

void TestEngineThread::callRunsOnEnginesThread_data()
{
    QTest::addColumn<bool>("ownThread");
    QTest::newRow("engine on the caller's thread") << false;
    QTest::newRow("engine on its own thread") << true;
}

void TestEngineThread::callRunsOnEnginesThread()
{
    QFETCH(bool, ownThread);
    Engines e(ownThread);
    ChannelEngine &engine = e.engine();
    QThread *const expected = ownThread ? &e.onThread->thread() : QThread::currentThread();
    QCOMPARE(engine.thread(), expected);

    // A value, made where the engine lives.
    QCOMPARE(engine.call([] { return QThread::currentThread(); }), expected);
    // A result that can only be moved.
    const std::unique_ptr<int> moved = engine.call([] { return std::make_unique<int>(42); });
    QVERIFY(moved && *moved == 42);
    // No result: the change is made by the time call returns.
    engine.call([&engine] { engine.channel(1).settings().LocalPort = 6001; });
    QCOMPARE(engine.call([&engine] { return engine.channel(1).settings().LocalPort; }), 6001);
    // A reference refers into the engine itself.
    Channel &record = engine.call([&engine]() -> Channel & { return engine.channel(1); });
    QCOMPARE(&record, &engine.channel(1));

    // An exception comes out in the caller with its type and text, and the engine goes on.
    try {
        engine.call([]() -> int { throw LinvarError(QStringLiteral("нет порта")); });
        QFAIL("no exception");
    } catch (const LinvarError &error) {
        QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("нет порта"));
    }
    QVERIFY_THROWS_EXCEPTION(int, engine.call([] { throw 7; }));
    // One thrown by the engine's own operation: a page field that is not a whole number, before
    // anything changes.
    QVERIFY_THROWS_EXCEPTION(LinvarError, engine.call([&engine] {
        engine.channel(0).setPageText(QStringLiteral("ReconnectSE"), QStringLiteral("x"));
        return engine.StartChannel(0);
    }));
    QVERIFY(!engine.call([&engine] { return engine.channel(0).port()->PortCreated(); }));

    // A call from the engine's own thread runs at once instead of waiting on itself.
    QCOMPARE(engine.call([&engine] { return engine.call([] { return 5; }) + 1; }), 6);
}

void TestEngineThread::engineServesAndEndsOnItsThread()
{
    EngineRig rig;
    const quint16 port = closedPort();
    auto onThread = std::make_unique<EngineThread>(rig.settings, EpollLoop);
    ChannelEngine &engine = onThread->engine();
    QThread *const thread = &onThread->thread();
    QVERIFY(thread != QThread::currentThread());
    QVERIFY(thread->isRunning());

    // What the engine owns lives on its thread with it, so their notifications arrive there.
    const bool partsThere = engine.call([&engine, thread] {
        const Channel &c = engine.channel(0);
        return c.port()->thread() == thread && c.tickTimer()->thread() == thread;
    });
    QVERIFY(partsThere);

    std::atomic<QThread *> destroyedOn = nullptr;
    QObject::connect(
        &engine, &QObject::destroyed, &engine,
        [&destroyedOn] { destroyedOn = QThread::currentThread(); }, Qt::DirectConnection);

    // A server channel started through the thread, and a peer of this thread served by it.
    const QString started = engine.call([&engine, port] {
        engine.loadSettings();
        VcpChannel &c = engine.channel(0).settings();
        c.Mode = ModeServer;
        c.LocalPort = port;
        c.MaxConnection = 2;
        return failureOf(engine.StartChannel(0));
    });
    QCOMPARE(started, QString());
    QVERIFY(QFileInfo(rig.portPath()).isSymLink());
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(peer.waitForConnected(2000));
    QTRY_COMPARE_WITH_TIMEOUT(
        engine.call([&engine] { return engine.channel(0).server()->count(); }), qsizetype(1), 2000);

    // The end: the engine goes on its own thread, taking its port link and its listener.
    onThread.reset();
    QCOMPARE(destroyedOn.load(), thread);
    QVERIFY(!QFileInfo(rig.portPath()).isSymLink());
    QVERIFY(!QFileInfo::exists(rig.portPath()));
    QTRY_COMPARE_WITH_TIMEOUT(peer.state(), QAbstractSocket::UnconnectedState, 2000);
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(!late.waitForConnected(1000));
}

void TestEngineThread::problemArrivesInReceiversThread()
{
    EngineRig rig;
    // A number stored as bytes: the load reports it and goes on.
    QVERIFY(writeFile(rig.settings, channelKey(2, "\"Mode\"=hex:01\r\n"), QIODevice::Append));
    EngineThread onThread(rig.settings);
    ChannelEngine &engine = onThread.engine();
    QObject receiver;
    QStringList messages;
    QThread *receivedOn = nullptr;
    QObject::connect(&engine, &ChannelEngine::problem, &receiver, [&](const QString &message) {
        messages << message;
        receivedOn = QThread::currentThread();
    });
    engine.call([&engine] { engine.loadSettings(); });
    // Queued: the engine never waits for the receiver's thread, which is busy in call().
    QVERIFY(messages.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(messages.size(), qsizetype(1), 2000);
    QVERIFY2(messages.first().contains(QStringLiteral("\"Mode\"")), qPrintable(messages.first()));
    QCOMPARE(receivedOn, QThread::currentThread());
}

void TestEngineThread::givenDispatcherRunsTheThread()
{
    EngineRig rig;
    int asked = 0;
    QAbstractEventDispatcher *made = nullptr;
    {
        EngineThread onThread(rig.settings, [&] {
            ++asked;
            return made = new PostedEventsOnly;
        });
        QCOMPARE(asked, 1);
        QCOMPARE(onThread.thread().eventDispatcher(), made);
        ChannelEngine &engine = onThread.engine();
        QCOMPARE(engine.call([] { return QAbstractEventDispatcher::instance(); }), made);
        const QString loaded = engine.call([&engine] {
            engine.loadSettings();
            return engine.channel(1).settings().COMName;
        });
        QCOMPARE(loaded, QStringLiteral("COM7"));
    } // the thread ends under it and deletes it

    // A factory that makes nothing leaves Qt's own.
    EngineThread plain(rig.settings, [] { return nullptr; });
    QVERIFY(plain.engine().call([] { return QAbstractEventDispatcher::instance() != nullptr; }));
    QVERIFY(!dynamic_cast<PostedEventsOnly *>(plain.thread().eventDispatcher()));
}

QTEST_GUILESS_MAIN(TestEngineThread)
#include "tst_enginethread.moc"
