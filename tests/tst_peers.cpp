// No peer costs another a byte, and every connection is bounded: a server channel with NVT,
// two peers and the local program streaming, by a table of what one peer does (PURGE-DATA 1,
// 2 and 3, FLOWCONTROL-SUSPEND, questions it never reads the answers of) with the sha256 of
// each direction compared; a client channel whose converter asks without reading and then
// takes nothing (closed and reconnected, told in the trace and the journal). Bounds are
// asserted on the queues' sizes.
#include "engine/channel/serverside.h"
#include "engine/channelengine.h"
#include "engine/net/clientlink.h"
#include "engine/protocol/rfc2217.h"
#include "engine/protocol/telnet.h"
#include "platform/virtualport.h"
#include "support/bytes.h"
#include "support/converteremu.h"
#include "support/enginerig.h"
#include "support/epollmain.h"
#include "support/pythonpeer.h"
#include "support/watch.h"

#include <QCryptographicHash>
#include <QPointer>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <functional>

#include <sys/ioctl.h>

using namespace std::chrono_literals;

namespace
{
constexpr qsizetype KiB = 1024;
constexpr qsizetype MiB = 1024 * KiB;

// The data of what a peer received: frames, negotiation and answers taken out.
QByteArray Decoded(QByteArray stream)
{
    NvtDecoder decoder;
    stream.truncate(decoder.decode(stream.constData(), stream.size(), stream.data()));
    return stream;
}

QByteArray Sha(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

QByteArray Command(uint8_t command, const QByteArray &value = {})
{
    return ComPortFrame(command, value);
}

// Questions whose answer is always the same: the signature, asked as a client asks it (a
// peer) or as a server does (a converter).
QByteArray SignatureQuestions(qsizetype bytes, bool asServer = false)
{
    const QByteArray one =
        Command(uint8_t(ComPort::Signature + (asServer ? ComPort::ServerOffset : 0)));
    QByteArray all;
    all.reserve(bytes + one.size());
    while (all.size() < bytes)
        all += one;
    return all;
}

} // namespace

class TestPeers : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void purgeIsTheAskersOwn_data();
    void purgeIsTheAskersOwn();
    void suspend_data();
    void suspend();
    void peerAskingWithoutReading();
    void converterAskingWithoutReading();
};

void TestPeers::initTestCase()
{
    if (const QString why = PythonPeer::missingModules({QStringLiteral("serial")}); !why.isEmpty())
        QSKIP(qPrintable(why));
}

void TestPeers::purgeIsTheAskersOwn_data()
{
    QTest::addColumn<int>("purge");
    QTest::addColumn<bool>("askerIsA");
    QTest::newRow("PURGE-DATA 1 by A") << 1 << true;
    QTest::newRow("PURGE-DATA 2 by A") << 2 << true;
    QTest::newRow("PURGE-DATA 3 by B") << 3 << false;
}

void TestPeers::purgeIsTheAskersOwn()
{
    // The asker reads nothing while it purges again and again; the other streams to the
    // program, which streams to both and starts reading late, so that both queues hold bytes
    // when the purges come. Everything the other sent reaches the program, and everything
    // the program sent reaches the other.
    QFETCH(int, purge);
    QFETCH(bool, askerIsA);
    EngineRig rig;
    rig.engine->setStalledPeerTimeout(60s); // nobody is closed for reading late here
    const quint16 port = closedPort();
    rig.server(port, true, 2);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QObject owner;
    RecordingConnection *a = RecordingConnection::connectTo(port, askerIsA ? 4096 : 0, &owner);
    QVERIFY(a);
    QTRY_COMPARE(rig.ch().server()->count(), 1);
    RecordingConnection *b = RecordingConnection::connectTo(port, askerIsA ? 0 : 4096, &owner);
    QVERIFY(b);
    QTRY_COMPARE(rig.ch().server()->count(), 2);
    RecordingConnection *asker = askerIsA ? a : b;
    RecordingConnection *other = askerIsA ? b : a;
    asker->setReading(false);

    // More than the kernel's buffers toward the asker hold, so that its own queue fills.
    const QByteArray fromProgram = RandomWithFF(6 * MiB, 1, 8),
                     fromOther = RandomWithFF(2 * MiB, 2, 8);
    QVERIFY(writeFile(rig.file("program-sends"), fromProgram));
    PythonPeer program;
    START_PROGRAM(program, "bulk_program.py", rig.portPath(), QStringLiteral("--send"),
                  rig.file("program-sends"), QStringLiteral("--expect"),
                  QString::number(fromOther.size()), QStringLiteral("--out"),
                  rig.file("program-got"), QStringLiteral("--read-delay"), QStringLiteral("1.5"),
                  QStringLiteral("--timeout"), QStringLiteral("25"));
    other->send(NvtEscaped(fromOther));
    QTRY_VERIFY_WITH_TIMEOUT(rig.peerQueue() > 128 * KiB, 20000);
    const QByteArray frame = Command(ComPort::PurgeData, QByteArray(1, char(purge)));
    // A peer's commands are read as the port takes bytes again: past the program's late
    // start, with the asker's queue still full.
    for (int k = 0; k < 160; ++k) {
        asker->send(frame);
        QTest::qWait(25);
    }
    asker->setReading(true);

    QVERIFY(program.waitForFinished(40s));
    QVERIFY2(program.succeeded(), qPrintable(program.errorString()));
    QCOMPARE(Sha(readFile(rig.file("program-got"))), Sha(fromOther));
    QTRY_VERIFY_WITH_TIMEOUT(Decoded(other->received()).size() >= fromProgram.size(), 20000);
    QCOMPARE(Sha(Decoded(other->received())), Sha(fromProgram));
    // The asker's own share of the program's bytes is what its purge of them dropped.
    QTRY_VERIFY_WITH_TIMEOUT(rig.peerQueue() == 0, 20000);
    const qsizetype askerGot = Decoded(asker->received()).size();
    if (purge & ComPort::PurgeReceive)
        QVERIFY2(askerGot < fromProgram.size(), qPrintable(QString::number(askerGot)));
    else
        QTRY_COMPARE_WITH_TIMEOUT(Sha(Decoded(asker->received())), Sha(fromProgram), 20000);
    QCOMPARE(rig.ch().server()->count(), 2);
}

void TestPeers::suspend_data()
{
    QTest::addColumn<bool>("resumes"); // within the stalled-peer timeout
    QTest::newRow("suspended, then resumed") << true;
    QTest::newRow("suspended past the stalled-peer timeout") << false;
}

void TestPeers::suspend()
{
    QFETCH(bool, resumes);
    EngineRig rig;
    rig.engine->setStalledPeerTimeout(resumes ? 30s : 4s);
    const quint16 port = closedPort();
    rig.server(port, true, 2);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QObject owner;
    RecordingConnection *a = RecordingConnection::connectTo(port, 0, &owner);
    QVERIFY(a);
    QTRY_COMPARE(rig.ch().server()->count(), 1);
    RecordingConnection *b = RecordingConnection::connectTo(port, 0, &owner);
    QVERIFY(b);
    QTRY_COMPARE(rig.ch().server()->count(), 2);
    const qsizetype greeting = a->received().size();
    QTRY_VERIFY(greeting > 0);
    a->send(Command(ComPort::FlowControlSuspend));
    QTest::qWait(300);

    // Less than a peer's queue may hold: the program is never held back for it.
    const QByteArray fromProgram = RandomWithFF(96 * KiB, 3, 8);
    QVERIFY(writeFile(rig.file("program-sends"), fromProgram));
    PythonPeer program;
    // It holds the port a moment past its writes, so that its open is seen before it closes.
    START_PROGRAM(program, "bulk_program.py", rig.portPath(), QStringLiteral("--send"),
                  rig.file("program-sends"), QStringLiteral("--read-delay"), QStringLiteral("0.5"),
                  QStringLiteral("--timeout"), QStringLiteral("20"));
    QVERIFY(program.waitForFinished(20s));
    QVERIFY2(program.succeeded(), qPrintable(program.errorString()));
    QTRY_COMPARE(Sha(Decoded(b->received())), Sha(fromProgram));
    QTest::qWait(300);
    QCOMPARE(Decoded(a->received()).size(), 0);
    QVERIFY(rig.peerQueue() > 0);
    if (resumes) {
        a->send(Command(ComPort::FlowControlResume));
        QTRY_COMPARE(Sha(Decoded(a->received())), Sha(fromProgram));
        QCOMPARE(rig.ch().server()->count(), 2);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(rig.ch().server()->count(), 1, 10000);
        QCOMPARE(rig.listedPeers(), QList<quint16>{b->localPort()});
        QCOMPARE(Decoded(a->received()).size(), 0);
    }
}

void TestPeers::peerAskingWithoutReading()
{
    // A peer asks for the signature without pause and reads none of the answers: one answer
    // waits for it, the others are the same one.
    EngineRig rig;
    rig.engine->setStalledPeerTimeout(60s);
    const quint16 port = closedPort();
    rig.server(port, true, 2);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QObject owner;
    RecordingConnection *a = RecordingConnection::connectTo(port, 4096, &owner);
    QVERIFY(a);
    QTRY_COMPARE(rig.ch().server()->count(), 1);
    a->setReading(false);
    PeakSampler queued([&rig] { return rig.peerQueue(); });
    // Twice the kernel's most for a sender in answers: past what its buffers take, the answers
    // would wait in the peer's queue.
    const QByteArray questions = SignatureQuestions(4 * MiB);
    a->send(questions);
    // Until the engine has read every question (none left in its socket or its kernel).
    const QPointer<QTcpSocket> socket = rig.ch().server()->connection(0);
    const auto unread = [&socket]() -> qint64 {
        if (!socket)
            return -1; // closed: never all read
        int inKernel = 0;
        ::ioctl(int(socket->socketDescriptor()), FIONREAD, &inKernel);
        return socket->bytesAvailable() + inKernel;
    };
    QTRY_VERIFY_WITH_TIMEOUT(a->bytesToWrite() == 0 && unread() == 0, 30000);
    QTest::qWait(300);
    QVERIFY2(unread() == 0, "the engine stopped reading the peer");
    QVERIFY2(queued.peak() <= ConnectionQueueBound + 64 * KiB,
             qPrintable(QStringLiteral("its queue reached %1 bytes").arg(queued.peak())));
    // One answer waited at a time: the peer's queue holds the last one alone.
    QVERIFY2(rig.peerQueue() <= 4 * KiB, qPrintable(QString::number(rig.peerQueue())));
    // It reads again: answers came, each of them the signature.
    a->setReading(true);
    QTRY_VERIFY(a->received().contains(
        Command(ComPort::Signature + ComPort::ServerOffset, QByteArrayLiteral("LINVAR"))));
    QCOMPARE(rig.ch().server()->count(), 1);
}

void TestPeers::converterAskingWithoutReading()
{
    // The same from a client channel's converter: one answer waits; then it takes nothing for
    // the stalled-peer timeout and the link is closed, told, and opened again.
    EngineRig rig;
    rig.engine->setStalledPeerTimeout(1500ms);
    ConverterEmu emu;
    emu.setReceiveBuffer(4096);
    QVERIFY(emu.listen());
    rig.direct(emu.port(), true);
    Monitor monitor(rig);
    QSignalSpy journal(rig.engine.get(), &ChannelEngine::journal);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    QTRY_COMPARE_WITH_TIMEOUT(rig.ch().status(), LinkConnected, 5000);
    RecordingConnection *converter = emu.connection(0);
    converter->setReading(false);
    PeakSampler queued([&rig] { return rig.ch().link()->bytesToWrite(); });
    converter->send(SignatureQuestions(MiB, true));
    QTRY_VERIFY_WITH_TIMEOUT(emu.connectionCount() == 2, 60000);
    QVERIFY2(queued.peak() <= ConnectionQueueBound + 64 * KiB,
             qPrintable(QStringLiteral("the link's queue reached %1 bytes").arg(queued.peak())));
    const QString told = QStringLiteral("связь закрыта LINVAR: удалённая сторона ничего не "
                                        "принимала 1.5 с");
    QTRY_VERIFY2(monitor.contains(told), qPrintable(monitor.lines.join(u'\n')));
    QVERIFY(std::any_of(journal.begin(), journal.end(), [&told](const QList<QVariant> &args) {
        return args.value(0).toString().contains(told);
    }));
    QTRY_COMPARE_WITH_TIMEOUT(rig.ch().status(), LinkConnected, 5000);
}

LINVAR_EPOLL_TEST_MAIN(TestPeers)
#include "tst_peers.moc"
