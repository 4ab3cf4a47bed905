// What the windowless program tells a service manager and its journal, and what a re-read of
// the settings file means for each channel: the pure rules, case by case.
#include "app/journal.h"
#include "app/servicemanager.h"
#include "engine/net/allowedpeers.h"
#include "engine/notice/countednotice.h"
#include "engine/protocol/linkstatus.h"
#include "engine/settings/reloadplan.h"
#include "platform/servicenotify.h"

#include <QTest>

#include <vector>

using namespace std::chrono_literals;

// Qt Test runs the private slots in the order declared. A slot named X_data runs before X and
// builds a table, then X runs once per row and fetches the columns by name, so the name and type
// in addColumn must match those in QFETCH. linkJournal and refusalJournal have no table because
// each of their steps depends on what the same object was told before; they walk a script in one
// run instead.
class TestService : public QObject
{
    Q_OBJECT
private slots:
    void channelCountText_data();
    void channelCountText();
    void readyStatusText_data();
    void readyStatusText();
    void journalLine_data();
    void journalLine();
    void linkJournal();
    void refusalJournal();
    void notifySocketAddress_data();
    void notifySocketAddress();
    void reloadPlan_data();
    void reloadPlan();
    void unusableValue_data();
    void unusableValue();
};

// The cases cover the Russian plural forms. A number ending in 1 takes "канал", one ending in 2 to
// 4 "канала", the rest "каналов", but 11 to 14 take "каналов" whatever their last digit. So 21 and
// 101 read like 1, while 111 and 112 read like 11 and 12: the exception goes by the last two
// digits, not by the whole number.
void TestService::channelCountText_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("text");
    const std::pair<int, const char *> cases[] = {
        {0, "0 каналов"},   {1, "1 канал"},       {2, "2 канала"},      {4, "4 канала"},
        {5, "5 каналов"},   {11, "11 каналов"},   {12, "12 каналов"},   {14, "14 каналов"},
        {21, "21 канал"},   {22, "22 канала"},    {25, "25 каналов"},   {32, "32 канала"},
        {101, "101 канал"}, {111, "111 каналов"}, {112, "112 каналов"}, {122, "122 канала"},
    };
    for (const auto &[count, text] : cases)
        QTest::newRow(text) << count << QString::fromUtf8(text);
}

void TestService::channelCountText()
{
    QFETCH(int, count);
    QFETCH(QString, text);
    QCOMPARE(ChannelCountText(count), text);
}

// The status has two parts: the channels that run, with their count, and after a semicolon those
// that did not start, with "не запущен" for one and "не запущены" for more. When nothing runs the
// count is dropped and a different sentence introduces the names.
void TestService::readyStatusText_data()
{
    QTest::addColumn<QStringList>("running");
    QTest::addColumn<QStringList>("notStarted");
    QTest::addColumn<QString>("text");
    QTest::newRow("two run") << QStringList{"COM6", "COM7"} << QStringList()
                             << QStringLiteral("COM6, COM7: 2 канала");
    QTest::newRow("one runs, one not") << QStringList{"COM6"} << QStringList{"COM7"}
                                       << QStringLiteral("COM6: 1 канал; не запущен: COM7");
    QTest::newRow("one runs, two not")
        << QStringList{"COM6"} << QStringList{"COM7", "/tmp/x/COM8"}
        << QStringLiteral("COM6: 1 канал; не запущены: COM7, /tmp/x/COM8");
    QTest::newRow("none runs") << QStringList() << QStringList{"COM7"}
                               << QStringLiteral("ни один канал не запущен: COM7");
    // COM6 to COM261, 256 names in all. The text names the first five and counts the others, 256 -
    // 5 = 251, while the total after the colon still covers them all.
    QStringList many;
    for (int n = 6; n < 6 + 256; ++n)
        many << QStringLiteral("COM%1").arg(n);
    QTest::newRow("256 run: five named, the rest counted")
        << many << QStringList()
        << QStringLiteral("COM6, COM7, COM8, COM9, COM10 и ещё 251: 256 каналов");
    // The name is 205 characters long. It is cut to its first 63 and an ellipsis, 64 characters in
    // all, and the cut applies to both lists. The short COM7 beside it stays whole, so names are
    // cut one by one and not the joined text.
    const QString longName = QStringLiteral("/tmp/") + QString(200, u'x');
    QTest::newRow("long names cut")
        << QStringList{longName} << QStringList{longName, "COM7"}
        << longName.left(63) + QStringLiteral("…: 1 канал; не запущены: ") + longName.left(63) +
               QStringLiteral("…, COM7");
}

void TestService::readyStatusText()
{
    QFETCH(QStringList, running);
    QFETCH(QStringList, notStarted);
    QFETCH(QString, text);
    QCOMPARE(ReadyStatusText(running, notStarted), text);
}

// A message must end up as one journal line. Line breaks inside it become "; ", a trailing "\r\n"
// leaves nothing behind, blank lines add no empty parts, and the indent of a following line is
// dropped.
void TestService::journalLine_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("line");
    QTest::newRow("one line") << QStringLiteral("COM6: связь потеряна")
                              << QStringLiteral("COM6: связь потеряна");
    QTest::newRow("lines") << QStringLiteral("COM6: cannot start\nthe port is taken\r\n")
                           << QStringLiteral("COM6: cannot start; the port is taken");
    QTest::newRow("blank lines between") << QStringLiteral("a\n\n  b") << QStringLiteral("a; b");
}

void TestService::journalLine()
{
    QFETCH(QString, message);
    QFETCH(QString, line);
    QCOMPARE(JournalLine(message), line);
}

// Two client channels flapping, looked at as the engine tells their changes: a loss at once,
// then at most one line a channel within the interval, a line held back told at its recheck,
// and each channel on its own count.
void TestService::linkJournal()
{
    // One journal serves both channels and keeps what it last told for each, so the looks below
    // must stay in order of time. Inserting or moving a step changes what the later ones expect.
    LinkJournal journal(100ms);
    // Only the name and the status vary between looks. The channel is always enabled with its port
    // created, so a change of line can come only from the link status.
    const auto view = [](const char *name, int32_t status) {
        ChannelView v;
        v.enabled = true;
        v.comName = QString::fromLatin1(name);
        v.portCreated = true;
        v.status = LinkStatus(status);
        return v;
    };
    struct Look {
        int64_t ms;
        int index;
        const char *name;
        int32_t status;
        const char *line;       // expected now
        int64_t recheckAt = -1; // expected recheck; -1: none
    };
    // COM6 is told lost at 10, so its next line may come at 10 + 100 = 110. The return at 20 waits
    // for that time, and the one at 60 waits for the same 110, not 160: the interval runs from the
    // last line told, not from the last change. The line told at 110 starts a new interval, hence
    // 210 for the loss at 150. COM7 was last told at 30, so its return at 220 is told at once. A
    // first look that finds a link connected tells nothing.
    const Look script[] = {
        {0, 0, "COM6", LinkConnected, ""},
        {0, 1, "COM7", LinkConnected, ""},
        {10, 0, "COM6", LinkError, "COM6: связь потеряна"},
        {20, 0, "COM6", LinkConnected, "", 110},            // back within the interval: held
        {30, 1, "COM7", LinkError, "COM7: связь потеряна"}, // the other channel counts alone
        {40, 0, "COM6", LinkError, ""}, // lost again before told back: nothing new
        {60, 0, "COM6", LinkConnected, "", 110},
        {110, 0, "COM6", LinkConnected, "COM6: связь восстановлена"}, // the recheck
        {150, 0, "COM6", LinkError, "", 210},
        {210, 0, "COM6", LinkError, "COM6: связь потеряна"},
        {220, 1, "COM7", LinkConnected, "COM7: связь восстановлена"},
    };
    for (const Look &look : script) {
        // The index tells the journal which channel is meant; the time is passed in, so no real
        // waiting is needed and the outcome does not depend on how fast the machine is.
        const LinkJournal::Step step =
            journal.look(look.index, view(look.name, look.status), look.ms);
        const QByteArray at = QByteArray::number(look.ms) + " ms, " + look.name;
        // QVERIFY2 is used for its message: every step shares one test function, so a failure has
        // to carry the time and channel of the step it came from.
        QVERIFY2(step.line == QString::fromUtf8(look.line), at + ": " + step.line.toUtf8());
        // A missing recheck time is mapped to -1, the default of recheckAt in the script. A step
        // that leaves that field out therefore also checks that no recheck is asked for.
        QVERIFY2(step.recheckAtMs.value_or(-1) == look.recheckAt, at.constData());
    }
}

// Refused peers in the journal: at most one line within the interval, each with the count
// since the one before, and those held back told by a later look once it has passed.
void TestService::refusalJournal()
{
    CountedNotice notice(100ms);
    struct Step {
        int64_t ms;
        bool refusal;  // a refused peer; otherwise the tick's look
        int64_t count; // to tell now; 0: nothing
    };
    // The refusal at 5 is told at once and closes the interval until 105. Those at 6 and 50 are
    // held, so the look at 105 tells 2 and the look at 106 has nothing left. The refusal at 150
    // falls before 105 + 100 = 205 and is held; no look comes between, so the one at 300 is told
    // as 2, itself included. By 1001 nothing is held and the count is 1 again.
    const Step script[] = {
        {0, false, 0},   {5, true, 1},     {6, true, 0},    {50, true, 0},  {60, false, 0},
        {104, false, 0}, {105, false, 2},  {106, false, 0}, {150, true, 0}, {300, true, 2},
        {301, false, 0}, {1000, false, 0}, {1001, true, 1},
    };
    for (const Step &step : script) {
        // note counts one more refusal and returns the number to tell now; due adds nothing and
        // only hands over what was held once the interval has passed. Either way a non-zero result
        // clears the count and starts a new interval.
        const int64_t told = step.refusal ? notice.note(step.ms) : notice.due(step.ms);
        QVERIFY2(told == step.count,
                 qPrintable(QStringLiteral("%1 ms: %2").arg(step.ms).arg(told)));
    }
    // The new interval applies to the time already running. The last line was told at 1001, so
    // with 10 ms the refusal at 1005 is still held and comes out at 1011; with the former 100 ms
    // it would have waited until 1101.
    notice.setInterval(10ms);
    QCOMPARE(notice.note(1005), 0);
    QCOMPARE(notice.due(1011), 1);

    const QString last =
        QStringLiteral("127.0.0.2:40000: ") + PeerRefusalText(PeerVerdict::NotListed);
    // A single refusal is told without a number and with the peer right after it. More than one
    // gives the total and names just the latest peer with its reason.
    QCOMPARE(
        PeerRefusalsText(QStringLiteral("COM7"), 1, last),
        QStringLiteral("COM7: отклонено подключение 127.0.0.2:40000: не в списке разрешённых"));
    QCOMPARE(PeerRefusalsText(QStringLiteral("COM7"), 1999, last),
             QStringLiteral("COM7: отклонено подключений: 1999, последнее 127.0.0.2:40000: не в "
                            "списке разрешённых"));
}

// A name starting with "/" is a file path and one starting with "@" is an abstract socket, where
// the "@" becomes a zero byte. Anything else is refused, as is "@" with nothing after it.
void TestService::notifySocketAddress_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("path"); // sun_path as the kernel gets it
    // The length is given because the expected bytes hold a zero, at which a plain C string would
    // end. The path has 29 characters and its terminating zero makes 30.
    QTest::newRow("path") << QByteArray("/run/user/1000/systemd/notify") << true
                          << QByteArray("/run/user/1000/systemd/notify\0", 30);
    // Here the zero comes first and none follows the name. In an abstract address every byte
    // within the length belongs to the name, so a trailing zero would address a different socket.
    // The "@" turned to zero and the 35 characters after it make 36.
    QTest::newRow("abstract") << QByteArray("@/org/freedesktop/systemd1/notify/42") << true
                              << QByteArray("\0/org/freedesktop/systemd1/notify/42", 36);
    QTest::newRow("relative") << QByteArray("notify") << false << QByteArray();
    QTest::newRow("@ alone") << QByteArray("@") << false << QByteArray();
    // This path is exactly as long as sun_path, which leaves no room for the terminating zero.
    // With the 108 bytes Linux has there, 108 characters are refused and 107, the next row, are
    // the most a path can have.
    QTest::newRow("path too long")
        << "/" + QByteArray(int(sizeof(sockaddr_un::sun_path)) - 1, 'x') << false << QByteArray();
    QTest::newRow("longest path") << "/" + QByteArray(int(sizeof(sockaddr_un::sun_path)) - 2, 'x')
                                  << true
                                  << "/" + QByteArray(int(sizeof(sockaddr_un::sun_path)) - 2, 'x') +
                                         '\0';
    // An abstract name needs no terminating zero, so it may fill sun_path completely: one
    // character more than the longest path.
    QTest::newRow("longest abstract")
        << "@" + QByteArray(int(sizeof(sockaddr_un::sun_path)) - 1, 'x') << true
        << '\0' + QByteArray(int(sizeof(sockaddr_un::sun_path)) - 1, 'x');
}

void TestService::notifySocketAddress()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, valid);
    QFETCH(QByteArray, path);
    // The address is left uninitialised on purpose of the check order: for a refused name the test
    // returns before reading it, and only a successful call is relied on to fill it.
    sockaddr_un address;
    socklen_t length = 0;
    QCOMPARE(NotifySocketAddress(name, &address, &length), valid);
    if (!valid)
        return;
    QCOMPARE(address.sun_family, sa_family_t(AF_UNIX));
    // The length must cover the family field and just the bytes in use. The size of the whole
    // structure would be wrong for an abstract name, since the unused zeros would count as part of
    // it.
    QCOMPARE(length, socklen_t(offsetof(sockaddr_un, sun_path) + size_t(path.size())));
    // Compared by explicit size, since an abstract name starts with a zero and would read as an
    // empty string otherwise.
    QCOMPARE(QByteArray(address.sun_path, path.size()), path);
}

namespace
{
using Edit = std::function<void(GlobalSettings &, std::vector<VcpChannel> &)>;
// An edit of one record.
using ValueEdit = std::function<void(VcpChannel &)>;

// A record whose values can all be used. It also fills in values a direct client does not run
// with, such as MirvoID, LocalPort and MaxConnection, so a test can switch the role by setting
// Mode or ClientType alone and still have a usable record.
VcpChannel directClient(const char *name)
{
    VcpChannel c;
    c.Enabled = true;
    c.COMName = QString::fromLatin1(name);
    c.Mode = ModeClient;
    c.ClientType = ClientDirect;
    c.RemoteIP = "127.0.0.1";
    c.RemotePort = 4001;
    c.ReconnectTimeout = 1;
    c.MirvoID = "MOLVAK";
    c.LocalPort = 5000;
    c.MaxConnection = 4;
    return c;
}
} // namespace

void TestService::reloadPlan_data()
{
    // The column holds a function, so each row carries its own change to the settings and the
    // table shows the change next to the plan expected from it.
    QTest::addColumn<Edit>("edit");
    // Per channel: action, changed values, trace switched, message.
    QTest::addColumn<QList<int>>("actions");
    // Filled only for a restart, with the values that cause it or go along with it. Values taken
    // while running appear in the message but leave this entry empty, and a start or a stop lists
    // none.
    QTest::addColumn<QStringList>("changed"); // per channel, joined by ","
    QTest::addColumn<QStringList>("messages");
    // Per channel: enabled but its start failed (missing: it runs).
    QTest::addColumn<QList<bool>>("notRunning");
    // What ran differs from the usual three channels the same way in memory and in the file,
    // before the edit (none: as they are).
    QTest::addColumn<Edit>("ran");
    using A = ReloadAction;
    // Turns the actions into ints, the element type of the column, and supplies the two rarely
    // needed columns with empty defaults.
    const auto row = [](const char *name, Edit edit, QList<A> actions, QStringList changed,
                        QStringList messages, QList<bool> notRunning = {}, Edit ran = {}) {
        QList<int> codes;
        for (A a : actions)
            codes << int(a);
        QTest::newRow(name) << edit << codes << changed << messages << notRunning << ran;
    };
    row("nothing changed", [](GlobalSettings &, std::vector<VcpChannel> &) {},
        {A::Unchanged, A::Unchanged, A::Unchanged}, {"", "", ""}, {"", "", ""});
    row("one address changed",
        [](GlobalSettings &, std::vector<VcpChannel> &c) { c[0].RemoteIP = "127.0.0.2"; },
        {A::Restart, A::Unchanged, A::Unchanged}, {"RemoteIP", "", ""},
        {"COM6: изменено RemoteIP, канал перезапускается", "", ""});
    // Only values the channel's role runs with are compared. A server does not connect to a
    // converter, so these edits cause neither an action nor a message.
    row("a server's converter address is not its own",
        [](GlobalSettings &, std::vector<VcpChannel> &c) {
            c[1].RemoteIP = "10.0.0.1";
            c[1].MirvoID = "other";
        },
        {A::Unchanged, A::Unchanged, A::Unchanged}, {"", "", ""}, {"", "", ""});
    row("a server's port and peers",
        [](GlobalSettings &, std::vector<VcpChannel> &c) {
            c[1].LocalPort = 5009;
            c[1].MaxConnection = 8;
        },
        {A::Unchanged, A::Restart, A::Unchanged}, {"", "LocalPort,MaxConnection", ""},
        {"", "/dev/shm/x/COM7: изменено LocalPort, MaxConnection, канал перезапускается", ""});
    row("a server's allowed list: taken as it runs",
        [](GlobalSettings &, std::vector<VcpChannel> &c) { c[1].AllowedPeers = "127.0.0.1"; },
        {A::Unchanged, A::Unchanged, A::Unchanged}, {"", "", ""},
        {"", "/dev/shm/x/COM7: изменено AllowedPeers, применяется без перезапуска", ""});
    row("a server's allowed list and trace at once",
        [](GlobalSettings &, std::vector<VcpChannel> &c) {
            c[1].AllowedPeers = "::1";
            c[1].Trace = true;
        },
        {A::Unchanged, A::Unchanged, A::Unchanged}, {"", "", ""},
        {"",
         "/dev/shm/x/COM7: изменено AllowedPeers, применяется без перезапуска; трассировка "
         "включена",
         ""});
    // AllowedPeers alone would be taken without a restart, but LocalPort forces one, so both are
    // listed as its reasons and nothing is reported as taken while running. LocalPort comes first
    // although the edit sets it last: the order of names does not follow the order of the edits.
    row("a server's allowed list with its port: the restart takes both",
        [](GlobalSettings &, std::vector<VcpChannel> &c) {
            c[1].AllowedPeers = "127.0.0.1";
            c[1].LocalPort = 5009;
        },
        {A::Unchanged, A::Restart, A::Unchanged}, {"", "LocalPort,AllowedPeers", ""},
        {"", "/dev/shm/x/COM7: изменено LocalPort, AllowedPeers, канал перезапускается", ""});
    row("a server's listening address",
        [](GlobalSettings &, std::vector<VcpChannel> &c) { c[1].LocalAddress = "127.0.0.3"; },
        {A::Unchanged, A::Restart, A::Unchanged}, {"", "LocalAddress", ""},
        {"", "/dev/shm/x/COM7: изменено LocalAddress, канал перезапускается", ""});
    row("a client's listening values are not its own",
        [](GlobalSettings &, std::vector<VcpChannel> &c) {
            c[0].LocalAddress = "127.0.0.3";
            c[0].AllowedPeers = "10.0.0.0/8";
        },
        {A::Unchanged, A::Unchanged, A::Unchanged}, {"", "", ""}, {"", "", ""});
    row("a direct client's relay values are not its own",
        [](GlobalSettings &g, std::vector<VcpChannel> &c) {
            c[0].ConverterSN = 77;
            c[0].MirvoID = "other";
            c[0].LocalPort = 6000;
            g.RelayHostName = QStringLiteral("relay.example");
        },
        {A::Unchanged, A::Unchanged, A::Unchanged}, {"", "", ""}, {"", "", ""});
    row("role changed",
        [](GlobalSettings &, std::vector<VcpChannel> &c) { c[0].Mode = ModeServer; },
        {A::Restart, A::Unchanged, A::Unchanged}, {"Mode", "", ""},
        {"COM6: изменено Mode, канал перезапускается", "", ""});
    // Everything but the client mode counts as a server, so modes are compared by role and not by
    // number. Comparing the raw values would restart the channel and drop its connections for
    // nothing.
    row("any other server mode value is the same role",
        [](GlobalSettings &, std::vector<VcpChannel> &c) { c[1].Mode = ChannelMode(7); },
        {A::Unchanged, A::Unchanged, A::Unchanged}, {"", "", ""}, {"", "", ""});
    // The message leads with the new name and gives the former one in brackets, so the channel can
    // still be matched with earlier messages.
    row("renamed", [](GlobalSettings &, std::vector<VcpChannel> &c) { c[0].COMName = "COM9"; },
        {A::Restart, A::Unchanged, A::Unchanged}, {"COMName", "", ""},
        {"COM9 (прежде COM6): изменено COMName, канал перезапускается", "", ""});
    row("enabled and disabled",
        [](GlobalSettings &, std::vector<VcpChannel> &c) {
            c[1].Enabled = false;
            c[2].Enabled = true;
            c[2].RemotePort = 9; // a value of a channel that did not run is simply taken
        },
        {A::Unchanged, A::Stop, A::Start}, {"", "", ""},
        {"", "/dev/shm/x/COM7: канал выключен, останавливается",
         "COM8: канал включен, запускается"});
    row("trace alone", [](GlobalSettings &, std::vector<VcpChannel> &c) { c[0].Trace = true; },
        {A::Unchanged, A::Unchanged, A::Unchanged}, {"", "", ""},
        {"COM6: трассировка включена", "", ""});
    // COM7 is named by a full path and does not depend on the directory; channel 3 is off. That
    // leaves COM6 as the one to restart.
    row("port directory: every running port named without a path",
        [](GlobalSettings &g, std::vector<VcpChannel> &) {
            g.PortDirectory = QStringLiteral("/tmp/ports");
        },
        {A::Restart, A::Unchanged, A::Unchanged}, {"PortDirectory", "", ""},
        {"COM6: изменено PortDirectory, канал перезапускается", "", ""});
    // The channel was direct before, yet the relay host is listed too, because the edited record
    // does run with it. The same change of host without the change of type is ignored in the row
    // on a direct client's relay values.
    row("relay host: relay clients only",
        [](GlobalSettings &g, std::vector<VcpChannel> &c) {
            g.RelayHostName = QStringLiteral("relay.example");
            c[0].ClientType = ClientRelay;
        },
        {A::Restart, A::Unchanged, A::Unchanged}, {"ClientType,RelayHostName", "", ""},
        {"COM6: изменено ClientType, RelayHostName, канал перезапускается", "", ""});
    // Both go through the relay, but only ClientRelay sends the CONN line.
    row(
        "a relay client's type, 1 to 2",
        [](GlobalSettings &, std::vector<VcpChannel> &c) { c[0].ClientType = ClientKind(2); },
        {A::Restart, A::Unchanged, A::Unchanged}, {"ClientType", "", ""},
        {"COM6: изменено ClientType, канал перезапускается", "", ""}, {},
        [](GlobalSettings &, std::vector<VcpChannel> &c) { c[0].ClientType = ClientRelay; });
    // The plan grows with the new list. A channel with no earlier record is started if enabled.
    row("a channel more, enabled",
        [](GlobalSettings &, std::vector<VcpChannel> &c) { c.push_back(directClient("COM9")); },
        {A::Unchanged, A::Unchanged, A::Unchanged, A::Start}, {"", "", "", ""},
        {"", "", "", "COM9: канал включен, запускается"});
    // A channel whose start failed is started again when the file keeps it as it was, so a
    // reload retries what the user mended outside the file (a port name freed, a port
    // released); a disabled one stays off whatever it says.
    row("not running, unchanged", [](GlobalSettings &, std::vector<VcpChannel> &) {},
        {A::Start, A::Unchanged, A::Unchanged}, {"", "", ""},
        {"COM6: канал не работал, запускается", "", ""}, {true, false, true});
    // A changed value gives Restart even when the channel was not running, so the message names
    // the value instead of saying that the channel did not work.
    row("not running, changed",
        [](GlobalSettings &, std::vector<VcpChannel> &c) { c[1].LocalPort = 5009; },
        {A::Unchanged, A::Restart, A::Unchanged}, {"", "LocalPort", ""},
        {"", "/dev/shm/x/COM7: изменено LocalPort, канал перезапускается", ""},
        {false, true, false});
    // There is no running server to take the new list, so it is not reported as taken: the channel
    // is simply started, and starts with the list from the file.
    row("not running, its allowed list changed",
        [](GlobalSettings &, std::vector<VcpChannel> &c) { c[1].AllowedPeers = "::1"; },
        {A::Unchanged, A::Start, A::Unchanged}, {"", "", ""},
        {"", "/dev/shm/x/COM7: канал не работал, запускается", ""}, {false, true, false});
    // One entry for three channels: those without an entry count as running. A channel that failed
    // to start and is now disabled still gets Stop.
    row("not running, disabled",
        [](GlobalSettings &, std::vector<VcpChannel> &c) { c[0].Enabled = false; },
        {A::Stop, A::Unchanged, A::Unchanged}, {"", "", ""},
        {"COM6: канал выключен, останавливается", "", ""}, {true});
    // The plan also covers channels the new list no longer has, so it keeps three entries here.
    // COM7 ran and is stopped like a disabled one; channel 3 was off and needs nothing.
    row("a running channel no longer listed",
        [](GlobalSettings &, std::vector<VcpChannel> &c) { c.resize(1); },
        {A::Unchanged, A::Stop, A::Unchanged}, {"", "", ""},
        {"", "/dev/shm/x/COM7: канал выключен, останавливается", ""});
    row("a client's data bits and parity: taken as it runs",
        [](GlobalSettings &, std::vector<VcpChannel> &c) {
            c[0].DataBits = 7;
            c[0].Parity = 3;
        },
        {A::Unchanged, A::Unchanged, A::Unchanged}, {"", "", ""},
        {"COM6: изменено DataBits, Parity, применяется без перезапуска", "", ""});
    row("a server's data bits are not its own",
        [](GlobalSettings &, std::vector<VcpChannel> &c) { c[1].DataBits = 7; },
        {A::Unchanged, A::Unchanged, A::Unchanged}, {"", "", ""}, {"", "", ""});
}

// Channel 1 a direct client, channel 2 a server named by a path, channel 3 off; the edit makes
// the file's new state.
void TestService::reloadPlan()
{
    QFETCH(Edit, edit);
    QFETCH(QList<int>, actions);
    QFETCH(QStringList, changed);
    QFETCH(QStringList, messages);
    QFETCH(QList<bool>, notRunning);
    QFETCH(Edit, ran);
    GlobalSettings oldGlobals;
    std::vector<VcpChannel> old{directClient("COM6"), directClient("/dev/shm/x/COM7"),
                                directClient("COM8")};
    old[1].Mode = ModeServer;
    old[2].Enabled = false;
    // Applied before the copy below, so the old and the new state share this starting point and
    // the edit remains the only difference between them.
    if (ran)
        ran(oldGlobals, old);
    GlobalSettings newGlobals = oldGlobals;
    std::vector<VcpChannel> now = old;
    edit(newGlobals, now);
    // The span only refers to the list's data, so notRunning has to live through the call. An
    // empty list gives an empty span, which means that every enabled channel runs.
    const QList<ChannelReload> plan =
        PlanReload(oldGlobals, old, newGlobals, now,
                   std::span<const bool>(notRunning.constData(), size_t(notRunning.size())));
    // Has to come before the loop: the expected lists are indexed by the position in the plan, and
    // a longer plan would read past their end.
    QCOMPARE(plan.size(), actions.size());
    for (qsizetype i = 0; i < plan.size(); ++i) {
        QCOMPARE(int(plan[i].action), actions[i]);
        QCOMPARE(plan[i].changed.join(u','), changed[i]);
        QCOMPARE(plan[i].message, messages[i]);
        // Derived from the expected message instead of a column of its own: the flag must be set
        // exactly when the message speaks of the trace.
        QCOMPARE(plan[i].traceSwitched, plan[i].message.contains(QStringLiteral("трассировка")));
        // The values taken as it runs are those its message names before "без перезапуска".
        const QString &m = plan[i].message;
        const QString named = QStringLiteral("изменено ");
        const qsizetype from = m.indexOf(named);
        const qsizetype to = m.indexOf(QStringLiteral(", применяется без перезапуска"));
        // From "COM6: изменено DataBits, Parity, применяется без перезапуска" this cuts out
        // "DataBits, Parity" and splits it in two. In a restart message the closing phrase is
        // missing, so to is -1 and the expected list is empty. A trace note after the phrase is
        // not included.
        QCOMPARE(
            plan[i].takenRunning,
            from >= 0 && to > from
                ? m.mid(from + named.size(), to - from - named.size()).split(QStringLiteral(", "))
                : QStringList());
    }
}

void TestService::unusableValue_data()
{
    // A record edited from a direct client on COM6 to 127.0.0.1:1000 with server port 5000.
    using Edit = ValueEdit;
    // Inside this function Edit means the one-record form and hides the two-argument one above.
    // The lambdas are wrapped in Edit(...) because a row's value must have exactly the column's
    // type; a bare lambda has a type of its own.
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<QString>("name"); // empty: every value can be used
    QTest::addColumn<QString>("reason");
    const auto none = [](VcpChannel &) {};
    QTest::newRow("a direct client as it is") << Edit(none) << QString() << QString();
    // The port must be checked at its full width. Cut to 16 bits, 70000 would become 4464 and pass
    // as a valid port.
    QTest::newRow("RemotePort 70000")
        << Edit([](VcpChannel &c) { c.RemotePort = 70000; }) << "RemotePort"
        << "Порт конвертера 70000 вне допустимого диапазона 1..65535";
    QTest::newRow("RemotePort 0") << Edit([](VcpChannel &c) { c.RemotePort = 0; }) << "RemotePort"
                                  << "Порт конвертера 0 вне допустимого диапазона 1..65535";
    QTest::newRow("RemotePort 65535")
        << Edit([](VcpChannel &c) { c.RemotePort = 65535; }) << QString() << QString();
    QTest::newRow("a server's LocalPort 99999999")
        << Edit([](VcpChannel &c) {
               c.Mode = ModeServer;
               c.LocalPort = 99999999;
           })
        << "LocalPort"
        << "Локальный порт 99999999 вне допустимого диапазона 1..65535";
    // A value of another role is never run with.
    QTest::newRow("a client's LocalPort 99999999")
        << Edit([](VcpChannel &c) { c.LocalPort = 99999999; }) << QString() << QString();
    QTest::newRow("a server's RemotePort 70000") << Edit([](VcpChannel &c) {
        c.Mode = ModeServer;
        c.RemotePort = 70000;
    }) << QString() << QString();
    QTest::newRow("a relay client's RemotePort 70000") << Edit([](VcpChannel &c) {
        c.ClientType = ClientRelay;
        c.RemotePort = 70000;
    }) << QString() << QString();
    // A value that must be read and was not keeps the role that runs with it from starting:
    // it comes first, before the TCP port.
    const QString why = QStringLiteral("settings.reg: значение \"ConverterSN\" ... — текст \"x\"");
    // The reason is built by UnreadValueText from the value's name and the text stored in Unread,
    // so what went wrong on reading reaches the user.
    QTest::newRow("a relay client's serial number unread") << Edit([why](VcpChannel &c) {
        c.ClientType = ClientRelay;
        c.RemotePort = 70000;
        c.Unread.insert(QStringLiteral("ConverterSN"), why);
    }) << "ConverterSN" << UnreadValueText(QStringLiteral("ConverterSN"), why);
    QTest::newRow("a relay client's secret word unread") << Edit([why](VcpChannel &c) {
        c.ClientType = ClientRelay;
        c.Unread.insert(QStringLiteral("MirvoID"), why);
    }) << "MirvoID" << UnreadValueText(QStringLiteral("MirvoID"), why);
    // A direct client does not run with the serial number, so its failed reading does not keep the
    // channel from starting.
    QTest::newRow("a direct client's serial number unread")
        << Edit([why](VcpChannel &c) { c.Unread.insert(QStringLiteral("ConverterSN"), why); })
        << QString() << QString();
    QTest::newRow("a server's secret word unread") << Edit([why](VcpChannel &c) {
        c.Mode = ModeServer;
        c.Unread.insert(QStringLiteral("MirvoID"), why);
    }) << QString() << QString();
    // Only a value that must be read counts so; another took its default and was reported.
    QTest::newRow("a relay client's reconnect time unread") << Edit([why](VcpChannel &c) {
        c.ClientType = ClientRelay;
        c.Unread.insert(QStringLiteral("ReconnectTimeout"), why);
    }) << QString() << QString();
    // The TCP port is told first.
    QTest::newRow("RemotePort and COMName")
        << Edit([](VcpChannel &c) {
               c.RemotePort = -1;
               c.COMName.clear();
           })
        << "RemotePort"
        << "Порт конвертера -1 вне допустимого диапазона 1..65535";
    QTest::newRow("COMName empty") << Edit([](VcpChannel &c) { c.COMName.clear(); }) << "COMName"
                                   << "недопустимое имя порта \"\"";
    QTest::newRow("COMName ..") << Edit([](VcpChannel &c) { c.COMName = ".."; }) << "COMName"
                                << "недопустимое имя порта \"..\"";
    // The part after the last slash has to be a usable file name. Here it is empty, and in the
    // next row it is "."; a dot inside a name, as in COM.6, does no harm.
    QTest::newRow("COMName a directory")
        << Edit([](VcpChannel &c) { c.COMName = "/tmp/ports/"; }) << "COMName"
        << "недопустимое имя порта \"/tmp/ports/\"";
    QTest::newRow("COMName ending in /.")
        << Edit([](VcpChannel &c) { c.COMName = "/tmp/."; }) << "COMName"
        << "недопустимое имя порта \"/tmp/.\"";
    // A path is a port name; whether its link can be made is the port's to find out.
    QTest::newRow("COMName a path")
        << Edit([](VcpChannel &c) { c.COMName = "/etc/passwd"; }) << QString() << QString();
    QTest::newRow("COMName with a dot")
        << Edit([](VcpChannel &c) { c.COMName = "COM.6"; }) << QString() << QString();
}

void TestService::unusableValue()
{
    QFETCH(ValueEdit, edit);
    QFETCH(QString, name);
    QFETCH(QString, reason);
    // Each row starts from a fresh record that passes every check, so whatever is found comes from
    // the edit alone.
    VcpChannel c = directClient("COM6");
    c.RemotePort = 1000;
    c.LocalPort = 5000;
    edit(c);
    const std::optional<UnusableValue> bad = FindUnusableValue(c);
    // An empty name in the row means that nothing may be found. This does not clash with the row
    // for an empty port name, since the column holds the name of the field, COMName, and not its
    // content.
    QCOMPARE(bad.has_value(), !name.isEmpty());
    if (bad) {
        QCOMPARE(bad->name, name);
        QCOMPARE(bad->reason, reason);
    }
}

// Runs the tests with a QCoreApplication, so no display is needed. The .moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header; its meta-object
// code has to be compiled here, where the class is known.
QTEST_GUILESS_MAIN(TestService)
#include "tst_service.moc"
