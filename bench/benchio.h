#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

// Owns one file descriptor and closes it when destroyed or reset.
class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd &&other) noexcept : m_fd(other.release()) {}
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Gives up ownership and returns the descriptor (-1 when none).
    int release();
    // Closes the held descriptor, if any, and takes fd.
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// A TCP listener on 127.0.0.1 with a port the kernel picks; port receives it.
// Invalid Fd on failure (error tells why).
Fd listenLoopback(uint16_t &port, std::string &error);
// A TCP port on 127.0.0.1 that was free a moment ago (bound and released at once).
uint16_t pickFreePort();
// A socket bound to 127.0.0.1 but not listening: connects to its port are refused, and
// nobody else can take the port while it lives.
Fd reserveRefusingPort(uint16_t &port);
// Accepts one connection on a listener before the deadline; invalid Fd on timeout.
// The accepted socket is non-blocking with TCP_NODELAY.
Fd acceptUntil(int listenFd, Clock::time_point deadline);
// Connects to 127.0.0.1:port, retrying every 20 ms while refused, until the deadline.
// The socket is non-blocking with TCP_NODELAY; invalid Fd on timeout.
Fd connectUntil(uint16_t port, Clock::time_point deadline);
// Opens a serial port path the way a terminal program does (O_RDWR | O_NOCTTY, raw mode
// by cfmakeraw); the descriptor is non-blocking. Invalid Fd on failure.
Fd openPortRaw(const std::string &path, std::string &error);

// Waits until fd is readable (POLLIN or hang-up) or the deadline, or cancel (when given) is
// set; false on timeout or cancel.
bool waitReadable(int fd, Clock::time_point deadline, const std::atomic<bool> *cancel = nullptr);
// Writes all of data to a non-blocking fd, waiting with poll; false on error, deadline or
// cancel.
bool writeAll(int fd, const uint8_t *data, size_t size, Clock::time_point deadline,
              const std::atomic<bool> *cancel = nullptr);

// Incremental Telnet NVT decoder for what a bridge sends with NVT on: IAC IAC is one data
// byte 0xFF, sub-negotiations (IAC SB ... IAC SE) and two- or three-byte commands are
// dropped. State carries over between blocks.
class NvtDecoder
{
public:
    // Decodes size bytes in place; returns the number of data bytes left at the front.
    size_t decode(uint8_t *data, size_t size);

private:
    enum class State { Data, Iac, Option, Sub, SubIac };
    State m_state = State::Data;
};

// The data a run moves: a cyclic pattern repeated up to `total` payload bytes. The pattern
// length is not a power of two, so a lost or repeated block shifts the stream against it.
struct Payload {
    std::vector<uint8_t> pattern;    // one cycle of payload bytes
    uint64_t total = 0;              // payload bytes in the whole stream
    std::vector<uint8_t> escaped;    // the cycle NVT-escaped, once escape() ran
    std::vector<uint32_t> escapedAt; // offset in escaped of each offset in pattern (and the end)
    // Prepares the NVT-escaped cycle, so that sending it costs the harness no work per byte.
    void escape();
    // Random bytes (a fixed seed, so both tools get identical traffic).
    static Payload random(uint64_t total);
    // Every byte 0xFF: the worst case for NVT escaping.
    static Payload allFF(uint64_t total);
};

// Stream markers around the payload: the sender repeats SyncByte until every receiver has
// seen one (so nothing of the payload is sent before the path is up end to end), then sends
// StartByte, then the payload.
inline constexpr uint8_t SyncByte = 0x00;
inline constexpr uint8_t StartByte = 0x01;

// Sending side of one stream. Writes sync bytes until `synced` reaches `receivers`, then
// the start byte and the payload (NVT-escaped on the wire when nvtEscape is set; the
// payload's escape() must have run).
struct StreamSender {
    const Payload *payload = nullptr;
    bool nvtEscape = false;
    const std::atomic<int> *synced = nullptr;
    int receivers = 1;
    std::atomic<bool> *cancel = nullptr; // set by whichever side fails; both sides give up
    Clock::time_point startedAt{};       // when the start byte went out (set by run)
    std::string error;                   // empty on success
    // Runs the whole send on fd before the deadline; false (and error) on failure.
    bool run(int fd, Clock::time_point deadline);

private:
    bool send(int fd, Clock::time_point deadline);
};

// Checks one stream as it arrives: sync bytes, then the start byte, then every payload byte
// against the pattern, and no byte beyond the payload.
class StreamCheck
{
public:
    explicit StreamCheck(const Payload &payload) : m_payload(&payload) {}
    // Takes the next size bytes; false (and error) on a byte before the start that is neither
    // marker, a payload byte that differs, or more bytes than were sent.
    bool take(const uint8_t *data, size_t size, std::string &error);
    bool sawSync() const { return m_sawSync; }
    bool started() const { return m_started; }
    uint64_t received() const { return m_received; }
    bool done() const { return m_received == m_payload->total; }

private:
    const Payload *m_payload;
    bool m_sawSync = false;
    bool m_started = false;
    uint64_t m_received = 0;
    size_t m_offset = 0; // in the pattern
};

// Receiving side of one stream. Counts sync bytes (raising `synced` once), waits for the
// start byte, then compares every payload byte with the expected pattern.
struct StreamReceiver {
    const Payload *payload = nullptr;
    bool nvtDecode = false;
    std::atomic<int> *synced = nullptr;
    std::atomic<bool> *cancel = nullptr; // set by whichever side fails; both sides give up
    uint64_t received = 0;               // payload bytes taken
    Clock::time_point finishedAt{};      // when the last payload byte arrived
    std::string error;                   // empty on success
    // Reads from fd until the whole payload arrived intact, the deadline, or 10 s without
    // any byte; false (and error: timeout or stall with counts, a mismatch with its offset,
    // or an early end) on failure.
    bool run(int fd, Clock::time_point deadline);

private:
    bool receive(int fd, Clock::time_point deadline);
};

// One payload through each of several paths at once, port to TCP or back: one thread writes to
// every path and another reads and checks every path, so that the harness has the same two
// threads whether one path streams or eight. Each path carries the whole payload, with its own
// sync and start bytes; nothing of the payload goes out before every path has carried a sync
// byte end to end.
struct MultiStream {
    const Payload *payload = nullptr;
    std::vector<int> sendFds;       // path k is written here...
    std::vector<int> receiveFds;    // ...and read here (all non-blocking)
    Clock::time_point startedAt{};  // when the first start byte went out
    Clock::time_point finishedAt{}; // when the last path had all of its payload
    std::string error;              // empty on success
    // Runs all paths to the end before the deadline; false (and error: which path, and how it
    // failed, as StreamReceiver tells it) on failure, a stall of 10 s included.
    bool run(Clock::time_point deadline);

private:
    bool send(Clock::time_point deadline, const std::atomic<size_t> &synced,
              std::atomic<bool> &cancel);
    bool receive(Clock::time_point deadline, std::atomic<size_t> &synced, std::atomic<bool> &cancel,
                 std::string &receiveError);
};

// Echoes everything read from fd back to it until stop is set or the deadline passes.
// readAt, when given, receives the time of each read (Clock ticks since its epoch).
void echoLoop(int fd, const std::atomic<bool> &stop, Clock::time_point deadline,
              std::atomic<Clock::rep> *readAt = nullptr);

// Microseconds between two time points.
double microseconds(Clock::time_point from, Clock::time_point to);
