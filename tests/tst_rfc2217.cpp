// RFC 2217 against real peers over loopback, a real pseudo-terminal on LINVAR's side: a client
// channel with NVT against pyserial's PortManager (which must take it for an RFC 2217 client)
// and against ser2net's telnet(rfc2217) accepter, their answers shown in the monitor; a server
// channel with NVT opened by pyserial's own rfc2217:// client, twice, data both ways.
#include "engine/atscopeend.h"
#include "engine/channelengine.h"
#include "engine/net/peerlistener.h"
#include "engine/protocol/rfc2217.h"
#include "platform/virtualport.h"
#include "support/converteremu.h"
#include "support/enginerig.h"
#include "support/epollmain.h"
#include "support/localprogram.h"
#include "support/pythonpeer.h"
#include "support/watch.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{

// The speed the pseudo-terminal at path has now, as a local program reads it.
speed_t SpeedAt(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return B0;
    termios t{};
    const speed_t speed = ::tcgetattr(fd, &t) == 0 ? ::cfgetospeed(&t) : B0;
    ::close(fd);
    return speed;
}

// What a peer script printed after prefix, each line's rest joined: "RAW " lines as one stream.
QByteArray Joined(const QByteArray &output, const QByteArray &prefix)
{
    QByteArray joined;
    for (const QByteArray &line : output.split('\n')) {
        if (line.startsWith(prefix))
            joined += QByteArray::fromHex(line.mid(prefix.size()));
    }
    return joined;
}

// The far device's side of the program's exchange: its "hello" arrives at farFd, "ok" goes
// back and the program reads it.
void ExchangeAtFarDevice(int farFd, PythonPeer &program)
{
    QByteArray atDevice;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            char buf[64];
            const ssize_t n = ::read(farFd, buf, sizeof buf);
            if (n > 0)
                atDevice.append(buf, n);
            return atDevice == "hello";
        }(),
        10000);
    QCOMPARE(::write(farFd, "ok", 2), ssize_t(2));
    QVERIFY2(!program.waitForLine("READ 6f6b", 10s).isNull(), qPrintable(program.errorString()));
}

} // namespace

class TestRfc2217 : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void clientOfPortManager();
    void clientOfSer2net();
    void clientOfSredird();
    void serverForPyserialClient();
    void serverAnswersTell();
    void programSettingsAlwaysWin_data();
    void programSettingsAlwaysWin();
};

void TestRfc2217::initTestCase()
{
    if (const QString why = PythonPeer::missingModules({"serial", "serial.rfc2217"});
        !why.isEmpty())
        QSKIP(qPrintable(why));
}

void TestRfc2217::clientOfPortManager()
{
    if (QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty())
        QSKIP("socat is not installed");
    PythonPeer server;
    QVERIFY2(server.start("rfc2217_server.py", {"--send", "6f6b", "--time", "30"}),
             qPrintable(server.errorString()));
    const QString listen = server.waitForLine("LISTEN", 10s);
    QVERIFY2(!listen.isNull(), qPrintable(server.errorString()));

    EngineRig rig;
    rig.direct(quint16(listen.section(u' ', 1).toUInt()), true);
    // What the pty cannot carry comes from the channel's settings.
    rig.c().DataBits = 7;
    rig.c().Parity = 3;
    Monitor monitor(rig);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QVERIFY(!server.waitForLine("CLIENT RFC2217", 10s).isNull());

    // The local program sets its speed and talks; PortManager applies the speed to its port.
    PythonPeer program;
    QVERIFY(program.start("serial_peer.py",
                          {"--baud", "19200", rig.portPath(), "write:68656c6c6f", "read:2"}));
    QVERIFY2(!server.waitForLine("SET baudrate=19200", 10s).isNull(),
             server.standardOutput().constData());
    QVERIFY(!server.waitForLine("DEVICE 68656c6c6f", 10s).isNull());
    const QByteArray asked = server.standardOutput();
    QVERIFY2(asked.contains("SET bytesize=7") && asked.contains("SET parity=E"), asked.constData());
    QVERIFY2(!program.waitForLine("READ 6f6b", 10s).isNull(), qPrintable(program.errorString()));
    QTRY_VERIFY2(monitor.has(QStringLiteral("-- удалённая сторона: 19200 бод, 7 бит, чёт")),
                 qPrintable(monitor.lines.join(u'\n')));
    QVERIFY(
        monitor.has(QStringLiteral("-- отправлена команда NVT: FF FD 2C (DO COM-PORT-OPTION)")));
    // The page shows what the far end confirmed (it answers no stop size it was not asked).
    QTRY_COMPARE(rig.ch().view().farEndLine, QStringLiteral("19200 бод, 7E?"));
    QVERIFY(program.waitForFinished(10s));

    // PortManager asked WILL ECHO, WILL SGA, DO BINARY and WILL COM-PORT-OPTION: each answered
    // once, and nothing else of Telnet's was sent on LINVAR's own.
    QByteArray sent = Joined(server.standardOutput(), "RAW ");
    for (const QByteArray &answer : {hex("fffe01"), hex("fffe03"), hex("fffb00"), hex("fffd2c")})
        QCOMPARE(sent.count(answer), 1);
    QCOMPARE(sent.count(hex("fffb")) + sent.count(hex("fffc")) + sent.count(hex("fffd")) +
                 sent.count(hex("fffe")),
             4);
}

void TestRfc2217::clientOfSer2net()
{
    const QString ser2net = QStandardPaths::findExecutable(QStringLiteral("ser2net"));
    if (ser2net.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty())
        QSKIP("ser2net or socat is not installed");
    EngineRig rig;
    const QString device = rig.file("device"), far = rig.file("far");
    QProcess pair;
    pair.start(QStringLiteral("socat"), {QStringLiteral("PTY,raw,echo=0,link=") + device,
                                         QStringLiteral("PTY,raw,echo=0,link=") + far});
    QTRY_VERIFY(QFile::exists(device) && QFile::exists(far));
    const quint16 port = closedPort();
    const QString config = rig.file("ser2net.yaml");
    QVERIFY(writeFile(config, QStringLiteral("connection: &c1\n"
                                             "    accepter: telnet(rfc2217),tcp,127.0.0.1,%1\n"
                                             "    connector: serialdev,%2,9600n81,local\n")
                                  .arg(port)
                                  .arg(device)
                                  .toUtf8()));
    QProcess daemon;
    const AtScopeEnd stopped([&daemon, &pair] {
        for (QProcess *process : {&daemon, &pair}) {
            process->terminate();
            process->waitForFinished(5000);
        }
    });
    daemon.start(ser2net,
                 {QStringLiteral("-c"), config, QStringLiteral("-n"), QStringLiteral("-d")});
    QVERIFY(daemon.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(
        [port] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            return probe.waitForConnected(200);
        }(),
        10000);

    rig.direct(port, true);
    Monitor monitor(rig);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    const int farFd = ::open(QFile::encodeName(far).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(farFd >= 0);
    PythonPeer program;
    QVERIFY(program.start("serial_peer.py",
                          {"--baud", "19200", rig.portPath(), "write:68656c6c6f", "read:2"}));
    QTRY_COMPARE_WITH_TIMEOUT(SpeedAt(device), speed_t(B19200), 10000);
    ExchangeAtFarDevice(farFd, program);
    if (QTest::currentTestFailed())
        return;
    QTRY_VERIFY2(monitor.has(QStringLiteral("-- удалённая сторона: 19200 бод")),
                 qPrintable(monitor.lines.join(u'\n')));
    QVERIFY(
        monitor.has(QStringLiteral("-- отправлена команда NVT: FF FB 2C (WILL COM-PORT-OPTION)")));
    ::close(farFd);
}

void TestRfc2217::clientOfSredird()
{
    // sredird keeps Telnet's rule: a sub-negotiation of an option not yet agreed is ignored,
    // so the frames sent at the connect are lost on it, and the line must follow once it has
    // agreed COM-PORT-OPTION. The program opens at 9600, the port's first speed, which no
    // change of the program's tells again.
    const QString sredird = QStandardPaths::findExecutable(
        QStringLiteral("sredird"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    if (sredird.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty())
        QSKIP("sredird or socat is not installed");
    EngineRig rig;
    const QString device = rig.file("device"), far = rig.file("far");
    QProcess pair, daemon;
    const AtScopeEnd stopped([&daemon, &pair] {
        for (QProcess *process : {&daemon, &pair}) {
            process->terminate();
            process->waitForFinished(5000);
        }
    });
    pair.start(QStringLiteral("socat"), {QStringLiteral("PTY,raw,echo=0,link=") + device,
                                         QStringLiteral("PTY,raw,echo=0,link=") + far});
    QTRY_VERIFY(QFile::exists(device) && QFile::exists(far));
    // sredird speaks on its standard input and output, as inetd starts it; socat listens on
    // a port of the kernel's choosing and says which.
    daemon.start(QStringLiteral("socat"),
                 {QStringLiteral("-d"), QStringLiteral("-d"),
                  QStringLiteral("TCP-LISTEN:0,bind=127.0.0.1,reuseaddr"),
                  QStringLiteral("EXEC:%1 5 %2 %3").arg(sredird, device, rig.file("lock"))});
    QVERIFY(daemon.waitForStarted());
    quint16 port = 0;
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            said += daemon.readAllStandardError();
            const qsizetype at = said.indexOf("listening on AF=2 127.0.0.1:");
            if (at < 0)
                return false;
            port = quint16(said.mid(at + 28).split('\n').front().trimmed().toUInt());
            return port != 0;
        }(),
        10000);

    rig.direct(port, true);
    rig.c().DataBits = 7;
    rig.c().Parity = 3;
    Monitor monitor(rig);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    PythonPeer program;
    QVERIFY(program.start("serial_peer.py",
                          {"--baud", "9600", rig.portPath(), "write:68656c6c6f", "read:2"}));
    QTRY_COMPARE_WITH_TIMEOUT(SpeedAt(device), speed_t(B9600), 10000);
    // The pty pair forces 8 bits without parity, so sredird's answers show that the stored
    // data bits and parity reached it.
    QTRY_VERIFY2(monitor.has(QStringLiteral("-- удалённая сторона: 9600 бод")),
                 qPrintable(monitor.lines.join(u'\n')));
    QTRY_VERIFY2(std::any_of(monitor.lines.begin(), monitor.lines.end(),
                             [](const QString &line) {
                                 return line.contains(QStringLiteral("удалённая сторона")) &&
                                        line.contains(QStringLiteral(" бит"));
                             }),
                 qPrintable(monitor.lines.join(u'\n')));
    QVERIFY(monitor.has(QStringLiteral("линия сообщается заново")));
    const int farFd = ::open(QFile::encodeName(far).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(farFd >= 0);
    ExchangeAtFarDevice(farFd, program);
    if (QTest::currentTestFailed())
        return;
    ::close(farFd);
}

void TestRfc2217::serverForPyserialClient()
{
    EngineRig rig;
    const quint16 port = closedPort();
    rig.server(port, true, 2);
    Monitor monitor(rig);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    PythonPeer program;
    QVERIFY(program.start("serial_peer.py",
                          {rig.portPath(), "read:3", "write:4f4b", "read:3", "write:4f4b"}));
    QVERIFY(!program.waitForLine("OPEN", 10s).isNull());
    QTRY_VERIFY(rig.ch().port()->isOpenByProgram());

    // pyserial's client refuses a server that does not agree to COM-PORT-OPTION or that answers
    // a setting with another value. Each peer negotiates anew: the second opens as the first.
    for (const QString &bytes : {QStringLiteral("414243"), QStringLiteral("444546")}) {
        PythonPeer client;
        QVERIFY(client.start("serial_peer.py",
                             {"--baud", "19200", QStringLiteral("rfc2217://127.0.0.1:%1").arg(port),
                              "write:" + bytes, "read:2"}));
        QVERIFY2(!client.waitForLine("OPEN", 15s).isNull(), qPrintable(client.errorString()));
        QVERIFY2(!program.waitForLine("READ " + bytes, 10s).isNull(),
                 qPrintable(program.errorString()));
        QVERIFY2(!client.waitForLine("READ 4f4b", 10s).isNull(), qPrintable(client.errorString()));
        QVERIFY(client.waitForFinished(10s) && client.succeeded());
    }
    // The speed it asked for is the port's, for the local program to read, and was not sent
    // back to the peers as a frame of its own.
    QTRY_COMPARE(SpeedAt(rig.portPath()), speed_t(B19200));
    QVERIFY2(monitor.has(QStringLiteral("просит SET-BAUDRATE 19200 бод, ответ: 19200 бод")),
             qPrintable(monitor.lines.join(u'\n')));
    QVERIFY(!monitor.has(QStringLiteral("SET-BAUDRATE 19200 отправлен всем подключениям")));
    QVERIFY(!monitor.has(QStringLiteral("локальная программа установила скорость 19200")));
}

void TestRfc2217::serverAnswersTell()
{
    // A peer told 9600 asks 19200, then 255: both answered and set on the port, which no
    // program holds yet. Speeds no line has (1, 4294967295) are not set: the answer carries
    // the port's. When a program then sets 9600, the peer hears it, for the answers told it
    // 255.
    EngineRig rig;
    const quint16 port = closedPort();
    rig.server(port, true, 2);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QObject owner;
    RecordingConnection *peer = RecordingConnection::connectTo(port, 0, &owner);
    QVERIFY(peer);
    QByteArray expected = SetBaudrateFrame(9600) + PeerOfferBytes();
    QTRY_COMPARE(peer->received(), expected);
    const auto ask = [&](uint32_t baud, uint32_t answer) {
        peer->send(ComPortFrame(ComPort::SetBaudrate, ComPortValue(baud, 4)));
        expected +=
            ComPortFrame(ComPort::SetBaudrate + ComPort::ServerOffset, ComPortValue(answer, 4));
        QTRY_COMPARE(peer->received().toHex(' '), expected.toHex(' '));
        QCOMPARE(uint32_t(rig.ch().port()->Baudrate()), answer);
    };
    ask(19200, 19200);
    QCOMPARE(SpeedAt(rig.portPath()), speed_t(B19200));
    ask(255, 255);
    ask(1, 255);
    ask(4294967295u, 255);
    ask(0, 255); // a query
    // A program opens the port (a peer's speed is set while none holds it) and sets 9600.
    LocalProgram program;
    QVERIFY(program.open(rig.portPath(), LocalProgram::Raw));
    QVERIFY(program.setSpeed(B9600));
    expected += SetBaudrateFrame(9600);
    QTRY_COMPARE(peer->received().toHex(' '), expected.toHex(' '));
}

void TestRfc2217::programSettingsAlwaysWin_data()
{
    QTest::addColumn<bool>("flood");
    QTest::newRow("the program alone") << false;
    QTest::newRow("a peer flooding SET-BAUDRATE meanwhile") << true;
}

// A program that switches between cooked and raw settings at a probe's pace (each 0 to 100 µs
// after the one before) reads back every time exactly what it set, on a server
// channel with NVT, also while a peer asks for one speed after another; the speed the peer
// asked for last is the port's once the program has let go.
void TestRfc2217::programSettingsAlwaysWin()
{
    QFETCH(bool, flood);
    constexpr int Switches = 10000;
    constexpr auto Bound = 20s;
    EngineRig rig;
    const quint16 port = closedPort();
    rig.server(port, true, 2);
    Monitor monitor(rig);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    int fd = ::open(QFile::encodeName(rig.portPath()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(fd >= 0);
    const AtScopeEnd closeProgram([&fd] {
        if (fd >= 0)
            ::close(fd);
    });
    QTRY_VERIFY(rig.ch().port()->isOpenByProgram());
    termios raw{};
    QVERIFY(::tcgetattr(fd, &raw) == 0);
    ::cfmakeraw(&raw);
    termios cooked = raw;
    cooked.c_iflag |= ICRNL | IXON;
    cooked.c_lflag |= ICANON | ECHO | ISIG;

    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(peer.waitForConnected(5000));
    const auto frame = [](uint32_t baud) {
        return QByteArray("\xff\xfa\x2c\x01", 4) +
               QByteArray::fromHex(QByteArray::number(baud, 16).rightJustified(8, '0')) +
               QByteArray("\xff\xf0", 2);
    };
    const uint32_t asked[] = {19200, 38400, 57600, 115200};
    int sent = 0;
    QTimer flooder;
    flooder.setInterval(0);
    QObject::connect(&flooder, &QTimer::timeout, &peer, [&] {
        if (peer.bytesToWrite() < 4096)
            peer.write(frame(asked[sent++ % std::size(asked)]));
        peer.readAll();
    });
    if (flood)
        flooder.start();

    std::atomic<bool> done{false};
    int switches = 0;
    int differing = 0;
    QString first;
    std::thread program([&] {
        const auto until = std::chrono::steady_clock::now() + Bound;
        for (; switches < Switches && std::chrono::steady_clock::now() < until; ++switches) {
            const termios &want = switches % 2 ? raw : cooked;
            termios back{};
            if (::tcsetattr(fd, TCSANOW, &want) != 0 || ::tcgetattr(fd, &back) != 0 ||
                back.c_iflag != want.c_iflag || back.c_oflag != want.c_oflag ||
                back.c_cflag != want.c_cflag || back.c_lflag != want.c_lflag ||
                ::cfgetospeed(&back) != ::cfgetospeed(&want)) {
                if (differing++ == 0)
                    first = QStringLiteral("switch %1: iflag %2 lflag %3 speed %4, want %5 %6 %7")
                                .arg(switches)
                                .arg(back.c_iflag, 0, 8)
                                .arg(back.c_lflag, 0, 8)
                                .arg(::cfgetospeed(&back))
                                .arg(want.c_iflag, 0, 8)
                                .arg(want.c_lflag, 0, 8)
                                .arg(::cfgetospeed(&want));
            }
            std::this_thread::sleep_for(std::chrono::microseconds((switches * 37) % 101));
        }
        done = true;
    });
    const AtScopeEnd joinProgram([&] {
        done.wait(false);
        program.join();
    });
    QTRY_VERIFY_WITH_TIMEOUT(done, 2 * std::chrono::milliseconds(Bound).count());
    flooder.stop();
    QCOMPARE(switches, Switches);
    QVERIFY2(differing == 0, qPrintable(QStringLiteral("%1 of %2 read-backs differ; first %3")
                                            .arg(differing)
                                            .arg(switches)
                                            .arg(first)));
    if (!flood)
        return;
    // The peer was heard all along, and its last speed waits for the program to let go.
    QVERIFY2(sent > 100, qPrintable(QString::number(sent)));
    const uint32_t last = asked[(sent - 1) % std::size(asked)];
    QTRY_COMPARE(rig.ch().port()->pendingBaudrate(), last);
    termios now{};
    QVERIFY(::tcgetattr(fd, &now) == 0);
    QCOMPARE(::cfgetospeed(&now), ::cfgetospeed(&raw));
    QTRY_VERIFY(monitor.has(QStringLiteral("ответ: %1 бод").arg(last)));
    ::close(std::exchange(fd, -1));
    QTRY_COMPARE(rig.ch().port()->pendingBaudrate(), 0u);
    QCOMPARE(rig.ch().port()->Baudrate(), int(last));
}

LINVAR_EPOLL_TEST_MAIN(TestRfc2217)
#include "tst_rfc2217.moc"
