// The program from start to end, run as its own process (build/linvar) on a settings file of
// the test's: which channels it starts, what it reports on standard error, and what it leaves
// behind when it ends.
#include "support/enginerig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/types.h>

using namespace std::chrono_literals;

namespace
{

const QByteArray kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";

// One run of the program with a home of its own: settings under config/, ports under ports/.
class ProgramRun
{
public:
    ProgramRun()
    {
        QDir(m_dir.path()).mkpath(QStringLiteral("config/linvar"));
        settings = m_dir.filePath(QStringLiteral("config/linvar/settings.reg"));
        ports = m_dir.filePath(QStringLiteral("ports"));
    }
    ~ProgramRun()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // The settings file: the global key (port directory and CreateOnStartUp set) followed by
    // the sections given, each "[VCP[n]]" line written out in full.
    void writeSettings(const QByteArray &sections)
    {
        writeFile(settings, kHeader + "[HKEY_CURRENT_USER\\Software\\Tamrisk\\Linvar]\r\n" +
                                "\"PortDirectory\"=\"" + QFile::encodeName(ports) +
                                "\"\r\n\"CreateOnStartUp\"=\"1\"\r\n\r\n" + sections);
    }

    bool start()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // No display: the channels alone, reporting on standard error.
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
        m_process.setProcessEnvironment(env);
        m_process.start(QStringLiteral(LINVAR_BINARY), {});
        return m_process.waitForStarted(10000);
    }

    // Sends sig and waits for a clean end with exit code 0.
    bool stop(int sig)
    {
        if (::kill(pid_t(m_process.processId()), sig) != 0)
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
    QTemporaryDir m_dir;
    QProcess m_process;
    QByteArray m_errors;
};

// A link (dangling or not) at path.
bool isLink(const QString &path)
{
    return QFileInfo(path).isSymLink();
}

QByteArray section(int number, const QByteArray &values)
{
    return "[HKEY_CURRENT_USER\\Software\\Tamrisk\\Linvar\\VCP[" + QByteArray::number(number) +
           "]]\r\n" + values + "\r\n";
}

QByteArray serverValues(quint16 localPort)
{
    return "\"Enabled\"=dword:00000001\r\n\"Mode\"=dword:00000001\r\n\"LocalPort\"=dword:" +
           QByteArray::number(localPort, 16).rightJustified(8, '0') + "\r\n";
}

QByteArray clientValues(quint16 remotePort)
{
    return "\"Enabled\"=dword:00000001\r\n\"Mode\"=dword:00000000\r\n"
           "\"RemoteIP\"=\"127.0.0.1\"\r\n\"RemotePort\"=dword:" +
           QByteArray::number(remotePort, 16).rightJustified(8, '0') + "\r\n";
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
    void unreadableValuesCostThemOnly();
    void channelThatCannotStartSparesTheOther_data();
    void channelThatCannotStartSparesTheOther();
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
    run.writeSettings(section(1, serverValues(closedPort())) +
                      section(2, clientValues(closedPort())));
    QVERIFY(run.start());
    QTRY_VERIFY_WITH_TIMEOUT(isLink(run.port("COM6")) && isLink(run.port("COM7")), 15000);
    QCOMPARE(run.portDirectory().size(), qsizetype(4)); // two links, two owner files

    QVERIFY2(run.stop(sig), qPrintable(run.errors()));
    QCOMPARE(run.portDirectory(), QStringList());
    QVERIFY2(run.errors().isEmpty(), qPrintable(run.errors()));
}

// A value of the wrong type on channel 1 and a protected word without its key file on
// channel 2: each takes its default and is reported, everything else loads and both start.
void TestStartup::unreadableValuesCostThemOnly()
{
    ProgramRun run;
    const quint16 listenPort = closedPort();
    run.writeSettings(
        section(1, "\"Enabled\"=dword:00000001\r\n\"Mode\"=hex:01\r\n\"RemoteIP\"=\"127.0.0.1\"\r\n"
                   "\"RemotePort\"=dword:" +
                       QByteArray::number(closedPort(), 16).rightJustified(8, '0') + "\r\n") +
        section(2, serverValues(listenPort) +
                       "\"MirvoID\"=hex:" + QByteArray(48, '\x5a').toHex(',') + "\r\n"));
    const QByteArray stored = readFile(run.settings);
    QVERIFY(run.start());
    QTRY_VERIFY_WITH_TIMEOUT(isLink(run.port("COM6")) && isLink(run.port("COM7")), 15000);
    QVERIFY(accepts(listenPort)); // channel 2 is a server as configured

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

void TestStartup::channelThatCannotStartSparesTheOther_data()
{
    QTest::addColumn<bool>("portTaken"); // else the local port is out of range
    QTest::newRow("local port 70000") << false;
    QTest::newRow("local port taken by another program") << true;
}

void TestStartup::channelThatCannotStartSparesTheOther()
{
    QFETCH(bool, portTaken);
    QTcpServer other;
    if (portTaken)
        QVERIFY(other.listen(QHostAddress::Any, 0));
    const QByteArray badChannel =
        portTaken ? serverValues(other.serverPort())
                  : QByteArray("\"Enabled\"=dword:00000001\r\n\"Mode\"=dword:00000001\r\n"
                               "\"LocalPort\"=dword:00011170\r\n");
    const quint16 listenPort = closedPort();
    ProgramRun run;
    run.writeSettings(section(1, badChannel) + section(2, serverValues(listenPort)));
    QVERIFY(run.start());
    QTRY_VERIFY_WITH_TIMEOUT(isLink(run.port("COM7")), 15000);
    QVERIFY(accepts(listenPort));
    QTRY_VERIFY(run.errors().contains(u'\n'));
    const QString error = run.errors();
    QVERIFY2(error.startsWith(QStringLiteral("linvar: COM6: ")), qPrintable(error));
    QVERIFY2(error.contains(QString::number(portTaken ? other.serverPort() : 70000)),
             qPrintable(error));
    QVERIFY(run.stop(SIGTERM));
    QCOMPARE(run.portDirectory(), QStringList());
}

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
