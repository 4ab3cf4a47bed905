// The client link end to end: a channel of the engine on a real pseudo-terminal, its link to a
// converter emulator or to the relay emulator over loopback, and pyserial as the local program.
#include "engine/channelengine.h"
#include "engine/errors.h"
#include "engine/net/clientlink.h"
#include "engine/net/peerlistener.h"
#include "engine/protocol/linkstatus.h"
#include "engine/protocol/rfc2217.h"
#include "engine/settings/reloadplan.h"
#include "platform/virtualport.h"
#include "support/converteremu.h"
#include "support/enginerig.h"
#include "support/epollmain.h"
#include "support/localprogram.h"
#include "support/pythonpeer.h"
#include "support/relayemu.h"
#include "support/settingsfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

using namespace std::chrono_literals;

// An edit of a channel's record, as the user makes it in the settings file.
using RecordEdit = std::function<void(VcpChannel &)>;
// What holds after a reload of a running client.
enum class AfterReload {
    PortMoved, // a new port at the new name, the old link gone, the link opened again
    Kept,      // the port, its local program and the link as they were
    TraceOn,   // the trace file written, the port and the link as they were
};
Q_DECLARE_METATYPE(AfterReload)

namespace
{

// True when anything (a dangling link included) is at path.
bool present(const QString &path)
{
    struct stat st {
    };
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// A network namespace of the test's own with only loopback up, entered by the calling thread
// (the one that makes the engine's sockets). On destruction the thread goes back and the
// namespace is removed.
class OwnNetNamespace
{
public:
    OwnNetNamespace() : m_name(QStringLiteral("linvar_t%1").arg(QCoreApplication::applicationPid()))
    {
    }
    OwnNetNamespace(const OwnNetNamespace &) = delete;
    OwnNetNamespace &operator=(const OwnNetNamespace &) = delete;
    ~OwnNetNamespace()
    {
        if (m_home >= 0) {
            if (m_entered)
                ::setns(m_home, CLONE_NEWNET);
            ::close(m_home);
        }
        if (m_added)
            ip({QStringLiteral("netns"), QStringLiteral("del"), m_name});
    }

    // Empty once inside; otherwise why that was not possible.
    QString enter()
    {
        if (::geteuid() != 0)
            return QStringLiteral("a network namespace needs root");
        if (!ip({QStringLiteral("netns"), QStringLiteral("add"), m_name}))
            return QStringLiteral("ip netns add is not allowed here");
        m_added = true;
        if (!ip({QStringLiteral("netns"), QStringLiteral("exec"), m_name, QStringLiteral("ip"),
                 QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
                 QStringLiteral("up")}))
            return QStringLiteral("loopback of the new namespace does not come up");
        m_home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = ::open(QFile::encodeName(QStringLiteral("/run/netns/") + m_name).constData(),
                              O_RDONLY | O_CLOEXEC);
        const bool ok = m_home >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!ok)
            return QStringLiteral("cannot enter the new namespace");
        m_entered = true;
        return {};
    }

private:
    static bool ip(const QStringList &args)
    {
        const QString tool = QStandardPaths::findExecutable(
            QStringLiteral("ip"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                   QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
        if (tool.isEmpty())
            return false;
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(tool, args);
        return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit &&
               p.exitCode() == 0;
    }

    QString m_name;
    int m_home = -1;
    bool m_added = false;
    bool m_entered = false;
};

// A far end that drops connection attempts, as a converter behind a dead route looks from here:
// a listener on loopback whose accept queue (backlog 0) is full and never taken, so the kernel
// drops every further SYN and a connect hangs in its SYN retries. answer() makes it a live
// end that accepts everything.
class BlackHole
{
public:
    BlackHole() = default;
    BlackHole(const BlackHole &) = delete;
    BlackHole &operator=(const BlackHole &) = delete;
    ~BlackHole()
    {
        m_notifier.reset();
        for (int fd : m_fds)
            ::close(fd);
        if (m_listener >= 0)
            ::close(m_listener);
    }

    // Listens on address:port (0: any free port) and fills the queue. Empty when the queue is
    // full, so that a further connect hangs; otherwise what went wrong.
    QString open(const char *address, quint16 port = 0)
    {
        m_address = {};
        m_address.sin_family = AF_INET;
        m_address.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &m_address.sin_addr);
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        socklen_t length = sizeof m_address;
        if (m_listener < 0 ||
            ::bind(m_listener, reinterpret_cast<const sockaddr *>(&m_address), length) != 0 ||
            ::listen(m_listener, 0) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&m_address), &length) != 0)
            return QStringLiteral("cannot listen on %1:%2").arg(QLatin1String(address)).arg(port);
        // Connects of our own, never accepted: the first fills the queue, and the first one
        // that does not complete shows that the kernel now drops new SYNs.
        for (int k = 0; k < 4; ++k) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                break;
            m_fds.push_back(fd);
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&m_address), sizeof m_address) ==
                0)
                continue;
            if (errno != EINPROGRESS)
                break;
            pollfd waiting{fd, POLLOUT, 0};
            if (::poll(&waiting, 1, 300) == 0)
                return {};
        }
        return QStringLiteral("the accept queue of a backlog-0 listener does not fill");
    }
    quint16 port() const { return ntohs(m_address.sin_port); }

    // From now on every connection is accepted, those waiting first.
    void answer()
    {
        m_notifier = std::make_unique<QSocketNotifier>(qintptr(m_listener), QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(),
                         [this] { acceptWaiting(); });
        acceptWaiting();
    }
    int accepted() const { return m_accepted; }

private:
    void acceptWaiting()
    {
        for (int fd; (fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            m_fds.push_back(fd);
            ++m_accepted;
        }
    }

    int m_listener = -1;
    sockaddr_in m_address{};
    std::vector<int> m_fds; // our own connects and the accepted connections
    std::unique_ptr<QSocketNotifier> m_notifier;
    int m_accepted = 0;
};

// The descriptor of this process's TCP socket whose far end is 127.0.0.1:port; -1 if none.
int socketConnectedTo(quint16 port)
{
    const QStringList fds =
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString &name : fds) {
        const int fd = name.toInt();
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port &&
            ntohl(peer.sin_addr.s_addr) == INADDR_LOOPBACK)
            return fd;
    }
    return -1;
}

// A relay reduced to its socket: it accepts connections and sends what the test gives, and
// never reads nor closes, so whatever a connection's other end does to it stays as it is.
class BareRelay
{
public:
    BareRelay() = default;
    BareRelay(const BareRelay &) = delete;
    BareRelay &operator=(const BareRelay &) = delete;
    ~BareRelay()
    {
        for (int fd : m_accepted)
            ::close(fd);
        if (m_listener >= 0)
            ::close(m_listener);
    }

    // Listens on a free port of 127.0.0.1; false when it cannot.
    bool listen()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_listener < 0 ||
            ::bind(m_listener, reinterpret_cast<const sockaddr *>(&address), length) != 0 ||
            ::listen(m_listener, 8) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return false;
        m_port = ntohs(address.sin_port);
        return true;
    }
    quint16 port() const { return m_port; }
    // Takes the connections waiting; returns how many it has taken so far.
    int accepted()
    {
        for (int fd; (fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
            m_accepted.push_back(fd);
        return int(m_accepted.size());
    }
    // Sends bytes on connection k; false when not all of them went.
    bool send(int k, const QByteArray &bytes)
    {
        return ::send(m_accepted[size_t(k)], bytes.constData(), size_t(bytes.size()),
                      MSG_NOSIGNAL) == bytes.size();
    }

private:
    int m_listener = -1;
    quint16 m_port = 0;
    std::vector<int> m_accepted;
};

// Connect deadline of the links under test, so that a black hole costs a fraction of a second.
constexpr auto TestDeadline = 500ms;

// A converter that reads the stream as a device would, data and SET-BAUDRATE frames in the
// order they come, and answers one byte once a round's data and its own speed are both in:
// the local program waits for that answer before its next round, as it would for a device's
// reply, so each speed is kept until the far end has it. Only the round's own speed counts:
// the frame a connection starts with (or a change told late) must not answer a round early,
// or the program would make its next change before the last one reached the far end.
class RoundConverter : public ConverterEmu
{
public:
    struct Round {
        qsizetype bytes = 0;
        uint32_t speed = 0;
    };
    explicit RoundConverter(QList<Round> rounds) : m_rounds(std::move(rounds)) {}
    // What came, as "<n> bytes" and "speed <v>" items, runs of data merged.
    QStringList seen;

protected:
    void onData(RecordingConnection *connection, const QByteArray &chunk) override
    {
        m_pending += chunk;
        for (;;) {
            if (m_pending.startsWith('\xff')) {
                const qsizetype end = m_pending.indexOf("\xff\xf0");
                if (end < 0)
                    return; // the rest of the frame is on its way
                const auto *b = reinterpret_cast<const uchar *>(m_pending.constData());
                uint32_t value = 0;
                for (qsizetype i = 4; i < end; ++i)
                    value = value << 8 | b[i];
                if (b[3] == 1) {
                    seen << QStringLiteral("speed %1").arg(value);
                    if (m_round < m_rounds.size() && value == m_rounds[m_round].speed)
                        m_speedInRound = true;
                } else {
                    seen << QStringLiteral("command %1 %2").arg(b[3]).arg(value);
                }
                m_pending.remove(0, end + 2);
            } else if (!m_pending.isEmpty()) {
                const qsizetype frame = m_pending.indexOf('\xff');
                const qsizetype n = frame < 0 ? m_pending.size() : frame;
                m_pending.remove(0, n);
                m_dataInRound += n;
                qsizetype run = n;
                if (!seen.isEmpty() && seen.last().endsWith(u"bytes"))
                    run += seen.takeLast().section(u' ', 0, 0).toLongLong();
                seen << QStringLiteral("%1 bytes").arg(run);
            } else {
                return;
            }
            if (m_round < m_rounds.size() && m_speedInRound &&
                m_dataInRound >= m_rounds[m_round].bytes) {
                ++m_round;
                m_speedInRound = false;
                m_dataInRound = 0;
                connection->send("K");
            }
        }
    }

private:
    QList<Round> m_rounds;
    qsizetype m_round = 0;
    bool m_speedInRound = false;
    qsizetype m_dataInRound = 0;
    QByteArray m_pending;
};

} // namespace

class TestClientLink : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void directFrameFirstThenOnSpeedChange();
    void speedChangesInTheirPlaceAmongTheBytes();
    void lineAndFlushesFollowTheProgram_data();
    void lineAndFlushesFollowTheProgram();
    void ser2netDeviceFollowsTheProgram();
    void relayHandshake_data();
    void relayHandshake();
    void silentRelayGivenUpAtDeadline();
    void unreadRelayValueSendsNoConnLine_data();
    void unreadRelayValueSendsNoConnLine();
    void typedValueReplacesTheUnreadOne();
    void relayDataBehindOkReachesPort_data();
    void relayDataBehindOkReachesPort();
    void farEndClosesAndLinkReopens_data();
    void farEndClosesAndLinkReopens();
    void refusedConnectionRetriedEachSecond();
    void unreachableNetworkRetriedEachSecond();
    void blackHoleGivenUpAtDeadline();
    void slowConnectWithinDefaultDeadline();
    void nameMovesOnToNextAddress_data();
    void nameMovesOnToNextAddress();
    void sendRefusedByFullKernelIsQueued();
    void switchOffStopsTheLink_data();
    void switchOffStopsTheLink();
    void tcpPortOutOfRange_data();
    void tcpPortOutOfRange();
    void telnetFromFarEndNeverReachesPort();
    void switchOnCutsLongPortName();
    void connLineThatCannotBeSentReconnects();
    void reloadOfARunningClient_data();
    void reloadOfARunningClient();
    void reloadWithARaisedCountLeavesTheFile();
};

void TestClientLink::initTestCase()
{
    // Nothing of a test run may touch the user's own settings or ports.
    static QTemporaryDir home;
    QVERIFY(home.isValid());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", home.path().toUtf8());
    qputenv("XDG_STATE_HOME", home.filePath(QStringLiteral("state")).toUtf8()); // traces
}

void TestClientLink::directFrameFirstThenOnSpeedChange()
{
    if (const QString why = PythonPeer::missingModules({QStringLiteral("serial")}); !why.isEmpty())
        QSKIP(qPrintable(why));
    ConverterEmu emu;
    QVERIFY(emu.listen());
    EngineRig rig;
    rig.direct(emu.port(), true);

    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QCOMPARE(rig.ch().status(), LinkConnecting);
    QVERIFY(present(rig.portPath()));
    QTRY_COMPARE_WITH_TIMEOUT(emu.connectionCount(), 1, 5000);
    QTRY_COMPARE(rig.ch().status(), LinkConnected);
    const int speed = rig.ch().port()->Baudrate();
    QVERIFY(speed != 19200);
    QTRY_COMPARE(emu.connection(0)->received(), SetBaudrateFrame(uint32_t(speed)));

    // The local program opens the port at a new speed: the converter hears of it at once.
    PythonPeer program;
    QVERIFY2(program.start(QStringLiteral("serial_peer.py"),
                           {QStringLiteral("--baud"), QStringLiteral("19200"), rig.portPath(),
                            QStringLiteral("sleep:0.5")}),
             qPrintable(program.errorString()));
    // And of its flush at open (pyserial flushes its input): PURGE-DATA 1.
    QTRY_COMPARE_WITH_TIMEOUT(emu.connection(0)->received(),
                              SetBaudrateFrame(uint32_t(speed)) + hex("fffa2c0100004b00fff0") +
                                  hex("fffa2c0c01fff0"),
                              10000);
    QVERIFY(program.waitForFinished(10s));
    QVERIFY2(program.succeeded(), qPrintable(program.errorString()));
    QCOMPARE(emu.connectionCount(), 1);
    QCOMPARE(rig.ch().bytesOut(), 0u); // frames are not data
}

// The far end hears of a new speed after every byte the program wrote before it and before
// every byte written after it: write, flush and change (the usual pyserial order, as in an
// IEC 62056-21 readout), write and change without the flush, and change then write at once,
// for small and large writes, many rounds in one run.
void TestClientLink::speedChangesInTheirPlaceAmongTheBytes()
{
    if (const QString why = PythonPeer::missingModules({QStringLiteral("serial")}); !why.isEmpty())
        QSKIP(qPrintable(why));
    constexpr int RoundsEach = 8;
    const uint32_t speeds[] = {19200, 38400, 57600, 115200, 4800, 2400, 1200};
    QList<RoundConverter::Round> rounds;
    // A moment after the open: the port places a change by the program's own order of calls,
    // and the open's settings, a write and a change within the moment it needs to wake up
    // would reach it as one status.
    QStringList steps{QStringLiteral("sleep:0.2")};
    QStringList want{QStringLiteral("speed 9600")}; // at the connect
    const auto wantBytes = [&want](qsizetype n) { // runs of data merged, as RoundConverter has them
        if (want.last().endsWith(u"bytes"))
            n += want.takeLast().section(u' ', 0, 0).toLongLong();
        want << QStringLiteral("%1 bytes").arg(n);
    };
    int k = 0;
    for (const qsizetype size : {6, 256, 4000, 20000}) {
        for (const QString &kind :
             {QStringLiteral("write, flush, change"), QStringLiteral("write, change"),
              QStringLiteral("change, write")}) {
            for (int r = 0; r < RoundsEach; ++r, ++k) {
                const uint32_t speed = speeds[k % std::size(speeds)];
                rounds.append({size, speed});
                const QString bytes = QString::number(size);
                const QString change = QStringLiteral("baud:%1").arg(speed);
                if (kind.startsWith(u"change")) {
                    steps << change << QStringLiteral("sendpat:") + bytes;
                    want << QStringLiteral("speed %1").arg(speed);
                    wantBytes(size);
                } else {
                    steps << (kind.contains(u"flush") ? QStringLiteral("writepat:")
                                                      : QStringLiteral("sendpat:")) +
                                 bytes
                          << change;
                    wantBytes(size);
                    want << QStringLiteral("speed %1").arg(speed);
                }
                steps << QStringLiteral("read:1");
            }
        }
    }
    RoundConverter emu(rounds);
    QVERIFY(emu.listen());
    EngineRig rig;
    rig.direct(emu.port(), true);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QTRY_COMPARE_WITH_TIMEOUT(rig.ch().status(), LinkConnected, 5000);
    QTRY_COMPARE(emu.seen, QStringList{QStringLiteral("speed 9600")});
    want.insert(1, QStringLiteral("command 12 1")); // pyserial flushes its input at open

    PythonPeer program;
    QVERIFY2(program.start(QStringLiteral("serial_peer.py"), QStringList{rig.portPath()} + steps),
             qPrintable(program.errorString()));
    // A change that never reaches the far end leaves the program waiting for its round's
    // answer until its read gives up: what came shows which one.
    const bool ran = program.waitForFinished(120s) && program.succeeded();
    QTest::qWait(200); // nothing more may come
    if (emu.seen != want)
        qWarning("seen: %s\nwant: %s\nprogram: %s", qPrintable(emu.seen.join(u", ")),
                 qPrintable(want.join(u", ")), qPrintable(program.errorString()));
    QCOMPARE(emu.seen.join(u", "), want.join(u", "));
    QVERIFY2(ran, qPrintable(program.errorString()));
}

void TestClientLink::lineAndFlushesFollowTheProgram_data()
{
    QTest::addColumn<bool>("nvt");
    // The local program's, after its open. Two changes close together may reach the port as
    // one (the kernel merges its notices): the rows leave a moment between them.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QByteArray>("frames");    // what follows the open's frames
    QTest::addColumn<QByteArray>("reconnect"); // what a new connection is told then

    const QByteArray speed = SetBaudrateFrame(9600);
    QTest::newRow("two stop bits and RTS/CTS, each once; told again on a new connection")
        << true << QStringList{"stopbits:2", "rtscts:1", "stopbits:2"}
        << hex("fffa2c0402fff0"
               "fffa2c0503fff0")
        << speed + hex("fffa2c0402fff0"
                       "fffa2c0503fff0");
    QTest::newRow("XON/XOFF on and off")
        << true << QStringList{"xonxoff:1", "sleep:0.2", "xonxoff:0"}
        << hex("fffa2c0502fff0") + hex("fffa2c0501fff0") << speed;
    QTest::newRow("flushes: what came, then what was written")
        << true << QStringList{"flushin", "sleep:0.2", "flushout"}
        << hex("fffa2c0c01fff0") + hex("fffa2c0c02fff0") << speed;
    QTest::newRow("settings that leave the line as it was: nothing")
        << true << QStringList{"baud:9600", "canonical"} << QByteArray() << speed;
    QTest::newRow("NVT off: nothing, ever")
        << false << QStringList{"stopbits:2", "rtscts:1", "flushin"} << QByteArray()
        << QByteArray();
}

// Stop bits, flow control and flushes reach the far end as the program makes them, each
// only when it differs from what this connection was told; a new connection is told the
// speed and whatever differs from a new port's line.
void TestClientLink::lineAndFlushesFollowTheProgram()
{
    QFETCH(bool, nvt);
    QFETCH(QStringList, steps);
    QFETCH(QByteArray, frames);
    QFETCH(QByteArray, reconnect);
    if (const QString why = PythonPeer::missingModules({QStringLiteral("serial")}); !why.isEmpty())
        QSKIP(qPrintable(why));
    ConverterEmu emu;
    QVERIFY(emu.listen());
    EngineRig rig;
    rig.direct(emu.port(), nvt);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QTRY_COMPARE_WITH_TIMEOUT(rig.ch().status(), LinkConnected, 5000);
    const QByteArray atConnect = nvt ? SetBaudrateFrame(9600) : QByteArray();
    QTRY_COMPARE(emu.connection(0)->received(), atConnect);

    PythonPeer program;
    QVERIFY2(program.start(QStringLiteral("serial_peer.py"),
                           QStringList{rig.portPath(), QStringLiteral("sleep:0.2")} + steps +
                               QStringList{QStringLiteral("write:41"), QStringLiteral("read:1")}),
             qPrintable(program.errorString()));
    // The open's flush (pyserial's), the row's frames, then the program's byte.
    const QByteArray open = nvt ? hex("fffa2c0c01fff0") : QByteArray();
    QTRY_COMPARE_WITH_TIMEOUT(emu.connection(0)->received(), atConnect + open + frames + "A",
                              10000);

    emu.connection(0)->close();
    QTRY_COMPARE_WITH_TIMEOUT(emu.connectionCount(), 2, 5000);
    QTRY_COMPARE(rig.ch().status(), LinkConnected);
    QTRY_COMPARE(emu.connection(1)->received(), reconnect);
    emu.connection(1)->send("K");
    QVERIFY2(program.waitForFinished(10s) && program.succeeded(),
             qPrintable(program.errorString()));
    QCOMPARE(emu.connection(1)->received(), reconnect);
}

// ser2net's RFC 2217 accepter in front of a pseudo-terminal, as a real converter would stand
// in front of its serial port: the speed, stop bits and flow control the local program sets
// on our port are what ser2net's device takes.
void TestClientLink::ser2netDeviceFollowsTheProgram()
{
    if (const QString why = PythonPeer::missingModules({QStringLiteral("serial")}); !why.isEmpty())
        QSKIP(qPrintable(why));
    const QString socatPath = QStandardPaths::findExecutable(QStringLiteral("socat"));
    const QString ser2netPath = QStandardPaths::findExecutable(
        QStringLiteral("ser2net"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    if (socatPath.isEmpty() || ser2netPath.isEmpty())
        QSKIP("socat or ser2net is not installed (Debian packages socat, ser2net)");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString device = dir.filePath(QStringLiteral("device")); // ser2net's serial port
    const QString other = dir.filePath(QStringLiteral("other"));
    QProcess socat;
    socat.start(socatPath, {QStringLiteral("PTY,raw,echo=0,link=") + device,
                            QStringLiteral("PTY,raw,echo=0,link=") + other});
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(device) && QFileInfo::exists(other), 10000);

    const quint16 port = closedPort();
    const QString config = dir.filePath(QStringLiteral("ser2net.yaml"));
    QVERIFY(writeFile(config, QStringLiteral("connection: &c1\n"
                                             "  accepter: telnet(rfc2217),tcp,127.0.0.1,%1\n"
                                             "  connector: serialdev,%2,9600n81,local\n")
                                  .arg(port)
                                  .arg(device)
                                  .toUtf8()));
    QProcess ser2net;
    ser2net.start(ser2netPath,
                  {QStringLiteral("-c"), config, QStringLiteral("-n"), QStringLiteral("-d")});
    const auto stop = qScopeGuard([&] {
        for (QProcess *p : {&ser2net, &socat}) {
            p->terminate();
            if (!p->waitForFinished(5000))
                p->kill();
            p->waitForFinished(5000);
        }
    });

    // The device's settings as `stty -a` gives them, one word each.
    const auto deviceSays = [&device] {
        QProcess stty;
        stty.start(QStringLiteral("stty"), {QStringLiteral("-a"), QStringLiteral("-F"), device});
        stty.waitForFinished(5000);
        return QString::fromLocal8Bit(stty.readAllStandardOutput())
            .split(QRegularExpression(QStringLiteral("[\\s;]+")), Qt::SkipEmptyParts);
    };
    const auto has = [&](const QStringList &words) {
        const QStringList said = deviceSays();
        return std::all_of(words.begin(), words.end(),
                           [&](const QString &w) { return said.contains(w); });
    };

    EngineRig rig;
    rig.direct(port, true);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QTRY_COMPARE_WITH_TIMEOUT(rig.ch().status(), LinkConnected, 10000); // ser2net may be slow
    QTRY_VERIFY_WITH_TIMEOUT(has({"9600", "-cstopb", "-crtscts", "-ixon"}), 10000);

    const QString next = dir.filePath(QStringLiteral("next"));
    const QString done = dir.filePath(QStringLiteral("done"));
    PythonPeer program;
    QVERIFY2(program.start(QStringLiteral("serial_peer.py"),
                           {rig.portPath(), QStringLiteral("baud:19200"),
                            QStringLiteral("stopbits:2"), QStringLiteral("rtscts:1"),
                            QStringLiteral("waitfile:") + next, QStringLiteral("rtscts:0"),
                            QStringLiteral("xonxoff:1"), QStringLiteral("stopbits:1"),
                            QStringLiteral("baud:4800"), QStringLiteral("waitfile:") + done}),
             qPrintable(program.errorString()));
    QTRY_VERIFY2_WITH_TIMEOUT(has({"19200", "cstopb", "crtscts", "-ixon"}),
                              qPrintable(deviceSays().join(u' ')), 10000);
    QVERIFY(writeFile(next, "go"));
    QTRY_VERIFY2_WITH_TIMEOUT(has({"4800", "-cstopb", "-crtscts", "ixon"}),
                              qPrintable(deviceSays().join(u' ')), 10000);
    QVERIFY(writeFile(done, "go"));
    QVERIFY2(program.waitForFinished(10s) && program.succeeded(),
             qPrintable(program.errorString()));
    QCOMPARE(rig.ch().status(), LinkConnected);
}

void TestClientLink::relayHandshake_data()
{
    QTest::addColumn<QList<QByteArray>>("replies");
    QTest::addColumn<bool>("nvt");
    QTest::addColumn<QList<int>>("statusAfterEachAnswer");
    QTest::addColumn<int>("connLines");     // CONN lines the relay has seen in the end
    QTest::addColumn<bool>("frameAfterOk"); // a SET-BAUDRATE frame follows the last line
    QTest::addColumn<int>("finalStatus");

    using Lines = QList<QByteArray>;
    QTest::newRow("silent relay: status 4 stays within the deadline, nothing repeated")
        << Lines{} << true << QList<int>{} << 1 << false << 4;
    QTest::newRow("OK with NVT: status 5, then the frame")
        << Lines{"OK"} << true << QList<int>{5} << 1 << true << 5;
    QTest::newRow("OK without NVT: status 5, nothing more")
        << Lines{"OK"} << false << QList<int>{5} << 1 << false << 5;
    QTest::newRow("BUSY: status 7, line again at the next tick")
        << Lines{"BUSY"} << true << QList<int>{7} << 2 << false << 4;
    QTest::newRow("NONE: status 6, line again at the next tick")
        << Lines{"NONE"} << true << QList<int>{6} << 2 << false << 4;
    QTest::newRow("unknown answer: status 8, line again")
        << Lines{"ok"} << true << QList<int>{8} << 2 << false << 4;
    QTest::newRow("BUSY, then OK on the repeated line")
        << Lines{"BUSY", "OK"} << true << QList<int>{7, 5} << 2 << true << 5;
}

void TestClientLink::relayHandshake()
{
    QFETCH(QList<QByteArray>, replies);
    QFETCH(bool, nvt);
    QFETCH(QList<int>, statusAfterEachAnswer);
    QFETCH(int, connLines);
    QFETCH(bool, frameAfterOk);
    QFETCH(int, finalStatus);

    RelayEmu relay;
    QVERIFY(relay.listen());
    relay.setReplies(replies);
    EngineRig rig;
    rig.engine->setRelayPort(relay.port());
    rig.c().Mode = ModeClient;
    rig.c().ClientType = ClientRelay;
    rig.c().UseNVT = nvt;
    rig.c().RemotePort = 0; // not used on a relay link
    // The status the engine settled on after handling each answer block.
    QList<int> seen;
    QObject::connect(rig.ch().link(), &ClientLink::readyRead, &relay,
                     [&rig, &seen] { seen.append(rig.ch().status()); });

    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QCOMPARE(rig.ch().status(), LinkConnecting);
    QTRY_COMPARE_WITH_TIMEOUT(relay.connLines().size(), 1, 5000);
    // Defaults: serial number 30000 and the default secret word; no terminator.
    const QByteArray line = "CONN 7530 MOLVAK";
    QCOMPARE(relay.connLines().first(), line);
    if (replies.isEmpty())
        QCOMPARE(rig.ch().status(), LinkTryConverter);

    // Repeated lines come once a second: three seconds is enough for every row to settle.
    QTRY_COMPARE_WITH_TIMEOUT(relay.connLines().size(), connLines, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(seen, statusAfterEachAnswer, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(rig.ch().status(), int32_t(finalStatus), 3000);
    QVERIFY(rig.waitTicks(2)); // nothing more comes
    QCOMPARE(rig.ch().status(), int32_t(finalStatus));
    QCOMPARE(relay.connLines().size(), connLines);
    QCOMPARE(relay.connectionCount(), 1);
    for (const QByteArray &sent : relay.connLines())
        QCOMPARE(sent, line);
    QByteArray expected = line.repeated(connLines);
    if (frameAfterOk)
        expected += SetBaudrateFrame(uint32_t(rig.ch().port()->Baudrate()));
    QCOMPARE(relay.connection(0)->received(), expected);
}

// A relay client whose serial number or secret word the file holds but the program cannot read
// never sends a CONN line with the default in its place (the user's word for converter 30000,
// or the default word for the user's converter): its start fails and names the value, and a
// reload that makes the value readable starts it.
void TestClientLink::unreadRelayValueSendsNoConnLine_data()
{
    QTest::addColumn<QByteArray>("unreadable"); // the value line as the user left it
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("mended");
    QTest::addColumn<QByteArray>("connLine"); // sent once the value is mended
    QTest::newRow("serial number with a remark")
        << textValue("ConverterSN", "7000 (office)") << "ConverterSN"
        << textValue("ConverterSN", "7000") << QByteArray("CONN 1B58 word");
    QTest::newRow("serial number beyond 32 bits")
        << textValue("ConverterSN", "99999999999") << "ConverterSN"
        << textValue("ConverterSN", "0x1B58") << QByteArray("CONN 1B58 word");
    // A protected word whose key file is gone cannot be read back.
    QTest::newRow("protected word without its key")
        << QByteArray("\"MirvoID\"=hex:01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,"
                      "14,15,16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a\r\n")
        << "MirvoID" << textValue("MirvoID", "word") << QByteArray("CONN 7530 word");
}

void TestClientLink::unreadRelayValueSendsNoConnLine()
{
    QFETCH(QByteArray, unreadable);
    QFETCH(QString, name);
    QFETCH(QByteArray, mended);
    QFETCH(QByteArray, connLine);
    RelayEmu relay;
    QVERIFY(relay.listen());
    relay.setReplies({"OK"});
    EngineRig rig;
    rig.engine->setRelayPort(relay.port());
    const auto file = [&](const QByteArray &value) {
        const bool sn = name == QLatin1String("ConverterSN");
        return settingsText(
            textValue("PortDirectory", rig.file("ports")) + textValue("CreateOnStartUp", "1") +
                textValue("RelayHostName", "127.0.0.1"),
            channelKey(
                1, dwordValue("Enabled", 1) + dwordValue("ClientType", 1) + value +
                       (sn ? textValue("MirvoID", "word") : textValue("ConverterSN", "30000"))));
    };
    QVERIFY(writeFile(rig.settings, file(unreadable)));
    QSignalSpy problems(rig.engine.get(), &ChannelEngine::problem);
    rig.engine->loadSettings();
    const ChannelEngine::StartUpReport report = rig.engine->startEnabledChannels();
    QCOMPARE(report.started, 0);
    QCOMPARE(report.failures.size(), qsizetype(1));
    const QString failure = report.failures.first();
    QVERIFY2(failure.startsWith(QStringLiteral("COM6: значение %1 не прочитано").arg(name)),
             qPrintable(failure));
    // The load said it first, with the value's name, and the start's line says why again.
    QVERIFY2(problems.size() >= 2 &&
                 problems.first().first().toString().contains(QStringLiteral("\"%1\"").arg(name)),
             qPrintable(problems.isEmpty() ? QString() : problems.first().first().toString()));
    QVERIFY(!rig.ch().port()->PortCreated());
    QVERIFY(rig.waitTicks(3));
    QCOMPARE(relay.connectionCount(), 0);

    // Still unreadable at a reload: it is tried again and refused again, nothing sent.
    ChannelEngine::ReloadReport again = rig.engine->reload();
    QVERIFY2(again.failures.size() == 1 && again.failures.first() == failure,
             qPrintable(again.lines.join(u'\n')));
    QVERIFY(rig.waitTicks(2));
    QCOMPARE(relay.connectionCount(), 0);

    QVERIFY(writeFile(rig.settings, file(mended)));
    again = rig.engine->reload();
    QCOMPARE(again.failures, QStringList());
    QTRY_COMPARE_WITH_TIMEOUT(relay.connLines().size(), 1, 5000);
    QCOMPARE(relay.connLines().first(), connLine);
}

// On the page an unreadable serial number shows as its default: switching on with the page as
// it stands is refused like the start (nothing saved, so the file keeps what the user wrote);
// a number typed on the page is the user's, and the channel runs with it.
void TestClientLink::typedValueReplacesTheUnreadOne()
{
    RelayEmu relay;
    QVERIFY(relay.listen());
    relay.setReplies({"OK"});
    EngineRig rig;
    rig.engine->setRelayPort(relay.port());
    QVERIFY(writeFile(
        rig.settings,
        settingsText(
            textValue("PortDirectory", rig.file("ports")) + textValue("RelayHostName", "127.0.0.1"),
            channelKey(1, dwordValue("ClientType", 1) + textValue("ConverterSN", "7000 (office)") +
                              textValue("MirvoID", "word")))));
    rig.engine->loadSettings();
    const QByteArray file = readFile(rig.settings);
    const auto page = [](const char *serial) {
        return ChannelEngine::PageFields{{QStringLiteral("ComE"), QStringLiteral("COM6")},
                                         {QStringLiteral("RAddrE"), QString::fromLatin1(serial)},
                                         {QStringLiteral("RPortE"), QStringLiteral("word")},
                                         {QStringLiteral("LPortE"), QStringLiteral("5000")},
                                         {QStringLiteral("MaxConSE"), QStringLiteral("4")}};
    };
    const StartResult refused = rig.engine->switchOn(0, page("30000"));
    QCOMPARE(refused.failure, StartFailure::Unread);
    QVERIFY2(refused.reason.contains(QStringLiteral("7000 (office)")), qPrintable(refused.reason));
    QVERIFY(!rig.ch().port()->PortCreated());
    QCOMPARE(readFile(rig.settings), file);

    rig.ch().setPageText(QStringLiteral("RAddrE"), QStringLiteral("7000")); // typed
    QCOMPARE(failureOf(rig.engine->switchOn(0, page("7000"))), QString());
    QTRY_COMPARE_WITH_TIMEOUT(relay.connLines().size(), 1, 5000);
    QCOMPARE(relay.connLines().first(), QByteArray("CONN 1B58 word"));
}

// A relay that takes the connection and never answers the CONN line: at the deadline the link
// counts as failed (status 3, traced, the connection closed), and the next tick, not the same
// one, opens a new connection that asks again.
void TestClientLink::silentRelayGivenUpAtDeadline()
{
    constexpr auto deadline = 300ms; // three ticks of the rig
    RelayEmu relay;
    QVERIFY(relay.listen());
    relay.setReplies({}); // silent
    EngineRig rig;
    rig.engine->setRelayPort(relay.port());
    rig.engine->setRelayAnswerDeadline(deadline);
    rig.c().Mode = ModeClient;
    rig.c().ClientType = ClientRelay;
    QStringList traced;
    QObject::connect(rig.engine.get(), &ChannelEngine::traceLines, rig.engine.get(),
                     [&traced](int index, const QStringList &batch) {
                         if (index == 0)
                             traced += batch;
                     });
    rig.engine->setTraceWatched(0, true);
    rig.engine->setTrace(0, true);
    // The status after each tick's step; and the tick at which the CONN line was seen.
    QList<int> atTick;
    qsizetype askedAt = -1;
    QObject::connect(rig.ch().tickTimer(), &QTimer::timeout, rig.engine.get(), [&] {
        atTick.append(rig.ch().status());
        if (askedAt < 0 && rig.ch().status() == LinkTryConverter)
            askedAt = atTick.size() - 1;
    });

    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QTRY_COMPARE_WITH_TIMEOUT(relay.connLines().size(), 1, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(atTick.contains(LinkError), 5000);
    const qsizetype gaveUpAt = atTick.indexOf(LinkError);
    // The line went out between two ticks; the deadline ends three ticks or so later (fewer
    // when the ticks come late, never at the first tick after it or much beyond the third).
    const auto statuses = [&atTick] {
        QStringList all;
        for (int status : std::as_const(atTick))
            all << QString::number(status);
        return all.join(u' ');
    };
    QVERIFY2(askedAt >= 0 && gaveUpAt - askedAt >= 1 && gaveUpAt - askedAt <= 4,
             qPrintable(QStringLiteral("statuses at the ticks: ") + statuses()));
    for (qsizetype k = askedAt; k < gaveUpAt; ++k)
        QCOMPARE(atTick.at(k), int(LinkTryConverter));
    QTRY_VERIFY(!relay.connection(0)->isOpen());

    // The next tick reconnects, and the new connection asks again.
    QTRY_COMPARE_WITH_TIMEOUT(relay.connectionCount(), 2, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(relay.connLines().size(), 2, 3000);
    QCOMPARE(relay.connLines().at(1), relay.connLines().at(0));
    QTRY_VERIFY(atTick.size() > gaveUpAt + 1);
    QVERIFY(atTick.at(gaveUpAt + 1) == LinkConnecting ||
            atTick.at(gaveUpAt + 1) == LinkTryConverter);
    QCOMPARE(relay.connection(0)->received(), relay.connLines().at(0)); // nothing but the line
    QTRY_VERIFY_WITH_TIMEOUT(
        traced.filter(QStringLiteral("-- Mirvo: нет ответа за 300 мс")).size() >= 1, 3000);
}

void TestClientLink::relayDataBehindOkReachesPort_data()
{
    QTest::addColumn<bool>("nvt");
    QTest::addColumn<QByteArray>("behind"); // sent behind "OK\r\n" in the answer's segment
    QTest::addColumn<QByteArray>("read");   // what the local program gets
    QTest::newRow("raw") << false << hex("68656c6c6fff0d0a") << hex("68656c6c6fff0d0a");
    QTest::newRow("NVT: decoded, a command consumed")
        << true << hex("41ffff42fffb0143") << hex("41ff4243");
}

// "OK\r\n" and the converter's first bytes in one segment: the bytes reach the local program
// (decoded), are counted and traced, and the link is joined as by a bare "OK".
void TestClientLink::relayDataBehindOkReachesPort()
{
    QFETCH(bool, nvt);
    QFETCH(QByteArray, behind);
    QFETCH(QByteArray, read);
    if (const QString why = PythonPeer::missingModules({QStringLiteral("serial")}); !why.isEmpty())
        QSKIP(qPrintable(why));
    // The relay comes up only once the program holds the port: bytes for a port that nobody
    // has open are dropped, as on a serial line.
    RelayEmu relay;
    QVERIFY(relay.listen());
    relay.stopListening();
    relay.setReplies({"OK\r\n" + behind});
    EngineRig rig;
    rig.engine->setRelayPort(relay.port());
    rig.c().Mode = ModeClient;
    rig.c().ClientType = ClientRelay;
    rig.c().UseNVT = nvt;
    QStringList traced;
    QObject::connect(rig.engine.get(), &ChannelEngine::traceLines, rig.engine.get(),
                     [&traced](int index, const QStringList &batch) {
                         if (index == 0)
                             traced += batch;
                     });
    rig.engine->setTraceWatched(0, true);
    rig.engine->setTrace(0, true);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());

    PythonPeer program;
    QVERIFY2(program.start(QStringLiteral("serial_peer.py"),
                           {rig.portPath(), QStringLiteral("read:%1:15").arg(read.size())}),
             qPrintable(program.errorString()));
    QVERIFY2(!program.waitForLine(QStringLiteral("OPEN"), 10s).isNull(),
             qPrintable(program.errorString()));
    QTRY_VERIFY(rig.ch().port()->isOpenByProgram());
    QVERIFY(relay.listen(relay.port()));
    QTRY_COMPARE_WITH_TIMEOUT(rig.ch().status(), LinkConverterConnected, 5000);
    QCOMPARE(program.waitForLine(QStringLiteral("READ"), 10s),
             QStringLiteral("READ ") + QString::fromLatin1(read.toHex()));
    QVERIFY2(program.waitForFinished(10s) && program.succeeded(),
             qPrintable(program.errorString()));
    QCOMPARE(rig.ch().bytesIn(), uint32_t(4 + read.size())); // the answer and the data
    QByteArray expected = relay.connLines().value(0);
    if (nvt) // the frame after the OK, then the refusal of the converter's WILL ECHO
        expected += SetBaudrateFrame(uint32_t(rig.ch().port()->Baudrate())) + hex("fffe01");
    QTRY_COMPARE(relay.connection(0)->received(), expected);
    const QString block = QStringLiteral("сеть->порт %1 | ").arg(read.size());
    QTRY_VERIFY2_WITH_TIMEOUT(traced.filter(block).size() == 1, qPrintable(traced.join(u'\n')),
                              3000);
    QVERIFY2(traced.filter(QStringLiteral("Mirvo ответил \"OK..\": Converter Connected")).size() ==
                 1,
             qPrintable(traced.join(u'\n')));
}

void TestClientLink::farEndClosesAndLinkReopens_data()
{
    QTest::addColumn<int>("reconnectTimeout"); // seconds
    QTest::addColumn<int>("earliestMs");
    QTest::addColumn<int>("latestMs");
    QTest::addColumn<int>("losses");
    QTest::newRow("default: at the next tick") << 0 << 0 << 3000 << 1;
    QTest::newRow("1 s: at the next tick") << 1 << 0 << 3000 << 1;
    QTest::newRow("3 s: about three seconds later") << 3 << 2000 << 6000 << 1;
    QTest::newRow("3 s, lost twice: three seconds after each loss") << 3 << 2000 << 6000 << 2;
}

void TestClientLink::farEndClosesAndLinkReopens()
{
    QFETCH(int, reconnectTimeout);
    QFETCH(int, earliestMs);
    QFETCH(int, latestMs);
    QFETCH(int, losses);

    ConverterEmu emu;
    QVERIFY(emu.listen());
    EngineRig rig;
    rig.direct(emu.port(), true);
    rig.c().ReconnectTimeout = reconnectTimeout;
    // Status once the engine has handled the link going down (as an error or a disconnect).
    int statusAtDisconnect = -1;
    const auto down = [&rig, &statusAtDisconnect] { statusAtDisconnect = rig.ch().status(); };
    QObject::connect(rig.ch().link(), &ClientLink::disconnected, &emu, down);
    QObject::connect(rig.ch().link(), &ClientLink::errorOccurred, &emu, down);

    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QTRY_COMPARE_WITH_TIMEOUT(rig.ch().status(), LinkConnected, 5000);
    QTRY_COMPARE(emu.connection(0)->received().size(), 10);

    for (int k = 0; k < losses; ++k) {
        statusAtDisconnect = -1;
        emu.connection(k)->close();
        QElapsedTimer sinceClose;
        sinceClose.start();
        QTRY_COMPARE(statusAtDisconnect, LinkError);
        QTRY_COMPARE_WITH_TIMEOUT(emu.connectionCount(), k + 2, latestMs);
        QVERIFY2(sinceClose.elapsed() >= earliestMs,
                 qPrintable(QStringLiteral("loss %1: reopened after %2 ms")
                                .arg(k + 1)
                                .arg(sinceClose.elapsed())));
        // Same address and port, and a new connection starts with a new frame.
        QCOMPARE(rig.ch().link()->host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(rig.ch().link()->port(), emu.port());
        QTRY_COMPARE(rig.ch().status(), LinkConnected);
        QTRY_COMPARE(emu.connection(k + 1)->received(),
                     SetBaudrateFrame(uint32_t(rig.ch().port()->Baudrate())));
    }
}

void TestClientLink::refusedConnectionRetriedEachSecond()
{
    EngineRig rig;
    rig.direct(closedPort(), false);
    // Status right after each error the engine handled, and right after each tick.
    QList<int> atError;
    QList<int> atTick;
    QObject::connect(rig.ch().link(), &ClientLink::errorOccurred, rig.engine.get(),
                     [&] { atError.append(rig.ch().status()); });
    QObject::connect(rig.ch().tickTimer(), &QTimer::timeout, rig.engine.get(),
                     [&] { atTick.append(rig.ch().status()); });

    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QCOMPARE(rig.ch().status(), LinkConnecting);
    QVERIFY(rig.waitTicks(3));
    QTest::qWait(int(EngineRig::TickPeriod.count() / 2));
    // One attempt at the start and one per tick: 1 -> 3 -> 1 -> 3 ..., never faster.
    const qsizetype ticks = atTick.size();
    QVERIFY2(atError.size() >= ticks && atError.size() <= ticks + 1,
             qPrintable(QStringLiteral("%1 attempts in %2 ticks").arg(atError.size()).arg(ticks)));
    for (int status : std::as_const(atError))
        QCOMPARE(status, LinkError);
    QVERIFY(atTick.size() >= 3);
    QVERIFY(atTick.count(LinkConnecting) >= atError.size() - 1);
    // The port stays with the channel all along.
    QVERIFY(rig.ch().port()->PortCreated());
}

// A program started before the network is up: the connect call fails at once (ENETUNREACH in
// a namespace with loopback only), and every tick still tries again.
void TestClientLink::unreachableNetworkRetriedEachSecond()
{
    OwnNetNamespace ns;
    if (const QString why = ns.enter(); !why.isEmpty())
        QSKIP(qPrintable(why));
    EngineRig rig;
    rig.direct(1000, false);
    rig.c().RemoteIP = "10.255.0.1"; // no route: only lo is up here
    QList<int> atError;
    QObject::connect(rig.ch().link(), &ClientLink::errorOccurred, rig.engine.get(),
                     [&] { atError.append(rig.ch().status()); });

    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    // The connect call itself failed; the link reports it from the event loop, well before
    // the first tick.
    QTRY_COMPARE_WITH_TIMEOUT(atError.size(), 1, 500);
    QCOMPARE(rig.ch().status(), LinkError);
    int ticks = 0;
    QObject::connect(rig.ch().tickTimer(), &QTimer::timeout, rig.engine.get(),
                     [&ticks] { ++ticks; });
    QVERIFY(rig.waitTicks(3));
    QTest::qWait(int(EngineRig::TickPeriod.count() / 2));
    // One attempt at the start and one per tick, never faster.
    QVERIFY2(atError.size() >= ticks && atError.size() <= ticks + 1,
             qPrintable(QStringLiteral("%1 attempts in %2 ticks").arg(atError.size()).arg(ticks)));
    for (int status : std::as_const(atError))
        QCOMPARE(status, LinkError);
    QCOMPARE(rig.ch().status(), LinkError);
    QVERIFY(rig.ch().port()->PortCreated());
}

// A far end that drops connection attempts for a long time, then answers again: each connect is
// given up at its deadline as a connection error, each tick tries again, and the link comes up
// about one deadline and one tick after the far end answers.
void TestClientLink::blackHoleGivenUpAtDeadline()
{
    BlackHole hole;
    const QString why = hole.open("127.0.0.1");
    QVERIFY2(why.isEmpty(), qPrintable(why));
    EngineRig rig;
    rig.direct(hole.port(), false);
    rig.ch().link()->setConnectDeadline(TestDeadline);
    QList<int> atError;
    QObject::connect(rig.ch().link(), &ClientLink::errorOccurred, rig.engine.get(),
                     [&] { atError.append(rig.ch().status()); });

    QElapsedTimer clock;
    clock.start();
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QTRY_COMPARE_WITH_TIMEOUT(rig.ch().status(), LinkError, 3000);
    const qint64 toError = clock.elapsed();
    // Given up at the deadline, not failed at once for another reason.
    QVERIFY2(toError >= TestDeadline.count() - 50, qPrintable(QString::number(toError)));
    // The next ticks try again, and each attempt ends the same way while the hole lasts.
    QTRY_VERIFY_WITH_TIMEOUT(atError.size() >= 3, 6000);
    for (int status : std::as_const(atError))
        QCOMPARE(status, LinkError);
    QCOMPARE(hole.accepted(), 0);

    hole.answer();
    clock.restart();
    QTRY_COMPARE_WITH_TIMEOUT(rig.ch().status(), LinkConnected, 4000);
    qInfo("status 3 after %lld ms; up %lld ms after the far end answered (deadline %lld ms)",
          toError, clock.elapsed(), qint64(TestDeadline.count()));
    QVERIFY(hole.accepted() >= 1);
}

// A converter that takes a second or more to answer a connect (its first SYN lost here, the
// kernel's retry answered) is connected under the default deadline, without an error between.
void TestClientLink::slowConnectWithinDefaultDeadline()
{
    BlackHole hole;
    const QString why = hole.open("127.0.0.1");
    QVERIFY2(why.isEmpty(), qPrintable(why));
    EngineRig rig;
    rig.direct(hole.port(), false);
    QList<int> atError;
    QObject::connect(rig.ch().link(), &ClientLink::errorOccurred, rig.engine.get(),
                     [&] { atError.append(rig.ch().status()); });

    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QCOMPARE(rig.ch().status(), LinkConnecting);
    QTest::qWait(200);
    hole.answer();
    QTRY_COMPARE_WITH_TIMEOUT(rig.ch().status(), LinkConnected, 5000);
    QCOMPARE(atError, QList<int>());
    QVERIFY(hole.accepted() >= 1);
}

void TestClientLink::nameMovesOnToNextAddress_data()
{
    QTest::addColumn<bool>("blackHoleFirst"); // else the first address refuses
    QTest::newRow("first address refuses") << false;
    QTest::newRow("first address drops the connect") << true;
}

// A host name with two addresses, the converter on the second only: the link reaches it within
// one open, with no error and no reconnect tick in between, and the trace names the address it
// reached and why the first failed. Once lost, the link goes to the address that worked first.
void TestClientLink::nameMovesOnToNextAddress()
{
    QFETCH(bool, blackHoleFirst);
    ConverterEmu emu;
    std::unique_ptr<BlackHole> hole;
    if (blackHoleFirst) {
        // The same port on both addresses; a port taken on 127.0.0.1 costs another try.
        for (int k = 0; k < 10 && !emu.isListening(); ++k) {
            hole = std::make_unique<BlackHole>();
            const QString why = hole->open("127.0.0.2");
            QVERIFY2(why.isEmpty(), qPrintable(why));
            emu.listen(hole->port());
        }
    } else {
        emu.listen();
    }
    QVERIFY(emu.isListening());
    EngineRig rig;
    rig.direct(emu.port(), false);
    rig.c().RemoteIP = "converter.test";
    rig.ch().link()->setConnectDeadline(TestDeadline);
    QStringList lookedUp;
    rig.ch().link()->setResolver([&lookedUp](const QString &host) {
        lookedUp.append(host);
        return QList<QHostAddress>{QHostAddress(QStringLiteral("127.0.0.2")),
                                   QHostAddress(QStringLiteral("127.0.0.1"))};
    });
    int errors = 0;
    QObject::connect(rig.ch().link(), &ClientLink::errorOccurred, rig.engine.get(),
                     [&errors] { ++errors; });
    QStringList traced;
    QObject::connect(rig.engine.get(), &ChannelEngine::traceLines, rig.engine.get(),
                     [&traced](int index, const QStringList &batch) {
                         for (const QString &line : batch)
                             if (index == 0)
                                 traced << line.mid(27); // without the time
                     });
    rig.engine->setTraceWatched(0, true);
    rig.engine->setTrace(0, true);

    QElapsedTimer clock;
    clock.start();
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QTRY_COMPARE_WITH_TIMEOUT(rig.ch().status(), LinkConnected, 3000);
    QCOMPARE(errors, 0);
    QCOMPARE(lookedUp, QStringList{QStringLiteral("converter.test")});
    QCOMPARE(emu.connectionCount(), 1);
    // The first address was tried first and given up at its deadline.
    if (blackHoleFirst)
        QVERIFY2(clock.elapsed() >= TestDeadline.count() - 50,
                 qPrintable(QString::number(clock.elapsed())));
    const QString why = blackHoleFirst ? QStringLiteral("нет ответа за 500 мс")
                                       : QString::fromLocal8Bit(std::strerror(ECONNREFUSED));
    const QString reached =
        QStringLiteral("-- соединение с converter.test:%1 установлено (127.0.0.1; до "
                       "него: 127.0.0.2: %2)")
            .arg(emu.port())
            .arg(why);
    QTRY_VERIFY2(traced.contains(reached), qPrintable(traced.join(u'\n')));

    emu.connection(0)->close();
    QTRY_COMPARE_WITH_TIMEOUT(emu.connectionCount(), 2, 3000);
    QTRY_COMPARE(rig.ch().status(), LinkConnected);
    QCOMPARE(rig.ch().link()->attempts().size(), qsizetype(1));
    QCOMPARE(rig.ch().link()->attempts().first().address,
             QHostAddress(QStringLiteral("127.0.0.1")));
    QTRY_VERIFY2(
        traced.contains(QStringLiteral("-- соединение с converter.test:%1 установлено (127.0.0.1)")
                            .arg(emu.port())),
        qPrintable(traced.join(u'\n')));
    QCOMPARE(lookedUp.size(), 2); // looked up again at each open
}

// Against a reader that stalls again and again: whenever the kernel's buffers are full, the next
// send finds nothing queued in the link and is refused outright (EAGAIN). That is back-pressure,
// not a failure: the link stays up and every byte arrives, in order.
void TestClientLink::sendRefusedByFullKernelIsQueued()
{
    ConverterEmu emu;
    emu.setReceiveBuffer(4096);
    QVERIFY(emu.listen());
    ClientLink link;
    link.setHost(QStringLiteral("127.0.0.1"));
    link.setPort(emu.port());
    int failures = 0;
    QObject::connect(&link, &ClientLink::errorOccurred, &emu, [&failures] { ++failures; });
    QObject::connect(&link, &ClientLink::disconnected, &emu, [&failures] { ++failures; });
    link.open();
    QTRY_VERIFY_WITH_TIMEOUT(link.isConnected(), 5000);
    QTRY_COMPARE(emu.connectionCount(), 1);
    RecordingConnection *reader = emu.connection(0);
    // A small fixed send buffer on the link's socket: the kernel then takes each small block
    // whole or refuses it whole, so a fill ends with a send that is refused while the link's
    // queue is empty. (Autotuned, the buffer grows to megabytes in which a block is
    // mostly cut at the refusal, and the refused rest is queued.)
    const int fd = socketConnectedTo(emu.port());
    QVERIFY(fd >= 0);
    const int sendBuffer = 4096;
    QCOMPARE(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);

    QByteArray sent;
    int refusedWhole = 0; // cycles whose last send the kernel refused outright
    for (int cycle = 0; cycle < 50; ++cycle) {
        reader->setReading(false);
        QByteArray block;
        for (int k = 0; k < 100000 && link.bytesToWrite() == 0; ++k) {
            block = QByteArray(40 + (k + cycle) % 50, char('a' + k % 26));
            link.send(block);
            sent += block;
            QVERIFY2(link.isConnected(), qPrintable(QStringLiteral("cycle %1").arg(cycle)));
        }
        QVERIFY(link.bytesToWrite() > 0);
        if (link.bytesToWrite() == block.size())
            ++refusedWhole;
        reader->setReading(true);
        QTRY_COMPARE_WITH_TIMEOUT(reader->received().size(), sent.size(), 10000);
        QCOMPARE(link.bytesToWrite(), 0);
    }
    QVERIFY(link.isConnected());
    QCOMPARE(failures, 0);
    QVERIFY(reader->received() == sent);
    QVERIFY2(refusedWhole > 0, "no send found the kernel full with nothing queued");
}

void TestClientLink::switchOffStopsTheLink_data()
{
    QTest::addColumn<bool>("relay");
    QTest::newRow("during the relay handshake") << true;
    QTest::newRow("while retrying a refused link") << false;
}

void TestClientLink::switchOffStopsTheLink()
{
    QFETCH(bool, relay);
    RelayEmu relayEmu;
    EngineRig rig;
    int errors = 0;
    QObject::connect(rig.ch().link(), &ClientLink::errorOccurred, rig.engine.get(),
                     [&errors] { ++errors; });
    if (relay) {
        QVERIFY(relayEmu.listen());
        rig.engine->setRelayPort(relayEmu.port());
        rig.c().Mode = ModeClient;
        rig.c().ClientType =
            ClientRelay; // the relay stays silent: the handshake never ends by itself
        QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
        QTRY_COMPARE_WITH_TIMEOUT(rig.ch().status(), LinkTryConverter, 5000);
    } else {
        rig.direct(closedPort(), false);
        QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
        QTRY_COMPARE_WITH_TIMEOUT(errors, 1, 3000);
    }

    rig.engine->switchOff(0);
    QCOMPARE(rig.ch().status(), LinkWaiting);
    QVERIFY(!present(rig.portPath()));
    QVERIFY(!rig.ch().port()->PortCreated());
    if (relay)
        QTRY_VERIFY(!relayEmu.connection(0)->isOpen());
    const int errorsAtSwitchOff = errors;
    // Later ticks leave a switched-off channel alone.
    QVERIFY(rig.waitTicks(3));
    QCOMPARE(rig.ch().status(), LinkWaiting);
    QCOMPARE(errors, errorsAtSwitchOff);
    if (relay) {
        QCOMPARE(relayEmu.connectionCount(), 1);
        QCOMPARE(relayEmu.connLines().size(), 1);
    }
}

void TestClientLink::tcpPortOutOfRange_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("tcpPort");
    QTest::newRow("converter port 0") << 0 << 0;
    QTest::newRow("converter port -1") << 0 << -1;
    QTest::newRow("converter port 65536") << 0 << 65536;
    QTest::newRow("local port 0") << 1 << 0;
    QTest::newRow("local port 70000") << 1 << 70000;
}

void TestClientLink::tcpPortOutOfRange()
{
    QFETCH(int, mode);
    QFETCH(int, tcpPort);
    EngineRig rig;
    rig.direct(1, false);
    rig.c().Mode = ChannelMode(mode);
    (mode == 0 ? rig.c().RemotePort : rig.c().LocalPort) = tcpPort;

    QCOMPARE(rig.engine->StartChannel(0).failure, StartFailure::TcpPort);
    QVERIFY(!rig.ch().port()->PortCreated());
    QVERIFY(!present(rig.portPath()));
    QCOMPARE(rig.ch().status(), LinkWaiting);
    QVERIFY(!rig.ch().listener()->isListening());

    // The same through the channel page: the error stops the switch-on before anything is held
    // or saved.
    const QByteArray before = [&] {
        QFile file(rig.settings);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    const QString text = QString::number(tcpPort);
    const ChannelEngine::PageFields fields{
        {QStringLiteral("ComE"), QStringLiteral("COM6")},
        {QStringLiteral("RAddrE"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("RPortE"), mode == 0 ? text : QStringLiteral("1000")},
        {QStringLiteral("LPortE"), mode == 0 ? QStringLiteral("5000") : text},
        {QStringLiteral("MaxConSE"), QStringLiteral("4")}};
    QCOMPARE(rig.engine->switchOn(0, fields).failure, StartFailure::TcpPort);
    QVERIFY(!present(rig.portPath()));
    QFile after(rig.settings);
    QVERIFY(after.open(QIODevice::ReadOnly));
    QCOMPARE(after.readAll(), before);
}

void TestClientLink::telnetFromFarEndNeverReachesPort()
{
    if (const QString why = PythonPeer::missingModules({QStringLiteral("serial")}); !why.isEmpty())
        QSKIP(qPrintable(why));
    // The converter comes up only once the program holds the port, so that its greeting would
    // reach the program if it were taken for data.
    ConverterEmu emu;
    QVERIFY(emu.listen());
    emu.stopListening();
    // Option negotiation, as a standard RFC 2217 server opens a connection.
    emu.setGreeting(hex("fffb03"
                        "fffb00"
                        "fffd00"
                        "fffd2c"));
    EngineRig rig;
    rig.direct(emu.port(), true);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());

    PythonPeer program;
    QVERIFY2(
        program.start(QStringLiteral("serial_peer.py"),
                      {rig.portPath(), QStringLiteral("read:5:15"), QStringLiteral("quiet:0.7")}),
        qPrintable(program.errorString()));
    QVERIFY2(!program.waitForLine(QStringLiteral("OPEN"), 10s).isNull(),
             qPrintable(program.errorString()));
    QTRY_VERIFY(rig.ch().port()->isOpenByProgram());
    QVERIFY(emu.listen(emu.port()));
    QTRY_COMPARE_WITH_TIMEOUT(rig.ch().status(), LinkConnected, 5000);
    RecordingConnection *converter = emu.connection(0);

    // Each piece is handled as a block of its own before the next one leaves: the decoder must
    // carry its state across every boundary.
    const QList<QPair<QByteArray, uint32_t>> pieces{
        {hex("41ff"), 1},                   // 'A', then IAC cut off from its pair
        {hex("ff42fffa2c6500004b00ff"), 3}, // the escaped FF, 'B', a reply cut inside IAC SE
        {hex("f043fffe01ff0d"), 5},         // SE, 'C', IAC DONT 1, IAC CR
    };
    for (const auto &[bytes, bytesIn] : pieces) {
        converter->send(bytes);
        QTRY_COMPARE_WITH_TIMEOUT(rig.ch().bytesIn(), bytesIn, 5000);
    }
    QCOMPARE(program.waitForLine(QStringLiteral("READ"), 10s), QStringLiteral("READ 41ff42430d"));
    QCOMPARE(program.waitForLine(QStringLiteral("QUIET"), 10s), QStringLiteral("QUIET "));
    QVERIFY(program.waitForFinished(10s));
    QVERIFY2(program.succeeded(), qPrintable(program.errorString()));
}

// The name from the page is cut as a loaded one is: never half of a surrogate pair, in the
// record, in the port's path and in the saved settings.
void TestClientLink::switchOnCutsLongPortName()
{
    EngineRig rig;
    rig.direct(closedPort(), false);
    const QString kept(62, u'p');
    const ChannelEngine::PageFields fields{
        {QStringLiteral("ComE"), kept + QStringLiteral("\U0001F600tail")},
        {QStringLiteral("RAddrE"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("RPortE"), QString::number(closedPort())},
        {QStringLiteral("LPortE"), QStringLiteral("5000")},
        {QStringLiteral("MaxConSE"), QStringLiteral("4")}};
    QCOMPARE(failureOf(rig.engine->switchOn(0, fields)), QString());
    QCOMPARE(rig.c().COMName, kept);
    QCOMPARE(rig.ch().port()->portPath(), rig.dir.filePath(QStringLiteral("ports/") + kept));
    ChannelEngine again(rig.settings);
    again.loadSettings();
    QCOMPARE(again.channel(0).settings().COMName, kept);
}

// The relay answers "BUSY"; the CONN line asked again at the next tick cannot be sent, because
// this end of the link has been shut for writing (EPIPE). The link is lost with that send and
// is opened again at once, not left waiting for an answer to a line that never went.
void TestClientLink::connLineThatCannotBeSentReconnects()
{
    BareRelay relay;
    QVERIFY(relay.listen());
    EngineRig rig;
    rig.engine->setRelayPort(relay.port());
    rig.c().Mode = ModeClient;
    rig.c().ClientType = ClientRelay;
    QStringList errors;
    QObject::connect(rig.ch().link(), &ClientLink::errorOccurred, rig.engine.get(),
                     [&] { errors << rig.ch().link()->errorString(); });

    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QTRY_COMPARE_WITH_TIMEOUT(relay.accepted(), 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(rig.ch().status(), LinkTryConverter, 5000);
    const int fd = socketConnectedTo(relay.port());
    QVERIFY(fd >= 0);
    QCOMPARE(::shutdown(fd, SHUT_WR), 0);
    QVERIFY(relay.send(0, "BUSY"));
    QTRY_COMPARE_WITH_TIMEOUT(relay.accepted(), 2, 3000);
    QCOMPARE(errors, QStringList{QString::fromLocal8Bit(std::strerror(EPIPE))});
}

void TestClientLink::reloadOfARunningClient_data()
{
    QTest::addColumn<RecordEdit>("edit");
    QTest::addColumn<QStringList>("told"); // the report's lines
    QTest::addColumn<int>("failures");
    QTest::addColumn<AfterReload>("after");
    QTest::newRow("COMName to COM9")
        << RecordEdit([](VcpChannel &c) { c.COMName = QStringLiteral("COM9"); })
        << QStringList{"COM9 (прежде COM6): изменено COMName, канал перезапускается"} << 0
        << AfterReload::PortMoved;
    QTest::newRow("RemotePort to 70000")
        << RecordEdit([](VcpChannel &c) { c.RemotePort = 70000; })
        << QStringList{"COM6: значение RemotePort не применено, канал работает как прежде: Порт "
                       "конвертера 70000 вне допустимого диапазона 1..65535"}
        << 1 << AfterReload::Kept;
    QTest::newRow("COMName to a path that is no port")
        << RecordEdit([](VcpChannel &c) { c.COMName = QStringLiteral("/etc/passwd"); })
        << QStringList{"COM6: значение COMName не применено, канал работает как прежде: "
                       "/etc/passwd — не ссылка на порт этого пользователя"}
        << 1 << AfterReload::Kept;
    QTest::newRow("Trace switched on alone")
        << RecordEdit([](VcpChannel &c) { c.Trace = true; })
        << QStringList{"COM6: трассировка включена"} << 0 << AfterReload::TraceOn;
}

// A reload through the engine on a direct client that runs, with its local program on the port
// and its converter connected: the file's edit is applied where it can be, and a value the
// channel cannot use leaves it running as it was, said once (not as a restart, and not again at
// the next reload of the same file) and named in its status line until the file says again
// what runs. The file is never written.
void TestClientLink::reloadOfARunningClient()
{
    QFETCH(RecordEdit, edit);
    QFETCH(QStringList, told);
    QFETCH(int, failures);
    QFETCH(AfterReload, after);
    ConverterEmu emu;
    QVERIFY(emu.listen());
    EngineRig rig;
    rig.direct(emu.port(), false);
    rig.c().Enabled = true;
    SaveChannelSettings(rig.c(), 0, rig.settings);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QTRY_COMPARE_WITH_TIMEOUT(emu.connectionCount(), 1, 5000);
    QTRY_COMPARE(rig.ch().status(), LinkConnected);
    LocalProgram program;
    QVERIFY(program.open(rig.portPath(), LocalProgram::Raw));
    QVERIFY(program.write("a"));
    QTRY_COMPARE(emu.connection(0)->received(), QByteArray("a"));
    const QString trace = rig.engine->traceFile(0);
    QFile::remove(trace);

    VcpChannel edited = rig.c();
    edit(edited);
    SaveChannelSettings(edited, 0, rig.settings);
    const QByteArray file = readFile(rig.settings);
    const ChannelEngine::ReloadReport report = rig.engine->reload();
    QCOMPARE(report.lines, told);
    QCOMPARE(report.failures.size(), failures);
    QCOMPARE(report.unreadable, QString());
    QCOMPARE(readFile(rig.settings), file);
    if (failures) {
        const QString notApplied = rig.engine->view(0).notApplied;
        QVERIFY(!notApplied.isEmpty());
        const ChannelEngine::ReloadReport again = rig.engine->reload();
        QCOMPARE(again.lines, QStringList{ReloadNothingChangedText(rig.settings)});
        QCOMPARE(again.failures.size(), failures); // still not running with the file's values
        QCOMPARE(rig.engine->view(0).notApplied, notApplied);
    }

    if (after == AfterReload::PortMoved) {
        const QString moved = rig.file("ports/COM9");
        QCOMPARE(rig.engine->portPath(0), moved);
        QVERIFY(present(moved));
        QVERIFY(!present(rig.portPath()));
        QTRY_COMPARE_WITH_TIMEOUT(emu.connectionCount(), 2, 5000);
        LocalProgram next;
        QVERIFY(next.open(moved, LocalProgram::Raw));
        QVERIFY(next.write("b"));
        QTRY_COMPARE(emu.connection(1)->received(), QByteArray("b"));
        return;
    }
    // The same port, the same program on it, the one connection, bytes both ways.
    QCOMPARE(rig.engine->portPath(0), rig.portPath());
    QVERIFY(rig.ch().port()->PortCreated());
    QVERIFY(present(rig.portPath()));
    QVERIFY(rig.waitTicks(2));
    QCOMPARE(emu.connectionCount(), 1);
    QVERIFY(emu.connection(0)->isOpen());
    QCOMPARE(rig.ch().status(), LinkConnected);
    QVERIFY(program.write("b"));
    QTRY_COMPARE(emu.connection(0)->received(), QByteArray("ab"));
    emu.connection(0)->send("c");
    QCOMPARE(program.read(1, 5s), QByteArray("c"));
    if (after == AfterReload::TraceOn) {
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(trace), 5000);
        QVERIFY(rig.ch().settings().Trace);
        return;
    }
    QVERIFY(!QFileInfo::exists(trace));
    const QString value = told.last().section(u' ', 2, 2); // "значение <value> не применено"
    QVERIFY2(rig.engine->view(0).notApplied.startsWith(value + QStringLiteral(": ")),
             qPrintable(rig.engine->view(0).notApplied));
    QVERIFY2(rig.engine->page(0).status.contains(QStringLiteral("; не применено ") + value),
             qPrintable(rig.engine->page(0).status));
    QCOMPARE(rig.c().COMName, QStringLiteral("COM6")); // the record is what runs
    QCOMPARE(rig.c().RemotePort, int32_t(emu.port()));

    // The file back at what runs: nothing to change, and nothing left to name.
    SaveChannelSettings(rig.c(), 0, rig.settings);
    QCOMPARE(
        rig.engine->reload().lines,
        QStringList{QStringLiteral("файл настроек %1 перечитан: изменений нет").arg(rig.settings)});
    QCOMPARE(rig.engine->view(0).notApplied, QString());
    QCOMPARE(emu.connectionCount(), 1);
}

// ChannelCount raised past the sections the file has: the channel added takes the defaults of
// its number, and the file, written by hand (its keys and values in an order of its own, line
// ends of one LF), stays byte for byte as it was, the same file.
void TestClientLink::reloadWithARaisedCountLeavesTheFile()
{
    EngineRig rig;
    const QByteArray ports = QFile::encodeName(rig.file("ports"));
    const QByteArray global =
        settingsText(dwordValue("ChannelCount", 3) + textValue("PortDirectory", ports))
            .mid(qsizetype(sizeof SettingsHeader) - 1);
    QByteArray text = SettingsHeader +
                      channelKey(2, dwordValue("Enabled", 0) + textValue("COMName", "COM7")) +
                      global + channelKey(1, dwordValue("Enabled", 0));
    QVERIFY(writeFile(rig.settings, text.replace("\r\n", "\n")));
    const QByteArray file = readFile(rig.settings);
    QVERIFY(!file.contains('\r'));
    const auto inode = [&rig] {
        struct stat st = {};
        return ::stat(QFile::encodeName(rig.settings).constData(), &st) == 0 ? st.st_ino : 0;
    };
    const ino_t before = inode();
    QVERIFY(before != 0);
    const ChannelEngine::ReloadReport report = rig.engine->reload();
    QCOMPARE(report.lines, QStringList{QStringLiteral("число каналов теперь 3 (было 2)")});
    QCOMPARE(rig.engine->channelCount(), 3);
    QCOMPARE(rig.engine->channel(2).settings(), DefaultChannelSettings(2, "MOLVAK"));
    QCOMPARE(rig.engine->channel(1).settings().COMName, QStringLiteral("COM7"));
    QCOMPARE(readFile(rig.settings), file);
    QCOMPARE(inode(), before);
}

LINVAR_EPOLL_TEST_MAIN(TestClientLink)
#include "tst_clientlink.moc"
