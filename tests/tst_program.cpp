// The real program as a user's session sees it: a second start hands over to the running one
// and ends, and SIGTERM (the end of the session) or SIGHUP (the terminal that started it
// closed) ends it at once and in order, with no question waiting for an answer and no port
// left behind. Offscreen, so the program runs with
// its window.

#include "support/enginerig.h"
#include "support/programhome.h"
#include "support/settingsfile.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <memory>

namespace
{
// Channel 1 a server on a free loopback port, started at once.
bool writeSettings(const ProgramHome &home)
{
    return writeFile(
        home.settings(),
        settingsText(textValue("CreateOnStartUp", "1") + textValue("PortDirectory", home.ports()),
                     channelKey(1, dwordValue("Enabled", 1) + dwordValue("Mode", 1) +
                                       dwordValue("LocalPort", closedPort())) +
                         channelKey(2, dwordValue("Enabled", 0))));
}

// The program with its window, on the offscreen platform.
std::unique_ptr<QProcess> start(const ProgramHome &home)
{
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = home.environment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p->setProcessEnvironment(env);
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->start(LINVAR_BINARY, {});
    return p;
}
} // namespace

class TestProgram : public QObject
{
    Q_OBJECT

private slots:
    void secondStartHandsOverAndSignalEndsInOrder_data();
    void secondStartHandsOverAndSignalEndsInOrder();
};

void TestProgram::secondStartHandsOverAndSignalEndsInOrder_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM, the session's end") << SIGTERM;
    QTest::newRow("SIGHUP, the terminal closed") << SIGHUP;
}

void TestProgram::secondStartHandsOverAndSignalEndsInOrder()
{
    QFETCH(int, signal);
    ProgramHome home;
    QVERIFY(writeSettings(home));
    const QString portLink = home.ports() + "/COM6";
    const QString instanceSocket = home.path("linvar.instance");
    auto first = start(home);
    QVERIFY(first->waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(portLink).isSymLink(), 15000);
    QVERIFY(QFile::exists(instanceSocket));

    auto second = start(home);
    QVERIFY(second->waitForFinished(15000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QCOMPARE(first->state(), QProcess::Running);
    QVERIFY(QFileInfo(portLink).isSymLink()); // the ports stay with the first

    ::kill(pid_t(first->processId()), signal); // no question holds it up
    QVERIFY(first->waitForFinished(10000));
    QCOMPARE(first->exitStatus(), QProcess::NormalExit);
    QCOMPARE(first->exitCode(), 0);
    QVERIFY(!QFile::exists(instanceSocket));
    // The channels end with the window: the port's link goes with them.
    QVERIFY(!QFileInfo(portLink).isSymLink());
    QVERIFY(!QFileInfo::exists(portLink));
}

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
