// The program from start to end, run as its own process (build/linvar) on a settings file of
// the test's: which channels it starts, what it reports on standard error, and what it leaves
// behind when it ends.
#include "support/converteremu.h"
#include "support/enginerig.h"
#include "support/localprogram.h"
#include "support/programhome.h"
#include "support/pythonpeer.h"
#include "support/settingsfile.h"

#include "engine/settings/settings.h"
#include "platform/regformat.h"

#include <QAbstractEventDispatcher>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/types.h>

using namespace std::chrono_literals;

namespace
{

// One run of the program with a home of its own: settings under config/, ports under ports/.
class ProgramRun
{
public:
    // sameHome: a second start of the user of that run (its home, settings and ports).
    explicit ProgramRun(const ProgramRun *sameHome = nullptr)
        : m_home(sameHome ? ProgramHome(sameHome->m_home.root()) : ProgramHome())
    {
        settings = m_home.settings();
        ports = m_home.ports();
    }
    ~ProgramRun()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // The settings file: the global key (CreateOnStartUp as given, the port directory unless
    // the default is wanted) followed by the sections given (channelKey pieces).
    // moreGlobals: further value lines of the global key.
    void writeSettings(const QByteArray &sections, bool createOnStartUp = true,
                       bool defaultPortDirectory = false, const QByteArray &moreGlobals = {})
    {
        const QByteArray portDirectory =
            defaultPortDirectory ? QByteArray() : textValue("PortDirectory", ports);
        writeFile(settings,
                  settingsText(portDirectory +
                                   textValue("CreateOnStartUp", createOnStartUp ? "1" : "0") +
                                   moreGlobals,
                               sections));
    }

    // withRuntimeDir false: XDG_RUNTIME_DIR unset, as under su or cron; XDG_STATE_HOME is then
    // state/ here.
    bool start(bool withRuntimeDir = true)
    {
        // No display: the channels alone, reporting on standard error.
        QProcessEnvironment env = m_home.environment();
        if (!notifySocket.isEmpty())
            env.insert(QStringLiteral("NOTIFY_SOCKET"), QString::fromLocal8Bit(notifySocket));
        if (!withRuntimeDir)
            env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        if (!display.isEmpty()) {
            env.insert(QStringLiteral("DISPLAY"), display);
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        }
        for (auto it = environment.cbegin(); it != environment.cend(); ++it)
            env.insert(it.key(), it.value());
        m_process.setProcessEnvironment(env);
        if (childSetup)
            m_process.setChildProcessModifier(childSetup);
        if (!workingDirectory.isEmpty())
            m_process.setWorkingDirectory(workingDirectory);
        m_process.start(QStringLiteral(LINVAR_BINARY), arguments);
        return m_process.waitForStarted(10000);
    }

    bool signal(int sig) { return ::kill(pid_t(m_process.processId()), sig) == 0; }
    bool running() const { return m_process.state() == QProcess::Running; }
    // Sends sig and waits for a clean end with exit code 0.
    bool stop(int sig)
    {
        if (!signal(sig))
            return false;
        return m_process.waitForFinished(20000) && m_process.exitStatus() == QProcess::NormalExit &&
               m_process.exitCode() == 0;
    }

    // Standard error so far.
    QString errors()
    {
        m_errors += m_process.readAllStandardError();
        return QString::fromUtf8(m_errors);
    }
    // Standard output so far.
    QString output()
    {
        m_output += m_process.readAllStandardOutput();
        return QString::fromUtf8(m_output);
    }
    QString path(const char *name) const { return m_home.path(QString::fromUtf8(name)); }
    // The exit code once the program has ended by itself within the time; -1 otherwise.
    int exitCode(std::chrono::milliseconds within = 20s)
    {
        // waitForFinished is false for a process that has already been seen to end.
        if (m_process.state() != QProcess::NotRunning &&
            !m_process.waitForFinished(int(within.count())))
            return -1;
        if (m_process.exitStatus() != QProcess::NormalExit)
            return -1;
        return m_process.exitCode();
    }

    QStringList arguments;              // given to the program
    QString display;                    // set: DISPLAY, with the X11 platform
    QByteArray notifySocket;            // set: NOTIFY_SOCKET, as a service manager gives it
    QMap<QString, QString> environment; // variables set over the home's
    QString workingDirectory;           // set: the program starts there
    std::function<void()> childSetup;   // set: runs in the child before the program starts
    qint64 pid() const { return m_process.processId(); }
    QString stateHome() const { return m_home.stateHome(); }

    QString port(const char *name) const { return ports + u'/' + QLatin1StringView(name); }
    // Everything in the port directory, hidden owner files too.
    QStringList portDirectory() const
    {
        return QDir(ports).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                     QDir::NoDotAndDotDot);
    }

    QString settings;
    QString ports;

private:
    ProgramHome m_home;
    QProcess m_process;
    QByteArray m_errors;
    QByteArray m_output;
};

// A link (dangling or not) at path.
bool isLink(const QString &path)
{
    return QFileInfo(path).isSymLink();
}

QByteArray serverValues(quint16 localPort)
{
    return dwordValue("Enabled", 1) + dwordValue("Mode", 1) + dwordValue("LocalPort", localPort);
}

QByteArray clientValues(quint16 remotePort)
{
    return dwordValue("Enabled", 1) + dwordValue("Mode", 0) + textValue("RemoteIP", "127.0.0.1") +
           dwordValue("RemotePort", remotePort);
}

// True when something accepts connections on the loopback port.
bool accepts(quint16 port)
{
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    return probe.waitForConnected(2000);
}

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanEndRemovesEveryLink_data();
    void cleanEndRemovesEveryLink();
    void killedProgramsLinkLeadsNowhere();
    void unreadableValuesCostThemOnly();
    void channelThatCannotStartSparesTheOther_data();
    void channelThatCannotStartSparesTheOther();
    void controlCharactersEscapedInLines();
    void nothingStartedSaysWhy_data();
    void nothingStartedSaysWhy();
    void runtimeFallbackIsPrivate_data();
    void runtimeFallbackIsPrivate();
    void relativeXdgPathsIgnored();
    void commandLine_data();
    void commandLine();
    void noWindowWhereDisplayExists();
    void firstStartWritesEveryValue();
    void moreChannelsWithoutWindow();
    void readinessThroughNotifySocket_data();
    void readinessThroughNotifySocket();
    void secondStartWithoutWindowEnds();
    void linkLossesInTheJournal();
    void refusedPeersInTheJournal();
    void moreSignalsDuringTheEnd_data();
    void moreSignalsDuringTheEnd();
    void reloadSignal_data();
    void reloadSignal();
    void termDuringAReloadOfALargeFile();
    void manyChannelsUnderStockLimits();
    void settingsFileThatIsNoFile_data();
    void settingsFileThatIsNoFile();
};

void TestStartup::initTestCase()
{
    if (!QFileInfo(QStringLiteral(LINVAR_BINARY)).isExecutable())
        QSKIP("the program is not built");
}

void TestStartup::cleanEndRemovesEveryLink_data()
{
    QTest::addColumn<int>("sig");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

// The kernel hands a closed pseudo-terminal's number to the next terminal opened: a link that
// outlived the program would lead whoever opens the port name into that terminal.
void TestStartup::cleanEndRemovesEveryLink()
{
    QFETCH(int, sig);
    ProgramRun run;
    run.writeSettings(channelKey(1, serverValues(closedPort())) +
                      channelKey(2, clientValues(closedPort())));
    QVERIFY(run.start());
    QTRY_VERIFY_WITH_TIMEOUT(isLink(run.port("COM6")) && isLink(run.port("COM7")), 15000);
    QCOMPARE(run.portDirectory().size(), qsizetype(4)); // two links, two owner files

    QVERIFY2(run.stop(sig), qPrintable(run.errors()));
    QCOMPARE(run.portDirectory(), QStringList());
    QVERIFY2(run.errors().isEmpty(), qPrintable(run.errors()));
}

// A program killed with SIGKILL removes nothing, and the kernel gives its terminal's number
// to the next terminal opened: here by another process that opens terminals until it holds
// that number and opens it to everyone, as another user could, or as the user's next shell
// takes it. The link left behind must lead nowhere from the moment the program died: a
// local program opening the port name would otherwise talk to whoever holds the number. The
// next start takes the link over.
void TestStartup::killedProgramsLinkLeadsNowhere()
{
    if (const QString why = PythonPeer::missingModules({QStringLiteral("serial")}); !why.isEmpty())
        QSKIP(qPrintable(why + QStringLiteral(" (Debian package python3-serial)")));
    ConverterEmu converter;
    QVERIFY(converter.listen());
    ProgramRun run;
    run.writeSettings(channelKey(1, clientValues(converter.port())));
    QVERIFY(run.start());
    const QString link = run.port("COM6");
    QTRY_VERIFY_WITH_TIMEOUT(isLink(link), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(converter.connectionCount(), 1, 10000);

    // While it lives, the name leads to its terminal, for pyserial as for a plain open.
    const QString device = QFileInfo(link).canonicalFilePath();
    QVERIFY2(device.startsWith(QStringLiteral("/dev/pts/")), qPrintable(device));
    PythonPeer program;
    QVERIFY2(program.start(QStringLiteral("serial_peer.py"),
                           {link, QStringLiteral("write:70696e67"), QStringLiteral("read:4")}),
             qPrintable(program.errorString()));
    QTRY_COMPARE_WITH_TIMEOUT(converter.connection(0)->received(), QByteArray("ping"), 10000);
    converter.connection(0)->send("pong");
    QCOMPARE(program.waitForLine(QStringLiteral("READ"), 10s), QStringLiteral("READ 706f6e67"));
    QVERIFY2(program.waitForFinished(10s) && program.succeeded(),
             qPrintable(program.errorString()));

    // Started before the kill, so that it opens its first terminal right after the death.
    PythonPeer stranger;
    QVERIFY2(stranger.start(QStringLiteral("pty_squatter.py"), {device}),
             qPrintable(stranger.errorString()));
    QVERIFY2(!stranger.waitForLine(QStringLiteral("READY"), 10s).isNull(),
             qPrintable(stranger.errorString()));
    QVERIFY(run.signal(SIGKILL));
    QCOMPARE(run.exitCode(), -1);
    stranger.process().write("go\n");
    const QString taken = stranger.waitForLine(QStringLiteral("HOLDING"), 10s);
    QVERIFY2(taken == QStringLiteral("HOLDING ") + device,
             qPrintable(taken +
                        QString::fromUtf8(stranger.standardOutput() + stranger.standardError())));
    QVERIFY(isLink(link)); // nothing removed it

    const int fd = ::open(QFile::encodeName(link).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    const int openError = errno;
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(fd, "AT+PASSWORD=1234\r", 17);
        ::close(fd);
    }
    QVERIFY2(fd < 0, qPrintable(QStringLiteral("the port name leads into %1, held by another "
                                               "process")
                                    .arg(device)));
    QCOMPARE(openError, ENOENT);
    PythonPeer late;
    QVERIFY(late.start(QStringLiteral("serial_peer.py"), {link, QStringLiteral("write:41")}));
    QVERIFY(late.waitForFinished(10s));
    QVERIFY(!late.succeeded());
    QVERIFY2(late.standardError().contains("open:"), late.standardError().constData());
    QVERIFY(!stranger.standardOutput().contains("GOT"));

    // The next start takes the name over; it leads to the new terminal.
    ProgramRun again(&run);
    QVERIFY(again.start());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(link).canonicalFilePath().startsWith(u"/dev/pts/"), 15000);
    QVERIFY(QFileInfo(link).canonicalFilePath() != device);
    QVERIFY2(program.start(QStringLiteral("serial_peer.py"), {link, QStringLiteral("write:41")}),
             qPrintable(program.errorString()));
    QVERIFY2(program.waitForFinished(10s) && program.succeeded(),
             qPrintable(program.errorString()));
    QVERIFY(!stranger.standardOutput().contains("GOT"));
    QVERIFY(again.stop(SIGTERM));
    QVERIFY(!isLink(link));
}

// A value of the wrong type on channel 1 and a protected word without its key file on
// channel 2: each takes its default and is reported, everything else loads and both start.
void TestStartup::unreadableValuesCostThemOnly()
{
    ProgramRun run;
    const quint16 listenPort = closedPort();
    run.writeSettings(channelKey(1, dwordValue("Enabled", 1) + "\"Mode\"=hex:01\r\n" +
                                        textValue("RemoteIP", "127.0.0.1") +
                                        dwordValue("RemotePort", closedPort())) +
                      channelKey(2, serverValues(listenPort) + "\"MirvoID\"=hex:" +
                                        QByteArray(48, '\x5a').toHex(',') + "\r\n"));
    const QByteArray stored = readFile(run.settings);
    QVERIFY(run.start());
    QTRY_VERIFY_WITH_TIMEOUT(isLink(run.port("COM6")) && isLink(run.port("COM7")), 15000);
    // Channel 2 is a server as configured; its link comes just before its listener.
    QTRY_VERIFY_WITH_TIMEOUT(accepts(listenPort), 10000);

    QTRY_VERIFY(run.errors().count(u'\n') >= 2);
    const QStringList lines = run.errors().split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), qsizetype(2));
    const auto reported = [&](const QString &value, const QString &key) {
        for (const QString &line : lines) {
            if (line.contains(u'"' + value + u'"') && line.contains(key) &&
                line.contains(run.settings))
                return true;
        }
        return false;
    };
    QVERIFY2(reported(QStringLiteral("Mode"), QStringLiteral("VCP[1]")), qPrintable(run.errors()));
    QVERIFY2(reported(QStringLiteral("MirvoID"), QStringLiteral("VCP[2]")),
             qPrintable(run.errors()));

    QVERIFY(run.stop(SIGTERM));
    // What could not be read is still there for the user to mend.
    QCOMPARE(readFile(run.settings), stored);
}

namespace
{

enum class Fault { LocalPortOutOfRange, LocalPortTaken, PortNotMade };

// A channel-1 section that cannot start for the given reason; *reported is the start of what
// standard error must then say after "linvar: ".
QByteArray faultyChannel(Fault fault, ProgramRun &run, const QTcpServer &other, QString *reported)
{
    switch (fault) {
    case Fault::LocalPortOutOfRange:
        *reported = QStringLiteral("COM6: ");
        return dwordValue("Enabled", 1) + dwordValue("Mode", 1) + dwordValue("LocalPort", 70000);
    case Fault::LocalPortTaken:
        *reported = QStringLiteral("COM6: ");
        return serverValues(other.serverPort());
    case Fault::PortNotMade: {
        // A regular file where the link's directory would have to be.
        const QString blocker = run.path("blocker");
        writeFile(blocker, "not a directory");
        const QString comName = blocker + QStringLiteral("/COM6");
        *reported = comName + QStringLiteral(": ");
        return serverValues(closedPort()) + textValue("COMName", comName);
    }
    }
    return {};
}

} // namespace

void TestStartup::channelThatCannotStartSparesTheOther_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("reason"); // a part of the reason that must be told
    QTest::newRow("local port 70000") << Fault::LocalPortOutOfRange << QStringLiteral("70000");
    QTest::newRow("local port taken by another program") << Fault::LocalPortTaken << QString();
    QTest::newRow("port cannot be made")
        << Fault::PortNotMade << QString::fromLocal8Bit(std::strerror(ENOTDIR));
}

// A channel that cannot start is told and spares the other; a reload tries it again.
void TestStartup::channelThatCannotStartSparesTheOther()
{
    QFETCH(Fault, fault);
    QFETCH(QString, reason);
    QTcpServer other;
    QVERIFY(other.listen(QHostAddress::Any, 0));
    if (fault == Fault::LocalPortTaken)
        reason = QString::number(other.serverPort());
    const quint16 listenPort = closedPort();
    ProgramRun run;
    QString reported;
    run.writeSettings(channelKey(1, faultyChannel(fault, run, other, &reported)) +
                      channelKey(2, serverValues(listenPort)));
    QVERIFY(run.start());
    QTRY_VERIFY_WITH_TIMEOUT(isLink(run.port("COM7")), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(accepts(listenPort), 10000); // the link comes just before the listener
    QTRY_VERIFY(run.errors().contains(u'\n'));
    const QString error = run.errors();
    QVERIFY2(error.startsWith(QStringLiteral("linvar: ") + reported), qPrintable(error));
    QVERIFY2(error.contains(reason), qPrintable(error));
    // Qt's own reason too speaks the journal's language, where Qt's translations are installed.
    if (fault == Fault::LocalPortTaken &&
        QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) +
                      QStringLiteral("/qtbase_ru.qm"))) {
        const QString why = error.section(u'\n', 0, 0).section(QStringLiteral(": "), -1);
        QVERIFY2(!why.contains(QRegularExpression(QStringLiteral("[A-Za-z]"))), qPrintable(error));
    }
    QVERIFY2(!run.output().contains(QStringLiteral("Включите")), qPrintable(run.output()));
    // Only the port of the channel that runs is announced (a taken local port leaves COM6's
    // port made, but that channel does not run).
    QTRY_VERIFY_WITH_TIMEOUT(run.output().contains(QStringLiteral("Канал 2: порт ")), 10000);
    QVERIFY2(!run.output().contains(QStringLiteral("Канал 1: порт")), qPrintable(run.output()));

    // A reload starts it again: with the cause gone it runs, with the cause in the file it is
    // told again. COM7 runs on.
    const quint16 takenPort = other.serverPort();
    other.close();
    if (fault == Fault::PortNotMade) // the directory the name asks for, where the file was
        QVERIFY(QFile::remove(run.path("blocker")) && QDir().mkpath(run.path("blocker")));
    QVERIFY(run.signal(SIGHUP));
    QTRY_VERIFY2_WITH_TIMEOUT(run.errors().contains(QStringLiteral("канал не работал")),
                              qPrintable(run.errors()), 10000);
    switch (fault) {
    case Fault::LocalPortOutOfRange:
        QTRY_COMPARE_WITH_TIMEOUT(run.errors().count(reason), 2, 10000);
        break;
    case Fault::LocalPortTaken:
        QTRY_VERIFY_WITH_TIMEOUT(accepts(takenPort), 10000);
        break;
    case Fault::PortNotMade:
        QTRY_VERIFY_WITH_TIMEOUT(isLink(run.path("blocker/COM6")), 10000);
        break;
    }
    QVERIFY(accepts(listenPort));
    QVERIFY(run.stop(SIGTERM));
    QCOMPARE(run.portDirectory(), QStringList());
}

namespace
{
// A "COMName" of any text, in the file's hex(1) form (UTF-16LE and its closing zero).
QByteArray comNameValue(const QString &name)
{
    const QByteArray utf16(reinterpret_cast<const char *>(name.utf16()), name.size() * 2);
    return "\"COMName\"=hex(1):" + (utf16 + QByteArray(2, '\0')).toHex(',') + "\r\n";
}

// Whether text holds a control character besides the line ends of its lines.
bool holdsControls(const QString &text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u != u'\n' && (u < 0x20 || u == 0x7F || (u >= 0x80 && u <= 0x9F)))
            return true;
    }
    return false;
}
} // namespace

// Port names with a line break and a terminal's escape sequence: every line the program
// writes, on standard output and in the journal, stays one line of its own and shows them
// escaped, so no name forges a line of the program.
void TestStartup::controlCharactersEscapedInLines()
{
    QTcpServer other; // channel 1's local port, taken: its failure names it on standard error
    QVERIFY(other.listen(QHostAddress::Any, 0));
    const QString failing = QStringLiteral("COM6\nlinvar: forged\x1b[2J");
    const QString running = QStringLiteral("COM7\rlinvar: forged\a");
    ProgramRun run;
    run.writeSettings(channelKey(1, serverValues(other.serverPort()) + comNameValue(failing)) +
                      channelKey(2, serverValues(closedPort()) + comNameValue(running)));
    QVERIFY(run.start());
    QTRY_VERIFY_WITH_TIMEOUT(isLink(run.ports + u'/' + running), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(run.output().contains(QStringLiteral("Канал 2")), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(run.errors().contains(u'\n'), 10000);
    const QString output = run.output();
    const QString errors = run.errors();
    QVERIFY2(!holdsControls(output), qPrintable(output));
    QVERIFY2(!holdsControls(errors), qPrintable(errors));
    QVERIFY2(output.contains(
                 QStringLiteral("Канал 2: порт %1/COM7\\rlinvar: forged\\x07\n").arg(run.ports)),
             qPrintable(output));
    for (const QString &line : output.split(u'\n', Qt::SkipEmptyParts))
        QVERIFY2(line.startsWith(QStringLiteral("Канал ")), qPrintable(output));
    // The event's own line breaks are joined ("; "), the rest escaped.
    QCOMPARE(errors.count(u'\n'), 1);
    QVERIFY2(errors.startsWith(QStringLiteral("linvar: COM6; linvar: forged\\x1B[2J: ")),
             qPrintable(errors));
    QVERIFY(run.stop(SIGTERM));
}

void TestStartup::nothingStartedSaysWhy_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("createOnStartUp");
    QTest::addColumn<bool>("display");     // one is set, and --no-window declines it
    QTest::addColumn<QStringList>("hint"); // parts of the closing line
    const QString none = QStringLiteral("Нет дисплея, и ");
    const QString declined = QStringLiteral("Программа запущена без окна (--no-window), и ");
    QTest::newRow("no channel enabled")
        << false << true << false
        << QStringList{none + QStringLiteral("ни один канал не включен"),
                       QStringLiteral("запустите программу с дисплеем.")};
    QTest::newRow("no channel enabled, display declined")
        << false << true << true
        << QStringList{declined + QStringLiteral("ни один канал не включен"),
                       QStringLiteral("запустите программу без --no-window.")};
    QTest::newRow("start-up switched off")
        << true << false << false
        << QStringList{none + QStringLiteral("запуск каналов при старте выключен"),
                       QStringLiteral("\"CreateOnStartUp\"=\"1\"")};
    QTest::newRow("start-up switched off, display declined")
        << true << false << true
        << QStringList{declined + QStringLiteral("запуск каналов при старте выключен"),
                       QStringLiteral("без --no-window")};
    QTest::newRow("both ports cannot be made")
        << true << true << false << QStringList{QStringLiteral("blocker/COM6: ")};
}

// The closing line of a windowless start at which nothing runs tells what to change on
// standard error, as every failure, and never asks to enable a channel that is enabled, nor
// speaks of a missing display where --no-window declined one.
void TestStartup::nothingStartedSaysWhy()
{
    QFETCH(bool, enabled);
    QFETCH(bool, createOnStartUp);
    QFETCH(bool, display);
    QFETCH(QStringList, hint);
    ProgramRun run;
    if (display) {
        run.display = QStringLiteral(":4242"); // never opened
        run.arguments = QStringList{QStringLiteral("--no-window")};
    }
    QTcpServer unused;
    QString reported;
    const QByteArray channel1 = faultyChannel(Fault::PortNotMade, run, unused, &reported);
    const QByteArray channel2 =
        serverValues(closedPort()) + textValue("COMName", run.path("blocker/COM7"));
    const QByteArray off = dwordValue("Enabled", 0);
    run.writeSettings(channelKey(1, enabled ? channel1 : off) +
                          channelKey(2, enabled ? channel2 : off),
                      createOnStartUp);
    QVERIFY(run.start());
    QCOMPARE(run.exitCode(), 1);
    QCOMPARE(run.output(), QString());
    const QString errors = run.errors();
    const QString closing = errors.section(u'\n', -2, -2);
    for (const QString &part : hint)
        QVERIFY2(closing.contains(part), qPrintable(errors));
    QVERIFY2(closing.contains(run.settings), qPrintable(errors));
    QVERIFY2(
        !closing.contains(display ? QStringLiteral("Нет дисплея") : QStringLiteral("--no-window")),
        qPrintable(errors));
    if (enabled && createOnStartUp) {
        QVERIFY2(closing.contains(QStringLiteral("blocker/COM7: ")), qPrintable(errors));
        QVERIFY2(!closing.contains(QStringLiteral("Включите канал")), qPrintable(errors));
        QCOMPARE(errors.count(u'\n'), 3); // each failure on its own line too
    } else {
        QCOMPARE(errors.count(u'\n'), 1);
    }
    QCOMPARE(run.exitCode(), 1); // nothing to serve
}

// Without XDG_RUNTIME_DIR the ports and the one-program lock go to a directory of the
// user's own that is the same at every run; one that another user made or may write to is
// never used, and is named.
void TestStartup::runtimeFallbackIsPrivate_data()
{
    QTest::addColumn<QString>("planted"); // how the directory is found before the start
    QTest::newRow("missing") << QString();
    QTest::newRow("writable by everyone") << QStringLiteral("mode 0777");
    QTest::newRow("writable by the group") << QStringLiteral("mode 0770");
    QTest::newRow("another user's") << QStringLiteral("owner nobody");
    // The folder above it: its owner, or anyone who may write there, could rename the
    // directory and put one of theirs in its place.
    QTest::newRow("parent another user's") << QStringLiteral("parent owner nobody");
    QTest::newRow("parent writable by the group") << QStringLiteral("parent mode 0770");
}

void TestStartup::runtimeFallbackIsPrivate()
{
    QFETCH(QString, planted);
    ProgramRun run;
    const QString dir = run.stateHome() + QStringLiteral("/linvar");
    const bool parent = planted.startsWith(u"parent ");
    if (!planted.isEmpty()) {
        QVERIFY(QDir().mkpath(dir));
        QCOMPARE(::chmod(QFile::encodeName(dir).constData(), 0700), 0);
        const QString at = parent ? run.stateHome() : dir;
        const QString how = parent ? planted.mid(7) : planted;
        if (how.startsWith(u"mode ")) {
            const mode_t mode = mode_t(how.mid(5).toUInt(nullptr, 8));
            QCOMPARE(::chmod(QFile::encodeName(at).constData(), mode), 0);
        } else {
            if (::geteuid() != 0)
                QSKIP("giving the directory to another user needs root");
            QCOMPARE(::chmod(QFile::encodeName(at).constData(), 0755), 0);
            QCOMPARE(::chown(QFile::encodeName(at).constData(), 65534, 65534), 0);
        }
    }
    run.writeSettings(channelKey(1, serverValues(closedPort())), true, true);
    QVERIFY(run.start(false));
    const QString link = dir + QStringLiteral("/COM6");
    if (planted.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(isLink(link), 15000);
        struct stat st = {};
        QCOMPARE(::lstat(QFile::encodeName(dir).constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0700));
        QVERIFY(QFileInfo::exists(dir + QStringLiteral("/linvar.instance")));
        QVERIFY2(run.errors().isEmpty(), qPrintable(run.errors()));
        QVERIFY(run.stop(SIGTERM));
        QVERIFY(!isLink(link));
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(run.errors().count(u'\n') >= 2, 15000);
    const QString errors = run.errors();
    QVERIFY2(errors.contains(QStringLiteral("без проверки второго запуска: ") + dir +
                             QStringLiteral(": ")),
             qPrintable(errors));
    QVERIFY2(errors.contains(QStringLiteral("COM6: каталог портов ") + dir + QStringLiteral(": ")),
             qPrintable(errors));
    if (parent) {
        // The folder at fault is named, with what makes it so.
        const QString why =
            planted.endsWith(u"nobody")
                ? QStringLiteral("%1: каталог %2 над ним принадлежит другому пользователю (uid "
                                 "65534)")
                : QStringLiteral("%1: в каталог %2 над ним могут писать другие пользователи "
                                 "(права 0770)");
        QVERIFY2(errors.contains(why.arg(dir, run.stateHome())), qPrintable(errors));
    }
    QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    QCOMPARE(run.exitCode(), 1);
}

// Relative XDG_CONFIG_HOME, XDG_STATE_HOME and XDG_RUNTIME_DIR are invalid and ignored: the
// settings are read from ~/.config, the ports and the lock go to ~/.local/state/linvar, and
// nothing appears in the directory the program was started in.
void TestStartup::relativeXdgPathsIgnored()
{
    ProgramRun run;
    const QString home = run.path("home");
    const QString cwd = run.path("cwd");
    QVERIFY(QDir().mkpath(home + QStringLiteral("/.config/linvar")));
    QVERIFY(QDir().mkpath(cwd));
    const quint16 localPort = closedPort();
    run.settings = home + QStringLiteral("/.config/linvar/settings.reg");
    run.writeSettings(channelKey(1, serverValues(localPort)), true, true);
    run.environment = {{QStringLiteral("HOME"), home},
                       {QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral("config")},
                       {QStringLiteral("XDG_STATE_HOME"), QStringLiteral("state")},
                       {QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("run")}};
    run.workingDirectory = cwd;
    QVERIFY(run.start());
    const QString ports = home + QStringLiteral("/.local/state/linvar");
    QTRY_VERIFY2_WITH_TIMEOUT(isLink(ports + QStringLiteral("/COM6")), qPrintable(run.errors()),
                              15000);
    QVERIFY(QFileInfo::exists(ports + QStringLiteral("/linvar.instance.lock")));
    QVERIFY(accepts(localPort));
    QCOMPARE(QDir(cwd).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    QVERIFY(run.stop(SIGTERM));
    QVERIFY(!isLink(ports + QStringLiteral("/COM6")));
}

void TestStartup::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output"); // the start of standard output
    QTest::addColumn<QString>("errors"); // the start of standard error
    const QString usage = QStringLiteral("Использование: linvar [параметры]");
    QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << 0 << usage << QString();
    QTest::newRow("-h") << QStringList{QStringLiteral("-h")} << 0 << usage << QString();
    QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << 0
                               << QStringLiteral("linvar %1\n").arg(QStringLiteral(LINVAR_VERSION))
                               << QString();
    QTest::newRow("unknown option")
        << QStringList{QStringLiteral("--bogus")} << 2 << QString()
        << QStringLiteral("linvar: неизвестный параметр \"bogus\"\n") + usage;
    QTest::newRow("unknown options, compacted")
        << QStringList{QStringLiteral("-qz")} << 2 << QString()
        << QStringLiteral("linvar: неизвестные параметры: q, z\n") + usage;
    QTest::newRow("a value for an option without one")
        << QStringList{QStringLiteral("--help=1")} << 2 << QString()
        << QStringLiteral("linvar: параметр \"--help\" не принимает значения\n") + usage;
    QTest::newRow("an argument") << QStringList{QStringLiteral("COM6")} << 2 << QString()
                                 << QStringLiteral("linvar: лишний аргумент \"COM6\"\n") + usage;
}

// An answer or a refusal, and nothing started: no settings file, no port directory.
void TestStartup::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(QString, errors);
    ProgramRun run;
    QFile::remove(run.settings);
    run.arguments = arguments;
    QVERIFY(run.start());
    QCOMPARE(run.exitCode(), exitCode);
    QVERIFY2(run.output().startsWith(output), qPrintable(run.output()));
    QVERIFY2(run.errors().startsWith(errors), qPrintable(run.errors()));
    // The usage, wherever it is due, lists every option, in Russian as every other line.
    const QString usage = exitCode == 2 ? run.errors() : run.output();
    if (exitCode == 2 || output.startsWith(QStringLiteral("Использование"))) {
        QVERIFY2(usage.contains(QStringLiteral("--no-window")), qPrintable(usage));
        QVERIFY2(usage.contains(QStringLiteral("\nПараметры:\n")), qPrintable(usage));
        QVERIFY2(!usage.contains(QStringLiteral("Usage")) &&
                     !usage.contains(QStringLiteral("Options")),
                 qPrintable(usage));
    }
    QVERIFY(!QFileInfo::exists(run.settings));
    QVERIFY(!QFileInfo::exists(run.ports));
}

// With --no-window a display that is set (here one that does not exist) is never opened.
void TestStartup::noWindowWhereDisplayExists()
{
    ProgramRun run;
    run.writeSettings(channelKey(1, serverValues(closedPort())));
    run.display = QStringLiteral(":4242");
    run.arguments = QStringList{QStringLiteral("--no-window")};
    QVERIFY(run.start());
    QTRY_VERIFY_WITH_TIMEOUT(isLink(run.port("COM6")), 15000);
    QTRY_VERIFY(run.output().contains(QStringLiteral("Канал 1: порт ") + run.port("COM6")));
    QVERIFY2(run.errors().isEmpty(), qPrintable(run.errors()));
    QVERIFY(run.stop(SIGTERM));
}

// The first start writes every value with its default, for the user to edit by hand; with
// nothing enabled the program then says so and ends with status 1.
void TestStartup::firstStartWritesEveryValue()
{
    ProgramRun run;
    QFile::remove(run.settings);
    QVERIFY(run.start());
    QCOMPARE(run.exitCode(), 1);
    QVERIFY2(run.errors().contains(QStringLiteral("ни один канал не включен")),
             qPrintable(run.errors()));
    QCOMPARE(run.errors().count(u'\n'), 1); // that line alone

    const QString text = QString::fromUtf8(readFile(run.settings));
    // Each option once, each channel value in both sections (the secret words are left out).
    const auto listed = [&text](const char *name) {
        return text.count(u'"' + QLatin1String(name) + QStringLiteral("\"="));
    };
    for (const char *name : {"CreateOnStartUp", "Minimize", "AutoRun", "RelayHostName",
                             "PortDirectory", "ChannelCount"})
        QVERIFY2(listed(name) == 1, name);
    for (const char *name :
         {"COMName", "Enabled", "Mode", "UseNVT", "ClientType", "ReconnectTimeout", "RemoteIP",
          "RemotePort", "ConverterSN", "LocalPort", "MaxConnection", "Trace"})
        QVERIFY2(listed(name) == 2, name);
    QCOMPARE(listed("MirvoID") + listed("DefaultSecretWord"), qsizetype(0));
    QCOMPARE(QFileInfo(run.settings).permissions() & (QFile::ReadGroup | QFile::ReadOther),
             QFileDevice::Permissions());

    // It loads back to the defaults.
    QStringList problems;
    const GlobalSettings g = LoadGlobalSettings(run.settings, &problems);
    const GlobalSettings def;
    QCOMPARE(g.CreateOnStartUp, def.CreateOnStartUp);
    QCOMPARE(g.Minimize, def.Minimize);
    QCOMPARE(g.AutoRun, def.AutoRun);
    QCOMPARE(g.RelayHostName, def.RelayHostName);
    QCOMPARE(g.DefaultSecretWord, def.DefaultSecretWord);
    QCOMPARE(g.PortDirectory, def.PortDirectory);
    QCOMPARE(g.ChannelCount, def.ChannelCount);
    QVERIFY(text.contains(QStringLiteral("\"ChannelCount\"=dword:00000002")));
    for (int i = 0; i < 2; ++i) {
        const VcpChannel c = LoadChannelSettings(i, run.settings, def.DefaultSecretWord, &problems);
        const VcpChannel d = DefaultChannelSettings(i, def.DefaultSecretWord);
        QCOMPARE(c.COMName, QStringLiteral("COM%1").arg(6 + i));
        QCOMPARE(c.RemoteIP, QByteArray("192.168.1.") + QByteArray::number(100 + i));
        QCOMPARE(c.LocalPort, 5000 + i);
        QCOMPARE(c.Enabled, d.Enabled);
        QCOMPARE(c.UseNVT, d.UseNVT);
        QCOMPARE(c.Mode, d.Mode);
        QCOMPARE(c.ClientType, d.ClientType);
        QCOMPARE(c.ReconnectTimeout, d.ReconnectTimeout);
        QCOMPARE(c.RemotePort, d.RemotePort);
        QCOMPARE(c.ConverterSN, d.ConverterSN);
        QCOMPARE(c.MirvoID, def.DefaultSecretWord);
        QCOMPARE(c.MaxConnection, d.MaxConnection);
    }
    QCOMPARE(problems, QStringList());
}

namespace
{
// A service manager's notification socket: a datagram socket of the test's own, bound to a
// path or to an abstract name, as NOTIFY_SOCKET names either.
class NotifyListener
{
public:
    NotifyListener(bool abstract, const QString &dir)
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        socklen_t length = 0;
        if (abstract) {
            const QByteArray name =
                "linvar-test-" + QByteArray::number(QRandomGenerator::global()->generate64());
            std::memcpy(address.sun_path + 1, name.constData(), size_t(name.size()));
            length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(name.size()));
            m_name = '@' + name;
        } else {
            m_name = QFile::encodeName(dir + QStringLiteral("/notify"));
            std::memcpy(address.sun_path, m_name.constData(), size_t(m_name.size()));
            length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(m_name.size()) + 1);
        }
        m_bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) == 0;
    }
    ~NotifyListener()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool bound() const { return m_bound; }
    QByteArray name() const { return m_name; }
    // The next datagram within the time; empty when none came.
    QByteArray receive(std::chrono::milliseconds within)
    {
        pollfd p = {m_fd, POLLIN, 0};
        if (::poll(&p, 1, int(within.count())) != 1)
            return {};
        char buffer[4096];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        return n > 0 ? QByteArray(buffer, n) : QByteArray();
    }

private:
    int m_fd = -1;
    bool m_bound = false;
    QByteArray m_name;
};
} // namespace

// ChannelCount 4: every enabled channel starts and its port is printed, the third under its
// default name; a fourth asking for the first one's name gets the port's own error, the others
// run on; a section beyond the count is not a channel.
void TestStartup::moreChannelsWithoutWindow()
{
    ProgramRun run;
    const quint16 first = closedPort();
    const quint16 third = closedPort();
    run.writeSettings(channelKey(1, serverValues(first)) +
                          channelKey(2, clientValues(closedPort())) +
                          channelKey(3, serverValues(third)) +
                          channelKey(4, textValue("COMName", "COM6") + clientValues(closedPort())) +
                          channelKey(5, textValue("COMName", "COM50") + clientValues(closedPort())),
                      true, false, dwordValue("ChannelCount", 4));
    QVERIFY(run.start());
    QTRY_VERIFY_WITH_TIMEOUT(run.output().contains(QStringLiteral("Канал 3: порт ")), 15000);
    QTRY_VERIFY(accepts(first) && accepts(third));
    const QString output = run.output();
    for (int n : {1, 2, 3}) {
        const QString name = QStringLiteral("COM%1").arg(n + 5);
        QVERIFY2(output.contains(
                     QStringLiteral("Канал %1: порт %2").arg(n).arg(run.ports + u'/' + name)),
                 qPrintable(output));
        QVERIFY(isLink(run.ports + u'/' + name));
    }
    QVERIFY2(!output.contains(QStringLiteral("Канал 4:")), qPrintable(output));
    QVERIFY(!isLink(run.port("COM50")));
    QTRY_VERIFY(run.errors().contains(QStringLiteral("COM6: ")));
    QVERIFY2(run.errors().contains(QStringLiteral("обслуживает работающий процесс")),
             qPrintable(run.errors()));
    QVERIFY(run.stop(SIGTERM));
    QCOMPARE(run.portDirectory(), QStringList());
}

void TestStartup::readinessThroughNotifySocket_data()
{
    QTest::addColumn<bool>("abstract");
    QTest::addColumn<bool>("oneFails");
    QTest::addColumn<QString>("status"); // %1: the path of the port that cannot be made
    QTest::newRow("socket at a path, both run")
        << false << false << QStringLiteral("COM6, COM7: 2 канала");
    QTest::newRow("abstract socket, one port not made")
        << true << true << QStringLiteral("COM7: 1 канал; не запущен: %1");
}

// Under a service manager the program says it is ready once every enabled channel has its
// port or has failed, names the ports that run, and says when it stops.
void TestStartup::readinessThroughNotifySocket()
{
    QFETCH(bool, abstract);
    QFETCH(bool, oneFails);
    QFETCH(QString, status);
    ProgramRun run;
    NotifyListener listener(abstract, run.path(""));
    QVERIFY(listener.bound());
    run.notifySocket = listener.name();
    QTcpServer unused;
    QString reported;
    const QByteArray channel1 = oneFails ? faultyChannel(Fault::PortNotMade, run, unused, &reported)
                                         : serverValues(closedPort());
    run.writeSettings(channelKey(1, channel1) + channelKey(2, serverValues(closedPort())));
    QVERIFY(run.start());
    const QByteArray ready = listener.receive(20s);
    // The ports are there by the time it is ready.
    QVERIFY(isLink(run.port("COM7")));
    QCOMPARE(isLink(run.port("COM6")), !oneFails);
    const QString expected = status.replace(QStringLiteral("%1"), run.path("blocker/COM6"));
    QCOMPARE(QString::fromUtf8(ready),
             QStringLiteral("READY=1\nSTATUS=") + expected + QStringLiteral("\n"));
    QCOMPARE(listener.receive(500ms), QByteArray()); // told once
    QVERIFY(run.stop(SIGTERM));
    QCOMPARE(listener.receive(5s), QByteArray("STOPPING=1\n"));
}

// The desktop's autostart and the service both start the user's one program: a start without
// a window that finds another running says so and fails, so a service manager shows it.
void TestStartup::secondStartWithoutWindowEnds()
{
    ProgramRun first;
    first.writeSettings(channelKey(1, serverValues(closedPort())));
    QVERIFY(first.start());
    QTRY_VERIFY_WITH_TIMEOUT(isLink(first.port("COM6")), 15000);
    ProgramRun second(&first);
    QVERIFY(second.start());
    QCOMPARE(second.exitCode(), 3);
    QVERIFY2(second.errors().startsWith(
                 QStringLiteral("linvar: LINVAR этого пользователя уже работает без окна (")),
             qPrintable(second.errors()));
    QCOMPARE(second.errors().count(u'\n'), 1);
    QVERIFY(first.running());
    QVERIFY(isLink(first.port("COM6")));
    QVERIFY(first.stop(SIGTERM));
}

// A converter whose link drops and comes back, three times within the interval of 30 s: the
// journal gets the first loss at once, then nothing more (the return is held back, as the
// tray holds its notice).
void TestStartup::linkLossesInTheJournal()
{
    ConverterEmu converter;
    QVERIFY(converter.listen());
    ProgramRun run;
    run.writeSettings(
        channelKey(1, clientValues(converter.port()) + dwordValue("ReconnectTimeout", 0)));
    QVERIFY(run.start());
    for (int k = 0; k < 3; ++k) {
        QTRY_COMPARE_WITH_TIMEOUT(converter.connectionCount(), k + 1, 15000);
        QTest::qWait(200); // the program has taken the link as up before it drops
        converter.connection(k)->close();
        if (k == 0)
            QTRY_VERIFY_WITH_TIMEOUT(!run.errors().isEmpty(), 10000);
    }
    QTRY_COMPARE_WITH_TIMEOUT(converter.connectionCount(), 4, 15000);
    QTest::qWait(1500); // a reconnect tick publishes what a signal might have missed
    QCOMPARE(run.errors(), QStringLiteral("linvar: COM6: связь потеряна\n"));
    QVERIFY(run.stop(SIGTERM));
}

// Two servers on 127.0.0.3: COM6 admits 127.0.0.1 alone, COM7's list has a bad entry, which
// the load reports and which admits nobody. Refused peers reach the journal: COM6's first at
// once and the five after it held back by the interval; COM7's first, which says why.
void TestStartup::refusedPeersInTheJournal()
{
    ProgramRun run;
    const quint16 port6 = closedPort();
    const quint16 port7 = closedPort();
    run.writeSettings(channelKey(1, serverValues(port6) + textValue("LocalAddress", "127.0.0.3") +
                                        textValue("AllowedPeers", "127.0.0.1")) +
                      channelKey(2, serverValues(port7) + textValue("LocalAddress", "127.0.0.3") +
                                        textValue("AllowedPeers", "127.0.0.1, 127.0.0.300")));
    QVERIFY(run.start());
    QTRY_VERIFY_WITH_TIMEOUT(isLink(run.port("COM6")) && isLink(run.port("COM7")), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(run.errors().count(u'\n') == 1, 10000);
    QVERIFY2(run.errors().contains(QStringLiteral("\"AllowedPeers\"")) &&
                 run.errors().contains(QStringLiteral("VCP[2]")) &&
                 run.errors().contains(QStringLiteral("\"127.0.0.300\"")) &&
                 run.errors().contains(QStringLiteral("не принимает ни одного подключения")),
             qPrintable(run.errors()));
    // A connect from the address from; its address:port once the program has reset it
    // without a byte, else empty. A plain socket: Qt's would try again on a reset connect.
    const auto knock = [](const char *from, quint16 port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.3", &remote.sin_addr);
        const timeval patience{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        socklen_t size = sizeof local;
        char byte = 0;
        const bool reset =
            ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0 &&
            // The port is the bind's, read before the reset can take it away.
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) == 0 &&
            ::recv(fd, &byte, 1, 0) < 0 && errno == ECONNRESET;
        ::close(fd);
        return reset ? QStringLiteral("%1:%2")
                           .arg(QString::fromLatin1(from))
                           .arg(ntohs(local.sin_port))
                     : QString();
    };
    const QString first = knock("127.0.0.2", port6);
    QVERIFY(!first.isEmpty());
    for (int k = 0; k < 5; ++k)
        QVERIFY(!knock("127.0.0.2", port6).isEmpty());
    const QString other = knock("127.0.0.1", port7);
    QVERIFY(!other.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(run.errors().count(u'\n') == 3, 10000);
    const QStringList lines = run.errors().split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines[1], QStringLiteral("linvar: COM6: отклонено подключение %1: не в списке "
                                      "разрешённых")
                           .arg(first));
    QCOMPARE(lines[2], QStringLiteral("linvar: COM7: отклонено подключение %1: список "
                                      "разрешённых не читается")
                           .arg(other));
    QVERIFY(run.stop(SIGTERM));
}

void TestStartup::moreSignalsDuringTheEnd_data()
{
    QTest::addColumn<QList<int>>("sent");
    QTest::newRow("SIGTERM twice") << QList<int>{SIGTERM, SIGTERM};
    QTest::newRow("SIGINT, then SIGTERM") << QList<int>{SIGINT, SIGTERM};
    QTest::newRow("a burst") << QList<int>(200, SIGTERM);
}

// A service manager that loses patience signals again while the program ends: the end goes
// on in order and no link is left behind.
void TestStartup::moreSignalsDuringTheEnd()
{
    QFETCH(QList<int>, sent);
    ProgramRun run;
    run.writeSettings(channelKey(1, serverValues(closedPort()) + dwordValue("Trace", 1)) +
                      channelKey(2, clientValues(closedPort())));
    QVERIFY(run.start());
    QTRY_VERIFY_WITH_TIMEOUT(isLink(run.port("COM6")) && isLink(run.port("COM7")), 15000);
    for (int sig : std::as_const(sent))
        QVERIFY(run.signal(sig)); // an ended process stays a zombie until this test reaps it
    QCOMPARE(run.exitCode(), 0);
    QCOMPARE(run.portDirectory(), QStringList());
    QVERIFY2(run.errors().isEmpty(), qPrintable(run.errors()));
}

namespace
{
ino_t inodeOf(const QString &path)
{
    struct stat st = {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}
} // namespace

namespace
{
// What a row of the reload table acts on: the run, COM7's converter and the one an edited
// address points to, COM7's local program (open when COM7 ran before the edit) and its port's
// inode then, and COM6's section, which no row edits.
struct ReloadScene {
    ProgramRun &run;
    ConverterEmu &converter;
    ConverterEmu &moved;
    LocalProgram &program7;
    QByteArray channel1;
    ino_t com7 = 0;
};

// One part of a row: the edit of the file before SIGHUP, or what holds for COM7 after it.
// A failed check ends the function; the test then sees the failure and stops.
using SceneStep = std::function<void(ReloadScene &)>;

// COM7, a client of 127.0.0.1:port.
QByteArray com7Key(quint16 port, bool enabled)
{
    return channelKey(
        2, clientValues(port).replace(dwordValue("Enabled", 1), dwordValue("Enabled", enabled)));
}

void leaveAlone(ReloadScene &) {}

void moveAddress(ReloadScene &s)
{
    s.run.writeSettings(s.channel1 + com7Key(s.moved.port(), true));
}

void enableCom7(ReloadScene &s)
{
    s.run.writeSettings(s.channel1 + com7Key(s.converter.port(), true));
}

void disableCom7(ReloadScene &s)
{
    s.run.writeSettings(s.channel1 + com7Key(s.converter.port(), false));
}

void addThirdChannel(ReloadScene &s)
{
    s.run.writeSettings(s.channel1 + com7Key(s.converter.port(), true) +
                            channelKey(3, clientValues(s.moved.port())),
                        true, false, dwordValue("ChannelCount", 3));
}

// ChannelCount 3 without a VCP[3] section: the third channel takes the defaults of its number
// (not enabled), and nothing is added to the file.
void raiseCountAlone(ReloadScene &s)
{
    s.run.writeSettings(s.channel1 + com7Key(s.converter.port(), true), true, false,
                        dwordValue("ChannelCount", 3));
}

void com7PortOutOfRange(ReloadScene &s)
{
    s.run.writeSettings(s.channel1 +
                        channelKey(2, clientValues(s.converter.port())
                                          .replace(dwordValue("RemotePort", s.converter.port()),
                                                   dwordValue("RemotePort", 70000))));
}

void spoilFile(ReloadScene &s)
{
    QVERIFY(writeFile(s.run.settings, "not a registry file\r\n"));
}

// COM7 untouched: the same port, the same connection, nothing lost; movedConnections: what
// the other converter has (from a third channel).
SceneStep com7Untouched(int movedConnections)
{
    return [movedConnections](ReloadScene &s) {
        QVERIFY(s.program7.write("two"));
        QTRY_COMPARE_WITH_TIMEOUT(s.converter.connection(0)->received(), QByteArray("onetwo"),
                                  5000);
        QCOMPARE(inodeOf(s.run.port("COM7")), s.com7);
        QCOMPARE(s.converter.connectionCount(), 1);
        QVERIFY(s.converter.connection(0)->isOpen());
        s.converter.connection(0)->send("back");
        QTRY_COMPARE_WITH_TIMEOUT(s.program7.received(), QByteArray("back"), 5000);
        QCOMPARE(s.moved.connectionCount(), movedConnections);
    };
}

// COM7 untouched by a value it cannot use, which was said once: not as a restart, and not
// again at a second SIGHUP of the same file.
void com7RefusedOnce(ReloadScene &s)
{
    com7Untouched(0)(s);
    if (QTest::currentTestFailed())
        return;
    const QString nothing =
        QStringLiteral("файл настроек %1 перечитан: изменений нет").arg(s.run.settings);
    QVERIFY(s.run.signal(SIGHUP));
    QTRY_VERIFY2_WITH_TIMEOUT(s.run.errors().contains(nothing), qPrintable(s.run.errors()), 10000);
    const QString errors = s.run.errors();
    QCOMPARE(errors.count(QStringLiteral("не применено")), qsizetype(1));
    QVERIFY2(!errors.contains(QStringLiteral("перезапускается")), qPrintable(errors));
}

// The link goes to the new address; the local program keeps its port.
void com7Moved(ReloadScene &s)
{
    QTRY_COMPARE_WITH_TIMEOUT(s.moved.connectionCount(), 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!s.converter.connection(0)->isOpen(), 5000);
    QCOMPARE(s.converter.connectionCount(), 1);
    QCOMPARE(inodeOf(s.run.port("COM7")), s.com7);
    QVERIFY(s.program7.write("moved"));
    QTRY_VERIFY_WITH_TIMEOUT(s.moved.connection(0)->received().endsWith("moved"), 5000);
}

void com7Started(ReloadScene &s)
{
    QTRY_VERIFY_WITH_TIMEOUT(isLink(s.run.port("COM7")), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(s.converter.connectionCount(), 1, 10000);
}

void com7Stopped(ReloadScene &s)
{
    QTRY_VERIFY_WITH_TIMEOUT(!s.converter.connection(0)->isOpen(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(s.run.port("COM7")) && !isLink(s.run.port("COM7")),
                             5000);
    QCOMPARE(s.converter.connectionCount(), 1);
}

// The third channel starts under its default name and reaches its converter; COM7 runs on.
void thirdChannelStarted(ReloadScene &s)
{
    QTRY_VERIFY_WITH_TIMEOUT(isLink(s.run.port("COM8")), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(s.moved.connectionCount(), 1, 10000);
    com7Untouched(1)(s);
}
} // namespace

void TestStartup::reloadSignal_data()
{
    QTest::addColumn<bool>("com7Before"); // COM7 enabled, and running, before the edit
    QTest::addColumn<SceneStep>("edit");  // the file's edit
    QTest::addColumn<QString>("told");    // a part of what standard error must say; %1: the file
    QTest::addColumn<QString>("status");  // the service manager's status after the reload
    QTest::addColumn<SceneStep>("after"); // what then holds for COM7
    const QString both = QStringLiteral("COM6, COM7: 2 канала");
    QTest::newRow("nothing changed")
        << true << SceneStep(leaveAlone)
        << QStringLiteral("linvar: файл настроек %1 перечитан: изменений нет\n") << both
        << com7Untouched(0);
    QTest::newRow("one channel's address")
        << true << SceneStep(moveAddress)
        << QStringLiteral("linvar: COM7: изменено RemotePort, канал перезапускается\n") << both
        << SceneStep(com7Moved);
    QTest::newRow("a channel enabled")
        << false << SceneStep(enableCom7)
        << QStringLiteral("linvar: COM7: канал включен, запускается\n") << both
        << SceneStep(com7Started);
    QTest::newRow("a channel disabled")
        << true << SceneStep(disableCom7)
        << QStringLiteral("linvar: COM7: канал выключен, останавливается\n")
        << QStringLiteral("COM6: 1 канал") << SceneStep(com7Stopped);
    QTest::newRow("a third channel by the count")
        << true << SceneStep(addThirdChannel)
        << QStringLiteral("linvar: число каналов теперь 3 (было 2)\n")
        << QStringLiteral("COM6, COM7, COM8: 3 канала") << SceneStep(thirdChannelStarted);
    QTest::newRow("a count raised past the sections")
        << true << SceneStep(raiseCountAlone)
        << QStringLiteral("linvar: число каналов теперь 3 (было 2)\n") << both << com7Untouched(0);
    QTest::newRow("a value the running channel cannot use")
        << true << SceneStep(com7PortOutOfRange)
        << QStringLiteral("linvar: COM7: значение RemotePort не применено, канал работает как "
                          "прежде: Порт конвертера 70000 вне допустимого диапазона 1..65535\n")
        << both << SceneStep(com7RefusedOnce);
    QTest::newRow("a file that cannot be read")
        << true << SceneStep(spoilFile) << QStringLiteral("linvar: файл настроек %1 не прочитан (")
        << both << com7Untouched(0);
}

// SIGHUP reads the file again and applies it without writing it: the server channel COM6,
// never edited, keeps its port, its peer and every byte; COM7 follows the edit. A service
// manager sees the reload begin and end, and the status it shows names the ports of after.
void TestStartup::reloadSignal()
{
    QFETCH(bool, com7Before);
    QFETCH(SceneStep, edit);
    QFETCH(QString, told);
    QFETCH(QString, status);
    QFETCH(SceneStep, after);
    ConverterEmu converter;
    QVERIFY(converter.listen());
    ConverterEmu moved; // where the edited address points
    QVERIFY(moved.listen());
    ProgramRun run;
    const quint16 localPort = closedPort();
    LocalProgram program7;
    ReloadScene scene{run, converter, moved, program7, channelKey(1, serverValues(localPort))};
    run.writeSettings(scene.channel1 + com7Key(converter.port(), com7Before));
    NotifyListener listener(false, run.path(""));
    QVERIFY(listener.bound());
    run.notifySocket = listener.name();
    QVERIFY(run.start());
    QVERIFY(listener.receive(20s).startsWith("READY=1\n"));
    QTRY_VERIFY_WITH_TIMEOUT(isLink(run.port("COM6")), 15000);
    if (com7Before) {
        QTRY_VERIFY_WITH_TIMEOUT(isLink(run.port("COM7")), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(converter.connectionCount(), 1, 15000);
    }
    // COM6's local program and its peer, each heard by the other.
    LocalProgram program6;
    QVERIFY(program6.open(run.port("COM6"), LocalProgram::Raw));
    std::unique_ptr<RecordingConnection> peer(RecordingConnection::connectTo(localPort));
    QVERIFY(peer);
    peer->send("hi");
    QTRY_COMPARE_WITH_TIMEOUT(program6.received(), QByteArray("hi"), 5000);
    if (com7Before)
        QVERIFY(program7.open(run.port("COM7"), LocalProgram::Raw));
    const ino_t com6 = inodeOf(run.port("COM6"));
    scene.com7 = inodeOf(run.port("COM7"));

    edit(scene);
    if (QTest::currentTestFailed())
        return;
    const QByteArray file = readFile(run.settings);
    // Bytes on their way around the signal: before it, right behind it, after it was told.
    QVERIFY(program6.write("one"));
    if (program7.isOpen())
        QVERIFY(program7.write("one"));
    QVERIFY(run.signal(SIGHUP));
    QVERIFY(program6.write("two"));
    told.replace(QStringLiteral("%1"), run.settings);
    QTRY_VERIFY2_WITH_TIMEOUT(run.errors().contains(told), qPrintable(run.errors()), 10000);
    const QByteArray reloading = listener.receive(10s);
    QVERIFY2(reloading.startsWith("RELOADING=1\nMONOTONIC_USEC="), reloading.constData());
    QCOMPARE(QString::fromUtf8(listener.receive(10s)),
             QStringLiteral("READY=1\nSTATUS=") + status + QStringLiteral("\n"));
    QVERIFY(program6.write("three"));
    QTRY_COMPARE_WITH_TIMEOUT(peer->received(), QByteArray("onetwothree"), 5000);
    QVERIFY(peer->isOpen());
    QCOMPARE(inodeOf(run.port("COM6")), com6);
    QVERIFY(run.running());

    after(scene);
    if (QTest::currentTestFailed())
        return;
    // A reload reads the file; it never writes it.
    QCOMPARE(readFile(run.settings), file);
    QVERIFY(run.stop(SIGTERM));
    QCOMPARE(run.portDirectory(), QStringList());
}

// SIGTERM as a reload of a file near the 1 MiB bound begins (the service manager has just been
// told RELOADING): the parse takes milliseconds, and the end comes right behind it, in order
// (every link removed). The time from SIGTERM to the end is printed.
void TestStartup::termDuringAReloadOfALargeFile()
{
    ProgramRun run;
    QByteArray sections = channelKey(1, serverValues(closedPort()));
    // Sections of channels the count never reaches, read all the same.
    for (int n = 100; sections.size() < SettingsFileBound - 4096; ++n)
        sections += channelKey(n, textValue("COMName", "COM" + QByteArray::number(n)) +
                                      dwordValue("RemotePort", quint32(n)));
    run.writeSettings(sections);
    QVERIFY(QFileInfo(run.settings).size() <= SettingsFileBound);
    NotifyListener listener(false, run.path(""));
    QVERIFY(listener.bound());
    run.notifySocket = listener.name();
    QVERIFY(run.start());
    QVERIFY(listener.receive(20s).startsWith("READY=1\n"));
    QVERIFY(run.signal(SIGHUP));
    QVERIFY(listener.receive(10s).startsWith("RELOADING=1\n"));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(run.stop(SIGTERM));
    qInfo("SIGTERM at the start of a reload of a %lld-byte settings file: ended after %lld ms",
          qlonglong(QFileInfo(run.settings).size()), qlonglong(clock.elapsed()));
    QCOMPARE(run.portDirectory(), QStringList());
}

void TestStartup::settingsFileThatIsNoFile_data()
{
    QTest::addColumn<bool>("fifo");    // else a device
    QTest::addColumn<QString>("kind"); // as the message names it
    QTest::newRow("FIFO") << true << QStringLiteral("канал FIFO");
    QTest::newRow("device") << false << QStringLiteral("символьное устройство");
}

// A FIFO or a device in the settings file's place is never waited on: at the start it is
// refused with its kind (every value its default, so nothing starts and the program ends),
// and at a SIGHUP the running channel goes on untouched; SIGTERM ends the program in order
// right after.
void TestStartup::settingsFileThatIsNoFile()
{
    QFETCH(bool, fifo);
    QFETCH(QString, kind);
    const auto plant = [fifo](const QString &path) {
        QFile::remove(path);
        if (fifo)
            return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
        // /dev/zero would never end a blocking read; the bound would end it after 1 MiB.
        return QFile::link(QStringLiteral("/dev/zero"), path);
    };
    const auto refused = [&kind](const QString &path) {
        return QStringLiteral("%1: это не обычный файл (%2)").arg(path, kind);
    };

    ProgramRun run;
    run.writeSettings({});
    QVERIFY(plant(run.settings));
    QVERIFY(run.start());
    QCOMPARE(run.exitCode(), 1);
    QVERIFY2(run.errors().contains(refused(run.settings)), qPrintable(run.errors()));

    ProgramRun second;
    const quint16 localPort = closedPort();
    second.writeSettings(channelKey(1, serverValues(localPort)));
    QVERIFY(second.start());
    QTRY_VERIFY_WITH_TIMEOUT(isLink(second.port("COM6")), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(accepts(localPort), 5000);
    QVERIFY(plant(second.settings));
    QVERIFY(second.signal(SIGHUP));
    const QString told = QStringLiteral("linvar: файл настроек %1 не прочитан (%2")
                             .arg(second.settings, refused(second.settings));
    QTRY_VERIFY2_WITH_TIMEOUT(second.errors().contains(told), qPrintable(second.errors()), 10000);
    QVERIFY(second.running());
    QVERIFY(accepts(localPort));
    QVERIFY(isLink(second.port("COM6")));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(second.stop(SIGTERM));
    qInfo("SIGTERM after a reload of a %s: ended after %lld ms", qPrintable(kind),
          qlonglong(clock.elapsed()));
    QCOMPARE(second.portDirectory(), QStringList());
}

namespace
{
// A converter that sends back every byte it receives.
class EchoConverter : public ConverterEmu
{
protected:
    void onData(RecordingConnection *connection, const QByteArray &chunk) override
    {
        ConverterEmu::onData(connection, chunk);
        connection->send(chunk);
    }
};

// The open descriptors of process pid, and of those the inotify instances.
struct Descriptors {
    int open = 0;
    int inotify = 0;
};
Descriptors DescriptorsOf(qint64 pid)
{
    Descriptors counted;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(dir, error)) {
        ++counted.open;
        std::error_code unread;
        if (std::filesystem::read_symlink(entry.path(), unread).string() == "anon_inode:inotify")
            ++counted.inotify;
    }
    return counted;
}

QByteArray ManyChannels(int count, quint16 converterPort, int enabledUpTo)
{
    QByteArray sections;
    for (int n = 1; n <= count; ++n)
        sections += channelKey(n, clientValues(converterPort) +
                                      dwordValue("Enabled", n <= enabledUpTo ? 1 : 0));
    return sections;
}
} // namespace

// The most channels under the limits a desktop session gives (a soft limit of 1,024
// descriptors, lowered here in the program's own process; the user's 128 inotify instances,
// which one instance in all shows are no bound any more): every channel starts, readiness
// comes with a status of a count and a few names, and a reload that switches 255 of them off
// while channel 1 exchanges round trips with its converter loses none of its bytes. Its
// round trips are printed, not judged.
void TestStartup::manyChannelsUnderStockLimits()
{
    constexpr int Count = 256;
    EchoConverter converter;
    QVERIFY(converter.listen());
    ProgramRun run;
    NotifyListener listener(false, run.path(""));
    QVERIFY(listener.bound());
    run.notifySocket = listener.name();
    run.childSetup = [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max > 1024) {
            limit.rlim_cur = 1024;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    };
    run.writeSettings(ManyChannels(Count, converter.port(), Count), true, false,
                      dwordValue("ChannelCount", Count));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(run.start());
    QByteArray ready;
    while (ready.isEmpty() && clock.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ready = listener.receive(10ms);
    }
    const qint64 startToReady = clock.elapsed();
    QCOMPARE(QString::fromUtf8(ready),
             QStringLiteral("READY=1\nSTATUS=COM6, COM7, COM8, COM9, COM10 и ещё 251: 256 "
                            "каналов\n"));
    QVERIFY2(!run.errors().contains(QStringLiteral("COM")), qPrintable(run.errors()));
    QFile limits(QStringLiteral("/proc/%1/limits").arg(run.pid()));
    QVERIFY(limits.open(QIODevice::ReadOnly));
    const QString openFiles = QString::fromLatin1(limits.readAll())
                                  .split(u'\n')
                                  .filter(QStringLiteral("Max open files"))
                                  .value(0);
    const QStringList fields = openFiles.simplified().split(u' ');
    QVERIFY2(fields.size() >= 5 && fields[3] == fields[4],
             qPrintable(openFiles)); // soft = hard
    QTRY_VERIFY_WITH_TIMEOUT(run.output().contains(QStringLiteral("Канал 256: порт ")), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(converter.connectionCount(), Count, 30000);
    // Several descriptors a channel (the device and its hold, its name, the owner file, the
    // link): more than the 1,024 it was started with, and one inotify instance for them all.
    const Descriptors descriptors = DescriptorsOf(run.pid());
    qInfo("%d channels: start to ready %lld ms, %d open descriptors", Count,
          qlonglong(startToReady), descriptors.open);
    QCOMPARE(descriptors.inotify, 1);
    QVERIFY2(descriptors.open > 1024, qPrintable(QString::number(descriptors.open)));

    // Channel 1's program exchanges numbered blocks with the echo while 255 channels go off.
    LocalProgram program;
    QVERIFY(program.open(run.port("COM6"), LocalProgram::Raw));
    QByteArray sent;
    QByteArray echoed;
    std::vector<qint64> trips;
    const auto exchange = [&](int round) {
        const QByteArray block = QByteArray::number(round).rightJustified(6, '0');
        QElapsedTimer trip;
        trip.start();
        if (!program.write(block))
            return false;
        sent += block;
        // Woken by the port itself (and the echo's own events), not by a polling step.
        QByteArray back;
        QSocketNotifier readable(program.fd(), QSocketNotifier::Read);
        QTimer wake; // the deadline wakes the wait too
        wake.start(100ms);
        const QDeadlineTimer deadline(5s);
        while (back.size() < block.size() && !deadline.hasExpired()) {
            QThread::currentThread()->eventDispatcher()->processEvents(
                QEventLoop::WaitForMoreEvents);
            char buffer[64];
            const ssize_t n = ::read(program.fd(), buffer, sizeof buffer);
            if (n > 0)
                back.append(buffer, n);
        }
        trips.push_back(trip.nsecsElapsed() / 1000);
        echoed += back;
        return back.size() == block.size();
    };
    for (int round = 0; round < 100; ++round)
        QVERIFY(exchange(round));
    writeFile(run.settings, settingsText(textValue("PortDirectory", run.ports) +
                                             textValue("CreateOnStartUp", "1") +
                                             dwordValue("ChannelCount", Count),
                                         ManyChannels(Count, converter.port(), 1)));
    const size_t before = trips.size();
    QVERIFY(run.signal(SIGHUP));
    int round = 100;
    for (; round < 5000 && !listener.receive(0ms).startsWith("READY=1"); ++round)
        QVERIFY(exchange(round));
    const size_t during = trips.size();
    for (int more = 0; more < 100; ++more, ++round)
        QVERIFY(exchange(round));
    QCOMPARE(echoed, sent);
    QTRY_VERIFY_WITH_TIMEOUT(!isLink(run.port("COM261")), 10000);
    QVERIFY(isLink(run.port("COM6")));
    const auto summary = [&trips](size_t from, size_t to) {
        std::vector<qint64> part(trips.begin() + qsizetype(from), trips.begin() + qsizetype(to));
        std::sort(part.begin(), part.end());
        return part.empty() ? QStringLiteral("-")
                            : QStringLiteral("%1 round trips, median %2 us, max %3 us")
                                  .arg(part.size())
                                  .arg(part[part.size() / 2])
                                  .arg(part.back());
    };
    qInfo("before the reload: %s", qPrintable(summary(0, before)));
    qInfo("during the reload (255 channels switched off): %s", qPrintable(summary(before, during)));
    qInfo("after it: %s", qPrintable(summary(during, trips.size())));
    QVERIFY(run.stop(SIGTERM));
    QCOMPARE(run.portDirectory(), QStringList());
}

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
