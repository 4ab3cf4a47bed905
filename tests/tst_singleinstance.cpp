// One program per user: later starts hand over to the running one, with real second
// processes (helpers/instance_peer), a crashed run's socket taken over, and starts that race.

#include "platform/singleinstance.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

namespace
{
// Starts the helper; its first output line is its role.
std::unique_ptr<QProcess> startPeer(const QString &dir, int answerWaitMs = 5000)
{
    auto p = std::make_unique<QProcess>();
    p->start(INSTANCE_PEER, {dir, QString::number(answerWaitMs), "30000"});
    return p;
}

// Waits (with the event loop running, so an in-process primary can answer) for a line.
QByteArray nextLine(QProcess &p)
{
    const QDeadlineTimer deadline(15000);
    while (!p.canReadLine() && p.state() != QProcess::NotRunning && !deadline.hasExpired())
        QTest::qWait(10);
    return p.readLine().trimmed();
}

bool finishes(QProcess &p)
{
    const QDeadlineTimer deadline(15000);
    while (p.state() != QProcess::NotRunning && !deadline.hasExpired())
        QTest::qWait(10);
    return p.state() == QProcess::NotRunning && p.exitStatus() == QProcess::NormalExit &&
           p.exitCode() == 0;
}
} // namespace

class TestSingleInstance : public QObject
{
    Q_OBJECT

private slots:
    void laterStartsHandOver();
    void primaryWithoutWindowSaysSo();
    void strangerIsDropped();
    void crashedRunIsTakenOver();
    void simultaneousStartsGiveOnePrimary();
    void holderThatNeverAnswers();
};

void TestSingleInstance::laterStartsHandOver()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SingleInstance first(dir.path());
    QSignalSpy shows(&first, &SingleInstance::showRequested);
    QCOMPARE(first.claim(), SingleInstance::Role::Primary);

    for (int start = 1; start <= 2; ++start) {
        auto second = startPeer(dir.path());
        QCOMPARE(nextLine(*second), QByteArray("HandedOver"));
        QVERIFY(finishes(*second));
        QTRY_COMPARE(shows.size(), start);
    }
    QVERIFY(QFile::exists(first.socketPath()));
}

// A primary without a window (a service) has nothing to bring forward: a later start is told
// so, and can say why it ends.
void TestSingleInstance::primaryWithoutWindowSaysSo()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SingleInstance first(dir.path());
    first.setWithoutWindow(true);
    QCOMPARE(first.claim(), SingleInstance::Role::Primary);
    auto second = startPeer(dir.path());
    QCOMPARE(nextLine(*second), QByteArray("RunsWithoutWindow"));
    QVERIFY(finishes(*second));
}

void TestSingleInstance::strangerIsDropped()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SingleInstance first(dir.path());
    QSignalSpy shows(&first, &SingleInstance::showRequested);
    QCOMPARE(first.claim(), SingleInstance::Role::Primary);

    QLocalSocket stranger;
    stranger.connectToServer(first.socketPath());
    QVERIFY(stranger.waitForConnected(5000));
    stranger.write("open the ports\n");
    QTRY_COMPARE(stranger.state(), QLocalSocket::UnconnectedState);
    QCOMPARE(shows.size(), 0);

    // The program still answers a real later start.
    auto second = startPeer(dir.path());
    QCOMPARE(nextLine(*second), QByteArray("HandedOver"));
    QVERIFY(finishes(*second));
    QTRY_COMPARE(shows.size(), 1);
}

void TestSingleInstance::crashedRunIsTakenOver()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    auto crashed = startPeer(dir.path());
    QCOMPARE(nextLine(*crashed), QByteArray("Primary"));
    ::kill(pid_t(crashed->processId()), SIGKILL);
    QVERIFY(crashed->waitForFinished(10000));
    QVERIFY(QFile::exists(dir.filePath("linvar.instance"))); // left behind

    SingleInstance next(dir.path());
    QSignalSpy shows(&next, &SingleInstance::showRequested);
    QCOMPARE(next.claim(std::chrono::milliseconds(500)), SingleInstance::Role::Primary);
    auto later = startPeer(dir.path());
    QCOMPARE(nextLine(*later), QByteArray("HandedOver"));
    QVERIFY(finishes(*later));
    QTRY_COMPARE(shows.size(), 1);
}

void TestSingleInstance::simultaneousStartsGiveOnePrimary()
{
    for (int round = 0; round < 3; ++round) {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        auto a = startPeer(dir.path());
        auto b = startPeer(dir.path());
        const QByteArray roleA = nextLine(*a);
        const QByteArray roleB = nextLine(*b);
        QProcess &primary = roleA == "Primary" ? *a : *b;
        QCOMPARE(QList<QByteArray>({roleA, roleB}).count("Primary"), 1);
        QCOMPARE(QList<QByteArray>({roleA, roleB}).count("HandedOver"), 1);
        QCOMPARE(nextLine(primary), QByteArray("show"));
        QVERIFY(finishes(roleA == "Primary" ? *b : *a));
        primary.closeWriteChannel(); // the helper's way to end in order
        QVERIFY(finishes(primary));
        // Ended in order, the program leaves no socket behind.
        QVERIFY(!QFile::exists(dir.filePath("linvar.instance")));
    }
}

void TestSingleInstance::holderThatNeverAnswers()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Holds the lock like a running program that hangs before it listens.
    const int fd = ::open(QFile::encodeName(dir.filePath("linvar.instance.lock")).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(fd >= 0);
    QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);

    auto later = startPeer(dir.path(), 300);
    QCOMPARE(nextLine(*later), QByteArray("NoAnswer"));
    QVERIFY(finishes(*later));
    ::close(fd);

    // Once the holder is gone the next start runs.
    SingleInstance next(dir.path());
    QCOMPARE(next.claim(), SingleInstance::Role::Primary);
}

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
