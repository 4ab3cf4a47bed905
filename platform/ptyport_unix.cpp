// VirtualPort on Linux: the pseudo-terminal behind a port and its byte path. Who owns the
// port's name (the link, the owner file and its lock) is in portname_unix.cpp.
//
// Kernel behaviour this relies on (seen on 6.x and 7.x):
// - In packet mode every master read starts with a status byte. With EXTPROC in the slave's
//   c_lflag each tcsetattr on the slave (and the one that clears EXTPROC) sends a
//   TIOCPKT_IOCTL packet; without it only a change of IXON does (TIOCPKT_DOSTOP/NOSTOP). A
//   flush by the program gives TIOCPKT_FLUSHREAD/FLUSHWRITE. TCGETS2 on the master returns
//   the slave's settings, c_ospeed included (also for non-standard rates), and TCSETS2 there
//   sets them.
// - EXTPROC makes the line discipline leave input processing to the master: IXON, ICANON,
//   ICRNL, ECHO, ISIG and the rest of that set do nothing while it is set. For settings
//   without any of them it changes nothing. So EXTPROC is set exactly while the settings are
//   raw (checkLine); otherwise the settings are compared with each block and every
//   m_linePollInterval.
// - A status is not in the data stream: a read returns a pending status before the data
//   already waiting, and the data a program wrote just before its tcsetattr may still be in
//   the kernel's queue between the slave and the master. A read that finds nothing waits for
//   that queue first, so reading until EAGAIN takes everything written so far. The order of
//   the program's own calls is what says where a status belongs: an inotify IN_MODIFY watch on
//   the slave wakes its queue at the end of each write, the status wakes the master at the
//   tcsetattr, both in the program's own call, and an epoll set holding both (edge-triggered)
//   lists them in the order they came.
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

#include "platform/backgroundclose.h"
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
#include <utility>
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

// Settings whose input processing EXTPROC would switch off: none of the line discipline's
// input work is asked for, so reading is raw with EXTPROC or without.
bool IsRaw(const KernelTermios &t)
{
    return !(t.c_iflag & tcflag_t(ISTRIP | IUCLC | IGNCR | ICRNL | INLCR | IXON | PARMRK)) &&
           !(t.c_lflag & tcflag_t(ICANON | ISIG | ECHO));
}

// A new pseudo-terminal pair: raw 8-bit settings with EXTPROC (or a copy of init), packet
// mode for the notices, and already opened and closed once so that POLLHUP on the master
// means exactly "no program has the slave open".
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
        t.c_lflag |= tcflag_t(EXTPROC);
    }
    if (::ioctl(dev->master, SetTermios, &t) != 0)
        return failed(errno);

    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slave < 0)
        return failed(errno);
    // grantpt leaves the device writable by the tty group; a serial line is ours alone.
    const bool privateMode = ::fchmod(slave, 0600) == 0;
    const int err = errno;
    ::close(slave);
    if (!privateMode)
        return failed(err);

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
    for (QSocketNotifier *n : {readNotifier, writeNotifier}) {
        if (n) {
            n->setEnabled(false);
            n->deleteLater();
        }
    }
    if (watcher) {
        if (watchId >= 0)
            watcher->remove(watchId);
        watcher->release();
    }
    // The order's inotify instance is the one close here that waits for the kernel.
    CloseInBackground(writes);
    for (int fd : {order, master}) {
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
    m_heldStatus = 0;
    dropWriteQueue();
    m_readEof = true;
    m_dirty = false;
    m_openCount = 0;
    m_ownOpens = 0;
    m_ownSession = false;
    updateLineTimer();
    if (!m_dev)
        return;
    KernelTermios t{};
    if (::ioctl(m_dev->master, GetTermios, &t) == 0) {
        // A new port's line, or a renewed one's as it was: nothing to report.
        m_line = m_seenLine = LineOf(t);
        m_extproc = (t.c_lflag & tcflag_t(EXTPROC)) != 0;
    }
    PtyDevice *d = m_dev.get();
    d->readNotifier = new FdNotifier(d->master, QSocketNotifier::Read, q, [this] { onReadable(); });
    d->writeNotifier =
        new FdNotifier(d->master, QSocketNotifier::Write, q, [this] { onWritable(); });
    d->watcher->setWoken(d->watchId, [this] { syncDeviceState(); });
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
    m_dev->watcher->collect();
    const DeviceWatch::Events events = m_dev->watcher->take(m_dev->watchId);
    const bool changed = events.any();
    overflow = events.overflow;
    for (const uint32_t mask : events.masks) {
        if (mask & IN_OPEN) {
            if (m_openCount++ == 0)
                noteSession(true, reports);
        }
        if ((mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && m_openCount > 0 && --m_openCount == 0) {
            sessionEnded = true;
            noteSession(false, reports);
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
            // Out of packet mode meanwhile: this flush is not a program's. Back in it, the
            // statuses the gone program left are dropped; only its line can matter still.
            int packet = 0;
            ::ioctl(m_dev->master, TIOCPKT, &packet);
            ::ioctl(slave, TCFLSH, TCIFLUSH);
            packet = 1;
            ::ioctl(m_dev->master, TIOCPKT, &packet);
            ::close(slave);
            m_heldStatus = 0;
            checkLine();
            deliverLater();
        }
    }
    if (!(revents & POLLHUP) || (revents & POLLIN))
        m_readEof = false;
    updateReadNotifier();
    updateLineTimer();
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

// ---- the line as the program set it, and its place among the program's bytes ----

void VirtualPortPrivate::updateLineTimer()
{
    // Only settings that send no notices are looked at, and only while a program holds them.
    const bool wanted = m_dev && !m_extproc && m_openCount > 0;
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

void VirtualPortPrivate::checkLine()
{
    KernelTermios t{};
    if (!m_dev || ::ioctl(m_dev->master, GetTermios, &t) != 0)
        return;
    // EXTPROC exactly while it costs the program nothing. Changing it is a read and a write
    // of the whole settings, one right after the other: a tcsetattr of the program's falling
    // between the two would be undone.
    const bool raw = IsRaw(t);
    if (raw != ((t.c_lflag & tcflag_t(EXTPROC)) != 0)) {
        t.c_lflag ^= tcflag_t(EXTPROC);
        if (::ioctl(m_dev->master, SetTermios, &t) != 0)
            t.c_lflag ^= tcflag_t(EXTPROC);
    }
    m_extproc = (t.c_lflag & tcflag_t(EXTPROC)) != 0;
    updateLineTimer();
    const LineSettings line = LineOf(t);
    if (line.baudrate > 0 && line != m_seenLine) {
        m_seenLine = line;
        m_notices.push_back({m_rxIn, line, 0});
    }
}

void VirtualPortPrivate::handleStatus(unsigned char status)
{
    if (status & (TIOCPKT_IOCTL | TIOCPKT_DOSTOP | TIOCPKT_NOSTOP))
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
    // Settings that send no notices: a change seen now goes before the bytes read now.
    if (!m_extproc)
        checkLine();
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
            if (n <= 0) { // EIO: the program closed and everything it wrote has been read
                m_readEof = true;
                emptied = true;
                syncDeviceState();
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
    if (gone())
        return;
    updateReadNotifier();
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
    KernelTermios t{};
    if (!d->m_dev || baud == 0 || ::ioctl(d->m_dev->master, GetTermios, &t) != 0)
        return false;
    tcflag_t code = BOTHER;
    for (const Rate &rate : rates)
        if (rate.baud == baud)
            code = rate.code;
    // The input speed follows the output speed (no CIBAUD of its own).
    t.c_cflag = (t.c_cflag & ~tcflag_t(CBAUD | (CBAUD << IBSHIFT))) | code;
    t.c_ospeed = t.c_ispeed = baud;
    if (::ioctl(d->m_dev->master, SetTermios, &t) != 0 ||
        ::ioctl(d->m_dev->master, GetTermios, &t) != 0)
        return false;
    // The port's own change: the next look at the settings finds nothing new to tell, and a
    // change of the program's still waiting to be told carries this speed too.
    d->m_seenLine = LineOf(t);
    d->m_line.baudrate = d->m_seenLine.baudrate;
    for (PortNotice &notice : d->m_notices)
        notice.line.baudrate = d->m_seenLine.baudrate;
    return true;
#else
    (void)baud;
    return false;
#endif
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
    return d->m_dev && !(pollMaster(d->m_dev->master) & POLLHUP);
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

void VirtualPort::setLinePollInterval(std::chrono::milliseconds interval)
{
    d->m_linePollInterval = interval;
    d->updateLineTimer();
}
