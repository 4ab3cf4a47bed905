#pragma once

#include <QObject>
#include <QString>

#include <memory>

class VirtualPortPrivate;

// A virtual serial port that local programs open by path. On Linux it is a pseudo-terminal
// whose slave device is reached through a symbolic link at portPath(). Every call and every
// signal happens on the thread that owns the object (the main thread's event loop).
class VirtualPort : public QObject {
    Q_OBJECT
public:
    explicit VirtualPort(QObject *parent = nullptr);
    ~VirtualPort() override; // closes the device but leaves the link: a later Attach takes it over

    // Directory for port names without "/"; created with mode 0700 on first use.
    // The default is $XDG_RUNTIME_DIR/linvar, or /tmp/linvar-<uid> without that variable.
    static QString defaultPortDirectory();
    void setPortDirectory(const QString &dir);
    // Link path for a port name: the name itself when it contains "/", else <directory>/<name>.
    QString pathForName(const QString &portName) const;

    // Makes a new raw pseudo-terminal and a link to it at the port's path.
    // False when the path already exists or the device cannot be made.
    bool CreatePort(const QString &portName);
    // Takes over a path only when it is a stale link of ours (its former holder is gone).
    // False when a live process holds it or the path is anything else.
    bool Attach(const QString &portName);
    // Removes the link and closes the device: a local program sees a hang-up.
    void Delete();
    // Queues bytes for the local program; never blocks. Dropped while no program has the
    // port open.
    void Write(const char *data, qint64 count);
    // Takes at most count bytes that the local program wrote; returns how many were taken.
    qint64 Read(char *buffer, qint64 count);
    // Disconnects the local programs of every port this process holds; the ports stay at
    // the same paths.
    bool ResetBus();
    // Current speed set by the local program, in baud.
    int Baudrate() const;
    // True while this object holds a port.
    bool PortCreated() const;

    QString portPath() const;        // link path, empty when no port is held
    QString devicePath() const;      // /dev/pts/N, empty when no port is held
    bool isOpenByProgram() const;    // a local program has the port open now
    qint64 bytesAvailable() const;   // bytes from the local program waiting for Read
    qint64 bytesToWrite() const;     // bytes queued toward the local program

signals:
    // The local program wrote; count bytes wait for Read.
    void RxChar(int count);
    // The local program set a new speed, in baud.
    void BaudRate(int baud);
    // The queue toward the local program fell to its low-water mark (writing may go on).
    void writeDrained();

private:
    std::unique_ptr<VirtualPortPrivate> d;
};
