// The virtual serial port with real local programs on its pseudo-terminal: pyserial scripts
// (tests/tools/serial_peer.py), this process opening the port path itself, and a copy of this
// test program that holds a port (--hold-port) to play a second running instance.

#include "platform/epolldispatcher.h"
#include "platform/virtualport.h"
#include "support/localprogram.h"
#include "support/pythonpeer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{

// The user id that stands for somebody else: the tests hand directories, links and owner files to
// it. Changing ownership this way needs root, so those rows skip for an ordinary user.
constexpr uid_t NobodyUid = 65534;

// A macro because QSKIP returns from the function it is written in: inside a helper function it
// would leave just the helper and the test would run on. The do/while makes it one statement that
// takes a semicolon.
#define REQUIRE_PYSERIAL()                                                                         \
    do {                                                                                           \
        if (const QString why = PythonPeer::missingModules({QStringLiteral("serial")});            \
            !why.isEmpty())                                                                        \
            QSKIP(qPrintable(why + QStringLiteral(" (Debian package python3-serial)")));           \
    } while (false)

QByteArray pattern(qsizetype n) // the same bytes as serial_peer.py's pattern()
{
    QByteArray out(n, Qt::Uninitialized);
    // The values repeat after 251 bytes, which does not line up with power-of-two buffers. A lost
    // or doubled 4096-byte block therefore shows: 4096 % 251 is 80, so the bytes after it are
    // shifted by 80 rather than looking the same.
    for (qsizetype i = 0; i < n; ++i)
        out[i] = char(i % 251);
    return out;
}

QByteArray allByteValues()
{
    // Includes the values a terminal in its usual mode would translate or act on, such as 0x0d and
    // 0x03, so one lost or changed value breaks the comparison.
    QByteArray out(256, Qt::Uninitialized);
    for (int i = 0; i < 256; ++i)
        out[i] = char(i);
    return out;
}

// User plus system time of the whole process, threads included. The value is meaningful as a
// difference between two calls, as idleWithoutProgram() uses it.
std::chrono::milliseconds cpuTime()
{
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // Cuts to whole milliseconds: 2 s and 345678 us give 2000 + 345 = 2345.
    const auto ms = [](const timeval &tv) {
        return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    };
    return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// Reads everything the port announces, and notes whether each RxChar count was what waited.
struct Receiver {
    explicit Receiver(VirtualPort &port) : m_port(port)
    {
        QObject::connect(&port, &VirtualPort::RxChar, &port, [this](int count) {
            if (count != m_port.bytesAvailable())
                countMismatch = true;
            drain();
            events << QStringLiteral("rx");
        });
        QObject::connect(&port, &VirtualPort::lineChanged, &port,
                         [this](const LineSettings &line, const LineSettings &) {
                             events << QStringLiteral("baud %1").arg(line.baudrate);
                         });
    }
    void drain()
    {
        char buf[8192];
        for (int i = 0; i < 1000; ++i) {
            const qint64 n = m_port.Read(buf, sizeof buf);
            if (n <= 0)
                break;
            data.append(buf, n);
        }
    }
    VirtualPort &m_port;
    QByteArray data;
    QStringList events;
    bool countMismatch = false;
};

// One terminal under a program's settings: the program's side (a descriptor on the slave,
// as a local program opens it) and its far end (a plain pseudo-terminal's master, or the
// VirtualPort's Write and Read).
struct TerminalUnderTest {
    QString path;                                 // what the program opens
    int program = -1;                             // this process as that program
    std::function<void(const QByteArray &)> send; // the far end sends
    std::function<QByteArray()> take;             // what reached the far end since last asked
};

// The settings a row asks for, on top of raw ones, as a program makes them: from what it
// reads back, keeping whatever EXTPROC it finds there.
bool applySettings(int fd, tcflag_t iflag, tcflag_t oflag, tcflag_t lflag)
{
    termios t{};
    if (::tcgetattr(fd, &t) != 0)
        return false;
    const tcflag_t extproc = t.c_lflag & EXTPROC;
    ::cfmakeraw(&t);
    t.c_iflag |= iflag;
    t.c_oflag |= oflag;
    t.c_lflag |= lflag | extproc;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

// A child that makes the terminal its controlling one, takes the settings, says "R" and
// waits to be ended: how a signal from the terminal (ISIG) is seen.
pid_t startSessionChild(const QString &path, tcflag_t iflag, tcflag_t oflag, tcflag_t lflag)
{
    const QByteArray p = QFile::encodeName(path);
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    ::setsid();
    const int fd = ::open(p.constData(), O_RDWR); // the session's controlling terminal
    if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0 || !applySettings(fd, iflag, oflag, lflag) ||
        ::write(fd, "R", 1) != 1)
        ::_exit(3);
    ::signal(SIGINT, SIG_DFL); // not the test framework's handler
    ::alarm(20);
    for (;;)
        ::pause();
}

// Runs the steps of a row on a terminal and writes down what happened:
//   far:HEX     the far end sends these bytes (and gives the terminal a moment for them)
//   read        the program reads what it is given within a moment: "read HEX" (or "read -")
//   write:HEX   the program writes: "wrote N", or "write blocked" when the terminal holds it
//   got         what reached the far end within a moment: "got HEX" (or "got -")
//   signal      a child under the same settings on this terminal as its controlling one; the
//               far end sends VINTR: "ended by signal N" or how else it ended
QStringList runTerminalSteps(TerminalUnderTest &t, const QStringList &steps, tcflag_t iflag,
                             tcflag_t oflag, tcflag_t lflag, const std::function<bool()> &settled)
{
    QStringList said;
    const auto hexOf = [](const QByteArray &b) {
        return b.isEmpty() ? QStringLiteral("-") : QString::fromLatin1(b.toHex());
    };
    const auto readAWhile = [&] {
        QByteArray got;
        QDeadlineTimer deadline(300ms);
        while (!deadline.hasExpired()) {
            QTest::qWait(10);
            char buf[256];
            const ssize_t n = ::read(t.program, buf, sizeof buf);
            if (n > 0)
                got.append(buf, n);
        }
        return got;
    };
    for (const QString &step : steps) {
        const QString verb = step.section(u':', 0, 0);
        const QByteArray arg = QByteArray::fromHex(step.section(u':', 1).toLatin1());
        if (verb == u"far") {
            t.send(arg);
            QTest::qWait(100);
        } else if (verb == u"read") {
            said << QStringLiteral("read ") + hexOf(readAWhile());
        } else if (verb == u"write") {
            const ssize_t n = ::write(t.program, arg.constData(), size_t(arg.size()));
            said << (n < 0 && errno == EAGAIN ? QStringLiteral("write blocked")
                                              : QStringLiteral("wrote %1").arg(n));
        } else if (verb == u"got") {
            QTest::qWait(300);
            said << QStringLiteral("got ") + hexOf(t.take());
        } else if (verb == u"signal") {
            const pid_t child = startSessionChild(t.path, iflag, oflag, lflag);
            QByteArray ready;
            QDeadlineTimer deadline(10s);
            while (!ready.contains('R') && !deadline.hasExpired()) {
                QTest::qWait(10);
                ready += t.take();
            }
            for (int i = 0; i < 500 && !settled(); ++i)
                QTest::qWait(10);
            t.send(QByteArray(1, '\x03'));
            int status = 0;
            pid_t done = 0;
            for (int i = 0; i < 500 && done == 0; ++i) {
                done = ::waitpid(child, &status, WNOHANG);
                if (done == 0)
                    QTest::qWait(10);
            }
            if (done == 0) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                said << QStringLiteral("still running");
            } else {
                said << (WIFSIGNALED(status)
                             ? QStringLiteral("ended by signal %1").arg(WTERMSIG(status))
                             : QStringLiteral("exited %1").arg(WEXITSTATUS(status)));
            }
        }
    }
    return said;
}

// A copy of this program holding a port: a second running instance, or (killed) a dead one.
class HolderProcess
{
public:
    // Also runs when a failed check leaves the test early, so no holder stays behind with the
    // port.
    ~HolderProcess() { kill(); }
    // Runs this same executable again, and main() sends it to holdPort(). READY is printed after
    // CreatePort succeeded, so true means the port is held by then.
    bool start(const QString &dir, const QString &name)
    {
        m_process.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--hold-port"), dir, name});
        QDeadlineTimer deadline(30s);
        // Leaves early if the child has ended, for instance with exit code 2 because it could not
        // create the port, instead of waiting out the 30 seconds.
        while (!deadline.hasExpired() && m_process.state() != QProcess::NotRunning) {
            m_process.waitForReadyRead(100);
            if (m_process.readAllStandardOutput().contains("READY"))
                return true;
        }
        return false;
    }
    void kill()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill(); // SIGKILL: the holder gets no chance to clean up
        // Waits for the end of the process, so that its descriptors, and the locks that go with
        // them, are gone before the caller tries to take the port over.
        m_process.waitForFinished(10000);
    }

private:
    QProcess m_process;
};

// The state of one path before and after a refused call. Comparing the inode as well as the
// content catches a file that was deleted and recreated with the same bytes.
struct FileSnapshot {
    bool exists = false;
    struct stat st = {};
    QByteArray content; // link target or file bytes
    bool operator==(const FileSnapshot &o) const
    {
        return exists == o.exists && st.st_ino == o.st.st_ino && st.st_mode == o.st.st_mode &&
               st.st_uid == o.st.st_uid && content == o.content;
    }
};

FileSnapshot snapshot(const QString &path)
{
    FileSnapshot s;
    const QByteArray p = QFile::encodeName(path);
    // lstat describes a link itself, not what it points to, so a dangling link still counts as
    // existing.
    s.exists = ::lstat(p.constData(), &s.st) == 0;
    if (!s.exists)
        return s;
    // Other kinds, such as directories, keep an empty content and are compared by inode, mode and
    // owner.
    if (S_ISLNK(s.st.st_mode)) {
        char buf[512];
        const ssize_t n = ::readlink(p.constData(), buf, sizeof buf);
        // readlink adds no terminating zero, so the length must come from its result; a failure
        // (-1) gives an empty target.
        s.content = QByteArray(buf, n > 0 ? n : 0);
    } else if (S_ISREG(s.st.st_mode)) {
        QFile f(path);
        if (f.open(QIODevice::ReadOnly))
            s.content = f.readAll();
    }
    return s;
}

// The target need not exist. An entry already at the link path makes this fail rather than being
// replaced.
bool makeSymlink(const QString &target, const QString &link)
{
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) ==
           0;
}

// For the directory D and the name COM6 this gives D/.COM6.lock. It has to match the name the port
// really uses. The leading dot makes the file hidden, which is why the directory listings below
// ask for QDir::Hidden.
QString ownerFileOf(const QString &dir, const QString &name)
{
    return dir + QStringLiteral("/.") + name + QStringLiteral(".lock");
}

} // namespace

class TestVirtualPort : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void createMakesPrivateLink();
    void unsafePortDirectoryIsRefused_data();
    void unsafePortDirectoryIsRefused();
    void exchangeWithProgram_data();
    void exchangeWithProgram();
    void speedSeenAfterProgramClearsExtproc();
    void changeNoticedWithoutWriting_data();
    void changeNoticedWithoutWriting();
    void changeNoticedWhileOutputHeld();
    void behavesLikePlainTerminal_data();
    void behavesLikePlainTerminal();
    void staleLinkIsTakenOver_data();
    void staleLinkIsTakenOver();
    void attachRefused_data();
    void attachRefused();
    void deleteHangsUpProgram();
    void writeWithoutProgramIsDropped();
    void idleWithoutProgram_data();
    void idleWithoutProgram();
    void slowReaderBlocksProgram();
    void writeQueueDrains();
    void resetBusDisconnectsPrograms();
    void portsShareOneWatch();

private:
    // Not a slot, so it is not run as a test. A failed check inside it marks the test failed but
    // returns just from here; the caller goes on.
    void makeStaleLink(const QString &name);

    std::unique_ptr<QTemporaryDir> m_tmp;
    QString m_portDir; // not there until a port needs it
};

void TestVirtualPort::init()
{
    // Replacing the pointer deletes the previous test's directory along with whatever was left in
    // it.
    m_tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tmp->isValid());
    // Two levels are missing here on purpose: createMakesPrivateLink() checks the mode of both
    // after the port has made them.
    m_portDir = m_tmp->path() + QStringLiteral("/run/ports");
}

// What a holder that crashed leaves: its link and its owner file, no lock on it. A holder that
// ends cleanly leaves nothing, which this checks on the way.
void TestVirtualPort::makeStaleLink(const QString &name)
{
    QString path;
    QString owner;
    QByteArray target;
    QByteArray record;
    {
        VirtualPort gone;
        gone.setPortDirectory(m_portDir);
        QVERIFY2(gone.CreatePort(name), qPrintable(gone.errorString()));
        path = gone.portPath();
        owner = ownerFileOf(m_portDir, name);
        target = snapshot(path).content;
        QFile f(owner);
        QVERIFY(f.open(QIODevice::ReadOnly));
        record = f.readAll();
    }
    QVERIFY(!QFileInfo::exists(path) && !QFileInfo(path).isSymLink());
    QVERIFY(!QFileInfo::exists(owner));

    QCOMPARE(::symlink(target.constData(), QFile::encodeName(path).constData()), 0);
    QFile f(owner);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::NewOnly));
    QCOMPARE(f.write(record), record.size());
    QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
}

void TestVirtualPort::createMakesPrivateLink()
{
    VirtualPort port;
    port.setPortDirectory(m_portDir);
    QVERIFY2(port.CreatePort(QStringLiteral("COM6")), qPrintable(port.errorString()));
    QVERIFY(port.PortCreated());
    QCOMPARE(port.portPath(), m_portDir + QStringLiteral("/COM6"));
    QVERIFY(port.devicePath().startsWith(QStringLiteral("/dev/pts/")));
    // The link leads to the device through this process's own descriptor of it.
    const QByteArray target = snapshot(port.portPath()).content;
    QVERIFY2(target.startsWith("/proc/" + QByteArray::number(::getpid()) + "/fd/"),
             target.constData());
    QCOMPARE(QFileInfo(port.portPath()).canonicalFilePath(), port.devicePath());
    // The device is this user's alone: open to the tty group, as a new terminal is, anyone in
    // it could write into the local program's input.
    struct stat device = {};
    QCOMPARE(::stat(QFile::encodeName(port.devicePath()).constData(), &device), 0);
    QCOMPARE(device.st_mode & 07777, mode_t(0600));
    QCOMPARE(port.Baudrate(), VirtualPort::InitialBaudrate);
    QVERIFY(!port.isOpenByProgram());

    // Missing directories are made private to this user.
    for (const QString &dir : {m_portDir, QFileInfo(m_portDir).path()}) {
        struct stat st = {};
        QCOMPARE(::lstat(QFile::encodeName(dir).constData(), &st), 0);
        QVERIFY(S_ISDIR(st.st_mode));
        QCOMPARE(st.st_mode & 0777, mode_t(0700));
    }

    // The path is taken: another object can neither make it nor take it over.
    VirtualPort other;
    other.setPortDirectory(m_portDir);
    QVERIFY(!other.CreatePort(QStringLiteral("COM6")));
    QVERIFY(!other.Attach(QStringLiteral("COM6")));
    QVERIFY(!other.PortCreated());
    QVERIFY(other.portPath().isEmpty());
    QVERIFY(!other.CreatePort(QString()));

    // A name with "/" is the link path itself, wherever the port directory is.
    const QString direct = m_tmp->path() + QStringLiteral("/ttyV0");
    QCOMPARE(other.pathForName(direct), direct);
    QVERIFY2(other.CreatePort(direct), qPrintable(other.errorString()));
    QCOMPARE(QFileInfo(direct).canonicalFilePath(), other.devicePath());
    QVERIFY(other.devicePath() != port.devicePath());
}

void TestVirtualPort::unsafePortDirectoryIsRefused_data()
{
    // How the port directory is planted: "link" a symbolic link to a directory of ours;
    // "owner" a directory another user owns; "parent owner" / "parent 0777" / "parent 1777"
    // ours inside a folder another user owns / that anyone may write to / that anyone may
    // write to with the sticky bit, as /tmp; "link into foreign" ours, reached through a
    // link in a safe folder into a folder another user owns.
    QTest::addColumn<QString>("planted");
    QTest::addColumn<bool>("needsRoot"); // gives a folder to another user
    QTest::addColumn<QString>("said");   // part of the reason; empty: the directory is used
    QTest::newRow("symbolic link to a directory") << "link" << false << "это не каталог";
    QTest::newRow("directory of another user") << "owner" << true << "это не каталог";
    QTest::newRow("folder above of another user")
        << "parent owner" << true << "над ним принадлежит другому пользователю (uid 65534)";
    QTest::newRow("folder above writable by everyone")
        << "parent 0777" << false << "над ним могут писать другие пользователи (права 0777)";
    QTest::newRow("folder above of root's, sticky") << "parent 1777" << true << "";
    QTest::newRow("through a link into another user's folder")
        << "link into foreign" << true << "над ним принадлежит другому пользователю";
}

void TestVirtualPort::unsafePortDirectoryIsRefused()
{
    QFETCH(QString, planted);
    QFETCH(bool, needsRoot);
    QFETCH(QString, said);
    if (needsRoot && ::geteuid() != 0)
        QSKIP("giving a folder to another user (or to root) needs root");
    const QString above = m_tmp->path() + QStringLiteral("/above");
    QString real = m_tmp->path() + QStringLiteral("/real");
    if (planted.startsWith(u"parent") || planted == QLatin1String("link into foreign"))
        real = above + QStringLiteral("/real");
    QVERIFY(QDir().mkpath(real));
    QCOMPARE(::chmod(QFile::encodeName(real).constData(), 0700), 0);
    const auto chownTo = [](const QString &path, uid_t uid) {
        return ::chown(QFile::encodeName(path).constData(), uid, uid) == 0;
    };
    const auto chmodTo = [](const QString &path, mode_t mode) {
        return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
    };
    QString dir = real;
    if (planted == QLatin1String("link")) {
        dir = m_tmp->path() + QStringLiteral("/planted");
        QVERIFY(makeSymlink(real, dir));
    } else if (planted == QLatin1String("owner")) {
        QVERIFY(chownTo(real, NobodyUid));
    } else if (planted == QLatin1String("parent owner")) {
        QVERIFY(chownTo(above, NobodyUid));
    } else if (planted == QLatin1String("parent 0777")) {
        QVERIFY(chmodTo(above, 0777));
    } else if (planted == QLatin1String("parent 1777")) {
        QVERIFY(chownTo(above, 0) && chmodTo(above, 01777));
    } else if (planted == QLatin1String("link into foreign")) {
        QVERIFY(chownTo(above, NobodyUid));
        dir = m_tmp->path() + QStringLiteral("/safe/ports");
        QVERIFY(QDir().mkpath(m_tmp->path() + QStringLiteral("/safe")));
        QVERIFY(makeSymlink(real, m_tmp->path() + QStringLiteral("/safe/ports")));
        // The link is the last part of the path, so lstat refuses it first: one folder further
        // down shows the check of the path the link leads to.
        dir += QStringLiteral("/inner");
        QVERIFY(QDir().mkpath(real + QStringLiteral("/inner")));
        QVERIFY(chmodTo(real + QStringLiteral("/inner"), 0700));
    }
    VirtualPort port;
    port.setPortDirectory(dir);
    if (said.isEmpty()) {
        QVERIFY2(port.CreatePort(QStringLiteral("COM6")), qPrintable(port.errorString()));
        port.Delete();
        return;
    }
    QVERIFY(!port.CreatePort(QStringLiteral("COM6")));
    QVERIFY(!port.Attach(QStringLiteral("COM6")));
    QVERIFY(!port.errorString().isEmpty());
    QVERIFY2(port.errorString().contains(said), qPrintable(port.errorString()));
    QCOMPARE(
        QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        QStringList());
}

void TestVirtualPort::exchangeWithProgram_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("baud");
    // The bytes are ones a terminal may treat specially: CR and LF, interrupt (0x03), suspend
    // (0x1a), XON and XOFF (0x11, 0x13) and erase (0x7f). They must pass unchanged.
    QTest::newRow("line ends and control characters, 19200")
        << QByteArray("AT\r\nOK\n\r\x03\x1a\x11\x13\x7f", 13) << 19200;
    QTest::newRow("every byte value, 19200") << allByteValues() << 19200;
    // 250000 has no B constant in Linux termios, so this row covers a speed that has to be passed
    // as a plain number.
    QTest::newRow("every byte value, non-standard 250000") << allByteValues() << 250000;
}

void TestVirtualPort::exchangeWithProgram()
{
    QFETCH(QByteArray, payload);
    QFETCH(int, baud);
    REQUIRE_PYSERIAL();
    VirtualPort port;
    port.setPortDirectory(m_portDir);
    QVERIFY2(port.CreatePort(QStringLiteral("COM6")), qPrintable(port.errorString()));
    Receiver rx(port);

    PythonPeer peer;
    // The steps are carried out in order: the speed is set before the data goes out, and the sleep
    // keeps the port open for a while after the last speed change.
    QVERIFY2(peer.start(QStringLiteral("serial_peer.py"),
                        {port.portPath(), QStringLiteral("baud:%1").arg(baud),
                         QStringLiteral("write:") + QString::fromLatin1(payload.toHex()),
                         QStringLiteral("read:%1").arg(payload.size()), QStringLiteral("baud:4800"),
                         QStringLiteral("sleep:1")}),
             qPrintable(peer.errorString()));
    // Also stops waiting when the script has ended, so a crash shows at once with its error text
    // instead of after 15 seconds.
    QTRY_VERIFY2_WITH_TIMEOUT(rx.data.size() >= payload.size() || !peer.isRunning(),
                              qPrintable(peer.errorString()), 15000);
    QCOMPARE(rx.data, payload);
    QVERIFY(!rx.countMismatch);
    // The speed change comes first (the program set it before writing) and only once.
    QCOMPARE(rx.events.first(), QStringLiteral("baud %1").arg(baud));
    QCOMPARE(rx.events.count(QStringLiteral("baud %1").arg(baud)), 1);
    QCOMPARE(port.Baudrate(), baud);
    QVERIFY(port.isOpenByProgram());

    // Sent back reversed so that an echo of the program's own bytes could not pass for the reply.
    QByteArray reply = payload;
    std::reverse(reply.begin(), reply.end());
    port.Write(reply.constData(), reply.size());
    QCOMPARE(peer.waitForLine(QStringLiteral("READ "), 15s),
             QStringLiteral("READ ") + QString::fromLatin1(reply.toHex()));

    // A new speed with no data after it is reported too.
    QTRY_COMPARE_WITH_TIMEOUT(rx.events.last(), QStringLiteral("baud 4800"), 10000);
    QCOMPARE(port.Baudrate(), 4800);
    QVERIFY2(peer.waitForFinished(10s) && peer.succeeded(), qPrintable(peer.errorString()));
}

void TestVirtualPort::speedSeenAfterProgramClearsExtproc()
{
    // A program that clears EXTPROC (as some do; the port never sets it) has its speed known
    // before its next bytes all the same.
    REQUIRE_PYSERIAL();
    VirtualPort port;
    port.setPortDirectory(m_portDir);
    QVERIFY2(port.CreatePort(QStringLiteral("COM6")), qPrintable(port.errorString()));
    Receiver rx(port);

    PythonPeer peer;
    // The pauses separate clearing EXTPROC, setting the speed and writing. The single byte 41
    // (hex) arrives as "A".
    QVERIFY2(peer.start(QStringLiteral("serial_peer.py"),
                        {port.portPath(), QStringLiteral("noextproc"), QStringLiteral("sleep:0.3"),
                         QStringLiteral("baud:57600"), QStringLiteral("sleep:0.3"),
                         QStringLiteral("write:41"), QStringLiteral("sleep:0.5")}),
             qPrintable(peer.errorString()));
    QTRY_VERIFY2_WITH_TIMEOUT(rx.data.size() >= 1 || !peer.isRunning(),
                              qPrintable(peer.errorString()), 15000);
    QCOMPARE(rx.data, QByteArray("A"));
    const qsizetype notice = rx.events.indexOf(QStringLiteral("baud 57600"));
    // indexOf gives -1 for a missing entry, so the first test is needed: a speed that was never
    // reported would otherwise look like one reported before the data.
    QVERIFY2(notice >= 0 && notice < rx.events.indexOf(QStringLiteral("rx")),
             qPrintable(rx.events.join(QLatin1Char(','))));
    QCOMPARE(port.Baudrate(), 57600);
    QVERIFY2(peer.waitForFinished(10s) && peer.succeeded(), qPrintable(peer.errorString()));
}

void TestVirtualPort::changeNoticedWithoutWriting_data()
{
    QTest::addColumn<QStringList>("settings");
    QTest::newRow("raw") << QStringList{};
    QTest::newRow("XON/XOFF") << QStringList{"xonxoff:1", "sleep:0.3"};
    QTest::newRow("line mode and echo") << QStringList{"canonical", "sleep:0.3"};
}

// A program that only reads after its change (as in a meter readout) still has the change
// noticed, whatever settings it keeps: the settings' own wake, no comparison on a timer.
void TestVirtualPort::changeNoticedWithoutWriting()
{
    QFETCH(QStringList, settings);
    REQUIRE_PYSERIAL();
    VirtualPort port;
    port.setPortDirectory(m_portDir);
    QVERIFY2(port.CreatePort(QStringLiteral("COM6")), qPrintable(port.errorString()));
    Receiver rx(port);

    PythonPeer peer;
    QVERIFY2(peer.start(QStringLiteral("serial_peer.py"),
                        QStringList{port.portPath()} + settings +
                            QStringList{QStringLiteral("baud:38400"), QStringLiteral("quiet:20")}),
             qPrintable(peer.errorString()));
    // While the program still holds the port and reads.
    QTRY_VERIFY2_WITH_TIMEOUT(rx.events.contains(QStringLiteral("baud 38400")),
                              qPrintable(rx.events.join(u',') + peer.errorString()), 10000);
    QVERIFY(peer.isRunning());
    QCOMPARE(port.Baudrate(), 38400);
    QVERIFY(rx.data.isEmpty());
}

// While the far end holds the program's output with XOFF a change wakes nothing (the slave
// can take no output): it is found within LinePollInterval all the same.
void TestVirtualPort::changeNoticedWhileOutputHeld()
{
    VirtualPort port;
    port.setPortDirectory(m_portDir);
    port.setLinePollInterval(20ms);
    QVERIFY2(port.CreatePort(QStringLiteral("COM6")), qPrintable(port.errorString()));
    Receiver rx(port);
    LocalProgram program;
    QVERIFY(program.open(port.portPath()));
    termios t{};
    QVERIFY(::tcgetattr(program.fd(), &t) == 0);
    t.c_iflag |= IXON;
    QVERIFY(::tcsetattr(program.fd(), TCSANOW, &t) == 0);
    QTRY_COMPARE(port.line().flowControl, LineSettings::FlowControl::XonXoff);
    port.Write("\x13", 1);
    QTRY_VERIFY(!program.write("x")); // held: the slave takes no more output
    QVERIFY(program.setSpeed(B57600));
    QTRY_COMPARE(port.Baudrate(), 57600);
    port.Write("\x11", 1);
    QVERIFY(program.setSpeed(B4800)); // released: told at once again
    QTRY_COMPARE(port.Baudrate(), 4800);
}

void TestVirtualPort::behavesLikePlainTerminal_data()
{
    QTest::addColumn<uint>("iflag");
    QTest::addColumn<uint>("oflag");
    QTest::addColumn<uint>("lflag");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("want"); // as a plain pseudo-terminal has it

    QTest::newRow("raw: every byte as it is, at once")
        << 0u << 0u << 0u << QStringList{"far:610d6203131178", "read", "write:0a787f", "got"}
        << QStringList{"read 610d6203131178", "wrote 3", "got 0a787f"};
    QTest::newRow("ICANON: nothing before the line ends, erase applied")
        << 0u << 0u << uint(ICANON) << QStringList{"far:68656c", "read", "far:787f6c6f0a", "read"}
        << QStringList{"read -", "read 68656c6c6f0a"};
    QTest::newRow("ICRNL: CR arrives as LF")
        << uint(ICRNL) << 0u << 0u << QStringList{"far:610d", "read"} << QStringList{"read 610a"};
    QTest::newRow("IGNCR: CR dropped")
        << uint(IGNCR) << 0u << 0u << QStringList{"far:610d62", "read"} << QStringList{"read 6162"};
    QTest::newRow("ISTRIP: eighth bit cleared")
        << uint(ISTRIP) << 0u << 0u << QStringList{"far:e162", "read"} << QStringList{"read 6162"};
    QTest::newRow("ECHO: input comes back")
        << 0u << 0u << uint(ECHO) << QStringList{"far:6162", "read", "got"}
        << QStringList{"read 6162", "got 6162"};
    QTest::newRow("ONLCR: LF leaves as CR LF")
        << 0u << uint(OPOST | ONLCR) << 0u << QStringList{"write:610a", "got"}
        << QStringList{"wrote 2", "got 610d0a"};
    QTest::newRow("IXON: XOFF holds the program's output until XON, neither is input")
        << uint(IXON) << 0u << 0u
        << QStringList{"far:13", "write:78", "got", "far:11", "got", "write:79", "got", "read"}
        << QStringList{"write blocked", "got -", "got -", "wrote 1", "got 79", "read -"};
    QTest::newRow("ISIG: VINTR ends the terminal's session with SIGINT")
        << 0u << 0u << uint(ISIG) << QStringList{"signal"}
        << QStringList{QStringLiteral("ended by signal %1").arg(SIGINT)};
}

// Whatever a program asks of the terminal works on the port as on a plain pseudo-terminal.
void TestVirtualPort::behavesLikePlainTerminal()
{
    QFETCH(uint, iflag);
    QFETCH(uint, oflag);
    QFETCH(uint, lflag);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, want);

    int master = -1;
    int slave = -1;
    QCOMPARE(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const auto closePlain = qScopeGuard([&] {
        ::close(slave);
        ::close(master);
    });
    QVERIFY(::fcntl(master, F_SETFL, O_NONBLOCK) == 0 && ::fcntl(slave, F_SETFL, O_NONBLOCK) == 0);
    TerminalUnderTest plain;
    plain.path = QFile::decodeName(::ttyname(slave));
    plain.program = slave;
    plain.send = [&](const QByteArray &b) {
        QCOMPARE(::write(master, b.constData(), size_t(b.size())), ssize_t(b.size()));
    };
    plain.take = [&] {
        QByteArray got;
        char buf[256];
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
            got.append(buf, n);
        return got;
    };
    QVERIFY(applySettings(slave, iflag, oflag, lflag));
    QCOMPARE(runTerminalSteps(plain, steps, iflag, oflag, lflag, [] { return true; }), want);

    VirtualPort port;
    port.setPortDirectory(m_portDir);
    QVERIFY2(port.CreatePort(QStringLiteral("COM6")), qPrintable(port.errorString()));
    Receiver rx(port);
    LocalProgram program;
    QVERIFY(program.open(port.portPath()));
    TerminalUnderTest ours;
    ours.path = port.portPath();
    ours.program = program.fd();
    ours.send = [&](const QByteArray &b) { port.Write(b.constData(), b.size()); };
    ours.take = [&] {
        QTest::qWait(1);
        return std::exchange(rx.data, QByteArray());
    };
    // The port has seen the settings and left them as the program made them (no EXTPROC of
    // its own, which would switch the input processing off).
    const auto settled = [&] {
        termios t{};
        return ::tcgetattr(program.fd(), &t) == 0 && !(t.c_lflag & EXTPROC);
    };
    QVERIFY(applySettings(program.fd(), iflag, oflag, lflag));
    QTRY_VERIFY_WITH_TIMEOUT(settled(), 5000);
    QCOMPARE(runTerminalSteps(ours, steps, iflag, oflag, lflag, settled), want);
}

void TestVirtualPort::staleLinkIsTakenOver_data()
{
    QTest::addColumn<bool>("holderKilled");
    QTest::newRow("holder crashed") << false;
    QTest::newRow("holder process killed") << true;
}

void TestVirtualPort::staleLinkIsTakenOver()
{
    QFETCH(bool, holderKilled);
    const QString name = QStringLiteral("COM7");
    if (holderKilled) {
        QVERIFY(QDir().mkpath(m_portDir));
        HolderProcess holder;
        QVERIFY(holder.start(m_portDir, name));
        holder.kill();
    } else {
        makeStaleLink(name);
    }
    VirtualPort port;
    port.setPortDirectory(m_portDir);
    const QString path = port.pathForName(name);
    QVERIFY(QFileInfo(path).isSymLink()); // a holder that dies removes nothing
    if (holderKilled) {                   // but what it left leads nowhere
        LocalProgram late;
        QVERIFY(!late.open(path));
        QCOMPARE(errno, ENOENT);
    }
    QVERIFY(!port.CreatePort(name)); // the path exists
    QVERIFY2(port.Attach(name), qPrintable(port.errorString()));
    QVERIFY(port.PortCreated());
    QCOMPARE(QFileInfo(path).canonicalFilePath(), port.devicePath());

    VirtualPort second;
    second.setPortDirectory(m_portDir);
    QVERIFY(!second.Attach(name)); // taken over means held again

    Receiver rx(port);
    LocalProgram program;
    QVERIFY(program.open(path));
    QVERIFY(program.write("ping"));
    QTRY_COMPARE(rx.data, QByteArray("ping"));
}

// What is put at the port's path, or in place of its owner file, before Attach is tried. In the
// first two the port is still held; in the others something does not match what a dead holder of
// this user leaves.
enum class Planted {
    LiveObject,
    LiveProcess,
    RegularFile,
    Directory,
    LinkToFile,
    TerminalWithoutOwnerFile,
    LinkRepointed,
    OwnerFileIsLink,
    ForeignLink,
    ForeignOwnerFile,
};

void TestVirtualPort::attachRefused_data()
{
    QTest::addColumn<Planted>("planted");
    QTest::newRow("held by another object of this process") << Planted::LiveObject;
    QTest::newRow("held by a running process") << Planted::LiveProcess;
    QTest::newRow("regular file") << Planted::RegularFile;
    QTest::newRow("directory") << Planted::Directory;
    QTest::newRow("link to a regular file") << Planted::LinkToFile;
    QTest::newRow("terminal link without owner file") << Planted::TerminalWithoutOwnerFile;
    QTest::newRow("our stale link pointed elsewhere") << Planted::LinkRepointed;
    QTest::newRow("owner file replaced by a link") << Planted::OwnerFileIsLink;
    QTest::newRow("stale link of another user") << Planted::ForeignLink;
    QTest::newRow("owner file of another user") << Planted::ForeignOwnerFile;
}

void TestVirtualPort::attachRefused()
{
    QFETCH(Planted, planted);
    if ((planted == Planted::ForeignLink || planted == Planted::ForeignOwnerFile) &&
        ::geteuid() != 0)
        QSKIP("giving a file to another user needs root");
    const QString name = QStringLiteral("COM6");
    const QString path = m_portDir + QLatin1Char('/') + name;
    const QString owner = ownerFileOf(m_portDir, name);
    QVERIFY(QDir().mkpath(m_portDir));
    // mkpath follows the umask, so the mode is set to 0700 here. The refusal is then due to the
    // planted entry and not to the directory.
    QVERIFY(
        QFile::setPermissions(m_portDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    // The holder, the process and the terminal are declared outside the switch so that they are
    // still alive when CreatePort and Attach run.
    std::unique_ptr<VirtualPort> liveHolder;
    HolderProcess holderProcess;
    int otherTerminal = -1;
    // Runs on every way out, including the early return of a failed QVERIFY.
    const auto closeTerminal = qScopeGuard([&] {
        if (otherTerminal >= 0)
            ::close(otherTerminal);
    });
    // Opens a pseudo-terminal that no VirtualPort owns and returns its device path, or an empty
    // string on failure. The descriptor stays open, so the device keeps existing during the test.
    const auto openOtherTerminal = [&] {
        otherTerminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (otherTerminal < 0 || ::grantpt(otherTerminal) != 0 || ::unlockpt(otherTerminal) != 0)
            return QString();
        return QString::fromLatin1(::ptsname(otherTerminal));
    };
    switch (planted) {
    case Planted::LiveObject:
        liveHolder = std::make_unique<VirtualPort>();
        liveHolder->setPortDirectory(m_portDir);
        QVERIFY(liveHolder->CreatePort(name));
        break;
    case Planted::LiveProcess:
        QVERIFY(holderProcess.start(m_portDir, name));
        break;
    case Planted::RegularFile: {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("keep me");
        break;
    }
    case Planted::Directory:
        QVERIFY(QDir().mkdir(path));
        break;
    case Planted::LinkToFile: {
        // Lies outside the port directory, so the link in that directory is the single entry
        // there.
        QFile f(m_tmp->path() + QStringLiteral("/target"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("keep me");
        f.close();
        QVERIFY(makeSymlink(f.fileName(), path));
        break;
    }
    case Planted::TerminalWithoutOwnerFile: {
        const QString pts = openOtherTerminal(); // as socat's link=... leaves one
        QVERIFY(!pts.isEmpty());
        QVERIFY(makeSymlink(pts, path));
        break;
    }
    case Planted::LinkRepointed: {
        const QString pts = openOtherTerminal(); // first, or it could reuse the stale number
        QVERIFY(!pts.isEmpty());
        makeStaleLink(name);
        // The owner file still records the old terminal, so link and record now disagree although
        // both belong to this user.
        QVERIFY(QFile::remove(path));
        QVERIFY(makeSymlink(pts, path));
        break;
    }
    case Planted::OwnerFileIsLink: {
        makeStaleLink(name);
        const QString copy = m_tmp->path() + QStringLiteral("/owner-copy");
        // The copy has the same bytes as the real owner file; what differs is that the owner path
        // is now a link.
        QVERIFY(QFile::copy(owner, copy));
        QVERIFY(QFile::remove(owner));
        QVERIFY(makeSymlink(copy, owner));
        break;
    }
    case Planted::ForeignLink:
        makeStaleLink(name);
        // lchown changes the link itself; chown would follow it to the terminal device, which is
        // gone.
        QCOMPARE(::lchown(QFile::encodeName(path).constData(), NobodyUid, NobodyUid), 0);
        break;
    case Planted::ForeignOwnerFile:
        makeStaleLink(name);
        QCOMPARE(::chown(QFile::encodeName(owner).constData(), NobodyUid, NobodyUid), 0);
        break;
    }
    const FileSnapshot pathBefore = snapshot(path);
    const FileSnapshot ownerBefore = snapshot(owner);
    const QStringList entriesBefore = QDir(m_portDir).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // Confirms that the planting worked; without this, a refusal and two equal "missing" snapshots
    // could hide a faulty setup.
    QVERIFY(pathBefore.exists);

    VirtualPort port;
    port.setPortDirectory(m_portDir);
    QVERIFY(!port.CreatePort(name));
    QVERIFY(!port.Attach(name));
    QVERIFY(!port.PortCreated());
    QVERIFY(!port.errorString().isEmpty());
    QVERIFY(snapshot(path) == pathBefore);
    QVERIFY(snapshot(owner) == ownerBefore);
    // Comparing the whole listing also catches new entries, such as a temporary file left by a
    // refused call.
    QCOMPARE(QDir(m_portDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                       QDir::NoDotAndDotDot),
             entriesBefore);
}

void TestVirtualPort::deleteHangsUpProgram()
{
    REQUIRE_PYSERIAL();
    VirtualPort port;
    port.setPortDirectory(m_portDir);
    QVERIFY2(port.CreatePort(QStringLiteral("COM6")), qPrintable(port.errorString()));
    // Saved now because Delete() empties portPath().
    const QString path = port.portPath();
    const QString owner = ownerFileOf(m_portDir, QStringLiteral("COM6"));
    QVERIFY(QFileInfo::exists(owner));
    Receiver rx(port);

    PythonPeer peer;
    QVERIFY2(peer.start(QStringLiteral("serial_peer.py"),
                        {path, QStringLiteral("write:01"), QStringLiteral("hangup:15")}),
             qPrintable(peer.errorString()));
    // The byte proves that the program has the port open; a Delete before that would leave nobody
    // to hang up on.
    QTRY_VERIFY2_WITH_TIMEOUT(rx.data.size() == 1 || !peer.isRunning(),
                              qPrintable(peer.errorString()), 15000);
    QCOMPARE(rx.data, QByteArray("\x01"));

    port.Delete();
    QVERIFY(!port.PortCreated());
    QVERIFY(port.portPath().isEmpty());
    QVERIFY(!snapshot(path).exists);
    QVERIFY(!snapshot(owner).exists);
    QVERIFY(!peer.waitForLine(QStringLiteral("HANGUP"), 15s).isNull());
    QVERIFY2(peer.waitForFinished(10s) && peer.succeeded(), qPrintable(peer.errorString()));

    // The same object and the same name work again, so Delete() has released both the path and the
    // owner file.
    QVERIFY2(port.CreatePort(QStringLiteral("COM6")), qPrintable(port.errorString()));
}

void TestVirtualPort::writeWithoutProgramIsDropped()
{
    VirtualPort port;
    port.setPortDirectory(m_portDir);
    QVERIFY2(port.CreatePort(QStringLiteral("COM6")), qPrintable(port.errorString()));
    Receiver rx(port);
    const auto write = [&port](const QByteArray &bytes) {
        port.Write(bytes.constData(), bytes.size());
    };

    write("DROPPED");
    QCOMPARE(port.bytesToWrite(), 0);
    LocalProgram first;
    QVERIFY(first.open(port.portPath()));
    QVERIFY(port.isOpenByProgram());
    // Waits 300 ms for a single byte: anything arriving here would be part of DROPPED, written
    // before the program opened the port.
    QCOMPARE(first.read(1, 300ms), QByteArray());

    // Raw both ways for a program that keeps the port's own settings.
    const QByteArray raw("one\r\ntwo\n\r\x03\x1a\xff\x00", 14);
    write(raw);
    QCOMPARE(first.read(raw.size(), 5s), raw);
    QVERIFY(first.write(raw));
    QTRY_COMPARE(rx.data, raw);

    // Bytes a program leaves unread do not reach the next one, nor do writes in between.
    write("UNREAD");
    // UNREAD was written while the port was open, so it may already be in the terminal and not
    // just in the port's queue; both have to be cleared.
    first.close();
    QVERIFY(!port.isOpenByProgram());
    write("LATE");
    QCOMPARE(port.bytesToWrite(), 0);
    LocalProgram second;
    QVERIFY(second.open(port.portPath()));
    write("NEXT");
    // Asks for 16 bytes but expects 4, so it listens for the full 500 ms and would also collect
    // leftovers of UNREAD or LATE.
    QCOMPARE(second.read(16, 500ms), QByteArray("NEXT"));

    // The same when the next program opens before the event loop notices the close.
    write("UNREAD");
    second.close();
    LocalProgram third;
    // No event loop runs between the close and this open, so the port gets no chance to handle the
    // change in between and must still drop UNREAD.
    QVERIFY(third.open(port.portPath()));
    write("THIRD");
    QCOMPARE(third.read(16, 500ms), QByteArray("THIRD"));
}

// What happened on the port before it is left idle; each case must end in the same quiet state.
enum class Idle { NeverOpened, ProgramClosed, ProgramClosedWithQueue };

void TestVirtualPort::idleWithoutProgram_data()
{
    QTest::addColumn<Idle>("before");
    QTest::newRow("no program opened it yet") << Idle::NeverOpened;
    QTest::newRow("the program closed it") << Idle::ProgramClosed;
    QTest::newRow("the program closed it with writes queued") << Idle::ProgramClosedWithQueue;
}

void TestVirtualPort::idleWithoutProgram()
{
    QFETCH(Idle, before);
    VirtualPort port;
    port.setPortDirectory(m_portDir);
    QVERIFY2(port.CreatePort(QStringLiteral("COM6")), qPrintable(port.errorString()));
    Receiver rx(port);
    QSignalSpy drained(&port, &VirtualPort::writeDrained);
    if (before != Idle::NeverOpened) {
        LocalProgram program;
        QVERIFY(program.open(port.portPath()));
        QVERIFY(program.write("bye"));
        QTRY_COMPARE(rx.data, QByteArray("bye"));
        if (before == Idle::ProgramClosedWithQueue) {
            // 1 MiB is far more than the terminal takes at once, so most of it is still queued in
            // the port when the program closes.
            const QByteArray big = pattern(1 << 20);
            port.Write(big.constData(), big.size());
            QVERIFY(port.bytesToWrite() > VirtualPort::WriteLowWater);
        }
        program.close();
    }
    // The queue for a program that left is dropped, and whoever waits on it is told.
    QTRY_COMPARE(port.bytesToWrite(), 0);
    // Exactly one signal when there was a queue to drop, and none when nothing was waiting.
    QTRY_COMPARE(drained.count(), before == Idle::ProgramClosedWithQueue ? 1 : 0);
    QVERIFY(!port.isOpenByProgram());
    // Lets the work that follows the close finish, so that it is not counted as idle time.
    QTest::qWait(100);

    // On Linux the master side of a pseudo-terminal reports a hang-up for as long as no program
    // has it open. A loop that woke for that each time would use close to the full second of CPU;
    // the limit of 50 ms is 5 percent.
    const auto start = cpuTime();
    QTest::qWait(1000);
    const auto spent = cpuTime() - start;
    QVERIFY2(spent < 50ms,
             qPrintable(QStringLiteral("%1 ms of CPU in 1 s idle").arg(spent.count())));

    // Still serving: the next program is seen.
    LocalProgram next;
    QVERIFY(next.open(port.portPath()));
    QVERIFY(next.write("hi"));
    // data still begins with the earlier program's bytes in two of the rows ("byehi"), so just the
    // end is compared.
    QTRY_VERIFY(rx.data.endsWith("hi"));
}

void TestVirtualPort::slowReaderBlocksProgram()
{
    REQUIRE_PYSERIAL();
    VirtualPort port;
    port.setPortDirectory(m_portDir);
    QVERIFY2(port.CreatePort(QStringLiteral("COM6")), qPrintable(port.errorString()));
    constexpr qsizetype total = 512 * 1024; // far more than the port and the kernel buffer
    PythonPeer peer;
    QVERIFY2(peer.start(QStringLiteral("serial_peer.py"),
                        {port.portPath(), QStringLiteral("writepat:%1").arg(total),
                         QStringLiteral("sleep:30")}),
             qPrintable(peer.errorString()));

    // Nobody reads: the buffer fills to its limit and stays there, and the program waits.
    QTRY_COMPARE_WITH_TIMEOUT(port.bytesAvailable(), VirtualPort::ReceiveBufferLimit, 15000);
    // A pause with the event loop running, to show that the buffer stops at the limit and does not
    // merely pass through it.
    QTest::qWait(300);
    QCOMPARE(port.bytesAvailable(), VirtualPort::ReceiveBufferLimit);
    // The script has not reported its write as done, so the unread bytes really hold the program
    // back and are not thrown away.
    QVERIFY(!peer.standardOutput().contains("WROTE"));

    Receiver rx(port);
    // The data that filled the buffer was announced before this Receiver existed. Reading it by
    // hand makes room, and the rest then arrives through RxChar.
    rx.drain();
    QTRY_COMPARE_WITH_TIMEOUT(rx.data.size(), total, 30000);
    // Shows that nothing was lost, doubled or reordered around the point where the port stopped
    // taking data.
    QVERIFY(rx.data == pattern(total));
    QVERIFY(!peer.waitForLine(QStringLiteral("WROTE"), 10s).isNull());
}

void TestVirtualPort::writeQueueDrains()
{
    REQUIRE_PYSERIAL();
    VirtualPort port;
    port.setPortDirectory(m_portDir);
    QVERIFY2(port.CreatePort(QStringLiteral("COM6")), qPrintable(port.errorString()));
    Receiver rx(port);
    QSignalSpy drained(&port, &VirtualPort::writeDrained);
    // The script starts reading when this file appears, which lets the test choose the moment.
    const QString go = m_tmp->path() + QStringLiteral("/go");
    constexpr qsizetype total = 1 << 20;
    PythonPeer peer;
    QVERIFY2(
        peer.start(QStringLiteral("serial_peer.py"), {port.portPath(), QStringLiteral("write:00"),
                                                      QStringLiteral("waitfile:%1:30").arg(go),
                                                      QStringLiteral("readpat:%1:60").arg(total)}),
        qPrintable(peer.errorString()));
    QTRY_VERIFY2_WITH_TIMEOUT(rx.data.size() == 1 || !peer.isRunning(),
                              qPrintable(peer.errorString()), 15000);

    // The program is not reading yet: Write returns at once and keeps the rest.
    const QByteArray data = pattern(total);
    port.Write(data.constData(), data.size());
    QVERIFY(port.bytesToWrite() > VirtualPort::WriteLowWater);
    // Less than the total: a first part went into the terminal during Write itself, and the rest
    // is queued.
    QVERIFY(port.bytesToWrite() < total);
    QTest::qWait(100);
    QCOMPARE(drained.count(), 0);

    // Opening for writing creates the empty file, and that is all the script waits for; the
    // temporary object closes it at once.
    QVERIFY(QFile(go).open(QIODevice::WriteOnly));
    QVERIFY2(!peer.waitForLine(QStringLiteral("READPAT OK"), 60s).isNull(),
             qPrintable(peer.errorString()));
    QCOMPARE(port.bytesToWrite(), 0);
    // The queue empties in many steps, but the signal comes once for the whole drain.
    QCOMPARE(drained.count(), 1);
    QVERIFY2(peer.waitForFinished(10s) && peer.succeeded(), qPrintable(peer.errorString()));
}

namespace
{
// The inotify instances this process holds now.
int inotifyInstances()
{
    int count = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd :
         fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[64] = {};
        const QByteArray path = QFile::encodeName(fds.filePath(fd));
        if (::readlink(path.constData(), target, sizeof target - 1) > 0 &&
            qstrcmp(target, "anon_inode:inotify") == 0)
            ++count;
    }
    return count;
}
} // namespace

// Three ports share one inotify instance; a program's open and close of one are told to it
// even when another port's look before its write read them from the instance, and bytes
// written for that program right after its open reach it. The instance goes with the last
// port.
void TestVirtualPort::portsShareOneWatch()
{
    const int before = inotifyInstances();
    auto a = std::make_unique<VirtualPort>();
    auto b = std::make_unique<VirtualPort>();
    auto c = std::make_unique<VirtualPort>();
    for (auto *port : {a.get(), b.get(), c.get()})
        port->setPortDirectory(m_portDir);
    QVERIFY2(a->CreatePort(QStringLiteral("COMA")), qPrintable(a->errorString()));
    QVERIFY2(b->CreatePort(QStringLiteral("COMB")), qPrintable(b->errorString()));
    QVERIFY2(c->CreatePort(QStringLiteral("COMC")), qPrintable(c->errorString()));
    QCOMPARE(inotifyInstances(), before + 1);
    QSignalSpy opened(a.get(), &VirtualPort::programOpened);
    QSignalSpy closed(a.get(), &VirtualPort::programClosed);

    LocalProgram program;
    QVERIFY(program.open(a->portPath(), LocalProgram::Raw));
    b->Write("x", 1); // no program on B: dropped, but its look reads A's open
    QTRY_COMPARE(opened.size(), 1);
    a->Write("hi", 2);
    QCOMPARE(program.read(2, 5s), QByteArray("hi"));
    program.close();
    c->Write("y", 1);
    QTRY_COMPARE(closed.size(), 1);

    b.reset(); // a port gone: the others keep the watch
    QVERIFY(program.open(a->portPath(), LocalProgram::Raw));
    QTRY_COMPARE(opened.size(), 2);
    a->Write("again", 5);
    QCOMPARE(program.read(5, 5s), QByteArray("again"));
    program.close();
    a.reset();
    c.reset();
    QTRY_COMPARE(inotifyInstances(), before); // closed by the closer thread
}

void TestVirtualPort::resetBusDisconnectsPrograms()
{
    REQUIRE_PYSERIAL();
    VirtualPort ports[2];
    std::unique_ptr<Receiver> rx[2];
    PythonPeer peers[2];
    QString devices[2];
    for (int i = 0; i < 2; ++i) {
        ports[i].setPortDirectory(m_portDir);
        QVERIFY2(ports[i].CreatePort(QStringLiteral("COM%1").arg(i + 1)),
                 qPrintable(ports[i].errorString()));
        devices[i] = ports[i].devicePath();
        rx[i] = std::make_unique<Receiver>(ports[i]);
        QVERIFY2(peers[i].start(QStringLiteral("serial_peer.py"),
                                {ports[i].portPath(), QStringLiteral("baud:19200"),
                                 QStringLiteral("write:01"), QStringLiteral("hangup:15")}),
                 qPrintable(peers[i].errorString()));
    }
    for (int i = 0; i < 2; ++i)
        QTRY_VERIFY2_WITH_TIMEOUT(rx[i]->data.size() == 1 || !peers[i].isRunning(),
                                  qPrintable(peers[i].errorString()), 15000);

    // One call resets the ports of both objects.
    QVERIFY(VirtualPort::ResetBus());
    for (int i = 0; i < 2; ++i) {
        QVERIFY(!peers[i].waitForLine(QStringLiteral("HANGUP"), 15s).isNull());
        QVERIFY2(peers[i].waitForFinished(10s) && peers[i].succeeded(),
                 qPrintable(peers[i].errorString()));
        QVERIFY(ports[i].PortCreated());
        QVERIFY(ports[i].devicePath() != devices[i]);
        QCOMPARE(QFileInfo(ports[i].portPath()).canonicalFilePath(), ports[i].devicePath());
        QCOMPARE(ports[i].Baudrate(), 19200); // the port keeps its settings
    }

    PythonPeer again;
    QVERIFY2(
        again.start(QStringLiteral("serial_peer.py"),
                    {ports[0].portPath(), QStringLiteral("write:02"), QStringLiteral("read:1")}),
        qPrintable(again.errorString()));
    QTRY_VERIFY2_WITH_TIMEOUT(rx[0]->data.size() == 2 || !again.isRunning(),
                              qPrintable(again.errorString()), 15000);
    QCOMPARE(rx[0]->data, QByteArray("\x01\x02"));
    ports[0].Write("\x03", 1);
    QCOMPARE(again.waitForLine(QStringLiteral("READ "), 15s), QStringLiteral("READ 03"));
    QVERIFY2(again.waitForFinished(10s) && again.succeeded(), qPrintable(again.errorString()));
}

// --hold-port DIR NAME: hold a port until killed, as another running instance would.
static int holdPort(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    VirtualPort port;
    port.setPortDirectory(QString::fromLocal8Bit(argv[2]));
    if (!port.CreatePort(QString::fromLocal8Bit(argv[3]))) {
        std::fprintf(stderr, "%s\n", qPrintable(port.errorString()));
        // Ending without READY is how HolderProcess::start() learns that the port could not be
        // made.
        return 2;
    }
    std::printf("READY\n");
    // Standard output is a pipe here and so is buffered; without the flush READY would stay in
    // this process and start() would time out.
    std::fflush(stdout);
    return app.exec();
}

int main(int argc, char **argv)
{
    // Checked before the test setup, so the holder copy runs no tests and Qt Test never sees this
    // option.
    if (argc == 4 && qstrcmp(argv[1], "--hold-port") == 0)
        return holdPort(argc, argv);
    // Has to come before the application object, which would otherwise create its own dispatcher.
    // The application then takes ownership, so nothing here deletes it.
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher); // the program's byte loop
    QCoreApplication app(argc, argv);
    TestVirtualPort test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_virtualport.moc"
