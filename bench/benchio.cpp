/*
 * Builds the harness's plumbing on non-blocking descriptors: loopback sockets, a raw serial port,
 * and streams whose bytes are checked on arrival. A sender repeats sync bytes until the shared
 * counter shows that the receivers have seen one, then writes the start byte and a cyclic payload,
 * while a receiver on another thread compares what arrives with the same pattern. Blocking waits
 * are cut into short polls, so the shared cancel flag or the deadline ends them soon. On failure a
 * side leaves its reason in an error string; texts that begin with "cancelled" mark a side that
 * only gave up because the other one failed.
 */
#include "benchio.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace
{
constexpr size_t ChunkSize = 64 * 1024; // bytes per write call of a sender
constexpr size_t ReadSize = 256 * 1024; // bytes per read call of a receiver
// Gap between two sync bytes while a path is not known to be up; a lost one costs at most this
// long before the next.
constexpr auto SyncInterval = std::chrono::milliseconds(20);
// Upper limit of a single poll, and so roughly how late a cancel is noticed while nothing moves.
constexpr auto PollSlice = std::chrono::milliseconds(100);
// A stream that stops moving for this long has failed; no need to wait for the deadline.
constexpr auto StallTimeout = std::chrono::seconds(10);

// Turns the time left into a poll timeout of 0 to 100 ms: with 250 ms left it gives 100, with 40
// ms left 40. The lower bound matters, because a deadline already past would give a negative
// number, which poll takes as waiting forever.
int pollTimeoutMs(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return int(std::clamp<long long>(left.count(), 0, PollSlice.count()));
}

// Takes the port in host byte order; port 0 lets the kernel choose one at bind.
sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Turns off Nagle's algorithm, which could hold a small write back until earlier data is
// acknowledged and so distort round-trip times. The result is ignored, since a refusal changes
// timing but not the data.
void setNoDelay(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Reads errno, so it has to run right after the failed call, before a close or another system call
// can overwrite the value.
std::string errnoText(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}
} // namespace

// The descriptor held here is closed and the other object is left with -1, so its destructor
// closes nothing and the descriptor keeps exactly one owner.
Fd &Fd::operator=(Fd &&other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

int Fd::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

// The destructor comes through here with -1. fd must not be the descriptor already held: it would
// be closed first and its dead number kept.
void Fd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

// The socket listens before its port is reported, so a peer may connect at once and wait in the
// backlog until acceptUntil takes it. It is non-blocking so that accept4 cannot hang when a
// pending connection vanishes after poll announced it.
Fd listenLoopback(uint16_t &port, std::string &error)
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        error = errnoText("socket");
        return {};
    }
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = loopback(0);
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 16) != 0) {
        error = errnoText("bind/listen on 127.0.0.1");
        return {};
    }
    // The bind asked for port 0, so only getsockname can tell which port the kernel assigned.
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// The listener closes on return, which frees the port for the program under test but also for
// anyone else. Returns 0 when no listener could be made.
uint16_t pickFreePort()
{
    std::string error;
    uint16_t port = 0;
    Fd fd = listenLoopback(port, error);
    return fd.valid() ? port : 0;
}

// Without a listen call the kernel refuses connects to the bound port. The caller has to keep the
// Fd as long as the refusals are needed; on failure port is left untouched.
Fd reserveRefusingPort(uint16_t &port)
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(0);
    if (!fd.valid() ||
        ::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return {};
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

Fd acceptUntil(int listenFd, Clock::time_point deadline)
{
    while (Clock::now() < deadline) {
        if (!waitReadable(listenFd, deadline))
            break;
        // Can fail although poll reported the listener readable, for example when the peer has
        // gone again; the loop then waits for the next connection until the deadline.
        Fd fd(::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (fd.valid()) {
            setNoDelay(fd.get());
            return fd;
        }
    }
    return {};
}

Fd connectUntil(uint16_t port, Clock::time_point deadline)
{
    const sockaddr_in address = loopback(port);
    while (Clock::now() < deadline) {
        // Each attempt gets a new socket, because the state of a socket after a failed connect is
        // not something to build on. The old one closes at the end of the loop body.
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.valid())
            return {};
        int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p = {fd.get(), POLLOUT, 0};
            // Zero means that a slice passed without an event, so the wait goes on; an event or a
            // poll error ends it.
            while (::poll(&p, 1, pollTimeoutMs(deadline)) == 0 && Clock::now() < deadline) {
            }
            // Starts as a failure and is only overwritten when poll reported an event. POLLOUT
            // alone does not prove success, as a refused connect raises an event too; SO_ERROR
            // tells them apart, with 0 for connected.
            int soError = ETIMEDOUT;
            socklen_t length = sizeof soError;
            if (p.revents != 0)
                ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &length);
            rc = soError == 0 ? 0 : -1;
        }
        if (rc == 0) {
            setNoDelay(fd.get());
            return fd;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

// O_NOCTTY keeps the port from becoming the harness's controlling terminal. Raw mode is needed
// because the stream carries arbitrary bytes, which a cooked terminal would echo, translate or
// take as control characters.
Fd openPortRaw(const std::string &path, std::string &error)
{
    Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        error = errnoText(("open " + path).c_str());
        return {};
    }
    termios tio = {};
    if (::tcgetattr(fd.get(), &tio) != 0) {
        error = errnoText("tcgetattr");
        return {};
    }
    ::cfmakeraw(&tio);
    if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0) {
        error = errnoText("tcsetattr");
        return {};
    }
    return fd;
}

// Polls once before looking at the clock, so data already waiting is reported even when the
// deadline has passed. True also covers an error or hang-up event, so the caller must read to
// learn what happened. An interrupted poll is simply repeated.
bool waitReadable(int fd, Clock::time_point deadline, const std::atomic<bool> *cancel)
{
    pollfd p = {fd, POLLIN, 0};
    do {
        const int rc = ::poll(&p, 1, pollTimeoutMs(deadline));
        if (rc > 0)
            return true;
        if (rc < 0 && errno != EINTR)
            return false;
    } while (Clock::now() < deadline && !(cancel && cancel->load()));
    return false;
}

// Tries to write first and polls only when the descriptor takes nothing, so a fast path costs no
// extra system call. The deadline and cancel are looked at just on such a pause. On false, a part
// of the data may already have gone out; size 0 succeeds at once.
bool writeAll(int fd, const uint8_t *data, size_t size, Clock::time_point deadline,
              const std::atomic<bool> *cancel)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            // A non-blocking write may take only a part: if 4096 of 65536 bytes go, the next call
            // starts 4096 further on with 61440 left.
            data += n;
            size -= size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (Clock::now() >= deadline || (cancel && cancel->load()))
            return false;
        pollfd p = {fd, POLLOUT, 0};
        ::poll(&p, 1, pollTimeoutMs(deadline));
        // A broken or hung-up peer will not make room again, so waiting on would only burn time
        // until the deadline.
        if (p.revents & (POLLERR | POLLHUP))
            return false;
    }
    return true;
}

// Decoding in place works because each step reads at least one byte for each one it writes, so out
// never overtakes i. FF FF 41 becomes FF 41 and returns 2; FF FB 01 42 becomes 42 and returns 1.
size_t NvtDecoder::decode(uint8_t *data, size_t size)
{
    constexpr uint8_t Iac = 0xFF, Sb = 0xFA, Se = 0xF0, Will = 0xFB, Dont = 0xFE;
    size_t out = 0;
    size_t i = 0;
    while (i < size) {
        if (m_state == State::Data) {
            // Escaped 0xFF pairs and plain runs are the bulk of a stream: a tight loop, so
            // that the harness does not slow down the bridge it measures.
            while (i < size) {
                if (data[i] != Iac)
                    data[out++] = data[i++];
                else if (i + 1 < size && data[i + 1] == Iac) {
                    data[out++] = Iac; // an escaped 0xFF
                    i += 2;
                } else {
                    break;
                }
            }
            if (i < size) { // a lone IAC: a command, or a pair cut by the block's end
                // The state remembers the FF across calls: if the block ended here and the next
                // one begins with FF, that byte completes the pair and yields a single data byte
                // FF.
                m_state = State::Iac;
                ++i;
            }
            continue;
        }
        const uint8_t b = data[i++];
        switch (m_state) {
        case State::Data:
            break;
        case State::Iac: // -> Data (escaped 0xFF or a bare command), Sub, Option
            if (b == Iac) {
                data[out++] = b;
                m_state = State::Data;
            } else if (b == Sb) {
                // FB to FE are followed by one option byte; other commands end with this byte and
                // are dropped.
                m_state = State::Sub;
            } else if (b >= Will && b <= Dont) {
                m_state = State::Option;
            } else {
                m_state = State::Data;
            }
            break;
        case State::Option: // -> Data after the option byte
            m_state = State::Data;
            break;
        // The contents of a sub-negotiation are skipped until an FF. An F0 without an FF before it
        // is content, not the end.
        case State::Sub: // -> SubIac on IAC
            if (b == Iac)
                m_state = State::SubIac;
            break;
        case State::SubIac: // -> Data on SE, else back to Sub
            // FF FF inside a sub-negotiation is an escaped byte, so it leads back to Sub; only FF
            // F0 closes it.
            m_state = b == Se ? State::Data : State::Sub;
            break;
        }
    }
    return out;
}

// Fills a cycle of 1048583 bytes from an xorshift generator, whatever total is, so payloads of
// different totals share one byte sequence.
Payload Payload::random(uint64_t total)
{
    Payload p;
    p.total = total;
    p.pattern.resize(1024 * 1024 + 7);
    // Must not be zero: shifts and XORs of zero stay zero, and the whole pattern would be zeros.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto &byte : p.pattern) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        byte = uint8_t(x >> 56);
    }
    return p;
}

// Since all positions look alike, the comparison cannot notice a shift here; a lost byte shows as
// a count that never reaches total, an extra one as too many bytes.
Payload Payload::allFF(uint64_t total)
{
    Payload p;
    p.total = total;
    p.pattern.assign(64 * 1024 + 7, 0xFF);
    return p;
}

// For a pattern 41 FF 42 it builds escaped 41 FF FF 42 and escapedAt 0, 1, 3, 4. The pattern byte
// at offset 1 thus covers wire bytes 1 up to 3. Both vectors are cleared first, so calling it
// again is fine.
void Payload::escape()
{
    escaped.clear();
    escapedAt.clear();
    for (const uint8_t b : pattern) {
        escapedAt.push_back(uint32_t(escaped.size()));
        escaped.push_back(b);
        if (b == 0xFF)
            escaped.push_back(0xFF);
    }
    // The extra end entry lets a chunk that runs to the end of the pattern look up its wire end
    // like any other.
    escapedAt.push_back(uint32_t(escaped.size()));
}

// Raising cancel on failure lets the receivers stop soon instead of waiting for bytes that will
// not come.
bool StreamSender::run(int fd, Clock::time_point deadline)
{
    const bool ok = send(fd, deadline);
    if (!ok && cancel)
        cancel->store(true);
    return ok;
}

bool StreamSender::send(int fd, Clock::time_point deadline)
{
    while (synced->load() < receivers) {
        if (cancel && cancel->load()) {
            error = "cancelled: a receiver failed";
            return false;
        }
        if (Clock::now() >= deadline) {
            error = "no sync byte came through (" + std::to_string(synced->load()) + " of " +
                    std::to_string(receivers) + " receivers)";
            return false;
        }
        // One sync byte may find the path full or get lost on a link not yet up; neither is an
        // error, as the next round writes another.
        const ssize_t n = ::write(fd, &SyncByte, 1);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            error = errnoText("write sync");
            return false;
        }
        const auto until = Clock::now() + SyncInterval;
        while (synced->load() < receivers && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Taken before the start byte is written, so the measured time includes the way of the first
    // bytes through the path.
    startedAt = Clock::now();
    if (!writeAll(fd, &StartByte, 1, deadline, cancel)) {
        error = "write of the start byte failed";
        return false;
    }
    const auto &pattern = payload->pattern;
    uint64_t sent = 0;
    size_t offset = 0;
    while (sent < payload->total) {
        // A chunk ends at the first of three limits: ChunkSize, the end of the cycle or the end of
        // the payload. With the random pattern, 16 full chunks reach offset 1048576, the next one
        // has only 7 bytes, and offset returns to 0.
        const size_t chunk = size_t(std::min<uint64_t>(
            {uint64_t(ChunkSize), uint64_t(pattern.size() - offset), payload->total - sent}));
        const uint8_t *data = pattern.data() + offset;
        size_t wireSize = chunk;
        if (nvtEscape) {
            // Chunks are cut in payload bytes and translated through escapedAt, so a doubled FF
            // stays whole within one chunk. The wire size can be up to twice the chunk.
            const uint32_t from = payload->escapedAt[offset];
            data = payload->escaped.data() + from;
            wireSize = payload->escapedAt[offset + chunk] - from;
        }
        if (!writeAll(fd, data, wireSize, deadline, cancel)) {
            error = cancel && cancel->load()   ? "cancelled: a receiver failed"
                    : Clock::now() >= deadline ? "send timed out"
                                               : errnoText("write");
            error += " after " + std::to_string(sent) + " payload bytes";
            return false;
        }
        // Counts payload bytes, not wire bytes, so that it compares with total.
        sent += chunk;
        offset = (offset + chunk) % pattern.size();
    }
    return true;
}

bool StreamReceiver::run(int fd, Clock::time_point deadline)
{
    const bool ok = receive(fd, deadline);
    if (!ok && cancel)
        cancel->store(true);
    return ok;
}

// One block may hold markers and payload together, such as 00 00 01 followed by data. Once the
// start byte is seen, 00 and 01 are ordinary payload and go through the comparison.
bool StreamCheck::take(const uint8_t *data, size_t size, std::string &error)
{
    const auto &pattern = m_payload->pattern;
    const uint8_t *p = data;
    const uint8_t *end = p + size;
    while (!m_started && p < end) {
        const uint8_t b = *p++;
        if (b == StartByte) {
            m_started = true;
        } else if (b == SyncByte) {
            m_sawSync = true;
        } else {
            error = "unexpected byte " + std::to_string(b) + " before the start byte";
            return false;
        }
    }
    size_t left = size_t(end - p);
    // Checked before comparing, so surplus bytes are reported as such even when they happen to
    // continue the pattern.
    if (m_received + left > m_payload->total) {
        error = "more bytes than were sent";
        return false;
    }
    while (left > 0) {
        const size_t k = std::min(left, pattern.size() - m_offset);
        if (std::memcmp(p, pattern.data() + m_offset, k) != 0) {
            // memcmp only tells that the runs differ; this finds the first differing byte. Added
            // to m_received it gives a position in the whole payload, counted from 0.
            const auto at = std::mismatch(p, p + k, pattern.data() + m_offset).first - p;
            error = "data differs at payload byte " + std::to_string(m_received + uint64_t(at));
            return false;
        }
        p += k;
        left -= k;
        m_received += k;
        m_offset = (m_offset + k) % pattern.size();
    }
    return true;
}

bool StreamReceiver::receive(int fd, Clock::time_point deadline)
{
    std::vector<uint8_t> buffer(ReadSize);
    NvtDecoder decoder;
    StreamCheck check(*payload);
    auto lastProgress = Clock::now();
    while (!check.done()) {
        // Moves with each read that brings bytes, sync bytes included, so a slow but living stream
        // can use the full time up to the deadline.
        const auto stallAt = lastProgress + StallTimeout;
        if (!waitReadable(fd, std::min(deadline, stallAt), cancel)) {
            if (cancel && cancel->load()) {
                error = "cancelled: the sender or another receiver failed";
                return false;
            }
            error = std::string(Clock::now() >= deadline ? "timed out" : "stalled") + " with " +
                    std::to_string(received) + " of " + std::to_string(payload->total) +
                    " payload bytes" + (check.started() ? "" : " (start byte never came)");
            return false;
        }
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0) {
            error = (n == 0 ? std::string("connection closed") : errnoText("read")) + " after " +
                    std::to_string(received) + " payload bytes";
            return false;
        }
        lastProgress = Clock::now();
        size_t size = size_t(n);
        // A block made only of Telnet commands decodes to size 0, which the check accepts as no
        // bytes.
        if (nvtDecode)
            size = decoder.decode(buffer.data(), size);
        // Comparing the flag before and after the block raises the counter once per receiver,
        // however many sync bytes follow. Counting each byte would let one receiver stand in for
        // another that has seen none.
        const bool hadSync = check.sawSync();
        if (!check.take(buffer.data(), size, error))
            return false;
        if (!hadSync && check.sawSync() && synced)
            synced->fetch_add(1);
        received = check.received();
    }
    finishedAt = Clock::now();
    return true;
}

bool MultiStream::run(Clock::time_point deadline)
{
    // The receiving side reports a timeout against the first unfinished path, and the two lists
    // are indexed together, so they must be non-empty and equally long.
    if (sendFds.empty() || sendFds.size() != receiveFds.size()) {
        error = "no paths to stream through";
        return false;
    }
    std::atomic<size_t> synced{0};
    std::atomic<bool> cancel{false};
    std::string receiveError;
    bool received = false;
    std::thread receiving([&] { received = receive(deadline, synced, cancel, receiveError); });
    const bool sent = send(deadline, synced, cancel);
    if (!sent)
        cancel = true;
    // The thread works on locals of this function by reference; joining it makes received and
    // receiveError ready to read and has to happen before they go away.
    receiving.join();
    if (!received && (sent || receiveError.rfind("cancelled", 0) != 0))
        error = receiveError; // the receiver's own failure tells more than the sender's
    return sent && received;
}

bool MultiStream::send(Clock::time_point deadline, const std::atomic<size_t> &synced,
                       std::atomic<bool> &cancel)
{
    const size_t paths = sendFds.size();
    while (synced.load() < paths) {
        if (cancel.load()) {
            error = "cancelled: a receiver failed";
            return false;
        }
        if (Clock::now() >= deadline) {
            error = "no sync byte came through (" + std::to_string(synced.load()) + " of " +
                    std::to_string(paths) + " paths)";
            return false;
        }
        // A path that has its sync byte already takes more of them before the start: harmless.
        for (const int fd : sendFds) {
            // A full path is skipped for this round, so one slow path does not hold up the probing
            // of the others.
            if (::write(fd, &SyncByte, 1) < 0 && errno != EAGAIN && errno != EINTR) {
                error = errnoText("write sync");
                return false;
            }
        }
        const auto until = Clock::now() + SyncInterval;
        while (synced.load() < paths && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    startedAt = Clock::now();
    for (const int fd : sendFds) {
        if (!writeAll(fd, &StartByte, 1, deadline, &cancel)) {
            error = "write of the start byte failed";
            return false;
        }
    }
    const auto &pattern = payload->pattern;
    // Each path has its own position, since non-blocking writes let them advance at different
    // speeds.
    std::vector<uint64_t> sent(paths, 0);
    std::vector<size_t> offset(paths, 0);
    std::vector<pollfd> waiting;
    std::vector<size_t> pathOf;
    for (;;) {
        waiting.clear();
        pathOf.clear();
        for (size_t k = 0; k < paths; ++k) {
            if (sent[k] < payload->total) {
                waiting.push_back({sendFds[k], POLLOUT, 0});
                // Finished paths drop out of the poll set, so an index in waiting is not a path
                // number; this list maps it back.
                pathOf.push_back(k);
            }
        }
        if (waiting.empty())
            return true;
        if (cancel.load() || Clock::now() >= deadline) {
            error = cancel.load() ? "cancelled: a receiver failed" : "send timed out";
            return false;
        }
        if (::poll(waiting.data(), waiting.size(), pollTimeoutMs(deadline)) < 0 && errno != EINTR) {
            error = errnoText("poll");
            return false;
        }
        for (size_t i = 0; i < waiting.size(); ++i) {
            const size_t k = pathOf[i];
            if (waiting[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                error = "path " + std::to_string(k + 1) + " closed after " +
                        std::to_string(sent[k]) + " payload bytes";
                return false;
            }
            // Fill the path until it takes no more, then look at the others.
            while ((waiting[i].revents & POLLOUT) && sent[k] < payload->total) {
                const size_t chunk = size_t(
                    std::min<uint64_t>({uint64_t(ChunkSize), uint64_t(pattern.size() - offset[k]),
                                        payload->total - sent[k]}));
                const ssize_t n = ::write(sendFds[k], pattern.data() + offset[k], chunk);
                // revents is not refreshed inside the loop, so it is this break that hands the
                // turn to the next path.
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    break;
                if (n <= 0) {
                    error = "path " + std::to_string(k + 1) + ": " + errnoText("write") +
                            " after " + std::to_string(sent[k]) + " payload bytes";
                    return false;
                }
                sent[k] += uint64_t(n);
                offset[k] = (offset[k] + size_t(n)) % pattern.size();
            }
        }
    }
}

bool MultiStream::receive(Clock::time_point deadline, std::atomic<size_t> &synced,
                          std::atomic<bool> &cancel, std::string &receiveError)
{
    const size_t paths = receiveFds.size();
    std::vector<StreamCheck> checks(paths, StreamCheck(*payload));
    std::vector<uint8_t> buffer(ReadSize);
    std::vector<pollfd> waiting;
    std::vector<size_t> pathOf;
    auto lastProgress = Clock::now();
    // Names the path counting from 1 and stops the sender; returning false lets callers fail in
    // one statement.
    const auto fail = [&](size_t k, const std::string &what) {
        receiveError = "path " + std::to_string(k + 1) + ": " + what;
        cancel = true;
        return false;
    };
    for (;;) {
        waiting.clear();
        pathOf.clear();
        for (size_t k = 0; k < paths; ++k) {
            if (!checks[k].done()) {
                waiting.push_back({receiveFds[k], POLLIN, 0});
                pathOf.push_back(k);
            }
        }
        if (waiting.empty())
            break;
        if (cancel.load()) {
            receiveError = "cancelled: the sender failed";
            return false;
        }
        // lastProgress is shared by the paths: a stall means that none of them moved for 10 s. A
        // single stuck path among moving ones is caught by the deadline, or by the stall once the
        // others are done.
        if (Clock::now() >= deadline || Clock::now() >= lastProgress + StallTimeout) {
            const size_t k = pathOf.front();
            return fail(k, std::string(Clock::now() >= deadline ? "timed out" : "stalled") +
                               " with " + std::to_string(checks[k].received()) + " of " +
                               std::to_string(payload->total) + " payload bytes" +
                               (checks[k].started() ? "" : " (start byte never came)"));
        }
        if (::poll(waiting.data(), waiting.size(), pollTimeoutMs(deadline)) < 0 && errno != EINTR)
            return fail(pathOf.front(), errnoText("poll"));
        for (size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].revents == 0)
                continue;
            const size_t k = pathOf[i];
            const ssize_t n = ::read(receiveFds[k], buffer.data(), buffer.size());
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                return fail(k, (n == 0 ? std::string("connection closed") : errnoText("read")) +
                                   " after " + std::to_string(checks[k].received()) +
                                   " payload bytes");
            lastProgress = Clock::now();
            const bool hadSync = checks[k].sawSync();
            std::string what;
            if (!checks[k].take(buffer.data(), size_t(n), what))
                return fail(k, what);
            if (!hadSync && checks[k].sawSync())
                synced.fetch_add(1);
            if (checks[k].done())
                finishedAt = Clock::now();
        }
    }
    return true;
}

void echoLoop(int fd, const std::atomic<bool> &stop, Clock::time_point deadline,
              std::atomic<Clock::rep> *readAt)
{
    std::vector<uint8_t> buffer(64 * 1024);
    while (!stop.load() && Clock::now() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        // The short timeout bounds how long a set stop flag goes unnoticed on a quiet link.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // Stored before the bytes are written back, so whoever gets the echo finds the time of the
        // read that fed it.
        if (readAt)
            readAt->store(Clock::now().time_since_epoch().count());
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return;
        if (n > 0 && !writeAll(fd, buffer.data(), size_t(n), deadline))
            return;
    }
}

double microseconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::micro>(to - from).count();
}
