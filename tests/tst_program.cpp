// The real program as a user's session sees it: a second start hands over to the running one
// and ends, and SIGTERM (the end of the session) or SIGHUP (the terminal that started it
// closed) ends it at once and in order, with no question waiting for an answer and no port
// left behind. Offscreen, so the program runs with
// its window.

#include "support/settingsfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

namespace
{
// A home with a settings file: channel 1 a server on a free loopback port, started at once.
class ProgramHome
{
public:
    ProgramHome()
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();
        QVERIFY(QDir().mkpath(m_dir.filePath("config/linvar")));
        QFile f(m_dir.filePath("config/linvar/settings.reg"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(settingsText(textValue("CreateOnStartUp", "1") +
                                 textValue("PortDirectory", portDirectory()),
                             channelKey(1, dwordValue("Enabled", 1) + dwordValue("Mode", 1) +
                                               dwordValue("LocalPort", port)) +
                                 channelKey(2, dwordValue("Enabled", 0))));
    }

    QString portDirectory() const { return m_dir.filePath("ports"); }
    QString portLink() const { return portDirectory() + "/COM6"; }
    QString instanceSocket() const { return m_dir.filePath("linvar.instance"); }

    std::unique_ptr<QProcess> start() const
    {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", m_dir.filePath("config"));
        env.insert("XDG_RUNTIME_DIR", m_dir.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(LINVAR_BINARY, {});
        return p;
    }

private:
    QTemporaryDir m_dir;
};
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
    if (QTest::currentTestFailed())
        return;
    auto first = home.start();
    QVERIFY(first->waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(home.portLink()).isSymLink(), 15000);
    QVERIFY(QFile::exists(home.instanceSocket()));

    auto second = home.start();
    QVERIFY(second->waitForFinished(15000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QCOMPARE(first->state(), QProcess::Running);
    QVERIFY(QFileInfo(home.portLink()).isSymLink()); // the ports stay with the first

    ::kill(pid_t(first->processId()), signal); // no question holds it up
    QVERIFY(first->waitForFinished(10000));
    QCOMPARE(first->exitStatus(), QProcess::NormalExit);
    QCOMPARE(first->exitCode(), 0);
    QVERIFY(!QFile::exists(home.instanceSocket()));
    // The channels end with the window: the port's link goes with them.
    QVERIFY(!QFileInfo(home.portLink()).isSymLink());
    QVERIFY(!QFileInfo::exists(home.portLink()));
}

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
