// Who may connect to a server channel, end to end on loopback: peers bound to 127.0.0.1,
// 127.0.0.2 and ::1 against the channel's allowed list and its listening address, a storm of
// refused and surplus peers, and a reload that changes the list.
#include "engine/channelengine.h"
#include "engine/net/allowedpeers.h"
#include "engine/net/peerlistener.h"
#include "engine/protocol/rfc2217.h"
#include "engine/settings/reloadplan.h"
#include "engine/settings/settings.h"
#include "platform/regformat.h"
#include "platform/virtualport.h"
#include "support/converteremu.h"
#include "support/enginerig.h"
#include "support/epollmain.h"
#include "support/localprogram.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's count of live allocations (its header ships with clang, not with gcc).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

using namespace std::chrono_literals;

namespace
{

RecordingConnection *connectFrom(const QString &from, const QString &to, quint16 port,
                                 QObject *owner)
{
    return RecordingConnection::connectFrom(QHostAddress(from), QHostAddress(to), port, owner);
}

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

// Bytes the program has allocated and not freed now.
qint64 allocatedBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    return qint64(mallinfo2().uordblks);
#endif
}

// Connects count raw sockets from the address from to to:port at once, then runs the event
// loop until the channel has closed every one of them (within deadline); returns how many it
// closed.
int knock(const char *from, const char *to, quint16 port, int count, QDeadlineTimer deadline)
{
    const QHostAddress source(QString::fromLatin1(from));
    const QHostAddress target(QString::fromLatin1(to));
    std::vector<pollfd> fds;
    for (int k = 0; k < count; ++k) {
        const int fd = RawConnectFrom(source, target, port, true);
        if (fd < 0)
            break;
        fds.push_back({fd, POLLIN, 0});
    }
    int closed = 0;
    while (closed < int(fds.size()) && !deadline.hasExpired()) {
        QTest::qWait(1);
        if (::poll(fds.data(), nfds_t(fds.size()), 0) <= 0)
            continue;
        for (pollfd &p : fds) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char byte;
            const ssize_t n = ::recv(p.fd, &byte, 1, 0);
            if (n > 0 || (n < 0 && errno == EAGAIN))
                continue;
            ::close(p.fd);
            p.fd = -1;
            ++closed;
        }
    }
    for (const pollfd &p : fds) {
        if (p.fd >= 0)
            ::close(p.fd);
    }
    return closed;
}

} // namespace

class TestAdmission : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void strangerFirstThenGuest_data();
    void strangerFirstThenGuest();
    void localAddress_data();
    void localAddress();
    void stormCostsNothingLasting();
    void reloadChangesTheList_data();
    void reloadChangesTheList();
    void longListReadInLinearTime();
};

void TestAdmission::initTestCase()
{
    static QTemporaryDir home;
    QVERIFY(home.isValid());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", home.path().toUtf8());
}

void TestAdmission::strangerFirstThenGuest_data()
{
    QTest::addColumn<QString>("allowed");      // AllowedPeers
    QTest::addColumn<QString>("localAddress"); // LocalAddress
    QTest::addColumn<QString>("stranger");     // connects first; empty: nobody
    QTest::addColumn<QString>("guest");        // connects next and must be served; empty: nobody
    QTest::addColumn<PeerVerdict>("why");      // the stranger's refusal
    const auto row = [](const char *name, const char *allowed, const char *localAddress,
                        const char *stranger, const char *guest, PeerVerdict why) {
        QTest::newRow(name) << QString::fromLatin1(allowed) << QString::fromLatin1(localAddress)
                            << QString::fromLatin1(stranger) << QString::fromLatin1(guest) << why;
    };
    const auto notListed = PeerVerdict::NotListed;
    row("nothing configured: the first comes, as ever", "", "", "", "127.0.0.2",
        PeerVerdict::Admitted);
    row("127.0.0.1 listed, 127.0.0.2 refused", "127.0.0.1", "", "127.0.0.2", "127.0.0.1",
        notListed);
    row("::1 listed, 127.0.0.1 refused", "::1", "", "127.0.0.1", "::1", notListed);
    row("127.0.0.0/31 listed, ::1 refused", "127.0.0.0/31", "", "::1", "127.0.0.1", notListed);
    row("on 127.0.0.3: ::1 or 127.0.0.2, 127.0.0.1 refused", "::1, 127.0.0.2", "127.0.0.3",
        "127.0.0.1", "127.0.0.2", notListed);
    row("a malformed list admits nobody", "127.0.0.1, 127.0.0.300", "", "127.0.0.1", "",
        PeerVerdict::ListUnreadable);
}

// With MaxConnection 1 and NVT on, a stranger connects first and sends: it is closed before a
// byte passes either way (not even the greeting frame), takes no place, and is told once in
// the trace and the journal; the guest after it is greeted and served both ways.
void TestAdmission::strangerFirstThenGuest()
{
    QFETCH(QString, allowed);
    QFETCH(QString, localAddress);
    QFETCH(QString, stranger);
    QFETCH(QString, guest);
    QFETCH(PeerVerdict, why);
    EngineRig rig;
    const quint16 port = closedPort();
    rig.server(port, true, 1);
    rig.c().AllowedPeers = allowed;
    rig.c().LocalAddress = localAddress;
    rig.engine->setTraceWatched(0, true);
    QSignalSpy journal(rig.engine.get(), &ChannelEngine::journal);
    QStringList trace;
    connect(rig.engine.get(), &ChannelEngine::traceLines, this,
            [&trace](int, const QStringList &lines) { trace += lines; });
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    LocalProgram program;
    QVERIFY(program.open(rig.portPath(), LocalProgram::Raw));
    QTRY_VERIFY(rig.ch().port()->isOpenByProgram());
    const QByteArray greeting =
        SetBaudrateFrame(uint32_t(rig.ch().port()->Baudrate())) + PeerOfferBytes();
    const auto target = [&](const QString &from) {
        if (!localAddress.isEmpty())
            return localAddress;
        return QHostAddress(from).protocol() == QAbstractSocket::IPv6Protocol
                   ? QStringLiteral("::1")
                   : QStringLiteral("127.0.0.1");
    };

    QObject owner;
    if (!stranger.isEmpty()) {
        RecordingConnection *refused = connectFrom(stranger, target(stranger), port, &owner);
        QVERIFY(refused);
        const quint16 from = refused->localPort(); // gone from the socket once it is reset
        refused->send("secret");
        QTRY_VERIFY(!refused->isOpen());
        QCOMPARE(refused->received(), QByteArray());
        const QString who = QHostAddress(stranger).protocol() == QAbstractSocket::IPv6Protocol
                                ? QStringLiteral("[%1]:%2").arg(stranger).arg(from)
                                : QStringLiteral("%1:%2").arg(stranger).arg(from);
        QTRY_COMPARE(journal.size(), 1);
        QCOMPARE(
            journal[0][0].toString(),
            QStringLiteral("COM6: отклонено подключение %1: %2").arg(who, PeerRefusalText(why)));
        const QString event =
            QStringLiteral("подключение %1 отклонено: %2").arg(who, PeerRefusalText(why));
        QTRY_VERIFY2(trace.join(u'\n').contains(event), qPrintable(trace.join(u'\n')));
        QTRY_COMPARE(rig.engine->view(0).refused, qint64(1));
        QCOMPARE(rig.ch().server()->count(), 0);
    }
    if (guest.isEmpty()) {
        QVERIFY(rig.waitTicks(2));
        QVERIFY(program.received().isEmpty());
        QCOMPARE(rig.ch().bytesIn(), 0u);
        return;
    }
    RecordingConnection *peer = connectFrom(guest, target(guest), port, &owner);
    QVERIFY(peer);
    QTRY_COMPARE(rig.ch().server()->count(), 1);
    QTRY_COMPARE(peer->received(), greeting);
    QVERIFY(program.write("to the peer"));
    QTRY_COMPARE(peer->received(), greeting + "to the peer");
    peer->send("to the port");
    QTRY_COMPARE(program.received(), QByteArray("to the port"));
    // What the stranger sent never reached the port, nor counts.
    QCOMPARE(rig.ch().bytesIn(), uint32_t(strlen("to the port")));
    QVERIFY(peer->isOpen());
    QCOMPARE(journal.size(), stranger.isEmpty() ? 0 : 1);
}

void TestAdmission::localAddress_data()
{
    QTest::addColumn<QString>("localAddress");
    QTest::addColumn<QString>("served"); // a peer reaches the channel there
    QTest::addColumn<QString>("closed"); // nothing listens there; empty: not tried
    QTest::addColumn<bool>("starts");
    const auto row = [](const char *name, const char *address, const char *served,
                        const char *closed, bool starts) {
        QTest::newRow(name) << QString::fromLatin1(address) << QString::fromLatin1(served)
                            << QString::fromLatin1(closed) << starts;
    };
    row("127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.1", true);
    row("::1", "::1", "::1", "127.0.0.1", true);
    row("0.0.0.0: IPv4 only", "0.0.0.0", "127.0.0.2", "::1", true);
    row("a name: localhost", " localhost ", "", "", true);
    row("an address this machine lacks", "192.0.2.1", "", "", false);
}

// The listener binds its LocalAddress only; one the machine lacks fails the start as a taken
// port does (the virtual port held), named with its reason.
void TestAdmission::localAddress()
{
    QFETCH(QString, localAddress);
    QFETCH(QString, served);
    QFETCH(QString, closed);
    QFETCH(bool, starts);
    EngineRig rig;
    const quint16 port = closedPort();
    rig.server(port, false, 4);
    rig.c().LocalAddress = localAddress;
    const StartResult result = rig.engine->StartChannel(0);
    if (!starts) {
        QCOMPARE(result.failure, StartFailure::Listener);
        QVERIFY2(result.reason.contains(QString::number(port)) &&
                     result.reason.contains(localAddress),
                 qPrintable(result.reason));
        QVERIFY(rig.ch().port()->PortCreated());
        QVERIFY(!rig.ch().listener()->isListening());
        return;
    }
    QCOMPARE(failureOf(result), QString());
    if (served.isEmpty()) // a name: wherever it resolved to
        served = rig.ch().listener()->listenAddress().toString();
    QVERIFY2(QHostAddress(served).isLoopback(), qPrintable(served));
    QObject owner;
    RecordingConnection *peer = connectFrom(served, served, port, &owner);
    QVERIFY(peer);
    QTRY_COMPARE(rig.ch().server()->count(), 1);
    if (!closed.isEmpty()) {
        QTcpSocket elsewhere;
        elsewhere.connectToHost(QHostAddress(closed), port);
        QVERIFY(!elsewhere.waitForConnected(5000));
        QCOMPARE(elsewhere.error(), QAbstractSocket::ConnectionRefusedError);
    }
}

// 2,000 connects within seconds, half from a stranger and half from the allowed address beyond
// MaxConnection, while the one admitted peer and the local program talk: every byte of theirs
// arrives, descriptors and memory come back to where they were, the journal has one line for
// the first refusal and one for the rest once the interval lets it, and the channel serves on.
void TestAdmission::stormCostsNothingLasting()
{
    EngineRig rig;
    const quint16 port = closedPort();
    rig.server(port, false, 1);
    rig.c().AllowedPeers = QStringLiteral("127.0.0.1");
    rig.engine->setRefusalNoticeInterval(24h);
    QSignalSpy journal(rig.engine.get(), &ChannelEngine::journal);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    LocalProgram program;
    QVERIFY(program.open(rig.portPath(), LocalProgram::Raw));
    QTRY_VERIFY(rig.ch().port()->isOpenByProgram());
    QObject owner;
    RecordingConnection *guest = connectFrom("127.0.0.1", "127.0.0.1", port, &owner);
    QVERIFY(guest);
    QTRY_COMPARE(rig.ch().server()->count(), 1);

    constexpr int Batch = 25; // within the listen backlog
    QByteArray toGuest;
    QByteArray toPort;
    int refused = 0;
    int round = 0;
    const auto storm = [&](int batches) {
        for (int b = 0; b < batches; ++b, ++round) {
            const QByteArray out = QByteArray::number(round) + "-out,";
            const QByteArray in = QByteArray::number(round) + "-in,";
            if (!program.write(out))
                return false;
            toGuest += out;
            guest->send(in);
            toPort += in;
            const bool stranger = round % 2 == 0;
            const int closed = knock(stranger ? "127.0.0.2" : "127.0.0.1", "127.0.0.1", port, Batch,
                                     QDeadlineTimer(10s));
            if (closed != Batch)
                return false;
            if (stranger)
                refused += Batch;
        }
        return true;
    };
    const auto settled = [&] {
        // Every closed socket deleted: the guest's is the one left.
        return rig.ch().server()->count() == 1 &&
               rig.ch().server()->findChildren<QTcpSocket *>().size() == 1;
    };
    // The first rounds make what is made once (buffers, hash tables) before the baseline.
    QVERIFY(storm(4));
    QTRY_VERIFY(settled());
    QVERIFY(rig.waitTicks(1));
    const int descriptors = openDescriptors();
    const qint64 memory = allocatedBytes();

    QVERIFY(storm(2000 / Batch));
    QTRY_VERIFY(settled());
    QVERIFY(rig.waitTicks(1));
    QTRY_COMPARE(openDescriptors(), descriptors);
    const qint64 grown = allocatedBytes() - memory;
    qDebug("%d descriptors; %lld bytes allocated, %lld more after the storm", descriptors, memory,
           grown);
    QVERIFY2(grown < 256 * 1024, qPrintable(QStringLiteral("%1 bytes more").arg(grown)));

    QTRY_COMPARE(guest->received(), toGuest);
    QTRY_COMPARE(program.received(), toPort);
    QVERIFY(guest->isOpen());
    QCOMPARE(rig.ch().server()->count(), 1);
    QTRY_COMPARE(rig.engine->view(0).refused, qint64(refused));
    QCOMPARE(journal.size(), 1);
    QVERIFY(journal[0][0].toString().startsWith(
        QStringLiteral("COM6: отклонено подключение 127.0.0.2:")));
    // Once the interval lets it, one line counts the rest.
    rig.engine->setRefusalNoticeInterval(0ms);
    QTRY_COMPARE(journal.size(), 2);
    QVERIFY2(journal[1][0].toString().startsWith(
                 QStringLiteral("COM6: отклонено подключений: %1, последнее 127.0.0.2:")
                     .arg(refused - 1)),
             qPrintable(journal[1][0].toString()));

    // The channel serves on: the guest leaves and the next allowed peer takes its place.
    guest->close();
    QTRY_COMPARE(rig.ch().server()->count(), 0);
    RecordingConnection *next = connectFrom("127.0.0.1", "127.0.0.1", port, &owner);
    QVERIFY(next);
    QTRY_COMPARE(rig.ch().server()->count(), 1);
    QVERIFY(program.write("after"));
    QTRY_COMPARE(next->received(), QByteArray("after"));
}

void TestAdmission::reloadChangesTheList_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QStringList>("peers"); // connected before the reload, in order
    QTest::addColumn<QList<bool>>("stay");  // each of them after it
    QTest::addColumn<QString>("newcomer");  // connects after the reload
    QTest::addColumn<bool>("newcomerAdmitted");
    QTest::newRow("narrowed: 127.0.0.2 closed, 127.0.0.1 stays")
        << "127.0.0.1 127.0.0.2"
        << "127.0.0.1" << QStringList{"127.0.0.1", "127.0.0.2"} << QList<bool>{true, false}
        << "127.0.0.2" << false;
    QTest::newRow("widened: 127.0.0.2 admitted at once")
        << "127.0.0.1"
        << "127.0.0.0/24" << QStringList{"127.0.0.1"} << QList<bool>{true} << "127.0.0.2" << true;
    QTest::newRow("cleared: everyone")
        << "127.0.0.1"
        << "" << QStringList{"127.0.0.1"} << QList<bool>{true} << "::1" << true;
    QTest::newRow("made malformed: every peer closed, nobody admitted")
        << "127.0.0.1 ::1"
        << "127.0.0.1 ::1 localhost" << QStringList{"::1", "127.0.0.1"} << QList<bool>{false, false}
        << "127.0.0.1" << false;
}

// A reload with another list: the channel keeps its port, its listener and the peers the new
// list admits (their bytes go on both ways); a listed peer it excludes is closed and told to
// the journal; the next newcomer is judged by the new list.
void TestAdmission::reloadChangesTheList()
{
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(QStringList, peers);
    QFETCH(QList<bool>, stay);
    QFETCH(QString, newcomer);
    QFETCH(bool, newcomerAdmitted);
    EngineRig rig;
    const quint16 port = closedPort();
    rig.server(port, false, 8);
    rig.c().Enabled = true;
    rig.c().AllowedPeers = before;
    QSignalSpy journal(rig.engine.get(), &ChannelEngine::journal);
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    LocalProgram program;
    QVERIFY(program.open(rig.portPath(), LocalProgram::Raw));
    QTRY_VERIFY(rig.ch().port()->isOpenByProgram());
    const auto target = [](const QString &from) {
        return QHostAddress(from).protocol() == QAbstractSocket::IPv6Protocol
                   ? QStringLiteral("::1")
                   : QStringLiteral("127.0.0.1");
    };
    QObject owner;
    std::vector<RecordingConnection *> connected;
    for (const QString &from : peers) {
        connected.push_back(connectFrom(from, target(from), port, &owner));
        QVERIFY(connected.back());
        QTRY_COMPARE(rig.ch().server()->count(), qsizetype(connected.size()));
    }

    VcpChannel values = rig.c();
    values.AllowedPeers = after;
    const QList<ChannelReload> plan =
        PlanReload(rig.engine->globals(), {&rig.c(), 1}, rig.engine->globals(), {&values, 1});
    QVERIFY(plan[0].action != ReloadAction::Restart);
    SaveChannelSettings(values, 0, rig.settings);
    QVERIFY(rig.engine->reload().failures.isEmpty());
    QCOMPARE(rig.c().AllowedPeers, after);

    const qsizetype staying = stay.count(true);
    QTRY_COMPARE(rig.ch().server()->count(), staying);
    QCOMPARE(journal.size(), stay.size() - staying);
    QVERIFY(rig.ch().listener()->isListening());
    QCOMPARE(rig.ch().listener()->port(), port);
    QVERIFY(program.write("after"));
    QByteArray toPort;
    for (size_t k = 0; k < connected.size(); ++k) {
        if (!stay[qsizetype(k)]) {
            QTRY_VERIFY(!connected[k]->isOpen());
            QCOMPARE(connected[k]->received(), QByteArray());
            continue;
        }
        QTRY_COMPARE(connected[k]->received(), QByteArray("after"));
        const QByteArray piece = "from " + peers[qsizetype(k)].toLatin1() + ";";
        connected[k]->send(piece);
        toPort += piece;
        QTRY_COMPARE(program.received(), toPort);
    }

    RecordingConnection *next = connectFrom(newcomer, target(newcomer), port, &owner);
    QVERIFY(next);
    if (newcomerAdmitted) {
        QTRY_COMPARE(rig.ch().server()->count(), staying + 1);
        QVERIFY(program.write("new"));
        QTRY_COMPARE(next->received(), QByteArray("new"));
    } else {
        QTRY_VERIFY(!next->isOpen());
        QTRY_COMPARE(rig.engine->view(0).refused, qint64(1));
        QCOMPARE(rig.ch().server()->count(), staying);
    }
}

namespace
{
// count distinct entries, as a user's generated list has them: IPv6 addresses f::a:b (each
// at most nine characters and a blank, so 100,000 fit under the file's 1 MiB bound).
QString GeneratedList(int count)
{
    QString list;
    list.reserve(qsizetype(count) * 10);
    for (int n = 0; n < count; ++n) {
        if (n)
            list += u' ';
        list += QStringLiteral("f::%1:%2").arg(n >> 16, 0, 16).arg(n & 0xffff, 0, 16);
    }
    return list;
}
} // namespace

// A list of 100,000 entries reads in time that grows with its length: read alone at a quarter,
// a half and the whole of it, then from the settings file into a server channel that starts
// with it and takes a changed list at a reload. The times are printed, not judged (the read
// used to grow with the square: 16 s for the start, 15 s for the reload).
void TestAdmission::longListReadInLinearTime()
{
    constexpr int entries = 100000;
    QElapsedTimer clock;
    for (const int count : {entries / 4, entries / 2, entries}) {
        const QString text = GeneratedList(count);
        clock.start();
        const PeerAllowList list = ParseAllowedPeers(text);
        const qint64 took = clock.elapsed();
        QCOMPARE(list.ranges.size(), size_t(count));
        QVERIFY(list.errors.isEmpty());
        qInfo("AllowedPeers of %d entries (%lld characters): read in %lld ms", count,
              qlonglong(text.size()), qlonglong(took));
    }
    // Repeats are kept once.
    QCOMPARE(ParseAllowedPeers(GeneratedList(1000) + u' ' + GeneratedList(1000)).ranges.size(),
             size_t(1000));

    EngineRig rig;
    const quint16 port = closedPort();
    const QString full = GeneratedList(entries);
    rig.server(port, false, 8);
    rig.c().Enabled = true;
    rig.c().AllowedPeers = full + QStringLiteral(" 127.0.0.2");
    SaveChannelSettings(rig.c(), 0, rig.settings);
    QVERIFY(QFileInfo(rig.settings).size() <= SettingsFileBound);
    clock.start();
    const SettingsRead read = ReadSettings(rig.settings);
    const qint64 readTook = clock.elapsed();
    QCOMPARE(read.problems, QStringList());
    QCOMPARE(read.channels.at(0).AllowedPeers, rig.c().AllowedPeers);
    clock.start();
    QCOMPARE(failureOf(rig.engine->StartChannel(0)), QString());
    const qint64 startTook = clock.elapsed();
    QObject owner;
    QVERIFY(connectFrom(QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.1"), port, &owner));
    QTRY_COMPARE(rig.ch().server()->count(), qsizetype(1));

    // The last entry changed: the peer it no longer lists is closed, the list judged anew.
    VcpChannel values = rig.c();
    values.AllowedPeers = full + QStringLiteral(" 127.0.0.3");
    SaveChannelSettings(values, 0, rig.settings);
    clock.start();
    const ChannelEngine::ReloadReport report = rig.engine->reload();
    const qint64 reloadTook = clock.elapsed();
    QCOMPARE(report.failures, QStringList());
    QTRY_COMPARE(rig.ch().server()->count(), qsizetype(0));
    qInfo("settings file of %lld bytes with %d allowed peers: read in %lld ms, the server "
          "started with it in %lld ms, a reload with the list changed in %lld ms",
          qlonglong(QFileInfo(rig.settings).size()), entries + 1, qlonglong(readTook),
          qlonglong(startTook), qlonglong(reloadTook));
}

LINVAR_EPOLL_TEST_MAIN(TestAdmission)
#include "tst_admission.moc"
