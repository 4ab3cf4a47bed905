#pragma once

// Internals of VirtualPort on Linux pseudo-terminals, shared by its two halves:
// portname_unix.cpp owns the port's name (link, owner file, lock), ptyport_unix.cpp the
// pseudo-terminal and its byte path. Nothing else includes this.

#include "platform/linesettings.h"

#include <QByteArray>
#include <QPointer>
#include <QString>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <sys/epoll.h>

class DeviceWatch;
class QSocketNotifier;
class QTimer;
class VirtualPort;

// What an epoll item on the held slave asks for: EPOLLWRNORM alone, woken by each tcsetattr
// and by nothing the program's bytes do (see ptyport_unix.cpp).
inline constexpr uint32_t HeldSettingsWake = EPOLLWRNORM | EPOLLET;

// One pseudo-terminal pair as this process sees it: the master, its notifiers and a watch on
// the slave device in the thread's shared inotify instance. The destructor closes the master,
// which the program on the slave sees as a hang-up.
struct PtyDevice {
    int master = -1; // non-blocking, in packet mode
    // The slave as this process holds it, never read or written: its poll wakes at every
    // change of the settings, whoever makes it. Opened before the watch, so the watch sees
    // the programs' opens only.
    int held = -1;
    int settings = -1; // epoll set holding it for exactly that wake (see openPty)
    // The watch of opens and closes of the slave (the thread's one instance, shared by every
    // device) and its id there.
    DeviceWatch *watcher = nullptr;
    int watchId = -1;
    // While the line is wanted in order: an inotify instance watching the program's writes,
    // and an epoll set (never waited on, only looked at) holding it and the master's status.
    int writes = -1;
    int order = -1;
    bool orderFailed = false; // they could not be made for this device
    QByteArray devicePath;    // /dev/pts/N
    QSocketNotifier *readNotifier = nullptr;
    QSocketNotifier *writeNotifier = nullptr;
    QSocketNotifier *settingsNotifier = nullptr;
    // On writes while the order is wanted: a write's notice that comes after its bytes were
    // read is taken at once, not left to be mistaken for a write before the next change.
    QSocketNotifier *writesNotifier = nullptr;

    PtyDevice() = default;
    PtyDevice(const PtyDevice &) = delete;
    PtyDevice &operator=(const PtyDevice &) = delete;
    ~PtyDevice();
};

// A new pseudo-terminal pair with raw 8-bit settings at VirtualPort::InitialBaudrate, nobody
// on its slave yet. Null with *why (the system's reason, naming the limit reached) when it
// cannot be made.
std::unique_ptr<PtyDevice> openRawPty(QString *why);

// What the local program's side of the port told, in its place among the bytes it wrote: at
// is the count of bytes received before it (since the device was adopted).
struct PortNotice {
    enum class Session : uint8_t { None, Opened, Closed };
    qint64 at = 0;
    LineSettings line;               // the line from here on
    unsigned flush = 0;              // PortFlush bits: the program flushed here
    Session session = Session::None; // a program opened the port here, or the last one closed it
};

// What one look at the order set found since the last look: the program wrote, a status
// (a change of its settings, a flush) waits on the master, and whether the write came first.
struct OrderLook {
    bool wrote = false;
    bool status = false;
    bool wroteFirst = false;
    bool settings = false; // the settings were set (the held slave's wake)
    bool wroteBeforeSettings = false;
};

class VirtualPortPrivate
{
public:
    explicit VirtualPortPrivate(VirtualPort *owner);
    ~VirtualPortPrivate();

    // Makes a new port at the path of portName, or (takeOverStale) takes over a stale link of
    // ours there. False with m_error set when it cannot; nothing foreign is touched then.
    bool claim(const QString &portName, bool takeOverStale);
    // Gives up the held port: closes the device, then removes the link and the owner file.
    void release();
    // Points the held link at device while it still points at the current device (or makes it
    // again when it is gone), and records device in the owner file. False, with the link as it
    // was, when the link is no longer ours or cannot be changed.
    bool relink(const QByteArray &device);
    // Moves the port to a fresh pseudo-terminal at the same path; the old one hangs up.
    bool renew();

    // Event-loop entry points.
    void onReadable();
    void onWritable();
    // The settings were set: taken in their place among the bytes.
    void onSettings();
    // The program wrote (the order set's watch): a look, unless one has taken it already.
    void onWrites();
    int syncDeviceState();
    // Reads what the device holds, past the receive limit: the program has gone, and its
    // close is told after the bytes it wrote before it.
    void drainDevice();
    // Programs that hold the slave open now, found among every process's descriptors (when
    // the watch lost count).
    int countHolders() const;
    // Tells the owner's handler and then RxChar's receivers what waits before the next notice;
    // false when the port object is gone.
    bool announceRx(const QPointer<VirtualPort> &guard);
    // Hands over in order what waits: the bytes up to each notice (to the owner's handler,
    // then RxChar's receivers), then the notice, as far as the reader takes the bytes. False
    // when the port object or its device went meanwhile.
    bool deliver();
    // deliver() from the event loop, once: Read reached a notice inside the reader's handler.
    void deliverLater();

    void adoptDevice(std::unique_ptr<PtyDevice> dev);
    void updateReadNotifier();
    void dropWriteQueue();
    // A status read from the master: handled now, or held until the bytes the program wrote
    // before it are read.
    void onStatus(unsigned char status, bool ordered);
    void handleStatus(unsigned char status);
    // Reads the settings (never writes them: a write from this side could undo a program's
    // tcsetattr made between its read and its write); a new line is queued as a notice
    // after the bytes received so far.
    // at: where among the bytes a change found now goes (no earlier than what Read took or
    // an earlier notice); -1: after the bytes received so far.
    void checkLine(qint64 at = -1);
    // Sets the speed a peer asked for; only while no program holds the port.
    bool applyBaudrate(uint32_t baud);
    void updateLineTimer();
    // Whether the line is wanted in order now; sets up or takes down the order set to match.
    bool orderWanted();
    OrderLook lookAtOrder();
    LineSettings currentLine() const;
    bool fail(const QString &why);

    qsizetype rxSize() const { return m_rx.size() - m_rxHead; }
    // Bytes Read may take now: those before the next notice.
    qsizetype rxReady() const
    {
        return m_notices.empty() ? rxSize()
                                 : std::min(rxSize(), qsizetype(m_notices.front().at - m_rxOut));
    }
    qsizetype txSize() const { return m_tx.size() - m_txHead; }

    VirtualPort *const q;
    QString m_portDirectory; // empty: the default directory
    QString m_portPath;      // empty while no port is held
    QByteArray m_linkPath;   // m_portPath in file-system encoding
    QByteArray m_ownerPath;  // owner file beside the link
    int m_ownerFd = -1;      // holds an flock while this object serves the port
    // An O_PATH descriptor of the device (it opens nothing, so the master's hang-up still
    // means that no program has the slave open). The link points at its /proc/<pid>/fd/<n>
    // name, which leads to the device exactly while this process holds it.
    int m_nameFd = -1;
    QByteArray m_linkTarget; // where the link points: that /proc name
    std::unique_ptr<PtyDevice> m_dev;
    quint64 m_generation = 0; // bumped whenever m_dev changes
    QByteArray m_rx;          // from the local program, not yet Read
    qsizetype m_rxHead = 0;
    QByteArray m_tx; // toward the local program, not yet taken by the master
    qsizetype m_txHead = 0;
    bool m_txAboveMark = false;       // the queue went above the low-water mark
    bool m_dirty = false;             // bytes went to the slave since it was last flushed
    int m_openCount = 0;              // open files on the slave, as the watch reported them
    LineSettings m_line;              // as last reported
    LineSettings m_seenLine;          // as last read from the settings (reported, or in m_notices)
    bool m_outputStopped = false;     // the program's output is held by XOFF (no settings wake)
    uint32_t m_pendingBaud = 0;       // a peer's speed waiting for no program to hold the port
    std::deque<PortNotice> m_notices; // not yet reported, in order
    qint64 m_rxIn = 0;                // bytes received since the device was adopted
    qint64 m_rxOut = 0;               // of those, bytes taken by Read
    bool m_delivering = false;        // deliver() runs: Read needs not ask for it again
    bool m_deliveryAsked = false;     // a queued deliver() is on its way
    // The order of the program's writes and its statuses (see onReadable): bytes it wrote
    // before the next status may still be unread; that status was seen by a look; status
    // bits held until the bytes before them are read.
    bool m_unreadBefore = false;
    qint64 m_rxAtLook = 0; // bytes received at the last look at the order set
    bool m_statusKnown = false;
    unsigned char m_heldStatus = 0;
    std::function<bool()> m_orderWanted;
    int m_orderSetError = 0;       // for tests: the order set's making fails with this errno
    QTimer *m_lineTimer = nullptr; // compares the settings while their wake cannot come
    std::chrono::milliseconds m_linePollInterval = std::chrono::milliseconds(100);
    QString m_error;
    std::function<void(int)> m_rxCharHandler; // called before RxChar's receivers
};
