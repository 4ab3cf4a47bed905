// VirtualPort on Linux pseudo-terminals.
//
// Kernel behaviour this relies on (seen on 6.x):
// - In packet mode every master read starts with a status byte; with EXTPROC in the slave's
//   c_lflag each tcsetattr on the slave sends a TIOCPKT_IOCTL packet. TCGETS2 on the master
//   returns the slave's settings, c_ospeed included (also for non-standard rates).
// - Before the slave is first opened the master is quiet; after its last close the master
//   polls POLLHUP for ever and read gives EIO once the data is read. Any notifier left
//   enabled on it then spins, so while nobody has the slave open only the inotify watch on
//   the slave device is armed.
// - Bytes written to the master while the slave is closed stay in the slave's input for its
//   next opener, and flushing through the master does not reach them: the slave itself has
//   to be opened and flushed.
// - The watch reports IN_OPEN for each open of the slave and IN_CLOSE_* for each last close
//   of an open file, before the master sees the hang-up, so counting them tells when the
//   last program has gone even if another one opened since.

#include "platform/epolldispatcher.h"
#include "platform/fdnotifier.h"
#include "platform/privatefile.h"
#include "platform/virtualport.h"
#include "platform/virtualport_p.h"

#include <QFile>
#include <QMetaMethod>
#include <QPointer>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

// The kernel's termios (termios2 where it exists) instead of glibc's <termios.h>: the two
// cannot be included together, and only the kernel's carries the speed as a plain number.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

#ifdef TCGETS2
using KernelTermios = struct termios2;
constexpr unsigned long GetTermios = TCGETS2;
constexpr unsigned long SetTermios = TCSETS2;
#else
// Architectures without termios2 (powerpc, alpha) keep the speeds in termios itself.
using KernelTermios = struct termios;
constexpr unsigned long GetTermios = TCGETS;
constexpr unsigned long SetTermios = TCSETS;
#endif

constexpr qsizetype ReadChunk = 4096; // bytes per read from the master
constexpr int ReadsPerWake = 16;      // bounds the time one notifier activation takes
constexpr ssize_t SmallRead = QuickLookPolicy::MessageBytes; // bytes; ends the wake-up's reading

std::vector<VirtualPortPrivate *> &livePorts()
{
    static std::vector<VirtualPortPrivate *> ports;
    return ports;
}

int pollMaster(int fd)
{
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 0) < 0) {
        if (errno != EINTR)
            return POLLHUP;
    }
    return p.revents;
}

bool isPtsPath(const QByteArray &target)
{
    static constexpr char prefix[] = "/dev/pts/";
    if (!target.startsWith(prefix) || target.size() == qsizetype(sizeof prefix) - 1)
        return false;
    return std::all_of(target.cbegin() + sizeof prefix - 1, target.cend(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

QByteArray readLink(const QByteArray &path)
{
    char buf[256];
    const ssize_t n = ::readlink(path.constData(), buf, sizeof buf);
    if (n <= 0 || n >= ssize_t(sizeof buf))
        return {};
    return QByteArray(buf, n);
}

// "dir/name" -> "dir/.name<suffix>": the hidden companions of a link live beside it.
QByteArray besideLink(const QByteArray &link, const QByteArray &suffix)
{
    const qsizetype slash = link.lastIndexOf('/');
    return link.left(slash + 1) + '.' + link.mid(slash + 1) + suffix;
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

enum class OwnerLock { Taken, Busy, Missing, Foreign, Failed };

// Opens the owner file (creating it when create is set) and takes its lock without waiting.
// On Taken, *fd holds the lock and *created tells whether this call made the file.
OwnerLock lockOwnerFile(const QByteArray &path, bool create, int *fd, bool *created)
{
    *created = false;
    // The holder may remove and recreate the file between our open and our lock; a lock on
    // an inode that is no longer at the path proves nothing, so open again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int f = -1;
        bool made = false;
        constexpr int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
        if (create) {
            f = ::open(path.constData(), flags | O_CREAT | O_EXCL, 0600);
            made = f >= 0;
            if (f < 0 && errno != EEXIST)
                return OwnerLock::Failed;
        }
        if (f < 0)
            f = ::open(path.constData(), flags);
        if (f < 0)
            return errno == ENOENT  ? OwnerLock::Missing
                   : errno == ELOOP ? OwnerLock::Foreign
                                    : OwnerLock::Failed;
        struct stat opened = {};
        if (::fstat(f, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid()) {
            ::close(f);
            return OwnerLock::Foreign;
        }
        if (::flock(f, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(f);
            return err == EWOULDBLOCK ? OwnerLock::Busy : OwnerLock::Failed;
        }
        struct stat now = {};
        if (::lstat(path.constData(), &now) == 0 && sameFile(now, opened)) {
            *fd = f;
            *created = made;
            return OwnerLock::Taken;
        }
        ::close(f);
    }
    return OwnerLock::Busy;
}

// Record: "<pid>\n<device>\n". The device tells a later Attach which link target was ours.
bool writeOwnerRecord(int fd, const QByteArray &device)
{
    const QByteArray record = QByteArray::number(::getpid()) + '\n' + device + '\n';
    return ::ftruncate(fd, 0) == 0 &&
           ::pwrite(fd, record.constData(), size_t(record.size()), 0) == record.size();
}

QByteArray recordedDevice(int fd)
{
    char buf[256];
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    if (n <= 0)
        return {};
    const QList<QByteArray> lines = QByteArray(buf, n).split('\n');
    return lines.size() >= 2 ? lines.at(1) : QByteArray();
}

// Points link at target in one step: a temporary link beside it renamed over it, but only
// while link is still the file described by expected.
bool replaceLink(const QByteArray &link, const struct stat &expected, const QByteArray &target)
{
    static unsigned counter = 0;
    QByteArray tmp;
    bool made = false;
    for (int attempt = 0; attempt < 8 && !made; ++attempt) {
        tmp = besideLink(link, '.' + QByteArray::number(::getpid()) + '.' +
                                   QByteArray::number(++counter) + ".tmp");
        made = ::symlink(target.constData(), tmp.constData()) == 0;
        if (!made && errno != EEXIST)
            return false;
    }
    if (!made)
        return false;
    struct stat now = {};
    if (::lstat(link.constData(), &now) != 0 || !sameFile(now, expected) ||
        ::rename(tmp.constData(), link.constData()) != 0) {
        ::unlink(tmp.constData());
        return false;
    }
    return true;
}

// A new pseudo-terminal pair: raw 8-bit settings (or a copy of init), EXTPROC and packet mode
// for speed notices, and already opened and closed once so that POLLHUP on the master means
// exactly "no program has the slave open".
std::unique_ptr<PtyDevice> openPty(const KernelTermios *init)
{
    auto dev = std::make_unique<PtyDevice>();
    dev->master = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (dev->master < 0 || ::grantpt(dev->master) != 0 || ::unlockpt(dev->master) != 0)
        return nullptr;
    char name[64];
    if (::ptsname_r(dev->master, name, sizeof name) != 0)
        return nullptr;
    dev->devicePath = name;

    KernelTermios t{};
    if (init) {
        t = *init;
    } else {
        if (::ioctl(dev->master, GetTermios, &t) != 0)
            return nullptr;
        t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                               IXOFF | IUCLC | IXANY | IMAXBEL);
        t.c_oflag &= ~tcflag_t(OPOST);
        t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        t.c_cflag &= ~tcflag_t(CSIZE | PARENB | CBAUD | CIBAUD);
        t.c_cflag |= tcflag_t(CS8 | CREAD | CLOCAL | B9600);
        t.c_ispeed = t.c_ospeed = VirtualPort::InitialBaudrate;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
    }
    t.c_lflag |= tcflag_t(EXTPROC);
    if (::ioctl(dev->master, SetTermios, &t) != 0)
        return nullptr;

    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slave < 0)
        return nullptr;
    // grantpt leaves the device writable by the tty group; a serial line is ours alone.
    const bool privateMode = ::fchmod(slave, 0600) == 0;
    ::close(slave);
    if (!privateMode)
        return nullptr;

    int packet = 1;
    if (::ioctl(dev->master, TIOCPKT, &packet) != 0)
        return nullptr;
    dev->watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (dev->watch < 0 ||
        ::inotify_add_watch(dev->watch, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0)
        return nullptr;
    return dev;
}

} // namespace

PtyDevice::~PtyDevice()
{
    // Disabled before their descriptors close; deleted later because one of them may be the
    // sender whose activation is running right now.
    for (QSocketNotifier *n : {readNotifier, writeNotifier, watchNotifier}) {
        if (n) {
            n->setEnabled(false);
            n->deleteLater();
        }
    }
    if (watch >= 0)
        ::close(watch);
    if (master >= 0)
        ::close(master);
}

VirtualPortPrivate::VirtualPortPrivate(VirtualPort *owner) : q(owner)
{
    livePorts().push_back(this);
}

VirtualPortPrivate::~VirtualPortPrivate()
{
    release();
    auto &ports = livePorts();
    ports.erase(std::remove(ports.begin(), ports.end(), this), ports.end());
}

bool VirtualPortPrivate::fail(const QString &why)
{
    m_error = why;
    return false;
}

bool VirtualPortPrivate::claim(const QString &portName, bool takeOverStale)
{
    m_error.clear();
    if (m_dev)
        return fail(QStringLiteral("this object already holds %1").arg(m_portPath));
    const QString path = q->pathForName(portName);
    const QString leaf = path.section(QLatin1Char('/'), -1);
    if (portName.isEmpty() || leaf.isEmpty() || leaf == QLatin1String(".") ||
        leaf == QLatin1String(".."))
        return fail(QStringLiteral("invalid port name \"%1\"").arg(portName));
    if (!portName.contains(QLatin1Char('/'))) {
        const QString dir = path.left(path.size() - leaf.size() - 1);
        // A directory planted by someone else (or a link to one) could let them swap our links.
        const QString problem = PreparePrivateDirectory(dir);
        if (!problem.isEmpty())
            return fail(QStringLiteral("port directory ") + problem);
    }
    const QByteArray link = QFile::encodeName(path);
    const QByteArray owner = besideLink(link, ".lock");

    struct stat linkStat = {};
    const bool exists = ::lstat(link.constData(), &linkStat) == 0;
    if (!exists && errno != ENOENT) // a file where a directory of the path should be, say
        return fail(QStringLiteral("%1: %2").arg(path, SystemErrorText(errno)));
    if (!takeOverStale && exists)
        return fail(QStringLiteral("%1 already exists").arg(path));
    QByteArray oldTarget;
    if (takeOverStale) {
        if (!exists)
            return fail(QStringLiteral("%1 does not exist").arg(path));
        oldTarget = readLink(link);
        if (!S_ISLNK(linkStat.st_mode) || linkStat.st_uid != ::geteuid() || !isPtsPath(oldTarget))
            return fail(QStringLiteral("%1 is not a port link of this user").arg(path));
    }

    int ownerFd = -1;
    bool created = false;
    switch (lockOwnerFile(owner, !takeOverStale, &ownerFd, &created)) {
    case OwnerLock::Taken:
        break;
    case OwnerLock::Busy:
        return fail(QStringLiteral("%1 is served by a running process").arg(path));
    case OwnerLock::Missing:
    case OwnerLock::Foreign:
        return fail(QStringLiteral("%1 is not a port link of this user").arg(path));
    case OwnerLock::Failed:
        return fail(QStringLiteral("cannot lock %1: %2")
                        .arg(QFile::decodeName(owner), QString::fromLocal8Bit(strerror(errno))));
    }
    const auto giveUp = [&](const QString &why) {
        if (created)
            ::unlink(owner.constData());
        ::close(ownerFd);
        return fail(why);
    };
    if (takeOverStale && recordedDevice(ownerFd) != oldTarget)
        return giveUp(QStringLiteral("%1 no longer points where its holder left it").arg(path));

    std::unique_ptr<PtyDevice> dev = openPty(nullptr);
    if (!dev)
        return giveUp(QStringLiteral("cannot make a pseudo-terminal: %1")
                          .arg(QString::fromLocal8Bit(strerror(errno))));
    const bool linked = takeOverStale
                            ? replaceLink(link, linkStat, dev->devicePath)
                            : ::symlink(dev->devicePath.constData(), link.constData()) == 0;
    if (!linked)
        return giveUp(QStringLiteral("cannot link %1: %2")
                          .arg(path, QString::fromLocal8Bit(strerror(errno))));
    // Written only once the link is in place, so a record always names a link target of ours.
    writeOwnerRecord(ownerFd, dev->devicePath);

    m_portPath = path;
    m_linkPath = link;
    m_ownerPath = owner;
    m_ownerFd = ownerFd;
    m_baud = VirtualPort::InitialBaudrate;
    adoptDevice(std::move(dev));
    return true;
}

void VirtualPortPrivate::adoptDevice(std::unique_ptr<PtyDevice> dev)
{
    m_dev = std::move(dev);
    ++m_generation;
    m_rx.clear();
    m_rxHead = 0;
    dropWriteQueue();
    m_readEof = true;
    m_dirty = false;
    m_openCount = 0;
    m_ownOpens = 0;
    m_ownSession = false;
    m_extproc = true;
    if (!m_dev)
        return;
    PtyDevice *d = m_dev.get();
    d->readNotifier = new FdNotifier(d->master, QSocketNotifier::Read, q, [this] { onReadable(); });
    d->writeNotifier =
        new FdNotifier(d->master, QSocketNotifier::Write, q, [this] { onWritable(); });
    d->watchNotifier =
        new FdNotifier(d->watch, QSocketNotifier::Read, q, [this] { syncDeviceState(); });
    d->readNotifier->setEnabled(false);
    d->writeNotifier->setEnabled(false);
}

void VirtualPortPrivate::release()
{
    // The device is closed first, so a program that has the port open sees its hang-up; then
    // the name goes. Only what is still ours goes: the link may have been replaced behind our
    // back. A link must not outlive its device: the kernel gives the number to the next
    // terminal opened, and a program opening the name would talk to that terminal.
    const QByteArray device = m_dev ? m_dev->devicePath : QByteArray();
    m_dev.reset();
    ++m_generation;
    struct stat st = {};
    if (!m_linkPath.isEmpty() && !device.isEmpty() && ::lstat(m_linkPath.constData(), &st) == 0 &&
        S_ISLNK(st.st_mode) && readLink(m_linkPath) == device)
        ::unlink(m_linkPath.constData());
    struct stat held = {};
    if (m_ownerFd >= 0 && ::fstat(m_ownerFd, &held) == 0 &&
        ::lstat(m_ownerPath.constData(), &st) == 0 && sameFile(st, held))
        ::unlink(m_ownerPath.constData()); // still under our lock, so no new holder has it
    if (m_ownerFd >= 0)
        ::close(m_ownerFd);
    m_ownerFd = -1;
    m_portPath.clear();
    m_linkPath.clear();
    m_ownerPath.clear();
    m_rx.clear();
    m_rxHead = 0;
    m_tx.clear();
    m_txHead = 0;
    m_txAboveMark = false;
}

bool VirtualPortPrivate::renew()
{
    if (!m_dev)
        return true;
    KernelTermios settings{};
    if (::ioctl(m_dev->master, GetTermios, &settings) != 0)
        return false;
    std::unique_ptr<PtyDevice> fresh = openPty(&settings);
    if (!fresh)
        return false;
    struct stat st = {};
    bool linked = false;
    if (::lstat(m_linkPath.constData(), &st) == 0) {
        linked = S_ISLNK(st.st_mode) && readLink(m_linkPath) == m_dev->devicePath &&
                 replaceLink(m_linkPath, st, fresh->devicePath);
    } else if (errno == ENOENT) {
        linked = ::symlink(fresh->devicePath.constData(), m_linkPath.constData()) == 0;
    }
    if (!linked)
        return false;
    writeOwnerRecord(m_ownerFd, fresh->devicePath);
    const bool wasAbove = m_txAboveMark;
    adoptDevice(std::move(fresh)); // closes the old master: its program sees the hang-up
    if (wasAbove)
        QMetaObject::invokeMethod(
            q, [port = q] { emit port->writeDrained(); }, Qt::QueuedConnection);
    return true;
}

void VirtualPortPrivate::dropWriteQueue()
{
    m_tx.clear();
    m_txHead = 0;
    m_txAboveMark = false;
    if (m_dev && m_dev->writeNotifier)
        m_dev->writeNotifier->setEnabled(false);
}

void VirtualPortPrivate::updateReadNotifier()
{
    if (m_dev && m_dev->readNotifier)
        m_dev->readNotifier->setEnabled(!m_readEof && rxSize() < VirtualPort::ReceiveBufferLimit);
}

// Catches up with opens and closes of the slave (the watch counts them) and returns what the
// master polls now. When the last holder closed, the queue toward it is moot, and bytes it
// left unread must not greet the next program: the slave's input is flushed. Runs before
// every write to the master, so bytes written for a newly opened program are never flushed.
int VirtualPortPrivate::syncDeviceState()
{
    std::vector<bool> reports; // programs' opens (true) and last closes (false), in order
    bool sessionEnded = false;
    bool overflow = false;
    bool changed = false;
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t n = ::read(m_dev->watch, events, sizeof events);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        changed = true;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, events + at, sizeof event);
            at += ssize_t(sizeof event + event.len);
            overflow = overflow || (event.mask & IN_Q_OVERFLOW);
            if (event.mask & IN_OPEN) {
                if (m_openCount++ == 0)
                    noteSession(true, reports);
            }
            if ((event.mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && m_openCount > 0 &&
                --m_openCount == 0) {
                sessionEnded = true;
                noteSession(false, reports);
            }
        }
    }
    // A program holds the slave and no open or close happened since the last look: the
    // master cannot be hung up (the close event comes before the hang-up), so the poll, a
    // system call on every block toward the program, is not needed.
    if (!changed && m_openCount > 0 && !m_readEof)
        return POLLOUT;
    const int revents = pollMaster(m_dev->master);
    if (overflow) {
        m_openCount = (revents & POLLHUP) ? 0 : 1;
        sessionEnded = true;
    }
    if (sessionEnded || (revents & POLLHUP)) {
        const bool wasAbove = m_txAboveMark;
        dropWriteQueue();
        // Queued: this may run inside a caller's Write, and the receiver may write again.
        if (wasAbove)
            QMetaObject::invokeMethod(
                q, [port = q] { emit port->writeDrained(); }, Qt::QueuedConnection);
    }
    if (sessionEnded && m_dirty) {
        m_dirty = false;
        // Our own open and close show up in the watch too, balanced, with nothing to flush.
        const int slave =
            ::open(m_dev->devicePath.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (slave >= 0) {
            ++m_ownOpens;
            ::ioctl(slave, TCFLSH, TCIFLUSH);
            ::close(slave);
        }
    }
    if (!(revents & POLLHUP) || (revents & POLLIN))
        m_readEof = false;
    updateReadNotifier();
    for (const bool opened : reports) {
        if (opened)
            emit q->programOpened();
        else
            emit q->programClosed();
    }
    return revents;
}

// ---- the local program's opens and closes, for the traffic trace ----

// One session of the slave began (open) or ended (!open); our own flush's are left out.
void VirtualPortPrivate::noteSession(bool open, std::vector<bool> &reports)
{
    if (open && m_ownOpens > 0) {
        --m_ownOpens;
        m_ownSession = true;
        return;
    }
    if (!open && m_ownSession) {
        m_ownSession = false;
        return;
    }
    reports.push_back(open);
}

int VirtualPortPrivate::currentSpeed() const
{
    KernelTermios t{};
    if (!m_dev || ::ioctl(m_dev->master, GetTermios, &t) != 0)
        return m_baud;
    return int(t.c_ospeed);
}

void VirtualPortPrivate::checkSpeed()
{
    KernelTermios t{};
    if (!m_dev || ::ioctl(m_dev->master, GetTermios, &t) != 0)
        return;
    // Every settings change made while EXTPROC is set, or that clears it, sends a notice.
    m_extproc = (t.c_lflag & tcflag_t(EXTPROC)) != 0;
    const int baud = int(t.c_ospeed);
    if (baud > 0 && baud != m_baud) {
        m_baud = baud;
        emit q->BaudRate(baud);
    }
}

void VirtualPortPrivate::onReadable()
{
    const QPointer<VirtualPort> guard(q);
    const quint64 generation = m_generation;
    // Signal receivers may delete the object, Delete the port or reset the bus.
    const auto gone = [&] { return !guard || m_generation != generation; };
    bool gotData = false;
    for (int i = 0; i < ReadsPerWake; ++i) {
        const qsizetype room = VirtualPort::ReceiveBufferLimit - rxSize();
        if (room <= 0)
            break;
        char buf[ReadChunk + 1];
        const ssize_t n = ::read(m_dev->master, buf, size_t(std::min(room, ReadChunk) + 1));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        if (n <= 0) { // EIO: the program closed and everything it wrote has been read
            m_readEof = true;
            syncDeviceState();
            break;
        }
        const auto status = static_cast<unsigned char>(buf[0]);
        if (status == TIOCPKT_DATA) {
            m_rx.append(buf + 1, n - 1);
            gotData = gotData || n > 1;
            // A small read means a program that writes a few bytes at a time, and then asking
            // again would only return EAGAIN: one more system call between its write and the
            // block leaving. Whatever comes meanwhile wakes the notifier again. Larger reads
            // go on, since a streaming writer refills the device while we read (the pty hands
            // its bytes over in steps of at most a few KiB) and one block per wake-up saves a
            // send per block and per peer.
            if (n - 1 < SmallRead) {
                EpollEventDispatcher::expectAnswer();
                break;
            }
        } else if (status & TIOCPKT_IOCTL) {
            // Bytes read before the new settings were sent at the old speed.
            if (gotData) {
                gotData = false;
                if (!announceRx(guard) || gone())
                    return;
            }
            checkSpeed();
            if (gone())
                return;
        }
    }
    updateReadNotifier();
    if (gotData) {
        // A program that cleared EXTPROC sends no more notices: then compare whenever data comes.
        if (!m_extproc) {
            checkSpeed();
            if (gone())
                return;
        }
        announceRx(guard);
    }
}

bool VirtualPortPrivate::announceRx(const QPointer<VirtualPort> &guard)
{
    const int count = int(rxSize());
    if (m_rxCharHandler) {
        m_rxCharHandler(count);
        if (!guard)
            return false;
    }
    // With no receiver, a block costs no signal dispatch.
    static const QMetaMethod rxCharSignal = QMetaMethod::fromSignal(&VirtualPort::RxChar);
    if (q->isSignalConnected(rxCharSignal))
        emit q->RxChar(count);
    return bool(guard);
}

void VirtualPortPrivate::onWritable()
{
    if (syncDeviceState() & POLLHUP)
        return;
    while (txSize() > 0) {
        const ssize_t n = ::write(m_dev->master, m_tx.constData() + m_txHead, size_t(txSize()));
        if (n > 0) {
            m_txHead += n;
            m_dirty = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        dropWriteQueue();
        return;
    }
    if (txSize() == 0) {
        m_tx.resize(0); // keeps the allocation: a burst comes in many blocks
        m_txHead = 0;
        m_dev->writeNotifier->setEnabled(false);
    } else if (m_txHead >= VirtualPort::WriteLowWater && m_txHead * 2 >= m_tx.size()) {
        m_tx.remove(0, m_txHead);
        m_txHead = 0;
    }
    if (m_txAboveMark && txSize() <= VirtualPort::WriteLowWater) {
        m_txAboveMark = false;
        emit q->writeDrained();
    }
}

VirtualPort::VirtualPort(QObject *parent)
    : QObject(parent), d(std::make_unique<VirtualPortPrivate>(this))
{
}

VirtualPort::~VirtualPort() = default;

QString VirtualPort::defaultPortDirectory()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        return runtime + QLatin1String("/linvar");
    return RuntimeFallbackDirectory();
}

void VirtualPort::setPortDirectory(const QString &dir)
{
    d->m_portDirectory = dir;
}

QString VirtualPort::pathForName(const QString &portName) const
{
    if (portName.contains(QLatin1Char('/')))
        return portName;
    QString dir = d->m_portDirectory.isEmpty() ? defaultPortDirectory() : d->m_portDirectory;
    // A trailing slash would make lstat follow a symbolic link in the directory's place.
    while (dir.size() > 1 && dir.endsWith(QLatin1Char('/')))
        dir.chop(1);
    return dir + QLatin1Char('/') + portName;
}

bool VirtualPort::CreatePort(const QString &portName)
{
    return d->claim(portName, false);
}

bool VirtualPort::Attach(const QString &portName)
{
    return d->claim(portName, true);
}

void VirtualPort::Delete()
{
    d->release();
}

void VirtualPort::Write(const char *data, qint64 count)
{
    if (!d->m_dev || !data || count <= 0)
        return;
    // Nobody listening: on a serial line these bytes would be lost as well, and written to
    // the master they would wait for whichever program opens the port next.
    if (d->syncDeviceState() & POLLHUP)
        return;
    if (d->txSize() == 0) {
        ssize_t n;
        do {
            n = ::write(d->m_dev->master, data, size_t(count));
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN)
            return; // closed just now; the event loop sees the hang-up next
        if (n > 0) {
            d->m_dirty = true;
            data += n;
            count -= n;
        }
    }
    if (count == 0)
        return;
    d->m_tx.append(data, count);
    d->m_dev->writeNotifier->setEnabled(true);
    if (d->txSize() > WriteLowWater)
        d->m_txAboveMark = true;
}

qint64 VirtualPort::Read(char *buffer, qint64 count)
{
    if (!buffer || count <= 0)
        return 0;
    const qint64 n = std::min<qint64>(count, d->rxSize());
    if (n == 0)
        return 0;
    std::memcpy(buffer, d->m_rx.constData() + d->m_rxHead, size_t(n));
    d->m_rxHead += n;
    if (d->rxSize() == 0) {
        d->m_rx.resize(0); // keeps the allocation for the next block
        d->m_rxHead = 0;
    } else if (d->m_rxHead * 2 >= d->m_rx.size()) {
        d->m_rx.remove(0, d->m_rxHead);
        d->m_rxHead = 0;
    }
    d->updateReadNotifier();
    return n;
}

bool VirtualPort::ResetBus()
{
    bool ok = true;
    const std::vector<VirtualPortPrivate *> ports = livePorts();
    for (VirtualPortPrivate *port : ports)
        ok = port->renew() && ok;
    return ok;
}

int VirtualPort::Baudrate() const
{
    return d->currentSpeed();
}

bool VirtualPort::PortCreated() const
{
    return d->m_dev != nullptr;
}

QString VirtualPort::portPath() const
{
    return d->m_portPath;
}

QString VirtualPort::devicePath() const
{
    return d->m_dev ? QFile::decodeName(d->m_dev->devicePath) : QString();
}

bool VirtualPort::isOpenByProgram() const
{
    return d->m_dev && !(pollMaster(d->m_dev->master) & POLLHUP);
}

qint64 VirtualPort::bytesAvailable() const
{
    return d->rxSize();
}

qint64 VirtualPort::bytesToWrite() const
{
    return d->txSize();
}

QString VirtualPort::errorString() const
{
    return d->m_error;
}

void VirtualPort::setRxCharHandler(std::function<void(int)> handler)
{
    d->m_rxCharHandler = std::move(handler);
}
