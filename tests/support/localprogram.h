#pragma once

#include <QByteArray>
#include <QSocketNotifier>
#include <QString>

#include <chrono>
#include <memory>

#include <termios.h>

// This process as the local program on a port: it opens the port's path as a terminal program
// does (read and write, no controlling terminal, never blocking), writes what it is given and
// keeps what it reads. Reads happen when asked for (received(), read()) and, once
// readAsItComes() is called, from the event loop as bytes arrive; writes the port cannot take
// at once go out from the event loop as it takes them.
class LocalProgram
{
public:
    enum Line {
        AsSetUp, // the port's own settings, as the port made them
        Raw,     // raw mode set with cfmakeraw, as a terminal program sets it
    };

    LocalProgram() = default;
    LocalProgram(const LocalProgram &) = delete;
    LocalProgram &operator=(const LocalProgram &) = delete;
    // Closes the port.
    ~LocalProgram();

    // Opens path (closing a port opened before); false when it cannot be opened or set up.
    bool open(const QString &path, Line line = AsSetUp);
    void close();
    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    // Writes bytes behind anything still queued: what the port does not take now waits for
    // the event loop. True when the port took all of it at once.
    bool write(const QByteArray &bytes);
    // True when nothing written waits any more.
    bool drained() const { return m_out.isEmpty(); }
    // The speed a program sets with tcsetattr, both ways.
    bool setSpeed(speed_t speed);
    // Two stop bits and hardware flow control, and then a flush of the program's input.
    bool setLineAndFlush();

    // From now on the event loop reads whatever comes, into received().
    void readAsItComes();
    // Reads what the port holds now; returns everything read so far.
    const QByteArray &received();
    // Reads until count more bytes came or timeout passed, running the event loop meanwhile;
    // returns those bytes alone (they are not added to received()).
    QByteArray read(qsizetype count, std::chrono::milliseconds timeout);

private:
    void take();
    void pump();

    int m_fd = -1;
    QByteArray m_received;
    QByteArray m_out;
    std::unique_ptr<QSocketNotifier> m_reader;
    std::unique_ptr<QSocketNotifier> m_writer;
};
