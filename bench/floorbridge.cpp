// The floor: the least any bridge between a pseudo-terminal and TCP must do, as a reference
// for the benchmark. One epoll loop, one buffer per direction, a read and a write per block;
// no settings, no NVT, no trace, no reconnection, nothing that looks before sleeping. It holds
// back its reads while a block waits for its destination, so it loses no byte under a slow
// reader, as any bridge must.
//
//     linvar_floor LINK PORT
//
// makes a pseudo-terminal in raw mode, connects to 127.0.0.1:PORT (TCP_NODELAY, SO_KEEPALIVE,
// as socat and ours are set up), then makes LINK a symbolic link to the terminal's device.
// It ends when the TCP peer closes, or on a signal.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace
{
constexpr size_t BlockBytes = 64 * 1024;

// One direction: bytes read from `from` wait in buf[head, tail) until `to` takes them.
struct Direction {
    int from = -1;
    int to = -1;
    size_t head = 0;
    size_t tail = 0;
    char buf[BlockBytes];

    bool pending() const { return head < tail; }
    // Moves what it can; false when the path is broken for good.
    bool step(bool readable, bool writable)
    {
        if (pending() && writable && !flush())
            return false;
        if (!pending() && readable) {
            const ssize_t n = ::read(from, buf, sizeof buf);
            if (n == 0)
                return false;
            if (n < 0)
                return errno == EAGAIN || errno == EINTR;
            head = 0;
            tail = size_t(n);
            return flush();
        }
        return true;
    }
    bool flush()
    {
        while (pending()) {
            const ssize_t n = ::write(to, buf + head, tail - head);
            if (n < 0)
                return errno == EAGAIN || errno == EINTR;
            head += size_t(n);
        }
        return true;
    }
};

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "linvar_floor: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

int openTerminal(const char *link)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        fail("posix_openpt");
    const char *device = ::ptsname(master);
    // Held open, so that a program closing the port does not hang the master up.
    const int slave = device ? ::open(device, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    termios t = {};
    if (slave < 0 || ::tcgetattr(slave, &t) != 0)
        fail("the terminal's device");
    ::cfmakeraw(&t);
    if (::tcsetattr(slave, TCSANOW, &t) != 0)
        fail("raw mode");
    ::unlink(link);
    if (::symlink(device, link) != 0)
        fail("symlink");
    return master;
}

int connectLoopback(const char *port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(std::atoi(port)));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0 ||
        ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0)
        fail("connect");
    return fd;
}

// What epoll should wake fd for: reading while its own direction has nothing waiting,
// writing while the other direction has.
uint32_t interest(const Direction &out, const Direction &in)
{
    return (out.pending() ? 0u : uint32_t(EPOLLIN)) | (in.pending() ? uint32_t(EPOLLOUT) : 0u);
}
} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: linvar_floor LINK PORT\n");
        return 2;
    }
    const int tcp = connectLoopback(argv[2]);
    const int pty = openTerminal(argv[1]);
    static Direction up, down; // pty -> TCP, TCP -> pty
    up.from = down.to = pty;
    up.to = down.from = tcp;

    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    const int fds[2] = {pty, tcp};
    uint32_t watched[2] = {EPOLLIN, EPOLLIN};
    for (const int fd : fds) {
        epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0)
            fail("epoll_ctl");
    }
    for (;;) {
        epoll_event events[2];
        const int n = ::epoll_wait(epoll, events, 2, -1);
        if (n < 0 && errno != EINTR)
            fail("epoll_wait");
        for (int k = 0; k < n; ++k) {
            const bool isPty = events[k].data.fd == pty;
            const uint32_t e = events[k].events;
            const bool readable = e & (EPOLLIN | EPOLLHUP | EPOLLERR);
            const bool writable = e & (EPOLLOUT | EPOLLHUP | EPOLLERR);
            Direction &out = isPty ? up : down;  // this descriptor is its source
            Direction &back = isPty ? down : up; // and this one's destination
            if (!out.step(readable, false) || !back.step(false, writable))
                return 0;
        }
        for (int k = 0; k < 2; ++k) {
            const int fd = fds[k];
            const uint32_t want = fd == pty ? interest(up, down) : interest(down, up);
            uint32_t &now = watched[k];
            if (want == now)
                continue;
            epoll_event ev = {};
            ev.events = want;
            ev.data.fd = fd;
            if (::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &ev) != 0)
                fail("epoll_ctl");
            now = want;
        }
    }
}
