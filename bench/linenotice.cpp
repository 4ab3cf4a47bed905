// How soon the port tells a local program's change of its line, and what a program that holds
// the port costs while it does nothing: the program (a thread of this process, on the port's
// pseudo-terminal) sets a new speed now and then with raw settings and with cooked ones (line
// mode, echo, signals, CR to LF, XON/XOFF), and the time from its tcsetattr to the port's
// lineChanged is taken; then it holds the port idle with cooked settings while this process's
// CPU time is counted. Prints every figure; no pass or fail.
//
//   linvar_linenotice [--changes N] [--idle SECONDS]
#include "platform/epolldispatcher.h"
#include "platform/virtualport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

namespace
{

using Clock = std::chrono::steady_clock;

double cpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs the event loop until done() or the bound.
template <typename F> bool spinUntil(F done, std::chrono::milliseconds bound)
{
    const auto until = Clock::now() + bound;
    while (!done() && Clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    return done();
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
    QCoreApplication app(argc, argv);
    int changes = 200;
    int idleSeconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--changes"))
            changes = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--idle"))
            idleSeconds = std::atoi(argv[i + 1]);
    }
    QTemporaryDir dir;
    VirtualPort port;
    port.setPortDirectory(dir.path());
    if (!port.CreatePort(QStringLiteral("COM6"))) {
        std::fprintf(stderr, "no port: %s\n", qPrintable(port.errorString()));
        return 1;
    }
    std::atomic<uint32_t> seenBaud{0};
    Clock::time_point seenAt;
    QObject::connect(&port, &VirtualPort::lineChanged, &port, [&](const LineSettings &line) {
        seenAt = Clock::now();
        seenBaud = line.baudrate;
    });
    const int fd =
        ::open(QFile::encodeName(port.portPath()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::perror("open");
        return 1;
    }
    spinUntil([&] { return port.isOpenByProgram(); }, std::chrono::seconds(5));
    termios raw{};
    ::tcgetattr(fd, &raw);
    ::cfmakeraw(&raw);
    termios cooked = raw;
    cooked.c_iflag |= ICRNL | IXON;
    cooked.c_lflag |= ICANON | ECHO | ISIG;

    std::printf("notice of a speed change, %d changes each, ms (median, p90, max; missed)\n",
                changes);
    for (const bool isCooked : {false, true}) {
        // As a program makes them: from what it reads back (an EXTPROC there kept).
        termios t = isCooked ? cooked : raw;
        termios now{};
        ::tcgetattr(fd, &now);
        t.c_lflag = (t.c_lflag & ~tcflag_t(EXTPROC)) | (now.c_lflag & EXTPROC);
        ::tcsetattr(fd, TCSANOW, &t);
        spinUntil([] { return false; }, std::chrono::milliseconds(200));
        std::vector<double> ms;
        int missed = 0;
        const speed_t speeds[] = {B19200, B38400};
        const uint32_t bauds[] = {19200, 38400};
        for (int i = 0; i < changes; ++i) {
            // At a random moment of the port's poll period, if it has one.
            spinUntil([] { return false; }, std::chrono::milliseconds(1 + (i * 37) % 97));
            ::tcgetattr(fd, &t);
            ::cfsetospeed(&t, speeds[i % 2]);
            ::cfsetispeed(&t, speeds[i % 2]);
            const auto at = Clock::now();
            ::tcsetattr(fd, TCSANOW, &t);
            if (spinUntil([&] { return seenBaud == bauds[i % 2]; }, std::chrono::seconds(2)))
                ms.push_back(std::chrono::duration<double, std::milli>(seenAt - at).count());
            else
                ++missed;
        }
        std::printf("  %-7s %8.3f %8.3f %8.3f   %d\n", isCooked ? "cooked" : "raw",
                    percentile(ms, 0.5), percentile(ms, 0.9), percentile(ms, 1.0), missed);
    }

    // Idle: the cooked program holds the port and does nothing.
    ::tcsetattr(fd, TCSANOW, &cooked);
    spinUntil([] { return false; }, std::chrono::milliseconds(300));
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    QTimer::singleShot(std::chrono::seconds(idleSeconds), &app, &QCoreApplication::quit);
    app.exec();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("idle, a cooked program holding the port for %.1f s: %.4f %% of a core\n", wall,
                100.0 * (cpuSeconds() - cpu0) / wall);
    ::close(fd);
    return 0;
}
