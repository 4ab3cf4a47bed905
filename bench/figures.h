#pragma once

#include "benchio.h"
#include "tools.h"

#include <array>
#include <cstdint>
#include <string>

// Settings shared by every run.
struct BenchOptions {
    std::string linvar;      // our program
    std::string socat;       // the socat binary
    std::string floor;       // the floor bridge (linvar_floor)
    std::string scratchRoot; // per-benchmark temporary directory
    // --tls: ours and socat reach the benchmark through TLS (ours with TLS on, socat with its
    // OPENSSL address), each through a socat TLS terminator of its own in front of the
    // benchmark's listener; the certificates are made here with openssl. The floor stays
    // plain TCP. Empty: plain TCP for all.
    std::string tlsDir;
    int rounds = 3;           // A B rounds of every figure
    uint64_t mib = 256;       // MiB per throughput run (figures 1, 2, 4, 8a, 10, 11b)
    uint64_t fanoutMib = 64;  // MiB each peer receives in the fan-out run (figure 5)
    int peers = 8;            // peers of the fan-out run
    int roundTrips = 10000;   // measured round trips per latency run (after a warm-up)
    int idleSeconds = 10;     // window of the idle measurement
    int serialRounds = 10;    // rounds of figure 9a/9b, each tool once per round (rotating)
    int serialFlowRounds = 5; // of those, the first ones also run 9c/9d (ours and socat)
    int serialTrips = 5000;   // timed one-thread round trips per run of figure 9
    std::chrono::seconds runTimeout{60}; // bound on any single run
};

// Outcome of one run. A run that lost, added or changed a byte, or timed out, has ok false
// and its figures are not used.
struct RunResult {
    bool ok = false;
    std::string error;
    double mbps = 0;         // payload MB/s (10^6 bytes); aggregate over peers for fan-out
    double cpuPerGiB = 0;    // bridge CPU seconds (utime + stime) per GiB of payload moved
    double medianUs = 0;     // latency runs: median round trip, microseconds
    double p99Us = 0;        // latency runs: 99th percentile round trip, microseconds
    double outLegUs = 0;     // latency runs: median time from the port to the echo peer
    double cpuPerTripUs = 0; // latency runs: bridge CPU time per round trip, microseconds
    long peakKiB = 0;        // VmHWM of the bridge at the end of the run
    long baselineKiB = 0;    // VmRSS of the bridge right after start, before any data
    long anonGrowthKiB = 0;  // highest RssAnon seen during the run minus RssAnon at start
};

enum class Direction { PortToTcp, TcpToPort };

// Figure 4 (and any single tool): one stream of opt.mib MiB through a client channel in one
// direction; allFF picks data of only 0xFF bytes, nvt switches NVT on (ours only).
RunResult runThroughput(const BenchOptions &opt, Tool tool, Direction direction, bool nvt,
                        bool allFF);
// The results of one run of each tool compared in figures 1 to 3 and 9, indexed by Tool.
constexpr size_t ToolCount = 3;
using ToolRuns = std::array<RunResult, ToolCount>;
inline size_t indexOf(Tool tool)
{
    return size_t(tool);
}
const char *nameOf(Tool tool);

// Figures 1 and 2, every tool: opt.mib MiB of random data each through a client channel in
// one direction. The bridges run at once and take turns with 32 MiB streams (who goes first
// rotates), so that a busy stretch of the shared machine falls on all alike; MB/s and CPU are
// summed over each tool's turns.
ToolRuns runThroughputSet(const BenchOptions &opt, Direction direction);
// Figure 3, every tool side by side: opt.roundTrips round trips each of a message of
// messageSize bytes from the port to a TCP echo peer and back. The bridges run at once and
// take turns in blocks of round trips (who goes first rotates), so that a busy moment of the
// shared machine falls on all alike.
ToolRuns runLatencySet(const BenchOptions &opt, size_t messageSize);
// Figure 9, one tool alone: opt.serialTrips round trips of one byte on a single thread, as
// a new user would try it: write the byte to the port, read it at the TCP end, echo it back
// on the same thread, read it from the port. Only this bridge runs; every byte is checked.
RunResult runSerialRoundTrips(const BenchOptions &opt, Tool tool);

// Figure 5 (ours only): a server channel with opt.peers peers, each receiving the whole
// stream of opt.fanoutMib MiB that the local program writes.
RunResult runFanOut(const BenchOptions &opt);

// Idle CPU of one process over the window.
struct IdleFigure {
    bool ok = false;
    std::string error;
    double cpuPercent = 0;           // of one core, from the scheduler's run time
    double tickPercent = 0;          // the same from utime + stime (10 ms resolution)
    double wakeupsPerSecond = 0;     // context switches per second, all threads
    double mainWakeupsPerSecond = 0; // the same, the main thread alone
};
struct IdleResult {
    IdleFigure oursNeverOpened;  // link up, no program has opened the port yet
    IdleFigure oursAfterClose;   // link up, a program opened the port and closed it again
    IdleFigure oursLinkDown;     // connection refused, retried each second
    IdleFigure socatNeverOpened; // socat connected, port not opened (socat ends on a close)
};
// Figure 6, idle part: all four processes side by side over one window of opt.idleSeconds.
IdleResult runIdle(const BenchOptions &opt);

// Figure 8: ours with its main window shown (offscreen platform, channel 1's page current,
// indication running) against ours without a window, both up at once and taking turns as in
// figures 1 and 3, so the cost of the window shows as their ratio.
struct WindowPair {
    RunResult window;
    RunResult bare;
};
WindowPair runWindowThroughputPair(const BenchOptions &opt, Direction direction);
WindowPair runWindowLatencyPair(const BenchOptions &opt, size_t messageSize);
// Idle CPU over one window of opt.idleSeconds of three instances of ours side by side, each
// with two enabled channels and nothing happening (channel 1 a client whose far end refuses,
// retried each second; channel 2 a server without peers): without a window, with its window
// shown (offscreen, channel 1's page), and with its window hidden in the tray since start (the
// Minimize option, on a private Xvfb display with the tray host trayer). The differences are
// what the window costs while someone looks and while nobody does.
struct WindowIdle {
    IdleFigure shown;
    IdleFigure hidden;
    IdleFigure bare;
};
WindowIdle runWindowIdle(const BenchOptions &opt);

// Figure 10: ours with channel 1's traffic trace file on against ours with it off, both up at
// once and taking turns as in figures 1 and 3a, so the cost of the trace shows as their ratio.
// A traced run whose trace file stays empty fails.
struct TracePair {
    RunResult on;
    RunResult off;
};
TracePair runTraceThroughputPair(const BenchOptions &opt, Direction direction);
TracePair runTraceLatencyPair(const BenchOptions &opt, size_t messageSize);

// Figure 11: the cost of the number of channels, ours against itself. The programs run without
// a window; the channels beyond channel 1 are plain clients of the benchmark on 127.0.0.1.
constexpr int ManyChannels = 256; // 11a, 11c-11e: the program with many channels (the most)
constexpr int StreamChannels = 8; // 11b: the channels streaming at once
struct ChannelPair {
    RunResult many; // 11b: StreamChannels channels at once; 11c: beside ManyChannels - 1 others
    RunResult few;  // 11b: channel 1 alone; 11c: beside one other (two channels)
};
struct ChannelIdle {
    IdleFigure many; // ManyChannels channels, half connected, half refused
    IdleFigure few;  // two channels, one connected, one refused
    // From the start to every port there, milliseconds (11d), and VmRSS after the idle
    // window, KiB (11e), of each.
    double manyStartMs = 0, fewStartMs = 0;
    long manyRssKiB = 0, fewRssKiB = 0;
};
// Idle CPU over one window of opt.idleSeconds of two programs side by side, nothing happening:
// ManyChannels enabled client channels (half connected to a quiet listener of the benchmark,
// half to a port that refuses, retried each second) and two (one of each). A run fails when a
// program drops a connection during the window.
ChannelIdle runChannelIdle(const BenchOptions &opt);
// One program with StreamChannels client channels, all connected and their ports open:
// StreamChannels streams port to TCP at once (opt.mib MiB in all, each its share) against
// channel 1 alone (opt.mib MiB). The two sides take turns of 32 MiB of payload (the eight each
// an eighth of it), the one going first alternating from turn to turn, manyFirst saying which
// starts, so that a busy stretch of the shared machine falls on both alike. One thread writes
// to every port and one reads and checks every connection, on both sides alike; MB/s is the
// aggregate from each turn's first start byte to its last payload byte, added up over the
// side's turns.
ChannelPair runChannelStreams(const BenchOptions &opt, bool manyFirst);
// Channel 1 streaming port to TCP (opt.mib MiB) in a program whose ManyChannels - 1 other
// channels are connected and idle, against the same in a program of two (the other connected
// and idle); both up at once, taking turns of 32 MiB, manyFirst saying who goes first in the
// first turn.
ChannelPair runLoneStreamPair(const BenchOptions &opt, bool manyFirst);
// The 1-byte round trip of figure 3a through channel 1 of two programs up at once and taking
// turns in blocks: one with ManyChannels channels (the others connected and idle), one with
// two (the other connected and idle).
ChannelPair runChannelLatencyPair(const BenchOptions &opt);
