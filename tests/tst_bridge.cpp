// The byte bridge end to end: pyserial on the channel's pseudo-terminal, and on the TCP side
// socat, the converter and relay emulators, or peers of a server channel, all on loopback.
#include "engine/channelengine.h"
#include "engine/net/clientlink.h"
#include "engine/net/peerlistener.h"
#include "engine/protocol/linkstatus.h"
#include "engine/protocol/rfc2217.h"
#include "engine/protocol/telnet.h"
#include "platform/resourcelimits.h"
#include "platform/virtualport.h"
#include "support/bytes.h"
#include "support/converteremu.h"
#include "support/enginerig.h"
#include "support/epollmain.h"
#include "support/localprogram.h"
#include "support/pythonpeer.h"
#include "support/relayemu.h"
#include "support/watch.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{

constexpr qsizetype MiB = 1024 * 1024;
// Most the engine may hold for one destination: its bound, plus the one block it may add
// after the last check (a port read, doubled by escaping, or one socket read).
constexpr qint64 QueueLimit = ChannelEngine::QueueBound + 256 * 1024;

// Takes the COM-PORT-OPTION frames (IAC SB 44 ... IAC SE) off the front of a stream; returns
// them in order. Escaped data never holds IAC SB, so a frame cannot be mistaken for data.
QList<QByteArray> takeFrames(QByteArray &stream)
{
    QList<QByteArray> frames;
    while (stream.startsWith(hex("fffa2c"))) {
        const qsizetype end = stream.indexOf(hex("fff0"));
        if (end < 0)
            break;
        frames.append(stream.left(end + 2));
        stream.remove(0, end + 2);
    }
    return frames;
}

// Empty when a equals b; otherwise where and how they differ, for a failure message.
QString difference(const QByteArray &a, const QByteArray &b)
{
    if (a == b)
        return {};
    qsizetype at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at])
        ++at;
    return QStringLiteral("sizes %1 and %2, first difference at byte %3: %4 / %5")
        .arg(a.size())
        .arg(b.size())
        .arg(at)
        .arg(QString::fromLatin1(a.mid(at, 8).toHex(' ')),
             QString::fromLatin1(b.mid(at, 8).toHex(' ')));
}

#define SKIP_WITHOUT_PYSERIAL()                                                                    \
    do {                                                                                           \
        if (const QString why = PythonPeer::missingModules({QStringLiteral("serial")});            \
            !why.isEmpty())                                                                        \
            QSKIP(qPrintable(why));                                                                \
    } while (false)

} // namespace

class TestBridge : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void bulkBothWays_data();
    void bulkBothWays();
    void serverPeers_data();
    void serverPeers();
    void serverPeersAreToldTheLine();
    void lineOrderLostIsToldOnce();
    void peerFailureStaysWithThatPeer_data();
    void peerFailureStaysWithThatPeer();
    void stalledPeerIsClosedOthersLoseNothing();
    void stalledSideHoldsTheOtherBack_data();
    void stalledSideHoldsTheOtherBack();
    void linkLostWhileHeldBackFreesTheProgram();
    void peerPurgeDropsTheQueueItNames_data();
    void peerPurgeDropsTheQueueItNames();
    void farEndThatClosesLosesNothing_data();
    void farEndThatClosesLosesNothing();
    void relayRoutesBlocksByStatus();
    void bytesWrittenWhileLinkIsDownAreDropped();
    void quietChannelWakesNobody();
    void reloadOfARunningServer_data();
    void reloadOfARunningServer();
    void acceptPausesWhenOutOfDescriptors();
};

void TestBridge::initTestCase()
{
    static QTemporaryDir home;
    QVERIFY(home.isValid());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", home.path().toUtf8());
}

void TestBridge::bulkBothWays_data()
{
    QTest::addColumn<bool>("socat");
    QTest::addColumn<bool>("nvt");
    QTest::newRow("emulator, NVT off") << false << false;
    QTest::newRow("emulator, NVT on") << false << true;
    QTest::newRow("socat, NVT off") << true << false;
    QTest::newRow("socat, NVT on") << true << true;
}

void TestBridge::bulkBothWays()
{
    QFETCH(bool, socat);
    QFETCH(bool, nvt);
    SKIP_WITHOUT_PYSERIAL();
    const QString socatPath = QStandardPaths::findExecutable(QStringLiteral("socat"));
    if (socat && socatPath.isEmpty())
        QSKIP("socat is not installed");

    EngineRig rig;
    const QByteArray toNet = RandomWithFF(MiB, 1, 4);
    const QByteArray toPort = RandomWithFF(MiB, 2, 4);
    const QByteArray onWire = nvt ? NvtEscaped(toNet) : toNet;
    QVERIFY(writeFile(rig.file("program-sends"), toNet));

    // socat reads what it sends from a file that grows once the program holds the port, and
    // keeps what it receives in another.
    ConverterEmu emu;
    QProcess socatProcess;
    quint16 port = 0;
    if (socat) {
        port = closedPort();
        QVERIFY(writeFile(rig.file("socat-sends"), {}));
        socatProcess.start(socatPath,
                           {QStringLiteral("-b65536"),
                            QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr").arg(port),
                            QStringLiteral("OPEN:%1,rdonly,ignoreeof!!CREATE:%2")
                                .arg(rig.file("socat-sends"), rig.file("socat-got"))});
        QVERIFY(socatProcess.waitForStarted());
    } else {
        QVERIFY(emu.listen());
        port = emu.port();
    }
    const auto farEndGot = [&]() -> QByteArray {
        if (socat)
            return readFile(rig.file("socat-got"));
        return emu.connection(0) ? emu.connection(0)->received() : QByteArray();
    };
    const auto farEndSize = [&]() -> qint64 {
        return socat ? QFileInfo(rig.file("socat-got")).size() : farEndGot().size();
    };

    rig.direct(port, nvt);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    // socat may take a moment to listen; the link retries each second.
    QTRY_COMPARE_WITH_TIMEOUT(rig.ch().status(), LinkConnected, 10000);

    PythonPeer program;
    START_PROGRAM(program, "bulk_program.py", rig.portPath(), QStringLiteral("--baud"),
                  QStringLiteral("19200"), QStringLiteral("--send"), rig.file("program-sends"),
                  QStringLiteral("--expect"), QString::number(toPort.size()),
                  QStringLiteral("--out"), rig.file("program-got"), QStringLiteral("--timeout"),
                  QStringLiteral("40"));
    const QByteArray farEndSends = nvt ? NvtEscaped(toPort) : toPort;
    if (socat)
        QVERIFY(writeFile(rig.file("socat-sends"), farEndSends, QIODevice::Append));
    else
        emu.connection(0)->send(farEndSends);

    QVERIFY(program.waitForFinished(50s));
    QVERIFY2(program.succeeded(), qPrintable(program.errorString()));
    const QByteArray programGot = readFile(rig.file("program-got"));
    QVERIFY2(programGot == toPort, qPrintable(difference(programGot, toPort)));

    QTRY_VERIFY_WITH_TIMEOUT(farEndSize() >= onWire.size(), 20000);
    QTest::qWait(200); // nothing more may follow
    QByteArray got = farEndGot();
    if (nvt) {
        // The frame for the speed at connect time, then those of the program's open: its 19200
        // baud and its flush of what it had not read (pyserial flushes at open).
        QCOMPARE(takeFrames(got),
                 (QList<QByteArray>{SetBaudrateFrame(uint32_t(VirtualPort::InitialBaudrate)),
                                    SetBaudrateFrame(19200), PurgeFrame(FlushInput).bytes}));
    }
    QVERIFY2(got == onWire, qPrintable(difference(got, onWire)));

    // BytesOut counts the bytes as escaped for the wire, BytesIn as decoded for the port.
    QCOMPARE(rig.ch().bytesOut(), uint32_t(onWire.size()));
    QCOMPARE(rig.ch().bytesIn(), uint32_t(toPort.size()));
    QCOMPARE(rig.ch().status(), LinkConnected);

    if (socat) {
        socatProcess.kill();
        socatProcess.waitForFinished(5000);
    }
}

void TestBridge::serverPeers_data()
{
    QTest::addColumn<bool>("nvt");
    QTest::newRow("NVT off") << false;
    QTest::newRow("NVT on") << true;
}

void TestBridge::serverPeers()
{
    QFETCH(bool, nvt);
    SKIP_WITHOUT_PYSERIAL();
    EngineRig rig;
    const quint16 port = closedPort();
    rig.server(port, nvt, 3);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QVERIFY(rig.ch().listener()->isListening());
    const QByteArray greeting =
        nvt ? SetBaudrateFrame(uint32_t(rig.ch().port()->Baudrate())) + PeerOfferBytes()
            : QByteArray();

    QObject owner;
    std::vector<RecordingConnection *> peers;
    for (int k = 0; k < 3; ++k) {
        peers.push_back(RecordingConnection::connectTo(port, 0, &owner));
        QVERIFY(peers.back());
        QTRY_COMPARE(rig.ch().server()->count(), k + 1);
    }
    QCOMPARE(rig.listedPeers(),
             (QList<quint16>{peers[0]->localPort(), peers[1]->localPort(), peers[2]->localPort()}));
    for (RecordingConnection *peer : peers)
        QTRY_COMPARE(peer->received(), greeting);

    // One over the limit: greeted like the others, then closed; the three stay.
    RecordingConnection *extra = RecordingConnection::connectTo(port, 0, &owner);
    QVERIFY(extra);
    QTRY_VERIFY(!extra->isOpen());
    QCOMPARE(extra->received(), greeting);
    QCOMPARE(rig.ch().server()->count(), 3);

    // The program sets its speed and writes one block: every peer gets both.
    const QByteArray block = hex("41ff42ff00");
    PythonPeer program;
    START_PROGRAM(program, "serial_peer.py", QStringLiteral("--baud"), QStringLiteral("19200"),
                  rig.portPath(), QStringLiteral("write:41ff42ff00"), QStringLiteral("read:12:15"));
    // pyserial flushes its input at open: PURGE-DATA 1.
    const QByteArray expected =
        greeting +
        (nvt ? hex("fffa2c0100004b00fff0") + hex("fffa2c0c01fff0") + NvtEscaped(block) : block);
    for (RecordingConnection *peer : peers)
        QTRY_COMPARE_WITH_TIMEOUT(peer->received(), expected, 10000);
    QCOMPARE(rig.ch().bytesOut(), uint32_t(nvt ? NvtEscaped(block).size() : block.size()));

    // Each peer's block reaches the port whole; one after the other, so the order is known.
    QByteArray toPort;
    for (int k = 0; k < 3; ++k) {
        const QByteArray piece = QByteArray("P") + char('0' + k) + hex("ff0a");
        toPort += piece;
        peers[size_t(k)]->send(nvt ? NvtEscaped(piece) : piece);
        QTRY_COMPARE(rig.ch().bytesIn(), uint32_t(toPort.size()));
    }
    QCOMPARE(program.waitForLine(QStringLiteral("READ"), 15s),
             QStringLiteral("READ ") + QString::fromLatin1(toPort.toHex()));
    QVERIFY(program.waitForFinished(10s));
    QVERIFY2(program.succeeded(), qPrintable(program.errorString()));

    // As soon as one peer leaves, a newcomer stays, at the end of the list.
    peers[1]->close();
    QTRY_COMPARE(rig.ch().server()->count(), 2);
    RecordingConnection *newcomer = RecordingConnection::connectTo(port, 0, &owner);
    QVERIFY(newcomer);
    QTRY_COMPARE(rig.ch().server()->count(), 3);
    QTest::qWait(300);
    QVERIFY(newcomer->isOpen());
    QCOMPARE(rig.listedPeers(),
             (QList<quint16>{peers[0]->localPort(), peers[2]->localPort(), newcomer->localPort()}));
    if (nvt)
        QTRY_COMPARE(newcomer->received(),
                     SetBaudrateFrame(uint32_t(rig.ch().port()->Baudrate())) + PeerOfferBytes());
    else
        QVERIFY(newcomer->received().isEmpty());

    // The channel listens on every address: a peer from another loopback address is admitted
    // as any other, and leaves as any other.
    newcomer->close();
    QTRY_COMPARE(rig.ch().server()->count(), 2);
    RecordingConnection *elsewhere =
        RecordingConnection::connectTo(QHostAddress(QStringLiteral("127.0.0.2")), port, 0, &owner);
    QVERIFY(elsewhere);
    QTRY_COMPARE(rig.ch().server()->count(), 3);
    QCOMPARE(rig.listedPeers().last(), elsewhere->localPort());
    if (nvt)
        QTRY_COMPARE(elsewhere->received(),
                     SetBaudrateFrame(uint32_t(rig.ch().port()->Baudrate())) + PeerOfferBytes());
    elsewhere->close();
    QTRY_COMPARE(rig.ch().server()->count(), 2);
    // Peers never move a server channel's status.
    QCOMPARE(rig.ch().status(), LinkWaiting);
}

// Each peer is told what it was not told yet: a newcomer the speed and what differs from a new
// port's line, a change of the line only that change, to every peer.
void TestBridge::serverPeersAreToldTheLine()
{
    SKIP_WITHOUT_PYSERIAL();
    EngineRig rig;
    const quint16 port = closedPort();
    rig.server(port, true, 3);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    const QString next = rig.file("next");
    PythonPeer program;
    START_PROGRAM(program, "serial_peer.py", QStringLiteral("--baud"), QStringLiteral("19200"),
                  rig.portPath(), QStringLiteral("stopbits:2"), QStringLiteral("waitfile:") + next,
                  QStringLiteral("rtscts:1"), QStringLiteral("read:1"));
    QTRY_VERIFY(rig.ch().port()->line().stopBits == LineSettings::StopBits::Two);

    QObject owner;
    RecordingConnection *first = RecordingConnection::connectTo(port, 0, &owner);
    QVERIFY(first);
    const QByteArray greeting = SetBaudrateFrame(19200) + hex("fffa2c0402fff0") + PeerOfferBytes();
    QTRY_COMPARE(first->received(), greeting);

    QVERIFY(writeFile(next, "go"));
    const QByteArray control = hex("fffa2c0503fff0");
    QTRY_COMPARE(first->received(), greeting + control);
    RecordingConnection *second = RecordingConnection::connectTo(port, 0, &owner);
    QVERIFY(second);
    QTRY_COMPARE(second->received(),
                 SetBaudrateFrame(19200) + hex("fffa2c0402fff0") + control + PeerOfferBytes());
    first->send("K");
    QVERIFY(program.waitForFinished(10s));
    QVERIFY2(program.succeeded(), qPrintable(program.errorString()));
    QCOMPARE(first->received(), greeting + control);
}

// With NVT on and the order set refused as the user's limit of inotify instances refuses it,
// the channel says so once, in the trace and the journal, naming the limit, and serves on:
// bytes both ways and the program's change of speed reach their ends.
void TestBridge::lineOrderLostIsToldOnce()
{
    EngineRig rig;
    const quint16 port = closedPort();
    rig.server(port, true, 1);
    rig.ch().port()->setOrderSetErrorForTests(EMFILE);
    rig.engine->setTraceWatched(0, true);
    QSignalSpy journal(rig.engine.get(), &ChannelEngine::journal);
    QStringList trace;
    connect(rig.engine.get(), &ChannelEngine::traceLines, this,
            [&trace](int, const QStringList &lines) { trace += lines; });
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    const QString event = QStringLiteral("порядок смены линии среди байтов не соблюдается: ") +
                          InotifyInstanceErrorText(EMFILE);
    QVERIFY(event.contains(QStringLiteral("fs.inotify.max_user_instances")));
    QTRY_COMPARE(journal.size(), 1);
    QCOMPARE(journal[0][0].toString(), QStringLiteral("COM6: ") + event);
    QTRY_VERIFY2(trace.join(u'\n').contains(event), qPrintable(trace.join(u'\n')));

    LocalProgram program;
    QVERIFY(program.open(rig.portPath(), LocalProgram::Raw));
    QObject owner;
    RecordingConnection *peer = RecordingConnection::connectTo(port, 0, &owner);
    QVERIFY(peer);
    QTRY_COMPARE(rig.ch().server()->count(), 1);
    const QByteArray greeting =
        SetBaudrateFrame(uint32_t(rig.ch().port()->Baudrate())) + PeerOfferBytes();
    QTRY_COMPARE(peer->received(), greeting);
    QVERIFY(program.write("before"));
    QTRY_COMPARE(peer->received(), greeting + "before");
    QVERIFY(program.setSpeed(B19200));
    QTRY_COMPARE(peer->received(), greeting + "before" + SetBaudrateFrame(19200));
    QVERIFY(program.write("after"));
    QTRY_COMPARE(peer->received(), greeting + "before" + SetBaudrateFrame(19200) + "after");
    peer->send("to the port");
    QTRY_COMPARE(program.received(), QByteArray("to the port"));
    QCOMPARE(journal.size(), 1);
    QCOMPARE(trace.filter(event).size(), 1);
}

void TestBridge::peerFailureStaysWithThatPeer_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("peer closes") << false;
    QTest::newRow("peer connection reset") << true;
}

void TestBridge::peerFailureStaysWithThatPeer()
{
    QFETCH(bool, reset);
    SKIP_WITHOUT_PYSERIAL();
    EngineRig rig;
    const quint16 port = closedPort();
    rig.server(port, false, 8);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QObject owner;
    std::vector<RecordingConnection *> peers;
    for (int k = 0; k < 3; ++k) {
        peers.push_back(RecordingConnection::connectTo(port, 0, &owner));
        QVERIFY(peers.back());
        QTRY_COMPARE(rig.ch().server()->count(), k + 1);
    }

    const QString go = rig.file("go");
    PythonPeer program;
    START_PROGRAM(program, "serial_peer.py", rig.portPath(), QStringLiteral("write:0102"),
                  QStringLiteral("waitfile:%1:15").arg(go), QStringLiteral("write:0304"),
                  QStringLiteral("read:2:15"));
    for (RecordingConnection *peer : peers)
        QTRY_COMPARE(peer->received(), hex("0102"));

    peers[1]->close(reset);
    QTRY_COMPARE(rig.ch().server()->count(), 2);
    QCOMPARE(rig.listedPeers(), (QList<quint16>{peers[0]->localPort(), peers[2]->localPort()}));
    QVERIFY(writeFile(go, {}));
    QTRY_COMPARE(peers[0]->received(), hex("01020304"));
    QTRY_COMPARE(peers[2]->received(), hex("01020304"));
    QVERIFY(peers[0]->isOpen());
    QVERIFY(peers[2]->isOpen());
    QCOMPARE(peers[1]->received(), hex("0102"));

    // The listener goes on serving: a new peer is admitted and reaches the port.
    RecordingConnection *newcomer = RecordingConnection::connectTo(port, 0, &owner);
    QVERIFY(newcomer);
    QTRY_COMPARE(rig.ch().server()->count(), 3);
    newcomer->send(hex("0506"));
    QCOMPARE(program.waitForLine(QStringLiteral("READ"), 15s), QStringLiteral("READ 0506"));
    QVERIFY(program.waitForFinished(10s));
    QVERIFY2(program.succeeded(), qPrintable(program.errorString()));
}

void TestBridge::stalledPeerIsClosedOthersLoseNothing()
{
    SKIP_WITHOUT_PYSERIAL();
    EngineRig rig;
    const auto timeout = std::chrono::milliseconds(1000);
    rig.engine->setStalledPeerTimeout(timeout);
    const quint16 port = closedPort();
    rig.server(port, false, 8);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QObject owner;
    std::vector<RecordingConnection *> peers;
    for (int k = 0; k < 3; ++k) {
        // The middle one reads nothing, through a small window so that it fills quickly.
        peers.push_back(RecordingConnection::connectTo(port, k == 1 ? 4096 : 0, &owner));
        QVERIFY(peers.back());
        QTRY_COMPARE(rig.ch().server()->count(), k + 1);
    }
    peers[1]->setReading(false);

    const QByteArray data = RandomWithFF(8 * MiB, 3, 4);
    QVERIFY(writeFile(rig.file("program-sends"), data));
    PeakSampler queued([&rig] { return rig.peerQueue(); });
    PythonPeer program;
    START_PROGRAM(program, "bulk_program.py", rig.portPath(), QStringLiteral("--send"),
                  rig.file("program-sends"), QStringLiteral("--timeout"), QStringLiteral("45"));
    QElapsedTimer sinceStart;
    sinceStart.start();

    // Seen from the engine's side: the stalled peer's own end still holds the bytes queued
    // before the close, so it learns of the close only once it reads again.
    QTRY_COMPARE_WITH_TIMEOUT(rig.ch().server()->count(), 2, int(timeout.count()) + 10000);
    QVERIFY2(sinceStart.elapsed() >= timeout.count(),
             qPrintable(QStringLiteral("closed after %1 ms").arg(sinceStart.elapsed())));
    QCOMPARE(rig.listedPeers(), (QList<quint16>{peers[0]->localPort(), peers[2]->localPort()}));

    QTRY_VERIFY_WITH_TIMEOUT(peers[0]->received().size() >= data.size() &&
                                 peers[2]->received().size() >= data.size(),
                             40000);
    QVERIFY(program.waitForFinished(20s));
    QVERIFY2(program.succeeded(), qPrintable(program.errorString()));
    QVERIFY2(peers[0]->received() == data, qPrintable(difference(peers[0]->received(), data)));
    QVERIFY2(peers[2]->received() == data, qPrintable(difference(peers[2]->received(), data)));
    QVERIFY(peers[1]->received().size() < data.size());
    QVERIFY2(queued.peak() <= QueueLimit,
             qPrintable(QStringLiteral("a peer queue reached %1 bytes").arg(queued.peak())));
}

void TestBridge::stalledSideHoldsTheOtherBack_data()
{
    QTest::addColumn<bool>("programStalls"); // otherwise the far end stops reading
    QTest::addColumn<bool>("serverPeer");    // the far end is a server channel's one peer
    QTest::newRow("local program stops reading") << true << false;
    QTest::newRow("converter stops reading") << false << false;
    // Shorter than the stalled-peer timeout: the peer's own drain must resume the port.
    QTest::newRow("server peer stops reading for 3 s") << false << true;
    QTest::newRow("local program stops reading, a server peer sends") << true << true;
}

void TestBridge::stalledSideHoldsTheOtherBack()
{
    QFETCH(bool, programStalls);
    QFETCH(bool, serverPeer);
    SKIP_WITHOUT_PYSERIAL();
    EngineRig rig;
    ConverterEmu emu;
    QObject owner;
    RecordingConnection *converter = nullptr; // the far end, converter or peer
    if (serverPeer) {
        const quint16 port = closedPort();
        rig.server(port, false, 8);
        QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
        converter = RecordingConnection::connectTo(port, 4096, &owner);
        QVERIFY(converter);
        QTRY_COMPARE(rig.ch().server()->count(), 1);
    } else {
        emu.setReceiveBuffer(programStalls ? 0 : 4096);
        QVERIFY(emu.listen());
        rig.direct(emu.port(), programStalls);
        QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
        QTRY_COMPARE_WITH_TIMEOUT(rig.ch().status(), LinkConnected, 5000);
        converter = emu.connection(0);
    }
    constexpr int StallMs = 3000;
    constexpr auto StalledPeerTimeout = std::chrono::milliseconds(StallMs + 1000);
    rig.engine->setStalledPeerTimeout(StalledPeerTimeout);
    QElapsedTimer stalledFor;

    const QByteArray data = RandomWithFF(6 * MiB, 4, 4);
    PythonPeer program;
    if (programStalls) {
        PeakSampler toPort([&rig] { return rig.ch().port()->bytesToWrite(); });
        PeakSampler readAhead([&rig, serverPeer] {
            if (!serverPeer)
                return rig.ch().link()->bytesAvailable();
            return rig.ch().server()->count() > 0
                       ? rig.ch().server()->connection(0)->bytesAvailable()
                       : qint64(0);
        });
        START_PROGRAM(program, "bulk_program.py", rig.portPath(), QStringLiteral("--expect"),
                      QString::number(data.size()), QStringLiteral("--out"),
                      rig.file("program-got"), QStringLiteral("--read-delay"),
                      QString::number(StallMs / 1000.0), QStringLiteral("--timeout"),
                      QStringLiteral("45"));
        // Kept small so that the kernel's buffers on both ends hold well under the 6 MiB sent:
        // the sender's own (autotuned up to tcp_wmem's maximum, 4 MiB) would otherwise take
        // most of it, and the check below would depend on how far autotuning went.
        converter->setSendBuffer(64 * 1024);
        converter->send(serverPeer ? data : NvtEscaped(data));
        QTest::qWait(StallMs - 1000);
        // The converter (or peer) is held back by TCP instead of the engine taking everything.
        QVERIFY2(converter->bytesToWrite() > 0, "the engine took all the far end sent");
        QVERIFY(program.waitForFinished(50s));
        QVERIFY2(program.succeeded(), qPrintable(program.errorString()));
        const QByteArray got = readFile(rig.file("program-got"));
        QVERIFY2(got == data, qPrintable(difference(got, data)));
        QCOMPARE(rig.ch().bytesIn(), uint32_t(data.size()));
        QVERIFY2(toPort.peak() <= QueueLimit,
                 qPrintable(QStringLiteral("port queue reached %1 bytes").arg(toPort.peak())));
        QVERIFY2(readAhead.peak() <= ClientLink::ReadAhead,
                 qPrintable(QStringLiteral("%1 bytes read ahead").arg(readAhead.peak())));
    } else {
        converter->setReading(false);
        stalledFor.start();
        PeakSampler toNet([&rig, serverPeer] {
            return serverPeer ? rig.peerQueue() : rig.ch().link()->bytesToWrite();
        });
        QVERIFY(writeFile(rig.file("program-sends"), data));
        START_PROGRAM(program, "bulk_program.py", rig.portPath(), QStringLiteral("--send"),
                      rig.file("program-sends"), QStringLiteral("--timeout"), QStringLiteral("45"));
        QTest::qWait(StallMs);
        // The program is held back: the engine has not taken all it wrote (the kernel's own
        // socket buffers hold a few MiB of it).
        QVERIFY2(
            rig.ch().bytesOut() < uint32_t(data.size()),
            qPrintable(QStringLiteral("%1 bytes taken from the port").arg(rig.ch().bytesOut())));
        QVERIFY(program.isRunning());
        converter->setReading(true);
        QVERIFY(program.waitForFinished(50s));
        QVERIFY2(program.succeeded(), qPrintable(program.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(converter->received().size() >= data.size(), 20000);
        QVERIFY2(converter->received() == data,
                 qPrintable(difference(converter->received(), data)));
        QCOMPARE(rig.ch().bytesOut(), uint32_t(data.size()));
        QVERIFY2(toNet.peak() <= QueueLimit,
                 qPrintable(QStringLiteral("link queue reached %1 bytes").arg(toNet.peak())));
    }
    if (serverPeer && !programStalls) {
        // Over the bound once, reading again since: the stalled-peer timeout passing later
        // must not close it.
        const qint64 pastTimeout =
            (StalledPeerTimeout + 2 * EngineRig::TickPeriod).count() - stalledFor.elapsed();
        if (pastTimeout > 0)
            QTest::qWait(int(pastTimeout));
        QCOMPARE(rig.listedPeers(), QList<quint16>{converter->localPort()}); // never dropped
    } else if (serverPeer) {
        QCOMPARE(rig.listedPeers(), QList<quint16>{converter->localPort()});
    } else {
        QCOMPARE(emu.connectionCount(), 1);
    }
}

void TestBridge::linkLostWhileHeldBackFreesTheProgram()
{
    // The program is blocked because the converter stopped reading; when that link dies the
    // held bytes go the way of any bytes while the link is down, and the program goes on.
    SKIP_WITHOUT_PYSERIAL();
    EngineRig rig;
    ConverterEmu emu;
    emu.setReceiveBuffer(4096);
    QVERIFY(emu.listen());
    rig.direct(emu.port(), false);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QTRY_COMPARE_WITH_TIMEOUT(rig.ch().status(), LinkConnected, 5000);
    RecordingConnection *converter = emu.connection(0);
    converter->setReading(false);

    const QByteArray data = RandomWithFF(6 * MiB, 7, 4);
    QVERIFY(writeFile(rig.file("program-sends"), data));
    PythonPeer program;
    START_PROGRAM(program, "bulk_program.py", rig.portPath(), QStringLiteral("--send"),
                  rig.file("program-sends"), QStringLiteral("--timeout"), QStringLiteral("45"));
    QTRY_VERIFY_WITH_TIMEOUT(rig.ch().link()->bytesToWrite() > ChannelEngine::QueueBound, 15000);
    QTest::qWait(500);
    QVERIFY(program.isRunning());

    emu.stopListening(); // reconnection attempts are refused from now on
    converter->close(true);
    QVERIFY2(program.waitForFinished(20s), "the program stayed blocked after the link was lost");
    QVERIFY2(program.succeeded(), qPrintable(program.errorString()));
    QVERIFY(rig.ch().status() == LinkError || rig.ch().status() == LinkConnecting);
}

void TestBridge::peerPurgeDropsTheQueueItNames_data()
{
    QTest::addColumn<int>("what"); // PURGE-DATA's value
    QTest::addColumn<bool>("outputDropped");
    QTest::addColumn<bool>("inputDropped");
    // pyserial's reset_input_buffer(): what the program wrote and the peer has not read yet.
    QTest::newRow("receive buffer: the program's output") << 1 << true << false;
    // reset_output_buffer(): what the peer wrote and the program has not read yet.
    QTest::newRow("transmit buffer: the program's input") << 2 << false << true;
    QTest::newRow("both") << 3 << true << true;
}

// A server channel whose program and peer both stop reading, each with bytes on the way to it;
// the peer's PURGE-DATA drops the queue it names and leaves the other whole.
void TestBridge::peerPurgeDropsTheQueueItNames()
{
    QFETCH(int, what);
    QFETCH(bool, outputDropped);
    QFETCH(bool, inputDropped);
    EngineRig rig;
    rig.engine->setStalledPeerTimeout(60s);
    const quint16 port = closedPort();
    rig.server(port, true, 1);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    LocalProgram program;
    QVERIFY(program.open(rig.portPath(), LocalProgram::Raw));
    QTRY_VERIFY(rig.ch().port()->isOpenByProgram());
    QObject owner;
    RecordingConnection *peer = RecordingConnection::connectTo(port, 4096, &owner);
    QVERIFY(peer);
    QTRY_COMPARE(rig.ch().server()->count(), 1);
    peer->setReading(false);

    // Toward the program: more than the terminal holds, less than the channel's bound, so that
    // the peer's later bytes are still read.
    const QByteArray input = RandomWithFF(192 * 1024, 11, 4);
    peer->send(NvtEscaped(input));
    QTRY_COMPARE_WITH_TIMEOUT(rig.ch().bytesIn(), uint32_t(input.size()), 10000);
    QVERIFY(rig.ch().port()->bytesToWrite() > 0);
    // Toward the peer: until the channel holds the program's bytes in the port.
    const QByteArray output = RandomWithFF(8 * MiB, 12, 4);
    program.write(output);
    QTRY_VERIFY_WITH_TIMEOUT(rig.ch().port()->bytesAvailable() >= VirtualPort::ReceiveBufferLimit,
                             20000);

    // The purge is taken once the channel has read it: nothing left unread on its side. (A
    // purge of the peer's own queue lets the program's bytes flow again at once, so the
    // trace's lines are a flood and no sign.)
    peer->send(hex("fffa2c0c") + char(what) + hex("fff0"));
    const QPointer<QTcpSocket> socket = rig.ch().server()->connection(0);
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            int inKernel = 0;
            return socket && peer->bytesToWrite() == 0 &&
                   ::ioctl(int(socket->socketDescriptor()), FIONREAD, &inKernel) == 0 &&
                   inKernel == 0 && socket->bytesAvailable() == 0;
        }(),
        10000);
    QTest::qWait(200);

    // Both read again, each told where the other's bytes end.
    const QByteArray end = "-- the end --";
    peer->send(end);
    program.write(end);
    program.readAsItComes();
    peer->setReading(true);
    QTRY_VERIFY_WITH_TIMEOUT(program.received().endsWith(end), 20000);
    NvtDecoder decoder;
    QByteArray atPeer;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            atPeer = peer->received();
            atPeer.resize(decoder.decode(atPeer.constData(), atPeer.size(), atPeer.data()));
            decoder.reset();
            return atPeer.endsWith(end);
        }(),
        30000);
    const QByteArray gotInput = program.received().chopped(end.size());
    const QByteArray gotOutput = atPeer.chopped(end.size());
    if (inputDropped) {
        // The terminal's own buffer had the first part; the channel's queue, dropped, the rest.
        QVERIFY2(gotInput.size() < input.size() && input.startsWith(gotInput),
                 qPrintable(difference(gotInput, input)));
    } else {
        QVERIFY2(gotInput == input, qPrintable(difference(gotInput, input)));
    }
    if (outputDropped) {
        // What had gone to the peer's socket, and what the program wrote after the purge.
        qsizetype same = 0;
        while (same < gotOutput.size() && same < output.size() && gotOutput[same] == output[same])
            ++same;
        QVERIFY2(gotOutput.size() < output.size() && output.endsWith(gotOutput.mid(same)),
                 qPrintable(difference(gotOutput, output)));
    } else {
        QVERIFY2(gotOutput == output, qPrintable(difference(gotOutput, output)));
    }
    QCOMPARE(rig.listedPeers(), QList<quint16>{peer->localPort()});
}

void TestBridge::farEndThatClosesLosesNothing_data()
{
    QTest::addColumn<bool>("server");
    QTest::newRow("converter of a client channel") << false;
    QTest::newRow("peer of a server channel") << true;
}

void TestBridge::farEndThatClosesLosesNothing()
{
    QFETCH(bool, server);
    SKIP_WITHOUT_PYSERIAL();
    EngineRig rig;
    ConverterEmu emu;
    QObject owner;
    RecordingConnection *farEnd = nullptr;
    if (server) {
        const quint16 port = closedPort();
        rig.server(port, false, 8);
        QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
        farEnd = RecordingConnection::connectTo(port, 0, &owner);
        QVERIFY(farEnd);
        QTRY_COMPARE(rig.ch().server()->count(), 1);
    } else {
        QVERIFY(emu.listen());
        rig.direct(emu.port(), false);
        QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
        QTRY_COMPARE_WITH_TIMEOUT(rig.ch().status(), LinkConnected, 5000);
        farEnd = emu.connection(0);
    }

    // The far end sends a bulk and closes at once, while the program is not reading yet: what
    // the engine and the kernel still hold when the close is seen belongs to the program.
    const QByteArray data = RandomWithFF(2 * MiB, 5, 4);
    PythonPeer program;
    START_PROGRAM(program, "bulk_program.py", rig.portPath(), QStringLiteral("--expect"),
                  QString::number(data.size()), QStringLiteral("--out"), rig.file("program-got"),
                  QStringLiteral("--read-delay"), QStringLiteral("2"), QStringLiteral("--timeout"),
                  QStringLiteral("40"));
    farEnd->send(data);
    farEnd->close();
    QVERIFY(program.waitForFinished(50s));
    QVERIFY2(program.succeeded(), qPrintable(program.errorString()));
    const QByteArray got = readFile(rig.file("program-got"));
    QVERIFY2(got == data, qPrintable(difference(got, data)));
    QCOMPARE(rig.ch().bytesIn(), uint32_t(data.size()));
    if (server)
        QCOMPARE(rig.ch().server()->count(), 0);
}

void TestBridge::relayRoutesBlocksByStatus()
{
    SKIP_WITHOUT_PYSERIAL();
    RelayEmu relay;
    QVERIFY(relay.listen());
    EngineRig rig;
    rig.engine->setRelayPort(relay.port());
    rig.c().Mode = ModeClient;
    rig.c().ClientType = ClientRelay;
    rig.c().UseNVT = false;
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QTRY_COMPARE_WITH_TIMEOUT(rig.ch().status(), LinkTryConverter, 5000);
    RecordingConnection *link = relay.connection(0);

    PythonPeer program;
    START_PROGRAM(program, "serial_peer.py", rig.portPath(), QStringLiteral("read:4:15"),
                  QStringLiteral("write:5859"), QStringLiteral("quiet:1"));
    // While the answer is awaited every block is an answer: counted, never written to the port.
    link->send("hello");
    QTRY_COMPARE(rig.ch().status(), LinkUnknownAnswer);
    QCOMPARE(rig.ch().bytesIn(), 5u);
    QTRY_COMPARE_WITH_TIMEOUT(rig.ch().status(), LinkTryConverter, 3000);
    // The joining answer takes its whole block, converter data behind it included.
    link->send("OK"
               "DATA");
    QTRY_COMPARE(rig.ch().status(), LinkConverterConnected);
    QCOMPARE(rig.ch().bytesIn(), 11u);
    // From now on blocks are data, whatever they say.
    link->send("BUSY");
    QCOMPARE(program.waitForLine(QStringLiteral("READ"), 15s), QStringLiteral("READ 42555359"));
    QCOMPARE(program.waitForLine(QStringLiteral("QUIET"), 15s), QStringLiteral("QUIET "));
    QVERIFY(program.waitForFinished(10s));
    QVERIFY2(program.succeeded(), qPrintable(program.errorString()));
    QCOMPARE(rig.ch().bytesIn(), 15u);
    QCOMPARE(rig.ch().status(), LinkConverterConnected);
    // And the program's bytes reach the converter behind the two CONN lines.
    QTRY_COMPARE(link->received(), QByteArray("CONN 7530 MOLVAK").repeated(2) + "XY");
}

void TestBridge::bytesWrittenWhileLinkIsDownAreDropped()
{
    SKIP_WITHOUT_PYSERIAL();
    EngineRig rig;
    ConverterEmu emu;
    QVERIFY(emu.listen());
    rig.direct(emu.port(), false);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QTRY_COMPARE_WITH_TIMEOUT(rig.ch().status(), LinkConnected, 5000);

    const QString lost = rig.file("lost");
    const QString back = rig.file("back");
    PythonPeer program;
    START_PROGRAM(program, "serial_peer.py", rig.portPath(),
                  QStringLiteral("waitfile:%1:15").arg(lost), QStringLiteral("write:4c4f5354"),
                  QStringLiteral("waitfile:%1:15").arg(back), QStringLiteral("write:4241434b"));
    emu.stopListening();
    emu.connection(0)->close();
    QTRY_COMPARE(rig.ch().status(), LinkError);
    QVERIFY(writeFile(lost, {}));
    // Taken from the port and counted, but there is no link to carry it.
    QTRY_COMPARE_WITH_TIMEOUT(rig.ch().bytesOut(), 4u, 5000);

    QVERIFY(emu.listen(emu.port()));
    QTRY_COMPARE_WITH_TIMEOUT(emu.connectionCount(), 2, 5000);
    QTRY_COMPARE(rig.ch().status(), LinkConnected);
    QVERIFY(writeFile(back, {}));
    QTRY_COMPARE(emu.connection(1)->received(), QByteArray("BACK"));
    QVERIFY(program.waitForFinished(10s));
    QVERIFY2(program.succeeded(), qPrintable(program.errorString()));
    QTest::qWait(300);
    QCOMPARE(emu.connection(1)->received(), QByteArray("BACK"));
    QVERIFY(emu.connection(0)->received().isEmpty());
    QCOMPARE(rig.ch().bytesOut(), 8u);
}

// Nothing changes, nobody is woken: the reconnect tick (made short here) publishes no view that
// has not changed, and one watch of the counters brings one countsChanged however many blocks
// follow.
void TestBridge::quietChannelWakesNobody()
{
    ConverterEmu emu;
    QVERIFY(emu.listen());
    EngineRig rig;
    rig.direct(emu.port(), false);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QTRY_COMPARE_WITH_TIMEOUT(rig.ch().status(), LinkConnected, 5000);
    QSignalSpy views(rig.engine.get(), &ChannelEngine::viewChanged);
    QSignalSpy counts(rig.engine.get(), &ChannelEngine::countsChanged);
    int ticks = 0;
    QObject::connect(rig.ch().tickTimer(), &QTimer::timeout, rig.engine.get(),
                     [&ticks] { ++ticks; });
    rig.ch().tickTimer()->setInterval(10);
    QTRY_VERIFY_WITH_TIMEOUT(ticks >= 20, 5000);
    QCOMPARE(views.size(), 0);

    rig.engine->watchCounts();
    for (uint32_t k = 1; k <= 5; ++k) {
        emu.connection(0)->send("x");
        QTRY_COMPARE(rig.ch().bytesIn(), k);
    }
    const int ticksBefore = ticks;
    QTRY_VERIFY(ticks >= ticksBefore + 5);
    QCOMPARE(counts.size(), 1);
    rig.engine->watchCounts();
    emu.connection(0)->send("y");
    QTRY_COMPARE(rig.engine->counts(0).bytesIn, 6u);
    QTRY_COMPARE(counts.size(), 2);
    QCOMPARE(views.size(), 0);
    QCOMPARE(rig.ch().status(), LinkConnected);
}

void TestBridge::reloadOfARunningServer_data()
{
    QTest::addColumn<int>("newPort");     // 0: a free port; -1: one another program holds
    QTest::addColumn<QString>("failure"); // how the report's failure begins; empty: none
    QTest::newRow("LocalPort 99999999")
        << 99999999
        << "COM6: значение LocalPort не применено, канал работает как прежде: Локальный порт "
           "99999999 вне допустимого диапазона 1..65535";
    QTest::newRow("LocalPort another program holds")
        << -1
        << "COM6: значение LocalPort не применено, канал работает как прежде: Не удалось "
           "открыть порт %1 для входящих соединений: ";
    QTest::newRow("LocalPort free") << 0 << QString();
}

// A reload through the engine that moves a running server channel to another TCP port: a port
// it cannot use leaves its listener, its peer and its local program as they were, and the
// status names the value; a free one moves the listener there (the old port closed, its peers
// with it) and keeps the local program on its port.
void TestBridge::reloadOfARunningServer()
{
    QFETCH(int, newPort);
    QFETCH(QString, failure);
    EngineRig rig;
    const quint16 port = closedPort();
    rig.server(port, false, 4);
    rig.c().Enabled = true;
    SaveChannelSettings(rig.c(), 0, rig.settings);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    LocalProgram program;
    QVERIFY(program.open(rig.portPath(), LocalProgram::Raw));
    QObject owner;
    RecordingConnection *peer = RecordingConnection::connectTo(port, 0, &owner);
    QVERIFY(peer);
    QTRY_COMPARE(rig.ch().server()->count(), 1);

    QTcpServer other; // another program on the port the file asks for
    if (newPort == -1) {
        QVERIFY(other.listen(QHostAddress::Any, 0));
        newPort = other.serverPort();
        failure = failure.arg(newPort);
    } else if (newPort == 0) {
        newPort = closedPort();
    }
    VcpChannel edited = rig.c();
    edited.LocalPort = newPort;
    SaveChannelSettings(edited, 0, rig.settings);
    const QByteArray file = readFile(rig.settings);
    const ChannelEngine::ReloadReport report = rig.engine->reload();
    // A restart is told only where the channel took it; a refused one by its refusal alone.
    if (failure.isEmpty())
        QCOMPARE(report.lines,
                 QStringList{QStringLiteral("COM6: изменено LocalPort, канал перезапускается")});
    QCOMPARE(readFile(rig.settings), file);
    QVERIFY(rig.ch().listener()->isListening());
    QVERIFY(QFileInfo(rig.portPath()).isSymLink());

    if (failure.isEmpty()) {
        QCOMPARE(report.failures, QStringList());
        QTRY_VERIFY(!peer->isOpen());
        QVERIFY(!RecordingConnection::connectTo(port, 0, &owner));
        RecordingConnection *newcomer = RecordingConnection::connectTo(quint16(newPort), 0, &owner);
        QVERIFY(newcomer);
        QTRY_COMPARE(rig.ch().server()->count(), 1);
        QVERIFY(program.write("x"));
        QTRY_COMPARE(newcomer->received(), QByteArray("x"));
        return;
    }
    QCOMPARE(report.failures.size(), 1);
    QVERIFY2(report.failures.first().startsWith(failure), qPrintable(report.failures.first()));
    QCOMPARE(report.lines, report.failures);
    QVERIFY(rig.engine->view(0).notApplied.startsWith(QStringLiteral("LocalPort: ")));
    // The peer and the local program hear each other as before, and the port takes newcomers.
    QVERIFY(peer->isOpen());
    QVERIFY(program.write("x"));
    QTRY_COMPARE(peer->received(), QByteArray("x"));
    peer->send("y");
    QCOMPARE(program.read(1, 5s), QByteArray("y"));
    QVERIFY(RecordingConnection::connectTo(port, 0, &owner));
    QTRY_COMPARE(rig.ch().server()->count(), 2);
    QVERIFY(peer->isOpen());
    QCOMPARE(rig.c().LocalPort, int32_t(port));
}

namespace
{
// The process's CPU time so far (user and system), from /proc/<pid>/stat; -1 when unreadable.
qint64 cpuTimeMs(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The fields after the command's closing parenthesis, from the state on: utime and stime
    // are the 12th and 13th of them.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return (fields[11].toLongLong() + fields[12].toLongLong()) * 1000 / ::sysconf(_SC_CLK_TCK);
}

// The lowest descriptor numbers the process has free, in order (at most count of them).
QList<int> freeNumbers(qint64 pid, int count)
{
    QList<int> used;
    for (const QString &entry :
         QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::Files | QDir::System))
        used << entry.toInt();
    QList<int> free;
    for (int n = 0; free.size() < count && n < 1 << 16; ++n) {
        if (!used.contains(n))
            free << n;
    }
    return free;
}

// Waits until a line of the process's standard output begins with line, at most timeout.
bool waitForLine(QProcess &process, QByteArray &seen, const QByteArray &line,
                 std::chrono::milliseconds timeout)
{
    QElapsedTimer clock;
    clock.start();
    while (!seen.contains('\n' + line) && clock.elapsed() < timeout.count()) {
        process.waitForReadyRead(50);
        seen += process.readAllStandardOutput();
    }
    return seen.contains('\n' + line);
}
} // namespace

// A process out of descriptors, its soft RLIMIT_NOFILE lowered so that two peers take the last
// free numbers and a third waits in the kernel's queue: the failing accept pauses for a moment
// each time (told once) instead of being tried again at once without end, which held a core
// at 100 %; once a peer leaves, the waiting one is accepted. The listener runs in a process of
// its own (helpers/starved_listener.cpp), on the program's event loop.
void TestBridge::acceptPausesWhenOutOfDescriptors()
{
    const quint16 port = closedPort();
    QProcess listener;
    listener.start(QStringLiteral(STARVED_LISTENER), {QString::number(port), QStringLiteral("50")});
    QVERIFY(listener.waitForStarted(10000));
    QByteArray seen = "\n";
    QVERIFY2(waitForLine(listener, seen, "listening", 10s), seen.constData());
    const qint64 pid = listener.processId();
    const QList<int> free = freeNumbers(pid, 2);
    QCOMPARE(free.size(), 2);
    rlimit lowered{};
    QCOMPARE(::prlimit(pid_t(pid), RLIMIT_NOFILE, nullptr, &lowered), 0);
    lowered.rlim_cur = rlim_t(free.last() + 1);
    QCOMPARE(::prlimit(pid_t(pid), RLIMIT_NOFILE, &lowered, nullptr), 0);

    QObject owner;
    std::vector<RecordingConnection *> peers;
    for (int k = 0; k < 3; ++k) {
        peers.push_back(RecordingConnection::connectTo(port, 0, &owner));
        QVERIFY(peers.back());
    }
    QVERIFY2(waitForLine(listener, seen, "accepted 2", 5s), seen.constData());
    QVERIFY2(waitForLine(listener, seen, "paused не хватает дескрипторов файлов", 5s),
             (seen + listener.readAllStandardError()).constData());

    const qint64 cpuBefore = cpuTimeMs(pid);
    QElapsedTimer wall;
    wall.start();
    QVERIFY(!waitForLine(listener, seen, "accepted 3", 1s));
    const qint64 cpu = cpuTimeMs(pid) - cpuBefore;
    // A busy loop takes about all of it; a generous bound, for a loaded machine and sanitizers.
    QVERIFY2(cpuBefore >= 0 && cpu < wall.elapsed() / 2,
             qPrintable(QStringLiteral("%1 ms of CPU in %2 ms").arg(cpu).arg(wall.elapsed())));

    // A peer leaves: its number is free again, and the waiting peer is taken after a pause.
    peers[0]->close();
    QVERIFY2(waitForLine(listener, seen, "accepted 3", 5s), seen.constData());
    QCOMPARE(seen.count("\npaused "), 1);
    listener.kill();
    listener.waitForFinished(5000);
}

LINVAR_EPOLL_TEST_MAIN(TestBridge)
#include "tst_bridge.moc"
