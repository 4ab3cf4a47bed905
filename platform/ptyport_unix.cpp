// VirtualPort on Linux: the pseudo-terminal behind a port and its byte path. Who owns the
// port's name (the link, the owner file and its lock) is in portname_unix.cpp.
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

std::unique_ptr<PtyDevice> openRawPty()
{
    return openPty(nullptr);
}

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
    // A new port's line, or a renewed one's as it was: nothing to report.
    m_line = currentLine();
    PtyDevice *d = m_dev.get();
    d->readNotifier = new FdNotifier(d->master, QSocketNotifier::Read, q, [this] { onReadable(); });
    d->writeNotifier =
        new FdNotifier(d->master, QSocketNotifier::Write, q, [this] { onWritable(); });
    d->watchNotifier =
        new FdNotifier(d->watch, QSocketNotifier::Read, q, [this] { syncDeviceState(); });
    d->readNotifier->setEnabled(false);
    d->writeNotifier->setEnabled(false);
}

bool VirtualPortPrivate::renew()
{
    if (!m_dev)
        return true;
    KernelTermios settings{};
    if (::ioctl(m_dev->master, GetTermios, &settings) != 0)
        return false;
    std::unique_ptr<PtyDevice> fresh = openPty(&settings);
    if (!fresh || !relink(fresh->devicePath))
        return false;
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

namespace
{

LineSettings LineOf(const KernelTermios &t)
{
    LineSettings line;
    line.baudrate = uint32_t(t.c_ospeed);
    return line;
}

} // namespace

LineSettings VirtualPortPrivate::currentLine() const
{
    KernelTermios t{};
    if (!m_dev || ::ioctl(m_dev->master, GetTermios, &t) != 0)
        return m_line;
    return LineOf(t);
}

void VirtualPortPrivate::checkLine()
{
    KernelTermios t{};
    if (!m_dev || ::ioctl(m_dev->master, GetTermios, &t) != 0)
        return;
    // Every settings change made while EXTPROC is set, or that clears it, sends a notice.
    m_extproc = (t.c_lflag & tcflag_t(EXTPROC)) != 0;
    const LineSettings line = LineOf(t);
    if (line.baudrate > 0 && line != m_line) {
        m_line = line;
        emit q->lineChanged(line);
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
            checkLine();
            if (gone())
                return;
        }
    }
    updateReadNotifier();
    if (gotData) {
        // A program that cleared EXTPROC sends no more notices: then compare whenever data comes.
        if (!m_extproc) {
            checkLine();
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

LineSettings VirtualPort::line() const
{
    return d->currentLine();
}

int VirtualPort::Baudrate() const
{
    return int(d->currentLine().baudrate);
}

bool VirtualPort::PortCreated() const
{
    return d->m_dev != nullptr;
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

void VirtualPort::setRxCharHandler(std::function<void(int)> handler)
{
    d->m_rxCharHandler = std::move(handler);
}
