// A server channel with NVT as a console server: a login prompt on its port that sets the
// terminal as login does, Debian's telnet client at the far end (the name echoed once, the
// password never shown); IAC IP as the
// program's interrupt (a shell's trap on SIGINT); a terminal peer's CR NUL taken as CR.
#include "engine/channel/serverside.h"
#include "engine/channelengine.h"
#include "engine/protocol/telnet.h"
#include "platform/virtualport.h"
#include "support/converteremu.h"
#include "support/enginerig.h"
#include "support/epollmain.h"
#include "support/localprogram.h"
#include "support/pythonpeer.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <unistd.h>

using namespace std::chrono_literals;

namespace
{
// A shell on the port in a session of its own, the port its controlling terminal (so that
// the terminal's ISIG reaches it); killed when the returned guard goes.
struct ShellOnPort {
    ShellOnPort(const QString &path, const QString &script)
    {
        shell.setStandardInputFile(path);
        shell.setStandardOutputFile(path);
        shell.start(QStringLiteral("setsid"),
                    {QStringLiteral("-c"), QStringLiteral("sh"), QStringLiteral("-c"), script});
    }
    ~ShellOnPort()
    {
        shell.kill();
        shell.waitForFinished(5000);
    }
    QProcess shell;
};
} // namespace

class TestConsole : public QObject
{
    Q_OBJECT
private slots:
    void loginThroughTelnet();
    void interruptReachesTheProgram();
    void terminalPeersCrNul();
};

void TestConsole::loginThroughTelnet()
{
    // A login on the port as login asks it: the terminal's own settings (echo, line mode),
    // the name echoed by the terminal, the echo switched off for the password.
    if (QStandardPaths::findExecutable(QStringLiteral("telnet")).isEmpty())
        QSKIP("telnet is not installed");
    EngineRig rig;
    const quint16 port = closedPort();
    rig.server(port, true, 1);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    // It waits for the peer (a line from it) before it asks, as a getty waits for a key.
    ShellOnPort login(
        rig.portPath(),
        QStringLiteral("stty sane; read wake; printf 'login: '; read name; printf 'Password: '; "
                       "stty -echo; read word; stty echo; echo; echo 'Login incorrect'; "
                       "sleep 5"));
    QVERIFY(login.shell.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(rig.ch().port()->isOpenByProgram(), 10000);
    QTest::qWait(300); // the port sees the terminal's settings within its poll

    PythonPeer user;
    QVERIFY(user.start("console_session.py",
                       {QStringLiteral("127.0.0.1"), QString::number(port),
                        QStringLiteral("linvarguest"), QStringLiteral("s3cret-word")}));
    const QString line = user.waitForLine("SCREEN", 60s);
    QVERIFY2(!line.isNull(), qPrintable(user.errorString()));
    const QByteArray screen = QByteArray::fromHex(line.section(u' ', 1).toLatin1());
    QVERIFY2(screen.contains("Password:"), screen.constData());
    QVERIFY2(screen.count("linvarguest") == 1, screen.constData());
    QVERIFY2(!screen.contains("s3cret"), screen.constData());
    QVERIFY2(screen.contains("incorrect"), screen.constData());
}

void TestConsole::interruptReachesTheProgram()
{
    // A shell on the port with the terminal's own settings (ISIG among them) traps SIGINT.
    EngineRig rig;
    const quint16 port = closedPort();
    rig.server(port, true, 1);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    ShellOnPort trap(rig.portPath(),
                     QStringLiteral("stty sane -echo; trap 'echo INTERRUPTED; exit 0' INT; "
                                    "echo READY; i=0; while [ $i -lt 300 ]; do sleep 0.1; "
                                    "i=$((i+1)); done"));
    QVERIFY(trap.shell.waitForStarted());
    QObject owner;
    RecordingConnection *peer = RecordingConnection::connectTo(port, 0, &owner);
    QVERIFY(peer);
    QTRY_VERIFY_WITH_TIMEOUT(peer->received().contains("READY"), 10000);
    QTest::qWait(300); // the port sees the terminal's settings within its poll
    peer->send(QByteArray::fromHex("fff4")); // IAC IP
    QTRY_VERIFY_WITH_TIMEOUT(peer->received().contains("INTERRUPTED"), 10000);
}

void TestConsole::terminalPeersCrNul()
{
    // A peer that takes this side's echo and agrees neither BINARY nor COM-PORT-OPTION is a
    // terminal: its CR NUL is CR. A raw peer's, and one that agreed BINARY, stay as sent.
    EngineRig rig;
    const quint16 port = closedPort();
    rig.server(port, true, 3);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    LocalProgram program;
    QVERIFY(program.open(rig.portPath(), LocalProgram::Raw));
    program.readAsItComes();
    QObject owner;
    const auto send = [&](const QByteArray &negotiation, const QByteArray &data) {
        RecordingConnection *peer = RecordingConnection::connectTo(port, 0, &owner);
        QVERIFY(peer);
        QTRY_VERIFY(peer->received().endsWith(PeerOfferBytes()));
        peer->send(negotiation);
        QTest::qWait(200);
        peer->send(data);
        QTRY_VERIFY(program.received().endsWith("Z"));
        peer->close();
        QTRY_COMPARE(rig.ch().server()->count(), 0);
    };
    send(QByteArray::fromHex("fffd01fffd03"), QByteArray("A\r") + '\0' + "BZ");
    QCOMPARE(program.received(), QByteArray("A\rBZ"));
    send(QByteArray(), QByteArray("C\r") + '\0' + "DZ");
    QCOMPARE(program.received(), QByteArray("A\rBZC\r") + '\0' + "DZ");
    send(QByteArray::fromHex("fffd01fffb00"), QByteArray("E\r") + '\0' + "FZ");
    QCOMPARE(program.received(), QByteArray("A\rBZC\r") + '\0' + "DZE\r" + '\0' + "FZ");
}

LINVAR_EPOLL_TEST_MAIN(TestConsole)
#include "tst_console.moc"
