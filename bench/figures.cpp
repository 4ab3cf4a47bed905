/*
 * Runs the bridge programs as child processes on loopback and turns what crosses them into
 * throughput, latency, CPU, memory and wake-up figures. A ClientRig brings up one bridge with its
 * TCP peers; StreamRig and EchoRig add the opened port and a workload, checked streams or echoed
 * messages. The run functions bring up one or several rigs, let them take turns so that machine
 * noise is spread between them, and sample the process counters around the work. A rig's up() has
 * to succeed before anything is measured on it. Failures travel as text in a result's error, and
 * ok is set only once the work has succeeded.
 */
#include "figures.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <thread>
#include <tuple>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Counted from after the process starts and shared by all set-up steps of a rig: waiting for the
// port and accepting each channel's connection, not 15 seconds for each of them.
constexpr auto SetupTimeout = std::chrono::seconds(15);
// Untimed trips that go before the recorded ones, so first-use costs such as page faults stay out
// of the percentiles.
constexpr int WarmUpRoundTrips = 200;
constexpr double GiB = 1024.0 * 1024.0 * 1024.0;

// Returns a reference into opt, so opt has to outlive its use. A tool that is neither Ours nor
// Socat gets the floor program.
const std::string &programOf(const BenchOptions &opt, Tool tool)
{
    return tool == Tool::Ours ? opt.linvar : tool == Tool::Socat ? opt.socat : opt.floor;
}

// Ours with more channels than channel 1 (figure 11): channels 2, 3, ... are clients, the first
// `connected` of them each of a quiet listener of its own, the `refused` after them all of one
// port that refuses connections (each retries every second).
struct OtherChannels {
    // Channel 1 is not counted in either number: {3, 4} makes eight channels, of which 1 to 4
    // connect and 5 to 8 are refused.
    int connected = 0;
    int refused = 0;
};

// A client channel joined to a listener of ours: the bridge connects to it.
struct ClientRig {
    Fd listener;
    BridgeProcess bridge;
    Fd tcp;
    std::vector<Fd> otherListeners; // of channels 2, 3, ... that connect
    std::vector<Fd> otherTcp;       // their connections, in the order of the channels
    Fd refusing;                    // holds the refused channels' port, so nobody takes it
    double startMs = 0;             // from the start to every port there, milliseconds

    // Meant to be called once per rig, since the lists of listeners and connections are only
    // appended to. On failure the parts already made stay in the members and go with the rig.
    bool up(const BenchOptions &opt, Tool tool, bool nvt, std::string &error, bool window = false,
            bool trace = false, const OtherChannels &others = {})
    {
        uint16_t port = 0;
        // The listeners come before the bridge: the setup needs their port numbers, and a first
        // connect that found nobody listening would be refused and put the retry delay into the
        // set-up.
        listener = listenLoopback(port, error);
        if (!listener.valid())
            return false;
        BridgeSetup setup;
        setup.nvt = nvt;
        setup.window = window;
        setup.trace = trace;
        setup.remotePort = port;
        setup.tlsDir = opt.tlsDir;
        for (int k = 0; k < others.connected; ++k) {
            uint16_t otherPort = 0;
            otherListeners.push_back(listenLoopback(otherPort, error));
            if (!otherListeners.back().valid())
                return false;
            setup.otherChannels.push_back(otherPort);
        }
        if (others.refused > 0) {
            uint16_t refusedPort = 0;
            refusing = reserveRefusingPort(refusedPort);
            if (!refusing.valid()) {
                error = "no port to refuse connections on";
                return false;
            }
            // One bound but non-listening socket can refuse any number of connects, so the same
            // port is entered once per refused channel. These entries go after the connecting
            // ones, which keeps the connected channels numbered from 2 without gaps.
            setup.otherChannels.insert(setup.otherChannels.end(), size_t(others.refused),
                                       refusedPort);
        }
        // Taken before the process is launched, so startMs covers the launch and the creation of
        // the ports but not the TCP connections accepted further down.
        const auto started = Clock::now();
        if (!bridge.start(tool, programOf(opt, tool), setup, opt.scratchRoot, error))
            return false;
        const auto deadline = Clock::now() + SetupTimeout;
        if (!bridge.waitForPort(deadline, error))
            return false;
        startMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        tcp = acceptUntil(listener.get(), deadline);
        if (!tcp.valid()) {
            error = "the bridge did not connect; its output: " + bridge.logTail();
            return false;
        }
        // Accepting one listener after another loses nothing, because the kernel completes
        // connections on a listening socket and queues them until they are accepted. The order
        // gives otherTcp[k] to channel k + 2: index 0 is channel 2.
        for (size_t k = 0; k < otherListeners.size(); ++k) {
            otherTcp.push_back(acceptUntil(otherListeners[k].get(), deadline));
            if (!otherTcp.back().valid()) {
                error = "channel " + std::to_string(k + 2) +
                        " did not connect; the bridge's output: " + bridge.logTail();
                return false;
            }
        }
        return true;
    }

    // Empty while every connection is open; else which channel's connection the bridge ended
    // (nothing crosses an idle link, so a socket readable with nothing to read was closed).
    std::string droppedConnection() const
    {
        // The bound is inclusive because index 0 stands for channel 1's own connection: with three
        // others k runs 0 to 3 and names channels 1 to 4.
        for (size_t k = 0; k <= otherTcp.size(); ++k) {
            const int fd = k == 0 ? tcp.get() : otherTcp[k - 1].get();
            pollfd p = {fd, POLLIN, 0};
            char byte = 0;
            // recv returns 0 when the peer has closed its side. MSG_PEEK leaves any data in the
            // socket, and the zero poll timeout with MSG_DONTWAIT keeps the check from blocking.
            if (::poll(&p, 1, 0) > 0 && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
                return "channel " + std::to_string(k + 1) + "'s connection ended";
        }
        return {};
    }
};

// Follows the bridge's anonymous resident memory while a run goes on, to tell queue growth
// from code pages that the first data touches.
class MemoryWatch
{
public:
    // Members are initialized in the order of their declaration, so m_peak can copy m_start, and
    // the thread, declared last, finds m_peak and m_stop ready. The starting value is read in the
    // caller's thread, before the run that follows can add to it.
    explicit MemoryWatch(const BridgeProcess &bridge)
        : m_bridge(bridge), m_start(bridge.statusKiB("RssAnon")), m_peak(m_start),
          m_thread([this] { watch(); })
    {
    }
    ~MemoryWatch() { finish(); }
    // Stops watching; returns the highest RssAnon seen minus the one at the start, in KiB.
    long finish()
    {
        // m_peak is a plain long written by the watching thread, so it may be read only after the
        // join. A second call, such as the destructor's, finds nothing to join and gives the same
        // answer.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_peak - m_start;
    }

private:
    void watch()
    {
        // Samples every 5 ms, so a peak that comes and goes between two samples can be missed. The
        // maximum starts at m_start, which keeps the growth from going below zero when memory
        // shrinks.
        while (!m_stop.load()) {
            m_peak = std::max(m_peak, m_bridge.statusKiB("RssAnon"));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Held by reference and read from the watching thread: the bridge must outlive this object.
    const BridgeProcess &m_bridge;
    long m_start = 0;
    long m_peak = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Picks the message that tells the cause. With a = "cancelled" and b = "timeout" the answer is b;
// with b empty it is a, even a cancelled one. The rfind at position 0 matches the word only at the
// very start of the text.
std::string firstError(const std::string &a, const std::string &b)
{
    // A cancelled side only echoes the other one's failure.
    if (!a.empty() && a.rfind("cancelled", 0) != 0)
        return a;
    return b.empty() ? a : b;
}
} // namespace

namespace
{
constexpr uint64_t SegmentBytes = 32 * 1024 * 1024; // one turn of a bridge in a paired run

// A client channel with the port open as a local program: streams run through it one after
// another, and their times and the bridge's CPU time add up.
class StreamRig
{
public:
    // The process and its connection come first, then the port is opened and kept open, so that
    // every later stream() runs over the same two descriptors.
    bool up(const BenchOptions &opt, Tool tool, bool nvt, std::string &error, bool window = false,
            bool trace = false)
    {
        // Kept because only the TCP side carries NVT encoding: each stream decides from its
        // direction which end has to escape or decode.
        m_nvt = nvt;
        if (!m_rig.up(opt, tool, nvt, error, window, trace))
            return false;
        // Read before the port is opened and before any payload, so the resident size is that of a
        // bridge that is connected but has not worked yet.
        baselineKiB = m_rig.bridge.statusKiB("VmRSS");
        m_port = openPortRaw(m_rig.bridge.portPath(), error);
        return m_port.valid();
    }

    // Moves the whole payload in the direction and checks it; false with error on a loss,
    // a change, a stall or the deadline.
    bool stream(const Payload &payload, Direction direction, Clock::time_point deadline,
                std::string &error)
    {
        // Fresh for each stream: the sender waits for this count to rise from 0, so every stream
        // proves its path again with sync bytes before its payload goes out.
        std::atomic<int> synced{0};
        std::atomic<bool> cancel{false};
        StreamSender sender;
        sender.payload = &payload;
        // Towards the port the harness escapes and the bridge has to undo it; from the port the
        // bridge escapes and the receiver below decodes. At most one of the two flags is set for a
        // stream. A payload sent with escaping must have had its escape() called first.
        sender.nvtEscape = m_nvt && direction == Direction::TcpToPort;
        sender.synced = &synced;
        sender.cancel = &cancel;
        StreamReceiver receiver;
        receiver.payload = &payload;
        receiver.nvtDecode = m_nvt && direction == Direction::PortToTcp;
        receiver.synced = &synced;
        receiver.cancel = &cancel;
        const bool out = direction == Direction::PortToTcp;
        const int sendFd = out ? m_port.get() : m_rig.tcp.get();
        const int receiveFd = out ? m_rig.tcp.get() : m_port.get();

        // The watch and the first sample come before either side starts, so memory and CPU spent
        // on the first bytes are counted.
        MemoryWatch memory(m_rig.bridge);
        const ProcSample before = m_rig.bridge.sample();
        bool received = false;
        // The receiver needs a thread of its own, as the sender keeps repeating sync bytes until
        // the receiver has seen one. The plain bool it writes is read only after the join.
        std::thread receiving([&] { received = receiver.run(receiveFd, deadline); });
        const bool sent = sender.run(sendFd, deadline);
        receiving.join();
        const ProcSample after = m_rig.bridge.sample();
        // Keeps the largest growth of a single stream, not the sum: streams that grew by 300 and
        // 500 KiB give 500.
        anonGrowthKiB = std::max(anonGrowthKiB, memory.finish());
        if (!sent || !received) {
            error = firstError(receiver.error, sender.error);
            if (!m_rig.bridge.alive())
                error += "; the bridge ended, its output: " + m_rig.bridge.logTail();
            return false;
        }
        // The time starts at the start byte, so the sync phase is left out of the seconds, while
        // the CPU samples around the stream do include it. Totals are added only here, after
        // success, so a failed stream leaves them as they were.
        seconds += std::chrono::duration<double>(receiver.finishedAt - sender.startedAt).count();
        cpuSeconds += after.cpuSeconds - before.cpuSeconds;
        bytes += payload.total;
        return true;
    }

    // The totals so far as a run's figures.
    RunResult result() const
    {
        // Call it after at least one successful stream, since both rates divide by what was moved.
        // For 64 MiB in 0.5 s with 0.25 s of CPU: 67108864 bytes / 1e6 / 0.5 is 134.2 million
        // bytes per second, and 0.25 s over 1/16 GiB is 4 s per GiB.
        RunResult r;
        r.ok = bytes > 0;
        r.mbps = double(bytes) / 1e6 / seconds;
        r.cpuPerGiB = cpuSeconds / (double(bytes) / GiB);
        r.baselineKiB = baselineKiB;
        // VmHWM is the highest resident size since the process began, so it covers start-up and
        // all streams so far.
        r.peakKiB = m_rig.bridge.statusKiB("VmHWM");
        r.anonGrowthKiB = anonGrowthKiB;
        return r;
    }

    std::string traceFile() const { return m_rig.bridge.traceFile(); }

    long baselineKiB = 0;
    long anonGrowthKiB = 0;
    double seconds = 0;    // from each start byte to the last payload byte received
    double cpuSeconds = 0; // the bridge's utime + stime over the streams
    uint64_t bytes = 0;    // payload moved

private:
    ClientRig m_rig;
    Fd m_port;
    bool m_nvt = false;
};

// Streams opt.mib MiB through bridges that are all up, segment by segment, the one going first
// rotating; fills each one's result, or on a failure its error and, for the others, that they
// stopped because of it.
void streamAlternating(const BenchOptions &opt, Direction direction,
                       const std::vector<StreamRig *> &rigs,
                       const std::vector<RunResult *> &results,
                       const std::vector<const char *> &names)
{
    const uint64_t total = opt.mib * 1024 * 1024;
    // A whole number of segments, at least one even for a small total, with the last one taking
    // the division's remainder. For 100 MiB that is 3 segments: two of 34952533 bytes and a last
    // one of 34952534, together exactly 104857600.
    const uint64_t segments = std::max<uint64_t>(1, total / SegmentBytes);
    const Payload segment = Payload::random(total / segments);
    const Payload last = Payload::random(total - (segments - 1) * segment.total);
    const size_t n = rigs.size();
    // One deadline for all bridges together, so the configured time is multiplied by their number.
    const auto deadline = Clock::now() + opt.runTimeout * long(n);
    for (uint64_t s = 0; s < segments; ++s) {
        for (size_t k = 0; k < n; ++k) {
            // With three bridges segment 0 runs in the order 0, 1, 2, segment 1 in 1, 2, 0 and
            // segment 2 in 2, 0, 1, so none of them gains from a fixed place.
            const size_t who = (s + k) % n;
            std::string error;
            if (!rigs[who]->stream(s + 1 == segments ? last : segment, direction, deadline,
                                   error)) {
                // Results are filled only after the last segment, so a failure in the middle
                // leaves error texts and no partial figures.
                results[who]->error = error;
                for (size_t other = 0; other < n; ++other) {
                    if (other != who)
                        results[other]->error = std::string("stopped: ") + names[who] + " failed";
                }
                return;
            }
        }
    }
    // Replaces each result as a whole, error included; whatever a caller adds to a result has to
    // come after this.
    for (size_t k = 0; k < n; ++k)
        *results[k] = rigs[k]->result();
}

// Pointers to the items, one per tool, in the order of Tool.
template <typename T> std::vector<T *> each(std::array<T, ToolCount> &items)
{
    // The pointers lead into the caller's array, which has to stay in place while they are used.
    std::vector<T *> pointers;
    for (T &item : items)
        pointers.push_back(&item);
    return pointers;
}

// Brings one rig per tool up; false when one did not come up (its error is set, and the
// others' say why they were not measured).
template <typename Rig, typename Up>
bool upAll(std::array<Rig, ToolCount> &rigs, ToolRuns &runs, const Up &up)
{
    // The index is also the Tool value, so rigs, runs and names all line up by it. The first
    // failure ends the loop: later bridges are not started, and those already up stay with the
    // caller's array.
    for (size_t k = 0; k < ToolCount; ++k) {
        if (up(rigs[k], Tool(k), runs[k].error))
            continue;
        for (size_t other = 0; other < ToolCount; ++other) {
            if (other != k)
                runs[other].error = std::string("stopped: ") + nameOf(Tool(k)) +
                                    " did not come up (" + runs[k].error + ")";
        }
        return false;
    }
    return true;
}
} // namespace

// Gives string literals, so the pointers can be kept in lists such as the names passed to
// streamAlternating. A value outside the enumeration gives "?".
const char *nameOf(Tool tool)
{
    switch (tool) {
    case Tool::Ours:
        return "ours";
    case Tool::Socat:
        return "socat";
    case Tool::Floor:
        return "floor";
    }
    return "?";
}

// All bridges are up through the whole run, but only one streams at a time while the others sit
// idle. If one does not come up, nothing is streamed and the runs carry the reasons.
ToolRuns runThroughputSet(const BenchOptions &opt, Direction direction)
{
    ToolRuns runs;
    std::array<StreamRig, ToolCount> rigs;
    if (!upAll(rigs, runs, [&](StreamRig &rig, Tool tool, std::string &error) {
            return rig.up(opt, tool, false, error);
        }))
        return runs;
    std::vector<const char *> names;
    for (size_t k = 0; k < ToolCount; ++k)
        names.push_back(nameOf(Tool(k)));
    streamAlternating(opt, direction, each(rigs), each(runs), names);
    return runs;
}

// One bridge alone, one unbroken payload without segments. The rate counts payload bytes and not
// wire bytes: with NVT on and every byte 0xFF each one travels as two on the TCP side, yet counts
// once.
RunResult runThroughput(const BenchOptions &opt, Tool tool, Direction direction, bool nvt,
                        bool allFF)
{
    RunResult r;
    StreamRig rig;
    if (!rig.up(opt, tool, nvt, r.error))
        return r;
    const uint64_t bytes = opt.mib * 1024 * 1024;
    Payload payload = allFF ? Payload::allFF(bytes) : Payload::random(bytes);
    // Only this direction has the harness sending NVT data; the other way the bridge does the
    // escaping and no escaped copy is needed.
    if (nvt && direction == Direction::TcpToPort)
        payload.escape();
    if (!rig.stream(payload, direction, Clock::now() + opt.runTimeout, r.error))
        return r;
    return rig.result();
}

namespace
{
constexpr int RoundTripBlock = 500; // round trips per turn of one bridge

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    const auto rank = size_t(std::ceil(p * double(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// One bridge with a TCP echo peer on its far side and the port open as a local program.
class EchoRig
{
public:
    // The echo thread uses the connection, the stop flag and the time stamp of this object, so it
    // has to end before the members go; destroying a std::thread that is still joinable would also
    // terminate the program. When up() failed before starting it, there is nothing to join.
    ~EchoRig()
    {
        m_stop = true;
        if (m_echo.joinable())
            m_echo.join();
    }

    // Brings the bridge up and waits until a probe byte comes back; late echoes of earlier
    // probes are drained before any timing.
    bool up(const BenchOptions &opt, Tool tool, Clock::time_point deadline, std::string &error,
            bool window = false, bool trace = false, const OtherChannels &others = {})
    {
        if (!m_rig.up(opt, tool, false, error, window, trace, others))
            return false;
        baselineKiB = m_rig.bridge.statusKiB("VmRSS");
        m_port = openPortRaw(m_rig.bridge.portPath(), error);
        if (!m_port.valid())
            return false;
        // Starts only after the rig is up, when the TCP descriptor is valid. The echo ends at the
        // deadline given here, so timed trips have to use the same deadline or an earlier one.
        m_echo = std::thread(
            [this, deadline] { echoLoop(m_rig.tcp.get(), m_stop, deadline, &m_echoReadAt); });
        std::vector<uint8_t> buffer(64 * 1024);
        bool echoed = false;
        // Sends another probe about every 50 ms, because bytes written before the path is up end
        // to end may get lost. Any data coming back counts; the content is checked only in the
        // timed trips.
        while (!echoed && Clock::now() < deadline) {
            if (!writeAll(m_port.get(), &SyncByte, 1, deadline))
                break;
            if (waitReadable(m_port.get(), Clock::now() + std::chrono::milliseconds(50)))
                echoed = ::read(m_port.get(), buffer.data(), buffer.size()) > 0;
        }
        if (!echoed) {
            error = "no echo came back through the bridge";
            return false;
        }
        // Reads until 100 ms pass in silence. An echo left over from a repeated probe would
        // otherwise be taken for the first bytes of the first round trip and fail it as changed.
        while (waitReadable(m_port.get(), Clock::now() + std::chrono::milliseconds(100)))
            if (::read(m_port.get(), buffer.data(), buffer.size()) <= 0)
                break;
        return true;
    }

    // count round trips of size bytes; their times (and the port-to-echo leg) are appended
    // when record is set. False with error when one fails or comes back changed.
    bool roundTrips(int count, size_t size, bool record, Clock::time_point deadline,
                    std::string &error)
    {
        std::vector<uint8_t> message(size), back(size);
        for (int i = 0; i < count; ++i, ++m_sent) {
            // The content depends on the trip number: trip 0 starts 2, 3, 4 and trip 1 starts 33,
            // 34, 35. A late or repeated echo of the previous message therefore shows up as a
            // change. Filling happens before the clock starts.
            for (size_t j = 0; j < size; ++j)
                message[j] = uint8_t(m_sent * 31 + j + 2);
            const auto start = Clock::now();
            if (!writeAll(m_port.get(), message.data(), size, deadline)) {
                error = "write to the port failed at round trip " + std::to_string(m_sent);
                return false;
            }
            size_t got = 0;
            // The echo may arrive in pieces, so reading goes on until the full size is there.
            // EAGAIN after a wake-up only means waiting again; 0 or another error means the port
            // is gone.
            while (got < size) {
                if (!waitReadable(m_port.get(), deadline)) {
                    error = "round trip " + std::to_string(m_sent) + " timed out";
                    return false;
                }
                const ssize_t n = ::read(m_port.get(), back.data() + got, size - got);
                if (n < 0 && errno == EAGAIN)
                    continue;
                if (n <= 0) {
                    error = "the port closed at round trip " + std::to_string(m_sent);
                    return false;
                }
                got += size_t(n);
            }
            const auto end = Clock::now();
            // Compared after the end time was taken, so the check costs the measured trip nothing.
            if (back != message) {
                error = "round trip " + std::to_string(m_sent) + " came back changed";
                return false;
            }
            if (record) {
                // Taken once, when the first recorded trip has finished, which leaves the warm-up
                // out of the CPU figure. It sits between two trips and so inside no measured time.
                if (samples.empty())
                    m_cpuAtFirst = m_rig.bridge.sample();
                samples.push_back(microseconds(start, end));
                // The echo thread leaves its read time as a bare tick count, because an atomic of
                // that is simple to share. Both threads read the same steady clock, so the two
                // times can be subtracted.
                const Clock::time_point echoed(Clock::duration(m_echoReadAt.load()));
                outLegs.push_back(microseconds(start, echoed));
            }
        }
        return true;
    }

    long peakKiB() const { return m_rig.bridge.statusKiB("VmHWM"); }
    std::string traceFile() const { return m_rig.bridge.traceFile(); }
    // Bridge CPU time per recorded round trip, microseconds.
    double cpuPerTripUs() const
    {
        // Reads the counter at the time of the call, so call it once the trips are over.
        // Nanoseconds become microseconds: 5000000 ns over 500 trips is 10 per trip.
        const double ns = m_rig.bridge.sample().runNanoseconds - m_cpuAtFirst.runNanoseconds;
        return samples.empty() ? 0 : ns / 1000 / double(samples.size());
    }

    std::vector<double> samples; // round trips, microseconds
    std::vector<double> outLegs; // port to echo peer, microseconds
    long baselineKiB = 0;

private:
    ClientRig m_rig;
    Fd m_port;
    std::atomic<bool> m_stop{false};
    std::atomic<Clock::rep> m_echoReadAt{0};
    std::thread m_echo;
    // Runs on over warm-up and all blocks, so message contents and the trip numbers in errors do
    // not start again with each call.
    size_t m_sent = 0;
    ProcSample m_cpuAtFirst;
};

// Round trips of bridges that are all up, with their warm-up, taking turns in blocks (who goes
// first rotates); fills every result. False when a run failed (its error is set, and the
// others' say they were stopped).
bool alternateRoundTrips(const BenchOptions &opt, size_t messageSize, Clock::time_point deadline,
                         const std::vector<EchoRig *> &rigs,
                         const std::vector<RunResult *> &results)
{
    const size_t n = rigs.size();
    // The failing bridge's own error is already in its result, so only the others are marked. It
    // returns false so that callers can pass it straight on.
    const auto stopOthers = [&](size_t who) {
        for (size_t other = 0; other < n; ++other) {
            if (other != who)
                results[other]->error = "stopped: another bridge failed";
        }
        return false;
    };
    // Every bridge is warmed up before the first recorded block, so no warm-up runs in between the
    // blocks being compared.
    for (size_t k = 0; k < n; ++k) {
        if (!rigs[k]->roundTrips(WarmUpRoundTrips, messageSize, false, deadline, results[k]->error))
            return stopOthers(k);
    }
    // The last block is cut to what is left: 1200 trips run as 500, 500 and 200 for each bridge.
    for (int done = 0, block = 0; done < opt.roundTrips; done += RoundTripBlock, ++block) {
        const int count = std::min(RoundTripBlock, opt.roundTrips - done);
        for (size_t k = 0; k < n; ++k) {
            const size_t who = (size_t(block) + k) % n; // who goes first rotates
            if (!rigs[who]->roundTrips(count, messageSize, true, deadline, results[who]->error))
                return stopOthers(who);
        }
    }
    // Reached only when all trips of all bridges succeeded. opt.roundTrips has to be at least 1,
    // since the percentiles need a sample.
    for (size_t k = 0; k < n; ++k) {
        RunResult &r = *results[k];
        r.medianUs = percentile(rigs[k]->samples, 0.5);
        r.p99Us = percentile(rigs[k]->samples, 0.99);
        r.outLegUs = percentile(rigs[k]->outLegs, 0.5);
        r.cpuPerTripUs = rigs[k]->cpuPerTripUs();
        r.ok = true;
    }
    return true;
}
} // namespace

// The deadline is taken before the bridges come up, so set-up time counts against the same limit
// as the trips. Each rig has its own echo thread, which waits idle while another bridge has its
// turn.
ToolRuns runLatencySet(const BenchOptions &opt, size_t messageSize)
{
    ToolRuns runs;
    const auto deadline = Clock::now() + opt.runTimeout;
    std::array<EchoRig, ToolCount> rigs;
    if (!upAll(rigs, runs, [&](EchoRig &rig, Tool tool, std::string &error) {
            return rig.up(opt, tool, deadline, error);
        }))
        return runs;
    if (!alternateRoundTrips(opt, messageSize, deadline, each(rigs), each(runs)))
        return runs;
    // alternateRoundTrips fills in only times and CPU; memory is added here, after the last trip,
    // so the peak covers the whole run.
    for (size_t k = 0; k < ToolCount; ++k) {
        runs[k].baselineKiB = rigs[k].baselineKiB;
        runs[k].peakKiB = rigs[k].peakKiB();
    }
    return runs;
}

// Plays both ends from a single thread: write to the port, read at the TCP end, write back, read
// at the port. With one byte under way at a time and no echo thread, no hand-over between harness
// threads enters the time.
RunResult runSerialRoundTrips(const BenchOptions &opt, Tool tool)
{
    RunResult r;
    ClientRig rig;
    if (!rig.up(opt, tool, false, r.error))
        return r;
    r.baselineKiB = rig.bridge.statusKiB("VmRSS");
    Fd port = openPortRaw(rig.bridge.portPath(), r.error);
    if (!port.valid())
        return r;
    const int portFd = port.get();
    const int tcpFd = rig.tcp.get();
    const auto deadline = Clock::now() + opt.runTimeout;

    // Until the link carries bytes end to end, probes may be lost: repeat one until it comes
    // through, then let late copies arrive and drop them.
    uint8_t buffer[4096];
    bool through = false;
    while (!through && Clock::now() < deadline) {
        if (!writeAll(portFd, &SyncByte, 1, deadline))
            break;
        if (waitReadable(tcpFd, Clock::now() + std::chrono::milliseconds(50)))
            through = ::read(tcpFd, buffer, sizeof buffer) > 0;
    }
    if (!through) {
        r.error = "no byte came through the bridge";
        return r;
    }
    const auto drain = [&](int fd) {
        while (waitReadable(fd, Clock::now() + std::chrono::milliseconds(100)))
            if (::read(fd, buffer, sizeof buffer) <= 0)
                break;
    };
    drain(tcpFd);

    // Reads exactly one byte from fd and checks it; false with r.error otherwise.
    const auto takeOne = [&](int fd, uint8_t expected, int trip, const char *where) {
        // Tries to read first and polls only when nothing is there yet. Asking for a whole buffer
        // rather than one byte is what exposes extra data: a duplicated byte makes n equal to 2
        // and fails the trip.
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n == 1 && buffer[0] == expected)
                return true;
            if (n < 0 && errno == EAGAIN) {
                if (!waitReadable(fd, deadline)) {
                    r.error = "round trip " + std::to_string(trip) + " timed out at " + where;
                    return false;
                }
                continue;
            }
            r.error = "round trip " + std::to_string(trip) + ": " +
                      (n <= 0 ? "the connection ended" : "wrong or extra bytes") + " at " + where;
            return false;
        }
    };
    const int total = WarmUpRoundTrips + opt.serialTrips;
    std::vector<double> samples;
    samples.reserve(size_t(opt.serialTrips));
    ProcSample cpuAtFirst;
    for (int i = 0; i < total; ++i) {
        // The values run from 2 to 251 and then start over, so neighbouring trips differ and a
        // byte left from the one before is noticed.
        const auto byte = uint8_t(2 + i % 250); // never the sync byte
        // Sampled just before the first recorded trip starts, so the CPU difference covers exactly
        // the opt.serialTrips recorded trips and no warm-up.
        if (i == WarmUpRoundTrips)
            cpuAtFirst = rig.bridge.sample();
        const auto start = Clock::now();
        if (!writeAll(portFd, &byte, 1, deadline)) {
            r.error = "write to the port failed at round trip " + std::to_string(i);
            return r;
        }
        if (!takeOne(tcpFd, byte, i, "the TCP end"))
            return r;
        if (!writeAll(tcpFd, &byte, 1, deadline)) {
            r.error = "echo failed at round trip " + std::to_string(i);
            return r;
        }
        if (!takeOne(portFd, byte, i, "the port"))
            return r;
        if (i >= WarmUpRoundTrips)
            samples.push_back(microseconds(start, Clock::now()));
    }
    // Taken before the percentiles are sorted out, right behind the last trip.
    const ProcSample cpuAtEnd = rig.bridge.sample();
    r.medianUs = percentile(samples, 0.5);
    r.p99Us = percentile(samples, 0.99);
    r.cpuPerTripUs =
        (cpuAtEnd.runNanoseconds - cpuAtFirst.runNanoseconds) / 1000 / double(samples.size());
    r.peakKiB = rig.bridge.statusKiB("VmHWM");
    r.ok = true;
    return r;
}

// One writer on the port, opt.peers readers on TCP, with the bridge as the server that copies the
// stream to each of them. Every peer checks the full payload on a thread of its own, and a single
// failing peer fails the run.
RunResult runFanOut(const BenchOptions &opt)
{
    RunResult r;
    BridgeSetup setup;
    setup.server = true;
    setup.localPort = pickFreePort();
    // Set to exactly the number of peers that connect below, so that each of them is admitted.
    setup.maxConnection = opt.peers;
    BridgeProcess bridge;
    if (!bridge.start(Tool::Ours, opt.linvar, setup, opt.scratchRoot, r.error))
        return r;
    const auto setupDeadline = Clock::now() + SetupTimeout;
    if (!bridge.waitForPort(setupDeadline, r.error))
        return r;
    r.baselineKiB = bridge.statusKiB("VmRSS");
    std::vector<Fd> peers;
    for (int k = 0; k < opt.peers; ++k) {
        peers.push_back(connectUntil(setup.localPort, setupDeadline));
        if (!peers.back().valid()) {
            r.error = "peer " + std::to_string(k + 1) +
                      " could not connect; the bridge's output: " + bridge.logTail();
            return r;
        }
    }
    Fd port = openPortRaw(bridge.portPath(), r.error);
    if (!port.valid())
        return r;

    const uint64_t bytes = opt.fanoutMib * 1024 * 1024;
    const Payload payload = Payload::random(bytes);
    std::atomic<int> synced{0};
    std::atomic<bool> cancel{false};
    StreamSender sender;
    sender.payload = &payload;
    sender.synced = &synced;
    // The payload waits until this many receivers have seen a sync byte, so no peer can miss the
    // beginning of the stream.
    sender.receivers = opt.peers;
    sender.cancel = &cancel;
    std::vector<StreamReceiver> receivers(size_t(opt.peers));
    // Chars and not a vector<bool>: each thread writes its own element, and packed bits would
    // share memory between the threads.
    std::vector<char> received(size_t(opt.peers), 0);

    MemoryWatch memory(bridge);
    const ProcSample before = bridge.sample();
    const auto deadline = Clock::now() + opt.runTimeout;
    std::vector<std::thread> threads;
    for (size_t k = 0; k < receivers.size(); ++k) {
        receivers[k].payload = &payload;
        receivers[k].synced = &synced;
        receivers[k].cancel = &cancel;
        // k is captured by value because the loop changes it while the threads run. Both vectors
        // have their final size before the first thread starts, so the elements do not move.
        threads.emplace_back([&, k] { received[k] = receivers[k].run(peers[k].get(), deadline); });
    }
    const bool sent = sender.run(port.get(), deadline);
    for (auto &t : threads)
        t.join();
    const ProcSample after = bridge.sample();
    r.peakKiB = bridge.statusKiB("VmHWM");
    r.anonGrowthKiB = memory.finish();

    std::string error = sent ? std::string() : sender.error;
    Clock::time_point last = sender.startedAt;
    for (size_t k = 0; k < receivers.size(); ++k) {
        if (!received[k])
            error = firstError("peer " + std::to_string(k + 1) + ": " + receivers[k].error, error);
        // The clock stops with the slowest peer, not with the first or the average one.
        last = std::max(last, receivers[k].finishedAt);
    }
    if (!error.empty()) {
        r.error = error;
        return r;
    }
    // Counts every copy: 100 MiB to 8 peers is 800 MiB delivered, and both the rate and the CPU
    // cost are per delivered byte.
    const double delivered = double(bytes) * double(opt.peers);
    r.mbps = delivered / 1e6 / std::chrono::duration<double>(last - sender.startedAt).count();
    r.cpuPerGiB = (after.cpuSeconds - before.cpuSeconds) / (delivered / GiB);
    r.ok = true;
    return r;
}

// Four bridges idle over the same stretch of time, so background activity affects them alike. A
// bridge that fails to come up costs only its own figure; the rest are still measured.
IdleResult runIdle(const BenchOptions &opt)
{
    IdleResult result;
    ClientRig neverOpened, afterClose, socat;
    std::string error;
    if (!neverOpened.up(opt, Tool::Ours, false, error))
        result.oursNeverOpened.error = error;
    if (!afterClose.up(opt, Tool::Ours, false, error))
        result.oursAfterClose.error = error;
    if (!socat.up(opt, Tool::Socat, false, error))
        result.socatNeverOpened.error = error;

    BridgeProcess linkDown;
    uint16_t refusingPort = 0;
    // Held until the function returns, so connects keep being refused during the whole idle
    // window.
    Fd refusing = reserveRefusingPort(refusingPort);
    BridgeSetup setup;
    setup.remotePort = refusingPort;
    if (!refusing.valid())
        result.oursLinkDown.error = "no port to refuse connections on";
    else if (!linkDown.start(Tool::Ours, opt.linvar, setup, opt.scratchRoot, error) ||
             !linkDown.waitForPort(Clock::now() + SetupTimeout, error))
        result.oursLinkDown.error = error;

    if (result.oursAfterClose.error.empty()) {
        // Opened only to be closed again: the descriptor closes at the end of this block, which
        // puts the bridge in the state after a program has used its port and left.
        Fd port = openPortRaw(afterClose.bridge.portPath(), error);
        if (!port.valid())
            result.oursAfterClose.error = error;
    }
    // Let start-up work, the close and the first refused connects settle.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    struct Watched {
        IdleFigure *figure;
        BridgeProcess *bridge;
        ProcSample start;
    };
    std::vector<Watched> watched = {{&result.oursNeverOpened, &neverOpened.bridge, {}},
                                    {&result.oursAfterClose, &afterClose.bridge, {}},
                                    {&result.oursLinkDown, &linkDown, {}},
                                    {&result.socatNeverOpened, &socat.bridge, {}}};
    for (auto &w : watched)
        w.start = w.bridge->sample();
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(opt.idleSeconds));
    // Divides by the time that really passed, as a sleep may last longer than asked.
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    for (auto &w : watched) {
        if (!w.figure->error.empty())
            continue;
        if (!w.bridge->alive()) {
            w.figure->error = "the process ended; its output: " + w.bridge->logTail();
            continue;
        }
        const ProcSample end = w.bridge->sample();
        // Nanoseconds to seconds to percent: 5000000 ns over 10 s is 0.05 percent. The line below
        // gives the same from tick-based time, which is far coarser: at the usual 100 ticks a
        // second a single tick over 10 s is already 0.1 percent.
        w.figure->cpuPercent = (end.runNanoseconds - w.start.runNanoseconds) / 1e9 / seconds * 100;
        w.figure->tickPercent = (end.cpuSeconds - w.start.cpuSeconds) / seconds * 100;
        w.figure->wakeupsPerSecond = double(end.switches - w.start.switches) / seconds;
        w.figure->ok = true;
    }
    return result;
}

// ---- figure 8: the bridge with its main window against the bridge without ----

WindowPair runWindowThroughputPair(const BenchOptions &opt, Direction direction)
{
    WindowPair pair;
    StreamRig window, bare;
    // The || stops at the first failure, so the second bridge is not even started then. Whichever
    // side has no error of its own gets the text saying that the other one stopped it.
    if (!window.up(opt, Tool::Ours, false, pair.window.error, true) ||
        !bare.up(opt, Tool::Ours, false, pair.bare.error)) {
        if (pair.window.error.empty())
            pair.window.error = "stopped: the windowless bridge did not come up";
        if (pair.bare.error.empty())
            pair.bare.error = "stopped: the windowed bridge did not come up";
        return pair;
    }
    streamAlternating(opt, direction, {&window, &bare}, {&pair.window, &pair.bare},
                      {"the windowed bridge", "the windowless bridge"});
    return pair;
}

WindowPair runWindowLatencyPair(const BenchOptions &opt, size_t messageSize)
{
    WindowPair pair;
    const auto deadline = Clock::now() + opt.runTimeout;
    EchoRig window, bare;
    if (!window.up(opt, Tool::Ours, deadline, pair.window.error, true) ||
        !bare.up(opt, Tool::Ours, deadline, pair.bare.error)) {
        if (pair.window.error.empty())
            pair.window.error = "stopped: the other bridge failed";
        if (pair.bare.error.empty())
            pair.bare.error = "stopped: the other bridge failed";
        return pair;
    }
    // The returned flag is not needed: on failure both errors are already in the pair.
    alternateRoundTrips(opt, messageSize, deadline, {&window, &bare}, {&pair.window, &pair.bare});
    return pair;
}

// Compares three bridges over one idle window: without a window, with it shown, and with it hidden
// in a tray. All have their link refused, so the periodic reconnects are the same load for each.
WindowIdle runWindowIdle(const BenchOptions &opt)
{
    WindowIdle result;
    uint16_t refusingPort = 0;
    const Fd refusing = reserveRefusingPort(refusingPort);
    if (!refusing.valid()) {
        result.bare.error = result.shown.error = result.hidden.error =
            "no port to refuse connections on";
        return result;
    }
    // Declared before the bridges, so it is destroyed after them and the hidden window's display
    // lasts as long as its process.
    TrayDesktop desktop;
    std::string trayError;
    // A failure here is not fatal: it becomes the error of the hidden figure alone, and the other
    // two are still measured.
    const bool tray = desktop.start(opt.scratchRoot, trayError);

    struct Watched {
        IdleFigure *figure;
        bool window;
        bool hidden;
        BridgeProcess bridge;
        ProcSample start;
    };
    std::array<Watched, 3> watched{{{&result.bare, false, false, {}, {}},
                                    {&result.shown, true, false, {}, {}},
                                    {&result.hidden, true, true, {}, {}}}};
    for (Watched &w : watched) {
        if (w.hidden && !tray) {
            w.figure->error = trayError;
            continue;
        }
        BridgeSetup setup;
        setup.remotePort = refusingPort;
        setup.secondLocalPort = pickFreePort();
        setup.window = w.window;
        setup.startHidden = w.hidden;
        if (w.hidden)
            setup.display = desktop.display();
        std::string error;
        if (!w.bridge.start(Tool::Ours, opt.linvar, setup, opt.scratchRoot, error) ||
            !w.bridge.waitForPort(Clock::now() + SetupTimeout, error))
            w.figure->error = error;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2)); // start-up work settles
    for (Watched &w : watched)
        w.start = w.bridge.sample();
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(opt.idleSeconds));
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    for (Watched &w : watched) {
        IdleFigure &figure = *w.figure;
        if (!figure.error.empty())
            continue;
        if (!w.bridge.alive()) {
            figure.error = "the process ended; its output: " + w.bridge.logTail();
            continue;
        }
        const ProcSample end = w.bridge.sample();
        figure.cpuPercent = (end.runNanoseconds - w.start.runNanoseconds) / 1e9 / seconds * 100;
        figure.tickPercent = (end.cpuSeconds - w.start.cpuSeconds) / seconds * 100;
        figure.wakeupsPerSecond = double(end.switches - w.start.switches) / seconds;
        figure.mainWakeupsPerSecond = double(end.mainSwitches - w.start.mainSwitches) / seconds;
        figure.ok = true;
    }
    return result;
}

// ---- figure 10: the bridge with its channel's trace file on against the bridge with it off ----

namespace
{
// The traced bridge must really have traced: a run whose trace file stayed empty measured
// nothing of the trace.
void requireTraceFile(const std::string &path, RunResult &r)
{
    struct stat st = {};
    // A run that failed already keeps its own error. Otherwise a missing or empty file turns a
    // successful result into a failed one.
    if (r.ok && (::stat(path.c_str(), &st) != 0 || st.st_size == 0)) {
        r.ok = false;
        r.error = "the trace file " + path + " was not written";
    }
}
} // namespace

TracePair runTraceThroughputPair(const BenchOptions &opt, Direction direction)
{
    TracePair pair;
    StreamRig on, off;
    if (!on.up(opt, Tool::Ours, false, pair.on.error, false, true) ||
        !off.up(opt, Tool::Ours, false, pair.off.error)) {
        if (pair.on.error.empty())
            pair.on.error = "stopped: the bridge without the trace did not come up";
        if (pair.off.error.empty())
            pair.off.error = "stopped: the traced bridge did not come up";
        return pair;
    }
    streamAlternating(opt, direction, {&on, &off}, {&pair.on, &pair.off},
                      {"the traced bridge", "the bridge without the trace"});
    // Has to follow the streaming, which replaces the whole result and would wipe out a verdict
    // given earlier.
    requireTraceFile(on.traceFile(), pair.on);
    return pair;
}

TracePair runTraceLatencyPair(const BenchOptions &opt, size_t messageSize)
{
    TracePair pair;
    const auto deadline = Clock::now() + opt.runTimeout;
    EchoRig on, off;
    if (!on.up(opt, Tool::Ours, deadline, pair.on.error, false, true) ||
        !off.up(opt, Tool::Ours, deadline, pair.off.error)) {
        if (pair.on.error.empty())
            pair.on.error = "stopped: the other bridge failed";
        if (pair.off.error.empty())
            pair.off.error = "stopped: the other bridge failed";
        return pair;
    }
    // On a failure both sides already have their errors, so the file is checked only after a
    // complete run.
    if (alternateRoundTrips(opt, messageSize, deadline, {&on, &off}, {&pair.on, &pair.off}))
        requireTraceFile(on.traceFile(), pair.on);
    return pair;
}

// ---- figure 11: many channels against few ----

namespace
{
constexpr uint64_t MiB = 1024 * 1024;

// The CPU of programs idling side by side over one window of opt.idleSeconds, each into its
// figure unless that failed already; a program that ended or dropped a connection fails.
void idleWindow(const BenchOptions &opt,
                const std::vector<std::pair<IdleFigure *, ClientRig *>> &watched)
{
    // start[k] belongs to watched[k]. All starting samples are taken before the common clock
    // starts.
    std::vector<ProcSample> start;
    for (const auto &[figure, rig] : watched)
        start.push_back(rig->bridge.sample());
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(opt.idleSeconds));
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    for (size_t k = 0; k < watched.size(); ++k) {
        auto &[figure, rig] = watched[k];
        if (!figure->error.empty())
            continue;
        // Asked before the connections are looked at, since a process that has ended also loses
        // those, and its output tells more.
        if (!rig->bridge.alive()) {
            figure->error = "the process ended; its output: " + rig->bridge.logTail();
            continue;
        }
        const ProcSample end = rig->bridge.sample();
        // An empty text means that every connection is still open. A bridge that lost one would
        // idle with less to do, so its figure is refused instead of reported.
        figure->error = rig->droppedConnection();
        if (!figure->error.empty())
            continue;
        figure->cpuPercent = (end.runNanoseconds - start[k].runNanoseconds) / 1e9 / seconds * 100;
        figure->tickPercent = (end.cpuSeconds - start[k].cpuSeconds) / seconds * 100;
        figure->wakeupsPerSecond = double(end.switches - start[k].switches) / seconds;
        figure->mainWakeupsPerSecond = double(end.mainSwitches - start[k].mainSwitches) / seconds;
        figure->ok = true;
    }
}
} // namespace

ChannelIdle runChannelIdle(const BenchOptions &opt)
{
    ChannelIdle result;
    ClientRig many, few;
    // With channel 1 connecting as well, {half - 1, half} gives as many connected as refused
    // channels: for ManyChannels at 16 that is 8 and 8. The small program has the same mix with
    // one of each.
    const int half = ManyChannels / 2;
    // A failed start must leave some text behind, because idleWindow skips a program only by its
    // non-empty error.
    if (!many.up(opt, Tool::Ours, false, result.many.error, false, false, {half - 1, half}) &&
        result.many.error.empty())
        result.many.error = "the program did not come up";
    if (!few.up(opt, Tool::Ours, false, result.few.error, false, false, {0, 1}) &&
        result.few.error.empty())
        result.few.error = "the program did not come up";
    // Start-up work and the first refused connects settle.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    idleWindow(opt, {{&result.many, &many}, {&result.few, &few}});
    // Filled in whatever the outcome was, so they mean something only when the figure of the same
    // program is ok.
    result.manyStartMs = many.startMs;
    result.fewStartMs = few.startMs;
    result.manyRssKiB = many.bridge.statusKiB("VmRSS");
    result.fewRssKiB = few.bridge.statusKiB("VmRSS");
    return result;
}

// Both sides run in one and the same process: the same amount of data goes from port to TCP, once
// spread over StreamChannels channels at a time and once through channel 1 alone. The difference
// is then due to how the data is spread and not to the set-up.
ChannelPair runChannelStreams(const BenchOptions &opt, bool manyFirst)
{
    ChannelPair pair;
    ClientRig rig;
    std::string error;
    std::vector<Fd> ports;
    bool up = rig.up(opt, Tool::Ours, false, error, false, false, {StreamChannels - 1, 0});
    // Channels count from 1 and the vector from 0, so ports[k] is the port of channel k + 1.
    for (size_t channel = 1; up && channel <= size_t(StreamChannels); ++channel) {
        ports.push_back(openPortRaw(rig.bridge.portPath(channel), error));
        up = ports.back().valid();
    }
    if (!up) {
        pair.many.error = pair.few.error = error;
        return pair;
    }
    // Turns of about SegmentBytes of payload a side, a whole number of bytes per channel, so
    // that both sides move exactly opt.mib MiB in all.
    const uint64_t total = opt.mib * MiB;
    const uint64_t turns = std::max<uint64_t>(1, total / SegmentBytes);
    // Dividing and multiplying back rounds down to a multiple of the channel count. With 100 MiB
    // and 8 channels, 3 turns give 34952533, rounded to 34952528, or 4369066 per channel; the last
    // turn takes the remaining 34952544, or 4369068 per channel.
    const uint64_t turnBytes = total / turns / StreamChannels * StreamChannels;
    const uint64_t lastBytes = total - (turns - 1) * turnBytes;
    const Payload alone = Payload::random(turnBytes);
    const Payload aloneLast = Payload::random(lastBytes);
    const Payload share = Payload::random(turnBytes / StreamChannels);
    const Payload shareLast = Payload::random(lastBytes / StreamChannels);
    // What one side has moved so far, over its turns.
    struct Side {
        double seconds = 0;    // from each turn's first start byte to its last payload byte
        double cpuSeconds = 0; // the bridge's utime + stime over the side's turns
        double bytes = 0;      // payload moved, all channels of the side
    };
    Side manySide, fewSide;
    // Both sides share this deadline, so the time allowed for a run is doubled.
    const auto deadline = Clock::now() + opt.runTimeout * 2;
    // The first `paths` channels stream the payload at once; false with r.error on a failure.
    const auto stream = [&](size_t paths, const Payload &payload, Side &side, RunResult &r) {
        MultiStream streams;
        streams.payload = &payload;
        for (size_t k = 0; k < paths; ++k) {
            streams.sendFds.push_back(ports[k].get());
            // Channel 1's connection is kept apart from the others, hence the shift by one: path 3
            // is read at otherTcp[2], which is channel 4, the same one as ports[3].
            streams.receiveFds.push_back(k == 0 ? rig.tcp.get() : rig.otherTcp[k - 1].get());
        }
        const ProcSample before = rig.bridge.sample();
        if (!streams.run(deadline)) {
            r.error = streams.error;
            if (!rig.bridge.alive())
                r.error += "; the bridge ended, its output: " + rig.bridge.logTail();
            return false;
        }
        const ProcSample after = rig.bridge.sample();
        side.seconds +=
            std::chrono::duration<double>(streams.finishedAt - streams.startedAt).count();
        side.cpuSeconds += after.cpuSeconds - before.cpuSeconds;
        // Each path carries the whole payload it is given, so the side has moved that many bytes
        // times the number of paths.
        side.bytes += double(payload.total) * double(paths);
        return true;
    };
    // The sides take turns, the one going first alternating from turn to turn (and, through
    // manyFirst, from round to round), so that a busy stretch of the machine falls on both.
    for (uint64_t t = 0; t < turns; ++t) {
        const bool last = t + 1 == turns;
        for (uint64_t k = 0; k < 2; ++k) {
            // With manyFirst set, turn 0 runs many then few, and turn 1 few then many; with it
            // clear the two orders are swapped.
            const bool many = ((k + t) % 2 == 0) == manyFirst;
            RunResult &r = many ? pair.many : pair.few;
            const bool ok =
                many ? stream(size_t(StreamChannels), last ? shareLast : share, manySide, r)
                     : stream(1, last ? aloneLast : alone, fewSide, r);
            if (!ok) {
                (many ? pair.few : pair.many).error = "stopped: the other side failed";
                return pair;
            }
        }
    }
    for (const auto &[side, r] : {std::pair{&manySide, &pair.many}, {&fewSide, &pair.few}}) {
        r->mbps = side->bytes / 1e6 / side->seconds;
        r->cpuPerGiB = side->cpuSeconds / (side->bytes / GiB);
        // One process serves both sides, so this peak covers the whole run and is no measure of
        // either side alone.
        r->peakKiB = rig.bridge.statusKiB("VmHWM");
        r->ok = true;
    }
    return pair;
}

// Two processes, one with ManyChannels connected channels and one with two, and in both only
// channel 1 streams. What differs is the number of idle channels that the streaming one has beside
// it.
ChannelPair runLoneStreamPair(const BenchOptions &opt, bool manyFirst)
{
    ChannelPair pair;
    ClientRig many, few;
    Fd manyPort, fewPort;
    std::string error;
    // The chain stops at the first step that fails, leaving its reason in the shared error, which
    // then goes to both sides.
    const bool up = many.up(opt, Tool::Ours, false, error, false, false, {ManyChannels - 1, 0}) &&
                    few.up(opt, Tool::Ours, false, error, false, false, {1, 0}) &&
                    (manyPort = openPortRaw(many.bridge.portPath(1), error)).valid() &&
                    (fewPort = openPortRaw(few.bridge.portPath(1), error)).valid();
    if (!up) {
        pair.many.error = pair.few.error = error;
        return pair;
    }
    const uint64_t total = opt.mib * MiB;
    const uint64_t turns = std::max<uint64_t>(1, total / SegmentBytes);
    const uint64_t turnBytes = total / turns;
    const Payload payload = Payload::random(turnBytes);
    // The last turn takes the remainder of the division, so both sides move exactly the same
    // total.
    const Payload last = Payload::random(total - (turns - 1) * turnBytes);
    struct Side {
        double seconds = 0, cpuSeconds = 0, bytes = 0;
    };
    Side sides[2];
    const auto deadline = Clock::now() + opt.runTimeout * 2;
    for (uint64_t t = 0; t < turns; ++t) {
        for (int k = 0; k < 2; ++k) {
            const bool isMany = ((uint64_t(k) + t) % 2 == 0) == manyFirst;
            ClientRig &rig = isMany ? many : few;
            RunResult &r = isMany ? pair.many : pair.few;
            Side &side = sides[isMany ? 0 : 1];
            // A single path through MultiStream keeps the harness at one writing and one reading
            // thread, as in runChannelStreams.
            MultiStream stream;
            stream.payload = t + 1 == turns ? &last : &payload;
            stream.sendFds.push_back(isMany ? manyPort.get() : fewPort.get());
            stream.receiveFds.push_back(rig.tcp.get());
            const ProcSample before = rig.bridge.sample();
            if (!stream.run(deadline)) {
                r.error = stream.error;
                (isMany ? pair.few : pair.many).error = "stopped: the other side failed";
                return pair;
            }
            const ProcSample after = rig.bridge.sample();
            side.seconds +=
                std::chrono::duration<double>(stream.finishedAt - stream.startedAt).count();
            side.cpuSeconds += after.cpuSeconds - before.cpuSeconds;
            side.bytes += double(stream.payload->total);
        }
    }
    for (int k = 0; k < 2; ++k) {
        RunResult &r = k == 0 ? pair.many : pair.few;
        r.mbps = sides[k].bytes / 1e6 / sides[k].seconds;
        r.cpuPerGiB = sides[k].cpuSeconds / (sides[k].bytes / GiB);
        r.ok = true;
    }
    return pair;
}

// One-byte trips over channel 1 of each program, while the other connected channels, ManyChannels
// - 1 of them against a single one, carry nothing.
ChannelPair runChannelLatencyPair(const BenchOptions &opt)
{
    ChannelPair pair;
    const auto deadline = Clock::now() + opt.runTimeout;
    EchoRig many, few;
    if (!many.up(opt, Tool::Ours, deadline, pair.many.error, false, false, {ManyChannels - 1, 0}) ||
        !few.up(opt, Tool::Ours, deadline, pair.few.error, false, false, {1, 0})) {
        if (pair.many.error.empty())
            pair.many.error = "stopped: the other program failed";
        if (pair.few.error.empty())
            pair.few.error = "stopped: the other program failed";
        return pair;
    }
    alternateRoundTrips(opt, 1, deadline, {&many, &few}, {&pair.many, &pair.few});
    return pair;
}
