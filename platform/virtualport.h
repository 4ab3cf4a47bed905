#pragma once

#include "platform/linesettings.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class VirtualPortPrivate;

// A virtual serial port that local programs open by path. On Linux it is a pseudo-terminal
// whose slave device is reached through a symbolic link at portPath(). The link points at
// /proc/<pid>/fd/<n>, a descriptor of the device that this process holds: it leads to the
// device while the process lives and to nothing once it is gone, so a link left by a killed
// holder never leads into the terminal that next takes the device's number. Every call and
// every signal happens on the thread that owns the object (the main thread's event loop); all
// VirtualPort objects of a process live on that one thread.
//
// Ownership: beside each link lies a hidden owner file ".<name>.lock" that records the holder's
// pid and link target and carries an flock while a VirtualPort serves the port. A link whose
// owner file is unlocked is stale: its holder is gone and Attach may take it over.
//
// Flow control: bytes from the local program collect in a receive buffer; while it holds
// ReceiveBufferLimit bytes or more the device is not read, so the program's writes block until
// Read drains it. Write never blocks: what the device cannot take at once is queued without
// bound; the caller keeps its own bound with bytesToWrite() and writeDrained().
class VirtualPort : public QObject
{
    Q_OBJECT
public:
    // Reading from the device pauses while this many bytes wait for Read.
    static constexpr qint64 ReceiveBufferLimit = 64 * 1024;
    // writeDrained fires when the write queue falls to this many bytes after being above it.
    static constexpr qint64 WriteLowWater = 64 * 1024;
    // Speed of a new port until a local program sets one, baud.
    static constexpr int InitialBaudrate = int(LineSettings{}.baudrate);
    // How often the line is compared while the program's output is held by XOFF, when its
    // changes wake nothing (see lineChanged).
    static constexpr std::chrono::milliseconds LinePollInterval{100};

    explicit VirtualPort(QObject *parent = nullptr);
    // Closes the device, then removes the link and the owner file, as Delete does: on Linux
    // a port does not outlive its holder. Only a holder that dies leaves a stale link, which
    // leads nowhere (opening it fails) until a later Attach takes it over.
    ~VirtualPort() override;

    // Directory for port names without "/"; created with mode 0700 on first use, and used
    // only while it is this user's own, no other user may write to it and none could swap it
    // (PreparePrivateDirectory). The default is $XDG_RUNTIME_DIR/linvar, or
    // RuntimeFallbackDirectory() without that variable (or with a relative one).
    static QString defaultPortDirectory();
    void setPortDirectory(const QString &dir);
    QString portDirectory() const; // as set; empty: the default
    // Link path for a port name: the name itself when it contains "/", else <directory>/<name>.
    QString pathForName(const QString &portName) const;

    // Makes a new raw pseudo-terminal (8 bits, no echo, no line-end translation) and a link to
    // it at the port's path. It is a terminal like any other: whatever settings a program
    // makes (line mode, echo, XON/XOFF, signals, line-end translation) work as on a plain
    // pseudo-terminal. False when the path already exists, another live holder owns
    // the name, this object already holds a port, or the device cannot be made.
    bool CreatePort(const QString &portName);
    // Takes over a path only when it is a stale link of ours (its former holder is gone): the
    // link is then pointed at a new device. False when a live process holds it or the path is
    // anything else; such a path is left untouched.
    bool Attach(const QString &portName);
    // Closes the device (a local program sees a hang-up), then removes the link and the owner
    // file while they are still this holder's. Buffers both ways are dropped. No effect
    // without a port.
    void Delete();
    // Queues bytes for the local program; never blocks. Dropped (nothing queued) while no
    // program has the port open; a queue left when the program closes is dropped too.
    void Write(const char *data, qint64 count);
    // Takes at most count bytes that the local program wrote; returns how many were taken.
    // Draining the buffer below ReceiveBufferLimit resumes reading from the device.
    qint64 Read(char *buffer, qint64 count);
    // Acts on every VirtualPort of the process, not on one port: disconnects the local
    // programs of each port held, which moves to a new device at the same path (same settings
    // and speed) while the old one hangs up. Buffers both ways are dropped. False when some
    // port could not be renewed; that one stays as it was.
    static bool ResetBus();
    // The line as the local program set it, as far as its bytes have been Read: a change
    // takes effect once the bytes written before it are taken (a new port: LineSettings{}).
    LineSettings line() const;
    // Its speed, in baud; InitialBaudrate until a program sets one.
    int Baudrate() const;
    // Sets the speed of the device as the far side asked for it (a server channel's peer),
    // where a local program reads it (tcgetattr). The change is the port's own: line() has
    // it once it is set and no lineChanged follows for it. While a program holds the port
    // the settings are the program's alone (a write from this side could undo one it makes
    // at that moment): the speed is kept as pendingBaudrate() and set when the last program
    // closes, unless the program sets a speed of its own first. False without a device, for
    // 0, or when the device refuses the rate.
    bool setBaudrate(uint32_t baud);
    // A speed setBaudrate keeps for when no program holds the port; 0: none.
    uint32_t pendingBaudrate() const;
    // Drops what is queued toward the local program and not yet taken by the device (a
    // purge the far side asked for); writeDrained follows when the queue was above its mark.
    void dropQueued();
    // Drops only the given ranges (offset from the front of what is queued, length; in order,
    // not overlapping) of that queue: a purge of one peer's bytes among others'.
    void dropQueued(const std::vector<std::pair<qint64, qint64>> &ranges);
    // The character the program's terminal takes as an interrupt (VINTR, Ctrl-C unless the
    // program set another): written to the port it raises SIGINT where the program asked for
    // ISIG. -1 without a device or when the program switched it off.
    int interruptCharacter() const;
    // True while this object holds a port.
    bool PortCreated() const;

    QString portPath() const;      // link path, empty when no port is held
    QString devicePath() const;    // /dev/pts/N, where the link leads; empty when no port is held
    bool isOpenByProgram() const;  // a local program has the port open now
    qint64 bytesAvailable() const; // bytes from the local program waiting for Read
    qint64 bytesToWrite() const;   // bytes queued toward the local program
    QString errorString() const;   // why the last CreatePort or Attach failed

    // The owner's own route for RxChar: a plain call with the same count, made just before
    // the signal's receivers run. The byte path runs once per block, and a signal's dispatch
    // there costs more than the block's own work. Empty: none.
    void setRxCharHandler(std::function<void(int)> handler);

    // Asked at each block from the local program: while wanted() is true, a change of the
    // line is placed among the program's bytes by the order of the program's own calls (every
    // byte written before the change is Read before lineChanged, every byte after it only
    // after), at the price of a few system calls per block and a watch on the program's
    // writes. Otherwise a change is placed where the device hands it over, which may be ahead
    // of bytes written just before it. Empty: never wanted.
    void setOrderedLineWanted(std::function<bool()> wanted);
    // For tests: the order set's making fails as though inotify_init1 had failed with err
    // (EMFILE: the user's limit of inotify instances); 0: made as usual.
    void setOrderSetErrorForTests(int err);
    // See LinePollInterval; for tests.
    void setLinePollInterval(std::chrono::milliseconds interval);

signals:
    // The local program wrote; count bytes (all that now wait) are ready for Read.
    void RxChar(int count);
    // The local program changed its line from before to line. Told once the bytes written
    // before the change have been Read, and before any written after it can be. Noticed at
    // once whatever the settings (the port never writes them while a program holds it); while
    // the program's output is held by XOFF, within LinePollInterval.
    void lineChanged(const LineSettings &line, const LineSettings &before);
    // The local program flushed (PortFlush bits), told in its place among its bytes as
    // lineChanged is. Noticed at once whatever the settings.
    void flushed(unsigned what);
    // The queue toward the local program fell to WriteLowWater bytes or below after having
    // been above it (also when it was dropped because the program closed); writing may go on.
    void writeDrained();
    // A local program opened the port while no other had it open, or the last one closed it,
    // as the device's open/close watch saw it (for the traffic trace). Told in its place among
    // the program's bytes as lineChanged is: the open before the first byte, the close after
    // the last one written before it.
    void programOpened();
    void programClosed();
    // The order of the line among the program's bytes (setOrderedLineWanted) could not be
    // had for this device, why says why (a limit reached names it): changes are placed where
    // the device hands them over from now on. Told once per device, from the event loop.
    void orderLost(const QString &why);

private:
    friend class VirtualPortPrivate;
    std::unique_ptr<VirtualPortPrivate> d;
};
