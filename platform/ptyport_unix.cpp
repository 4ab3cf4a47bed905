// VirtualPort on Linux: the pseudo-terminal behind a port and its byte path. Who owns the
// port's name (the link, the owner file and its lock) is in portname_unix.cpp.
//
// Kernel behaviour this relies on (seen on 6.x and 7.x):
// - In packet mode every master read starts with a status byte. Without EXTPROC only a change
//   of IXON sends one (TIOCPKT_DOSTOP/NOSTOP); a flush by the program gives
//   TIOCPKT_FLUSHREAD/FLUSHWRITE, output held by XOFF TIOCPKT_STOP and released TIOCPKT_START.
//   TCGETS2 on the master returns the slave's settings, c_ospeed included (also for
//   non-standard rates), and TCSETS2 there sets them.
// - Setting the termios is a whole replace, from either side, and nothing compares and sets:
//   a read and a write of them here would undo a program's tcsetattr falling between the two.
//   So the settings are only read while a program holds the port, and EXTPROC (whose notices
//   would cost the program its input processing: IXON, ICANON, ICRNL, ECHO, ISIG do nothing
//   under it) is never set.
// - Every tcsetattr ends in the line discipline waking the slave's wait queues with no poll
//   key, whoever made it; a program's writes and reads wake them with keyed EPOLLOUT/EPOLLIN
//   only. An epoll item on our own descriptor of the slave asking for EPOLLWRNORM alone (which
//   is set whenever the slave could take output) is therefore woken by tcsetattr and by
//   nothing the program's bytes do. It stays silent while the slave cannot take output (held
//   by XOFF, or the device full of unread bytes, or mid-write at the moment of our look), so
//   those cases compare the settings otherwise (onReadable, m_lineTimer).
// - A status is not in the data stream: a read returns a pending status before the data
//   already waiting, and the data a program wrote just before its tcsetattr may still be in
//   the kernel's queue between the slave and the master. A read that finds nothing waits for
//   that queue first, so reading until EAGAIN takes everything written so far. The order of
//   the program's own calls is what says where a status belongs: an inotify IN_MODIFY watch on
//   the slave wakes its queue at the end of each write, the status wakes the master at the
//   tcsetattr, both in the program's own call, and an epoll set holding both (edge-triggered)
//   lists them in the order they came.
// - While our own descriptor holds the slave the master never hangs up and is quiet when no
//   program writes. Bytes written to the master stay in the slave's input for its next
//   reader, and flushing through the master does not reach them: the slave is flushed.
// - The watch reports IN_OPEN for each open of the slave (before the opener can use it) and
//   IN_CLOSE_* for each last close of an open file, so counting them tells when the last
//   program has gone even if another one opened since.

#include "platform/backgroundclose.h"
#include "platform/byteranges.h"
#include "platform/devicewatch.h"
#include "platform/epolldispatcher.h"
#include "platform/fdnotifier.h"
#include "platform/privatefile.h"
#include "platform/resourcelimits.h"
#include "platform/virtualport.h"
#include "platform/virtualport_p.h"

#include <QFile>
#include <QMetaMethod>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <utility>
#include <vector>

// The kernel's termios (termios2 where it exists) instead of glibc's <termios.h>: the two
// cannot be included together, and only the kernel's carries the speed as a plain number.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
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

LineSettings LineOf(const KernelTermios &t)
{
    using Flow = LineSettings::FlowControl;
    return {.baudrate = uint32_t(t.c_ospeed),
            .stopBits =
                (t.c_cflag & CSTOPB) ? LineSettings::StopBits::Two : LineSettings::StopBits::One,
            .flowControl = (t.c_cflag & CRTSCTS)          ? Flow::Hardware
                           : (t.c_iflag & (IXON | IXOFF)) ? Flow::XonXoff
                                                          : Flow::None};
}

// A new pseudo-terminal pair: raw 8-bit settings (or a copy of init), packet mode for the
// notices, our own descriptor of the slave and the watch of the programs' opens.
std::unique_ptr<PtyDevice> openPty(const KernelTermios *init, QString *why)
{
    const auto failed = [why](int err) -> std::unique_ptr<PtyDevice> {
        if (why)
            *why = DescriptorErrorText(err);
        return nullptr;
    };
    auto dev = std::make_unique<PtyDevice>();
    dev->master = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (dev->master < 0 || ::grantpt(dev->master) != 0 || ::unlockpt(dev->master) != 0)
        return failed(errno);
    char name[64];
    if (::ptsname_r(dev->master, name, sizeof name) != 0)
        return failed(errno);
    dev->devicePath = name;

    KernelTermios t{};
    if (init) {
        t = *init;
    } else {
        if (::ioctl(dev->master, GetTermios, &t) != 0)
            return failed(errno);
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
    if (::ioctl(dev->master, SetTermios, &t) != 0)
        return failed(errno);

    dev->held = ::open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    // grantpt leaves the device writable by the tty group; a serial line is ours alone.
    if (dev->held < 0 || ::fchmod(dev->held, 0600) != 0)
        return failed(errno);
    dev->settings = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event wake{};
    wake.events = HeldSettingsWake;
    if (dev->settings < 0 || ::epoll_ctl(dev->settings, EPOLL_CTL_ADD, dev->held, &wake) != 0)
        return failed(errno);
    ::epoll_wait(dev->settings, &wake, 1, 0); // a new item is ready once: not a program's

    int packet = 1;
    if (::ioctl(dev->master, TIOCPKT, &packet) != 0)
        return failed(errno);
    dev->watcher = DeviceWatch::acquire(why);
    if (!dev->watcher)
        return nullptr;
    dev->watchId = dev->watcher->add(name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE, {}, why);
    if (dev->watchId < 0)
        return nullptr;
    return dev;
}

} // namespace

std::unique_ptr<PtyDevice> openRawPty(QString *why)
{
    return openPty(nullptr, why);
}

PtyDevice::~PtyDevice()
{
    // Disabled before their descriptors close; deleted later because one of them may be the
    // sender whose activation is running right now.
    for (QSocketNotifier *n : {readNotifier, writeNotifier, settingsNotifier, writesNotifier}) {
        if (n) {
            n->setEnabled(false);
            n->deleteLater();
        }
    }
    // The watch goes before our own descriptor of the slave, whose close is not a program's.
    if (watcher) {
        if (watchId >= 0)
            watcher->remove(watchId);
        watcher->release();
    }
    // The order's inotify instance is the one close here that waits for the kernel.
    CloseInBackground(writes);
    for (int fd : {order, settings, held, master}) {
        if (fd >= 0)
            ::close(fd);
    }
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
    m_rxIn = m_rxOut = 0;
    m_notices.clear();
    m_unreadBefore = m_statusKnown = false;
    m_rxAtLook = 0;
    m_heldStatus = 0;
    dropWriteQueue();
    m_dirty = false;
    m_openCount = 0;
    m_outputStopped = false;
    m_pendingBaud = 0;
    updateLineTimer();
    if (!m_dev)
        return;
    KernelTermios t{};
    if (::ioctl(m_dev->master, GetTermios, &t) == 0) {
        // A new port's line, or a renewed one's as it was: nothing to report.
        m_line = m_seenLine = LineOf(t);
    }
    PtyDevice *d = m_dev.get();
    d->readNotifier = new FdNotifier(d->master, QSocketNotifier::Read, q, [this] { onReadable(); });
    d->writeNotifier =
        new FdNotifier(d->master, QSocketNotifier::Write, q, [this] { onWritable(); });
    d->watcher->setWoken(d->watchId, [this] {
        syncDeviceState();
        deliver();
    });
    d->settingsNotifier =
        new FdNotifier(d->settings, QSocketNotifier::Read, q, [this] { onSettings(); });
    d->readNotifier->setEnabled(false);
    d->writeNotifier->setEnabled(false);
    // The order set comes before the first program: its first calls are listed too.
    orderWanted();
}

bool VirtualPortPrivate::renew()
{
    if (!m_dev)
        return true;
    KernelTermios settings{};
    if (::ioctl(m_dev->master, GetTermios, &settings) != 0)
        return false;
    std::unique_ptr<PtyDevice> fresh = openPty(&settings, nullptr);
    if (!fresh || !relink(fresh->devicePath))
        return false;
    const bool wasAbove = m_txAboveMark;
    const LineSettings told = m_line;
    adoptDevice(std::move(fresh)); // closes the old master: its program sees the hang-up
    if (wasAbove)
        QMetaObject::invokeMethod(
            q, [port = q] { emit port->writeDrained(); }, Qt::QueuedConnection);
    // A change still waiting behind bytes that went with the old device is told all the same.
    if (m_line != told) {
        m_notices.push_back({0, m_line, 0});
        m_line = told;
        deliverLater();
    }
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
        m_dev->readNotifier->setEnabled(rxSize() < VirtualPort::ReceiveBufferLimit);
}

// Catches up with opens and closes of the slave (the watch counts them) and returns POLLHUP
// while no program holds it. When the last holder closed, the queue toward it is moot, and
// bytes it left unread must not greet the next program: the slave's input is flushed. Runs
// before every write to the master, so bytes written for a newly opened program are never
// flushed. Opens and closes are queued as notices, a close after the bytes written before it.
int VirtualPortPrivate::syncDeviceState()
{
    bool sessionEnded = false;
    m_dev->watcher->collect(m_dev->watchId);
    const DeviceWatch::Events events = m_dev->watcher->take(m_dev->watchId);
    const bool changed = events.any();
    const bool overflow = events.overflow;
    for (const uint32_t mask : events.masks) {
        if ((mask & IN_OPEN) && m_openCount++ == 0) {
            m_notices.push_back({m_rxIn, m_seenLine, 0, PortNotice::Session::Opened});
            deliverLater();
        }
        if ((mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && m_openCount > 0 && --m_openCount == 0) {
            sessionEnded = true;
            drainDevice();
            m_notices.push_back({m_rxIn, m_seenLine, 0, PortNotice::Session::Closed});
            deliverLater();
        }
    }
    // No open or close since the last look: nothing else can have changed (this runs before
    // every block toward the program).
    if (!changed)
        return m_openCount > 0 ? POLLOUT : POLLHUP;
    if (overflow) { // the count is lost: taken from the holders themselves
        const bool was = m_openCount > 0;
        m_openCount = countHolders();
        if (was != (m_openCount > 0)) {
            if (was)
                drainDevice();
            m_notices.push_back({m_rxIn, m_seenLine, 0,
                                 was ? PortNotice::Session::Closed : PortNotice::Session::Opened});
            deliverLater();
        }
        sessionEnded = sessionEnded || m_openCount == 0;
    }
    if (sessionEnded) {
        const bool wasAbove = m_txAboveMark;
        dropWriteQueue();
        // Queued: this may run inside a caller's Write, and the receiver may write again.
        if (wasAbove)
            QMetaObject::invokeMethod(
                q, [port = q] { emit port->writeDrained(); }, Qt::QueuedConnection);
        m_outputStopped = false;
    }
    if (sessionEnded) {
        if (m_dirty) {
            m_dirty = false;
            // Out of packet mode meanwhile: this flush is not a program's. Back in it, the
            // statuses the gone program left are dropped; only its line can matter still.
            int packet = 0;
            ::ioctl(m_dev->master, TIOCPKT, &packet);
            ::ioctl(m_dev->held, TCFLSH, TCIFLUSH);
            packet = 1;
            ::ioctl(m_dev->master, TIOCPKT, &packet);
            m_heldStatus = 0;
        }
        checkLine();
        // Nobody can set the settings now: a peer's speed kept meanwhile is taken.
        if (m_pendingBaud != 0 && m_openCount == 0)
            applyBaudrate(std::exchange(m_pendingBaud, 0));
        deliverLater();
    }
    updateReadNotifier();
    updateLineTimer();
    return m_openCount > 0 ? POLLOUT : POLLHUP;
}

void VirtualPortPrivate::drainDevice()
{
    char buf[ReadChunk + 1];
    for (;;) {
        const ssize_t n = ::read(m_dev->master, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        const auto status = static_cast<unsigned char>(buf[0]);
        if (status != TIOCPKT_DATA) {
            m_heldStatus |= status;
            continue;
        }
        m_rx.append(buf + 1, n - 1);
        m_rxIn += n - 1;
    }
    // Everything the program wrote is in: what it did after its bytes follows them.
    if (m_heldStatus) {
        handleStatus(std::exchange(m_heldStatus, 0));
    }
    m_unreadBefore = m_statusKnown = false;
    checkLine();
}

int VirtualPortPrivate::countHolders() const
{
    struct stat device {
    };
    if (::fstat(m_dev->held, &device) != 0)
        return 1;
    const pid_t self = ::getpid();
    int holders = 0;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return 1;
    while (const dirent *p = ::readdir(proc)) {
        const pid_t pid = pid_t(std::atol(p->d_name));
        if (pid <= 0)
            continue;
        const QByteArray fdDir = "/proc/" + QByteArray::number(pid) + "/fd";
        DIR *fds = ::opendir(fdDir.constData());
        if (!fds)
            continue;
        while (const dirent *f = ::readdir(fds)) {
            const int fd = std::atoi(f->d_name);
            if (f->d_name[0] == '.' || (pid == self && (fd == m_dev->held || fd == m_nameFd)))
                continue;
            struct stat st {
            };
            if (::fstatat(::dirfd(fds), f->d_name, &st, 0) == 0 && S_ISCHR(st.st_mode) &&
                st.st_rdev == device.st_rdev)
                ++holders;
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return holders;
}

// ---- the line as the program set it, and its place among the program's bytes ----

void VirtualPortPrivate::updateLineTimer()
{
    // Only while a program holds the port and its output is held by XOFF: a tcsetattr then
    // wakes nothing (the slave can take no output), and no bytes come to compare with.
    const bool wanted = m_dev && m_outputStopped && m_openCount > 0;
    if (!wanted) {
        if (m_lineTimer)
            m_lineTimer->stop();
        return;
    }
    if (!m_lineTimer) {
        m_lineTimer = new QTimer(q);
        QObject::connect(m_lineTimer, &QTimer::timeout, q, [this] {
            if (!m_dev) { // the port was deleted meanwhile
                updateLineTimer();
                return;
            }
            checkLine();
            deliver();
        });
    }
    if (m_lineTimer->intervalAsDuration() != m_linePollInterval)
        m_lineTimer->setInterval(m_linePollInterval);
    if (!m_lineTimer->isActive())
        m_lineTimer->start();
}

LineSettings VirtualPortPrivate::currentLine() const
{
    KernelTermios t{};
    if (!m_dev || ::ioctl(m_dev->master, GetTermios, &t) != 0)
        return m_seenLine;
    return LineOf(t);
}

void VirtualPortPrivate::checkLine(qint64 at)
{
    KernelTermios t{};
    if (!m_dev || ::ioctl(m_dev->master, GetTermios, &t) != 0)
        return;
    const LineSettings line = LineOf(t);
    if (line.baudrate > 0 && line != m_seenLine) {
        // The program's own speed is newer than a peer's still waiting: it stays.
        if (line.baudrate != m_seenLine.baudrate)
            m_pendingBaud = 0;
        m_seenLine = line;
        if (at < 0)
            at = m_rxIn;
        at = std::max({at, m_rxOut, m_notices.empty() ? 0 : m_notices.back().at});
        m_notices.push_back({at, line, 0});
    }
}

bool VirtualPortPrivate::applyBaudrate(uint32_t baud)
{
#ifdef TCGETS2
    // The usual rates by their own code, so that a program's cfgetospeed reads B19200 and
    // not BOTHER; any other rate as BOTHER with the number.
    struct Rate {
        uint32_t baud;
        tcflag_t code;
    };
    static constexpr Rate rates[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    };
    // No program holds the slave (the caller has just looked), and one that opens it now is
    // in the watch before it can set anything: the settings read here are the latest.
    KernelTermios t{};
    if (::ioctl(m_dev->master, GetTermios, &t) != 0)
        return false;
    tcflag_t code = BOTHER;
    for (const Rate &rate : rates)
        if (rate.baud == baud)
            code = rate.code;
    // The input speed follows the output speed (no CIBAUD of its own).
    t.c_cflag = (t.c_cflag & ~tcflag_t(CBAUD | (CBAUD << IBSHIFT))) | code;
    t.c_ospeed = t.c_ispeed = baud;
    if (::ioctl(m_dev->master, SetTermios, &t) != 0 || ::ioctl(m_dev->master, GetTermios, &t) != 0)
        return false;
    // The port's own change: the next look at the settings finds nothing new to tell, and a
    // change of the program's still waiting to be told carries this speed too.
    m_seenLine = LineOf(t);
    m_line.baudrate = m_seenLine.baudrate;
    for (PortNotice &notice : m_notices)
        notice.line.baudrate = m_seenLine.baudrate;
    return true;
#else
    (void)baud;
    return false;
#endif
}

void VirtualPortPrivate::handleStatus(unsigned char status)
{
    // A program that sets EXTPROC itself gets TIOCPKT_IOCTL notices; its settings' wake says
    // as much.
    if (status & TIOCPKT_STOP)
        m_outputStopped = true;
    if (status & TIOCPKT_START)
        m_outputStopped = false;
    if (status & (TIOCPKT_STOP | TIOCPKT_START))
        updateLineTimer();
    if (status & (TIOCPKT_IOCTL | TIOCPKT_DOSTOP | TIOCPKT_NOSTOP | TIOCPKT_START))
        checkLine();
    const unsigned flush = ((status & TIOCPKT_FLUSHREAD) ? FlushInput : 0u) |
                           ((status & TIOCPKT_FLUSHWRITE) ? FlushOutput : 0u);
    if (flush)
        m_notices.push_back({m_rxIn, m_seenLine, flush});
}

// The order of a status among the program's bytes, while it is wanted: the look at the start
// of a wake-up lists the writes and the status since the last look in the order they came.
// Bytes written before a status may still be in the kernel's queue when the status is read:
// the status is then held until a read finds nothing more (which empties that queue), so
// everything written before it goes first. Without the order set, a status takes its place
// when it is read, as the kernel hands it over.
void VirtualPortPrivate::onReadable()
{
    const QPointer<VirtualPort> guard(q);
    const quint64 generation = m_generation;
    // Signal receivers may delete the object, Delete the port or reset the bus.
    const auto gone = [&] { return !guard || m_generation != generation; };
    const bool ordered = orderWanted();
    if (!ordered && m_heldStatus) { // the order is no longer wanted
        handleStatus(m_heldStatus);
        m_heldStatus = 0;
    }
    // Bytes of a program not yet counted: its open goes before them.
    if (m_openCount == 0)
        syncDeviceState();
    int reads = 0;
    bool emptied = false;
    for (;;) {
        if (ordered) {
            const OrderLook look = lookAtOrder();
            if (look.status)
                m_statusKnown = true;
            if (look.wrote && (look.status ? look.wroteFirst : !m_statusKnown))
                m_unreadBefore = true;
            // Nothing since the device was found empty: the look that ends a wake-up is the
            // start of the next one's.
            if (emptied && !look.wrote && !look.status)
                break;
        } else if (emptied) {
            break;
        }
        emptied = false;
        while (reads < ReadsPerWake) {
            const qsizetype room = VirtualPort::ReceiveBufferLimit - rxSize();
            if (room <= 0)
                break;
            char buf[ReadChunk + 1];
            const ssize_t n = ::read(m_dev->master, buf, size_t(std::min(room, ReadChunk) + 1));
            if (n < 0 && errno == EINTR)
                continue;
            ++reads;
            if (n < 0 && errno == EAGAIN) {
                emptied = true;
                break;
            }
            if (n <= 0) { // not while the slave is held; nothing more to read either way
                emptied = true;
                break;
            }
            const auto status = static_cast<unsigned char>(buf[0]);
            if (status != TIOCPKT_DATA) {
                onStatus(status, ordered);
                continue;
            }
            m_rx.append(buf + 1, n - 1);
            m_rxIn += n - 1;
            // A small read means a program that writes a few bytes at a time, and then asking
            // again would only return EAGAIN: one more system call between its write and the
            // block leaving. Whatever comes meanwhile wakes the notifier again. Larger reads
            // go on, since a streaming writer refills the device while we read (the pty hands
            // its bytes over in steps of at most a few KiB) and one block per wake-up saves a
            // send per block and per peer. In order, the read that finds nothing is what
            // tells that nothing written earlier is left.
            if (n - 1 < SmallRead) {
                EpollEventDispatcher::expectAnswer();
                if (!ordered)
                    break;
            }
        }
        if (!emptied || !ordered)
            break;
        if (m_heldStatus) {
            const unsigned char held = m_heldStatus;
            m_heldStatus = 0;
            handleStatus(held);
        }
        m_unreadBefore = false;
    }
    // A change whose wake found the slave unable to take output (mid-write, or the device
    // full) is found by reading the settings (in order, at each look).
    if (!ordered)
        checkLine();
    if (gone())
        return;
    updateReadNotifier();
    deliver();
}

void VirtualPortPrivate::onWrites()
{
    // Mostly the look of the same wake-up's read has emptied the watch already.
    int pending = 0;
    if (m_dev->writes < 0 || ::ioctl(m_dev->writes, FIONREAD, &pending) != 0 || pending == 0)
        return;
    onReadable();
}

void VirtualPortPrivate::onSettings()
{
    epoll_event events[2];
    while (::epoll_wait(m_dev->settings, events, 2, 0) > 0) {
    }
    // In order, the order set lists the same change among the program's writes.
    if (orderWanted()) {
        onReadable();
        return;
    }
    checkLine();
    deliver();
}

bool VirtualPortPrivate::deliver()
{
    const QPointer<VirtualPort> guard(q);
    const quint64 generation = m_generation;
    // Receivers may delete the object, Delete the port or reset the bus.
    const auto gone = [&] { return !guard || m_generation != generation; };
    if (!m_dev) { // deleted: nothing of the old device is told any more
        m_notices.clear();
        return true;
    }
    m_delivering = true;
    bool done = true;
    for (;;) {
        if (!m_notices.empty() && m_notices.front().at <= m_rxOut) {
            const PortNotice notice = m_notices.front();
            m_notices.pop_front();
            if (notice.line != m_line) {
                const LineSettings before = std::exchange(m_line, notice.line);
                emit q->lineChanged(m_line, before);
                if (gone()) {
                    done = false;
                    break;
                }
            }
            if (notice.flush) {
                emit q->flushed(notice.flush);
                if (gone()) {
                    done = false;
                    break;
                }
            }
            if (notice.session != PortNotice::Session::None) {
                if (notice.session == PortNotice::Session::Opened)
                    emit q->programOpened();
                else
                    emit q->programClosed();
                if (gone()) {
                    done = false;
                    break;
                }
            }
            continue;
        }
        if (rxReady() <= 0)
            break;
        if (!announceRx(guard) || gone()) {
            done = false;
            break;
        }
        // The reader left bytes before the next notice (its destination is full): the rest
        // follows its next Read.
        if (rxReady() > 0)
            break;
    }
    if (guard)
        m_delivering = false;
    return done;
}

void VirtualPortPrivate::deliverLater()
{
    if (m_deliveryAsked)
        return;
    m_deliveryAsked = true;
    QMetaObject::invokeMethod(
        q,
        [this] {
            m_deliveryAsked = false;
            deliver();
        },
        Qt::QueuedConnection);
}

bool VirtualPortPrivate::announceRx(const QPointer<VirtualPort> &guard)
{
    const int count = int(rxReady());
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
    const qint64 n = std::min<qint64>(count, d->rxReady());
    if (n == 0)
        return 0;
    std::memcpy(buffer, d->m_rx.constData() + d->m_rxHead, size_t(n));
    d->m_rxHead += n;
    d->m_rxOut += n;
    if (d->rxSize() == 0) {
        d->m_rx.resize(0); // keeps the allocation for the next block
        d->m_rxHead = 0;
    } else if (d->m_rxHead * 2 >= d->m_rx.size()) {
        d->m_rx.remove(0, d->m_rxHead);
        d->m_rxHead = 0;
    }
    d->updateReadNotifier();
    // Up to a notice: it is told once this reader's handler has sent what it took.
    if (!d->m_delivering && !d->m_notices.empty() && d->rxReady() == 0)
        d->deliverLater();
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
    return d->m_line;
}

int VirtualPort::Baudrate() const
{
    return int(d->m_line.baudrate);
}

bool VirtualPort::setBaudrate(uint32_t baud)
{
    if (!d->m_dev || baud == 0)
        return false;
    // While a program holds the port its settings are its own: any write from this side could
    // undo one it makes at that moment. The speed waits for it to let go.
    if (!(d->syncDeviceState() & POLLHUP)) {
        d->m_pendingBaud = baud;
        return true;
    }
    d->m_pendingBaud = 0;
    return d->applyBaudrate(baud);
}

uint32_t VirtualPort::pendingBaudrate() const
{
    return d->m_pendingBaud;
}

void VirtualPort::dropQueued(const std::vector<std::pair<qint64, qint64>> &ranges)
{
    if (ranges.empty())
        return;
    const QByteArray kept =
        WithoutRanges(QByteArrayView(d->m_tx.constData() + d->m_txHead, d->txSize()), ranges);
    const bool wasAbove = d->m_txAboveMark;
    d->m_tx = kept;
    d->m_txHead = 0;
    if (d->txSize() == 0)
        d->dropWriteQueue();
    else if (wasAbove && d->txSize() <= WriteLowWater)
        d->m_txAboveMark = false;
    if (wasAbove && !d->m_txAboveMark)
        QMetaObject::invokeMethod(
            this, [port = this] { emit port->writeDrained(); }, Qt::QueuedConnection);
}

int VirtualPort::interruptCharacter() const
{
    KernelTermios t{};
    if (!d->m_dev || ::ioctl(d->m_dev->master, GetTermios, &t) != 0)
        return -1;
    const unsigned char c = t.c_cc[VINTR];
    return c == 0 ? -1 : int(c); // 0 is _POSIX_VDISABLE here
}

void VirtualPort::dropQueued()
{
    const bool wasAbove = d->m_txAboveMark;
    d->dropWriteQueue();
    if (wasAbove)
        QMetaObject::invokeMethod(
            this, [port = this] { emit port->writeDrained(); }, Qt::QueuedConnection);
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
    // Catching up with the watch changes nothing a caller sees at once (its notices are
    // queued).
    return d->m_dev && !(d->syncDeviceState() & POLLHUP);
}

qint64 VirtualPort::bytesAvailable() const
{
    return d->rxReady();
}

qint64 VirtualPort::bytesToWrite() const
{
    return d->txSize();
}

void VirtualPort::setRxCharHandler(std::function<void(int)> handler)
{
    d->m_rxCharHandler = std::move(handler);
}

void VirtualPort::setOrderedLineWanted(std::function<bool()> wanted)
{
    d->m_orderWanted = std::move(wanted);
}

void VirtualPort::setOrderSetErrorForTests(int err)
{
    d->m_orderSetError = err;
}

void VirtualPort::setLinePollInterval(std::chrono::milliseconds interval)
{
    d->m_linePollInterval = interval;
    d->updateLineTimer();
}
