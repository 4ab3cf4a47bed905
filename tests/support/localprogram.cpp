/*
 * Acts as a program using a serial port through a non-blocking descriptor. Outgoing bytes queue in
 * m_out and pump() moves them to the port, helped by a write notifier when the port is full.
 * Incoming bytes reach m_received through take(), called on request or by the read notifier,
 * whereas read() bypasses that record.
 */
#include "localprogram.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSocketNotifier>
#include <QTest>

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

LocalProgram::~LocalProgram()
{
    close();
}

bool LocalProgram::open(const QString &path, Line line)
{
    // Drops the old descriptor, its notifiers and unsent bytes; m_received is kept, so the record
    // runs on across ports.
    close();
    m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (m_fd < 0 || line == AsSetUp)
        return m_fd >= 0;
    termios t{};
    if (::tcgetattr(m_fd, &t) != 0)
        return false;
    ::cfmakeraw(&t);
    return ::tcsetattr(m_fd, TCSANOW, &t) == 0;
}

void LocalProgram::close()
{
    // The notifiers go before the descriptor is closed, so that neither watches a number the
    // system may hand out again.
    m_reader.reset();
    m_writer.reset();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_out.clear();
}

bool LocalProgram::write(const QByteArray &bytes)
{
    if (m_fd < 0)
        return false;
    const bool queued = !m_out.isEmpty();
    m_out.append(bytes);
    pump();
    // False if older bytes were waiting, even when this call sent them and the new ones too.
    return !queued && m_out.isEmpty();
}

bool LocalProgram::setSpeed(speed_t speed)
{
    termios t{};
    if (::tcgetattr(m_fd, &t) != 0)
        return false;
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    return ::tcsetattr(m_fd, TCSANOW, &t) == 0;
}

bool LocalProgram::setLineAndFlush()
{
    termios t{};
    if (::tcgetattr(m_fd, &t) != 0)
        return false;
    t.c_cflag |= CSTOPB | CRTSCTS;
    return ::tcsetattr(m_fd, TCSANOW, &t) == 0 && ::tcflush(m_fd, TCIFLUSH) == 0;
}

void LocalProgram::readAsItComes()
{
    if (m_fd < 0 || m_reader)
        return;
    m_reader = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    QObject::connect(m_reader.get(), &QSocketNotifier::activated, m_reader.get(),
                     [this] { take(); });
}

const QByteArray &LocalProgram::received()
{
    take();
    return m_received;
}

QByteArray LocalProgram::read(qsizetype count, std::chrono::milliseconds timeout)
{
    QByteArray got;
    QDeadlineTimer deadline(timeout);
    // The read notifier would take bytes during qWait, so this is for use without readAsItComes().
    // Asking for no more than is missing leaves later bytes in the port.
    while (got.size() < count && !deadline.hasExpired()) {
        QTest::qWait(5);
        char buf[4096];
        const ssize_t n = ::read(
            m_fd, buf, size_t(std::min<qsizetype>(count - got.size(), qsizetype(sizeof buf))));
        if (n > 0)
            got.append(buf, n);
    }
    return got;
}

void LocalProgram::take()
{
    char buf[65536];
    // Reads until the port has nothing more; the non-blocking descriptor then gives -1 instead of
    // waiting.
    for (ssize_t n; m_fd >= 0 && (n = ::read(m_fd, buf, sizeof buf)) > 0;)
        m_received.append(buf, n);
}

void LocalProgram::pump()
{
    while (!m_out.isEmpty()) {
        const ssize_t n =
            ::write(m_fd, m_out.constData(), size_t(std::min<qsizetype>(m_out.size(), 65536)));
        if (n <= 0)
            break;
        m_out.remove(0, n);
    }
    if (!m_writer && !m_out.isEmpty()) {
        m_writer = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Write);
        QObject::connect(m_writer.get(), &QSocketNotifier::activated, m_writer.get(),
                         [this] { pump(); });
    }
    // Enabled just while bytes wait: a port with room is always writable and would wake the event
    // loop without end.
    if (m_writer)
        m_writer->setEnabled(!m_out.isEmpty());
}
