// The byte path's event loop: the Qt classes the engine uses must behave on it as on Qt's own
// loop, and its own shortcuts (direct notifier calls, descriptor numbers reused within one
// wake-up) must not deliver to the wrong place.
#include "platform/epolldispatcher.h"
#include "platform/fdnotifier.h"
#include "platform/quicklook.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { QVERIFY2(::pipe2(fd, O_NONBLOCK | O_CLOEXEC) == 0, "pipe"); }
    ~Pipe()
    {
        for (int f : fd) {
            if (f >= 0)
                ::close(f);
        }
    }
    void put(char c) { QCOMPARE(::write(fd[1], &c, 1), 1); }
};
} // namespace

class TestEpollDispatcher : public QObject
{
    Q_OBJECT
private slots:
    void mainLoopIsOurs();
    void tcpEchoThroughQtSockets();
    void timers();
    void shortTimerAfterLongOneInBlockingLoop();
    void timerNotReenteredFromItsOwnNestedLoop();
    void directNotifierAndDisable();
    void reusedDescriptorGetsNoStaleEvent();
    void hangUpWakesWriteOnlyNotifier_data();
    void hangUpWakesWriteOnlyNotifier();
    void regularFileIsAlwaysReady();
    void otherThreadWakesAndQuits();
    void quickLookPolicy();
    void briefWaitJudgesByItsClock_data();
    void briefWaitJudgesByItsClock();
    void eachSourceLooksOnItsOwnRecord();
    void looksForAnswersOnlyWhenTheyComeQuickly_data();
    void looksForAnswersOnlyWhenTheyComeQuickly();
    void hostLookupAnswerArrives();
};

void TestEpollDispatcher::mainLoopIsOurs()
{
    QVERIFY(qobject_cast<EpollEventDispatcher *>(QAbstractEventDispatcher::instance()));
}

// QTcpServer and QTcpSocket use ordinary notifiers and posted events; 1 MiB both ways.
void TestEpollDispatcher::tcpEchoThroughQtSockets()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpSocket *accepted = nullptr;
    connect(&server, &QTcpServer::newConnection, this, [&] {
        accepted = server.nextPendingConnection();
        connect(accepted, &QTcpSocket::readyRead, accepted,
                [accepted] { accepted->write(accepted->readAll()); });
    });
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(client.waitForConnected(5000) || client.state() == QAbstractSocket::ConnectingState);
    QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::ConnectedState, 5000);

    QByteArray sent(1 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < sent.size(); ++i)
        sent[i] = char((i * 7 + i / 251) & 0xff);
    client.write(sent);
    QByteArray got;
    connect(&client, &QTcpSocket::readyRead, this, [&] { got += client.readAll(); });
    QTRY_COMPARE_WITH_TIMEOUT(got.size(), sent.size(), 10000);
    QVERIFY(got == sent);
}

void TestEpollDispatcher::timers()
{
    // Repeating, single shot, a zero-interval one, a stop from inside a handler, and the
    // remaining time a started timer reports.
    QTimer repeating;
    repeating.setInterval(20);
    int ticks = 0;
    connect(&repeating, &QTimer::timeout, this, [&] {
        if (++ticks == 5)
            repeating.stop();
    });
    QElapsedTimer clock;
    clock.start();
    repeating.start();
    bool single = false;
    QTimer::singleShot(30, this, [&] { single = true; });
    QTimer zero;
    int zeroTicks = 0;
    connect(&zero, &QTimer::timeout, this, [&] {
        if (++zeroTicks == 50)
            zero.stop();
    });
    zero.start(0);
    QTimer far;
    far.start(10000);
    QVERIFY(far.remainingTime() > 9000 && far.remainingTime() <= 10000);

    // Someone listening to the loop's own signals hears them.
    int awakenings = 0;
    const auto listener = connect(QAbstractEventDispatcher::instance(),
                                  &QAbstractEventDispatcher::awake, this, [&] { ++awakenings; });
    QTRY_COMPARE_WITH_TIMEOUT(ticks, 5, 5000);
    QVERIFY(awakenings >= 5);
    disconnect(listener);
    QVERIFY2(clock.elapsed() >= 95, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(single);
    QCOMPARE(zeroTicks, 50);
    QTest::qWait(60);
    QCOMPARE(ticks, 5); // stopped means stopped
    far.stop();
    QCOMPARE(far.remainingTime(), -1);
}

// QTest's waits never block in the loop, so only a loop that sleeps shows which deadline it
// sleeps until: a short timer started after a long one must not wait for the long one.
void TestEpollDispatcher::shortTimerAfterLongOneInBlockingLoop()
{
    QEventLoop loop;
    int quitBy = 0;
    auto quit = [&](int interval) {
        if (quitBy == 0)
            quitBy = interval;
        loop.quit();
    };
    QTimer::singleShot(10000, &loop, [&] { quit(10000); });
    QTimer::singleShot(30, &loop, [&] { quit(30); });
    QElapsedTimer clock;
    clock.start();
    loop.exec();
    QCOMPARE(quitBy, 30);
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
}

// A timer whose handler runs a nested loop is not delivered again from that loop (Qt's own
// loops hold it back the same way), and the loop sleeps meanwhile instead of spinning on the
// timer it holds back.
void TestEpollDispatcher::timerNotReenteredFromItsOwnNestedLoop()
{
    constexpr int Entries = 3;
    QTimer ticker;
    ticker.setInterval(10);
    int depth = 0;
    int deepest = 0;
    int entries = 0;
    int nestedWakeUps = 0;
    connect(&ticker, &QTimer::timeout, this, [&] {
        ++entries;
        deepest = std::max(deepest, ++depth);
        if (entries >= Entries)
            ticker.stop();
        if (entries <= Entries) {
            QEventLoop nested;
            QTimer::singleShot(35, &nested, &QEventLoop::quit);
            const auto counter =
                connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake,
                        &nested, [&] { ++nestedWakeUps; });
            nested.exec();
            disconnect(counter);
        }
        --depth;
    });
    ticker.start();
    QTRY_COMPARE_WITH_TIMEOUT(entries, Entries, 5000);
    QCOMPARE(deepest, 1);
    // A few per nested loop; one that spins on the held-back timer wakes thousands of times.
    QVERIFY2(nestedWakeUps < 20 * Entries, qPrintable(QString::number(nestedWakeUps)));
}

void TestEpollDispatcher::directNotifierAndDisable()
{
    Pipe p;
    int calls = 0;
    auto *notifier = new FdNotifier(p.fd[0], QSocketNotifier::Read, this, [&] {
        char c;
        while (::read(p.fd[0], &c, 1) == 1)
            ++calls;
    });
    p.put('a');
    p.put('b');
    QTRY_COMPARE_WITH_TIMEOUT(calls, 2, 2000);
    notifier->setEnabled(false);
    p.put('c');
    QTest::qWait(50);
    QCOMPARE(calls, 2); // a disabled notifier hears nothing, and the loop does not spin on it
    notifier->setEnabled(true);
    QTRY_COMPARE_WITH_TIMEOUT(calls, 3, 2000);
    delete notifier;
}

// Two descriptors ready in the same wake-up; the first one's function closes the second and
// opens a new descriptor that gets the same number. The old readiness must not reach the new
// descriptor's notifier.
void TestEpollDispatcher::reusedDescriptorGetsNoStaleEvent()
{
    for (int round = 0; round < 20; ++round) {
        Pipe first;
        Pipe second;
        std::unique_ptr<FdNotifier> secondNotifier;
        std::unique_ptr<FdNotifier> newcomer;
        int newcomerCalls = 0;
        int fresh[2] = {-1, -1};
        bool swapped = false;
        auto onFirst = [&] {
            char c;
            while (::read(first.fd[0], &c, 1) == 1) {
            }
            if (swapped)
                return;
            swapped = true;
            const int reused = second.fd[0];
            secondNotifier->setEnabled(false);
            secondNotifier.reset();
            ::close(second.fd[0]);
            second.fd[0] = -1;
            QCOMPARE(::pipe2(fresh, O_NONBLOCK | O_CLOEXEC), 0);
            if (fresh[0] != reused) { // make the number match
                QCOMPARE(::dup3(fresh[0], reused, O_CLOEXEC), reused);
                ::close(fresh[0]);
                fresh[0] = reused;
            }
            newcomer = std::make_unique<FdNotifier>(fresh[0], QSocketNotifier::Read, nullptr,
                                                    [&] { ++newcomerCalls; });
        };
        auto firstNotifier =
            std::make_unique<FdNotifier>(first.fd[0], QSocketNotifier::Read, nullptr, onFirst);
        secondNotifier =
            std::make_unique<FdNotifier>(second.fd[0], QSocketNotifier::Read, nullptr, [] {});
        first.put('y'); // ready first, so it comes first in the wake-up's list
        second.put('x');
        QTRY_VERIFY_WITH_TIMEOUT(swapped, 2000);
        QTest::qWait(5);
        QCOMPARE(newcomerCalls, 0); // nothing was written to the new pipe
        newcomer.reset();
        firstNotifier.reset();
        for (int f : fresh) {
            if (f >= 0)
                ::close(f);
        }
    }
}

// A hang-up must reach a notifier that only waits to write, else the loop would wake for it
// forever and nobody would learn of it. A peer that closes also frees the buffer we filled, so
// the socket turns writable with the hang-up; one that only shuts down keeps our bytes unread,
// and the hang-up comes alone.
void TestEpollDispatcher::hangUpWakesWriteOnlyNotifier_data()
{
    QTest::addColumn<bool>("peerCloses");
    QTest::newRow("peer closes") << true;
    QTest::newRow("peer shuts down, descriptor kept open") << false;
}

void TestEpollDispatcher::hangUpWakesWriteOnlyNotifier()
{
    QFETCH(bool, peerCloses);
    int sv[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    // Fill the send buffer so that only the hang-up can make it writable.
    const QByteArray chunk(65536, 'z');
    for (int i = 0; i < 1000 && ::write(sv[0], chunk.constData(), size_t(chunk.size())) > 0; ++i) {
    }
    int calls = 0;
    FdNotifier writer(sv[0], QSocketNotifier::Write, nullptr, [&] {
        ++calls;
        writer.setEnabled(false);
    });
    QTest::qWait(20);
    QCOMPARE(calls, 0);
    if (peerCloses) {
        ::close(sv[1]);
        sv[1] = -1;
    } else {
        QCOMPARE(::shutdown(sv[1], SHUT_RDWR), 0);
    }
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 2000);
    writer.setEnabled(false);
    ::close(sv[0]);
    if (sv[1] >= 0)
        ::close(sv[1]);
}

void TestEpollDispatcher::regularFileIsAlwaysReady()
{
    QTemporaryFile file;
    QVERIFY(file.open());
    int calls = 0;
    FdNotifier notifier(file.handle(), QSocketNotifier::Read, nullptr, [&] {
        if (++calls == 3)
            notifier.setEnabled(false);
    });
    QTRY_COMPARE_WITH_TIMEOUT(calls, 3, 2000);
    QTest::qWait(20);
    QCOMPARE(calls, 3);
}

// A thread with this loop takes queued calls from the main thread, sends answers back, and
// ends on quit().
void TestEpollDispatcher::otherThreadWakesAndQuits()
{
    QThread worker;
    worker.setEventDispatcher(new EpollEventDispatcher);
    auto *target = new QObject;
    target->moveToThread(&worker);
    worker.start();
    int answers = 0;
    for (int i = 0; i < 200; ++i) {
        QMetaObject::invokeMethod(target, [&, i] {
            QVERIFY(QThread::currentThread() != qApp->thread());
            QMetaObject::invokeMethod(this, [&answers, i] { QCOMPARE(answers++, i); });
        });
    }
    QTRY_COMPARE_WITH_TIMEOUT(answers, 200, 5000);
    bool timerFired = false;
    QMetaObject::invokeMethod(target,
                              [&] { QTimer::singleShot(10, target, [&] { timerFired = true; }); });
    QTRY_VERIFY_WITH_TIMEOUT(timerFired, 2000);
    QMetaObject::invokeMethod(
        target, [target] { delete target; }, Qt::BlockingQueuedConnection);
    worker.quit();
    QVERIFY(worker.wait(5000));
}

// The decision alone, without a clock: which chances the loop takes to look for an answer.
void TestEpollDispatcher::quickLookPolicy()
{
    {
        // A new source looks at its first chance, and goes on while its looks find answers.
        QuickLookPolicy p;
        for (int c = 0; c < 3; ++c) {
            QVERIFY(p.lookFirst());
            p.looked(true);
        }
    }
    {
        // Misses in a row: look, leave out 1, look, leave out 2, 4, ... at most 64. A source
        // that starts slow still looks now and then.
        QuickLookPolicy p;
        QList<int> looks;
        for (int c = 0; c < 300; ++c) {
            if (p.lookFirst()) {
                looks << c;
                p.looked(false);
            }
        }
        QCOMPARE(looks, (QList<int>{0, 2, 5, 10, 19, 36, 69, 134, 199, 264}));
        // One that finds its answer ends the back-off.
        while (!p.lookFirst()) {
        }
        p.looked(true);
        QVERIFY(p.lookFirst());
        p.looked(true);
        QVERIFY(p.lookFirst());
        // After that hit one miss counts as the first in a row: one chance left out, not 64.
        p.looked(false);
        QVERIFY(!p.lookFirst());
        QVERIFY(p.lookFirst());
    }
}

void TestEpollDispatcher::briefWaitJudgesByItsClock_data()
{
    QTest::addColumn<int>("emptyPolls");    // polls that find nothing before the answer
    QTest::addColumn<int>("pollTakes");     // microseconds each poll takes on the clock
    QTest::addColumn<int>("polls");         // the polls the look makes
    QTest::addColumn<bool>("found");        // what it returns: the answer
    QTest::addColumn<bool>("lookNextTime"); // the policy's next chance taken
    QTest::newRow("answer at once") << 0 << 1 << 1 << true << true;
    QTest::newRow("answer within the look") << 3 << 5 << 4 << true << true;
    // The poll that finds it ends past the look's time: the core went to others meanwhile.
    QTest::newRow("answer found late") << 0 << 60 << 1 << true << false;
    QTest::newRow("answer found after empty polls ran out the time")
        << 3 << 13 << 4 << true << false;
    QTest::newRow("no answer within the look") << 1000 << 10 << 4 << false << false;
}

// The brief wait over a clock of the test's own: an answer counts as quick only when the look
// found it within its time.
void TestEpollDispatcher::briefWaitJudgesByItsClock()
{
    QFETCH(int, emptyPolls);
    QFETCH(int, pollTakes);
    QFETCH(int, polls);
    QFETCH(bool, found);
    QFETCH(bool, lookNextTime);
    QCOMPARE(QuickLookPolicy::SpinFor, std::chrono::microseconds(40)); // the rows' times
    std::chrono::steady_clock::time_point clock{};
    int asked = 0;
    QuickLookPolicy policy;
    QVERIFY(policy.lookFirst());
    const int n = LookBriefly(
        policy,
        [&] {
            clock += std::chrono::microseconds(pollTakes);
            return asked++ < emptyPolls ? 0 : 1;
        },
        [&] { return clock; });
    QCOMPARE(asked, polls);
    QCOMPARE(n, found ? 1 : 0);
    QCOMPARE(policy.lookFirst(), lookNextTime);
}

// Each source of short messages has its own policy: one whose answers never come in time backs
// off alone, and one whose answers are there at once then looks at every chance, however long
// the loop slept before. (A single policy for the loop, or one that judged by the length of the
// loop's sleeps, would leave out the quick source's first chances or all of them.)
void TestEpollDispatcher::eachSourceLooksOnItsOwnRecord()
{
    auto *loop = qobject_cast<EpollEventDispatcher *>(QAbstractEventDispatcher::instance());
    QVERIFY(loop);
    Pipe slow, quick, answer;
    // Looks at chances 0, 2, 5, 10 and 19, then leaves out 20 to 35: a policy shared with the
    // quick source would leave out its first 15 chances.
    constexpr int SlowMessages = 21;
    constexpr int QuickMessages = 20;
    int slowMessages = 0;
    int quickMessages = 0;
    int looksBefore = loop->quickLooks();
    int slowLooks = -1;
    QEventLoop running;
    // Slow: each message asks for an answer that comes only with the next message, 2 ms later.
    FdNotifier slowReader(slow.fd[0], QSocketNotifier::Read, nullptr, [&] {
        char c;
        while (::read(slow.fd[0], &c, 1) == 1) {
            EpollEventDispatcher::expectAnswer();
            const bool last = ++slowMessages == SlowMessages;
            QTimer::singleShot(2, &running, [&, last] {
                if (!last) {
                    slow.put('s');
                    return;
                }
                slowLooks = loop->quickLooks() - looksBefore;
                looksBefore = loop->quickLooks();
                quick.put('q');
            });
        }
    });
    // Quick: the answer is written before the loop looks.
    FdNotifier quickReader(quick.fd[0], QSocketNotifier::Read, nullptr, [&] {
        char c;
        while (::read(quick.fd[0], &c, 1) == 1) {
            EpollEventDispatcher::expectAnswer();
            ++quickMessages;
            answer.put('a');
        }
    });
    FdNotifier answerReader(answer.fd[0], QSocketNotifier::Read, nullptr, [&] {
        char c;
        while (::read(answer.fd[0], &c, 1) == 1) {
            if (quickMessages < QuickMessages)
                quick.put('q');
            else
                running.quit();
        }
    });
    QTimer::singleShot(20000, &running, &QEventLoop::quit);
    slow.put('s');
    running.exec();
    QCOMPARE(quickMessages, QuickMessages);
    // The slow source's looks all missed (nothing comes within a look).
    QCOMPARE(slowLooks, 5);
    // The quick source's looks find their answer at once; one that the scheduler held up past
    // the look's time counts as a miss and leaves out one chance, so allow for a few.
    const int quickLooks = loop->quickLooks() - looksBefore;
    QVERIFY2(quickLooks >= QuickMessages - 5, qPrintable(QString::number(quickLooks)));
}

// Messages bounced off an echo thread. The loop may look for an answer without sleeping only
// after a short message (expectAnswer) and only while answers come within a fraction of a
// millisecond; slow answers and unmarked traffic must never make it spin.
void TestEpollDispatcher::looksForAnswersOnlyWhenTheyComeQuickly_data()
{
    QTest::addColumn<bool>("marked");
    QTest::addColumn<int>("answerAfterUs");
    QTest::addColumn<int>("maxLooks"); // -1: any number
    QTest::newRow("quick answers, not marked") << false << 0 << 0;
    // Rarely, not never: a loop kept off the processor finds its answer waiting when it comes
    // to sleep, takes that for quick traffic and looks; the back-off keeps that rare.
    QTest::newRow("marked, answers after 2 ms") << true << 2000 << 15;
    QTest::newRow("marked, quick answers") << true << 0 << -1;
}

void TestEpollDispatcher::looksForAnswersOnlyWhenTheyComeQuickly()
{
    QFETCH(bool, marked);
    QFETCH(int, answerAfterUs);
    QFETCH(int, maxLooks);
    auto *loop = qobject_cast<EpollEventDispatcher *>(QAbstractEventDispatcher::instance());
    QVERIFY(loop);
    Pipe toEcho;
    Pipe fromEcho;
    // The echo thread blocks on its read end.
    QCOMPARE(::fcntl(toEcho.fd[0], F_SETFL, 0), 0);
    std::thread echo([&] {
        char c;
        while (::read(toEcho.fd[0], &c, 1) == 1 && c != 'q') {
            if (answerAfterUs > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(answerAfterUs));
            if (::write(fromEcho.fd[1], &c, 1) != 1)
                break;
        }
    });
    const int messages = answerAfterUs > 0 ? 150 : 1000;
    const int looksBefore = loop->quickLooks();
    int answers = 0;
    FdNotifier answer(fromEcho.fd[0], QSocketNotifier::Read, nullptr, [&] {
        char c;
        while (::read(fromEcho.fd[0], &c, 1) == 1) {
            ++answers;
            if (marked)
                EpollEventDispatcher::expectAnswer();
            const char next = answers < messages ? 'm' : 'q';
            QCOMPARE(::write(toEcho.fd[1], &next, 1), 1);
        }
    });
    // A plain event loop: QTRY's waits sleep between rounds, which is not how the program runs.
    QEventLoop running;
    QTimer::singleShot(20000, &running, &QEventLoop::quit);
    QTimer poll;
    connect(&poll, &QTimer::timeout, &running, [&] {
        if (answers >= messages)
            running.quit();
    });
    poll.start(5);
    const char first = 'm';
    QCOMPARE(::write(toEcho.fd[1], &first, 1), 1);
    running.exec();
    echo.join();
    QCOMPARE(answers, messages);
    const int looks = loop->quickLooks() - looksBefore;
    qInfo("%d looks without sleeping over %d answers", looks, messages);
    if (maxLooks >= 0)
        QVERIFY2(looks <= maxLooks, qPrintable(QString::number(looks)));
}

void TestEpollDispatcher::hostLookupAnswerArrives()
{
    // QHostInfo answers from its own thread by a queued call.
    bool answered = false;
    QHostInfo::lookupHost(QStringLiteral("127.0.0.1"), this, [&](const QHostInfo &info) {
        answered = info.error() == QHostInfo::NoError && !info.addresses().isEmpty();
    });
    QTRY_VERIFY_WITH_TIMEOUT(answered, 5000);
}

int main(int argc, char **argv)
{
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
    QCoreApplication app(argc, argv);
    TestEpollDispatcher test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_epolldispatcher.moc"
