#pragma once

#include "benchio.h"

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

// Which bridge a run drives: ours, socat, or the floor (linvar_floor, the least any bridge
// must do).
enum class Tool { Ours, Socat, Floor };

// What the bridge is asked to do in one run.
struct BridgeSetup {
    bool server = false;          // ours only: listen on localPort instead of connecting out
    bool nvt = false;             // ours only: NVT framing on the TCP side
    uint16_t remotePort = 0;      // client role: the benchmark's listener on 127.0.0.1
    uint16_t localPort = 0;       // server role: the port ours listens on
    int maxConnection = 8;        // server role: peers kept at once
    bool window = false;          // ours only: with its main window, on the offscreen platform
    std::string display;          // ours with window: this X display (xcb) instead of offscreen
    bool startHidden = false;     // ours only: the Minimize option (hidden in the tray at start)
    uint16_t secondLocalPort = 0; // ours only: channel 2 enabled as a server on this port
    bool trace = false;           // ours only: the channel's traffic trace file on ("Trace")
    // Ours and socat: over TLS with the authority, certificate and key in this folder
    // (ca.pem, server.pem, server.key), through a socat TLS terminator the process starts in
    // front of remotePort; empty: plain TCP.
    std::string tlsDir;
    // Ours only: channels 2, 3, ... enabled as clients of 127.0.0.1 at these ports ("ChannelCount"
    // one more than their number, port COM7 on); empty: channel 2 as secondLocalPort says.
    std::vector<uint16_t> otherChannels;
};

// CPU and scheduling figures of a process, summed over its threads.
struct ProcSample {
    double cpuSeconds = 0;     // utime + stime from /proc/PID/stat (clock-tick resolution)
    double runNanoseconds = 0; // time on CPU from /proc/PID/task/*/schedstat (precise)
    uint64_t switches = 0;     // voluntary + involuntary context switches of all threads
    uint64_t mainSwitches = 0; // the same of the main thread alone
};

// One bridge process with its own scratch directory: ours with a settings file written
// for the run, or socat joining a pseudo-terminal to TCP. The process is killed when the
// object goes away, and also when the benchmark itself dies.
// Makes ca.pem and, signed by it, server.pem and server.key for 127.0.0.1 with the openssl
// command in <scratchRoot>/tls; returns that folder, or empty with error.
std::string makeTlsFiles(const std::string &scratchRoot, std::string &error);

class BridgeProcess
{
public:
    BridgeProcess() = default;
    BridgeProcess(const BridgeProcess &) = delete;
    BridgeProcess &operator=(const BridgeProcess &) = delete;
    ~BridgeProcess() { stop(); }

    // Starts `program` as the given tool in a fresh directory under scratchRoot. For ours,
    // writes settings.reg with channel 1 from setup (COM6 under a private PortDirectory) and
    // the others as setup says (by default channel 2, disabled); socat and the floor take the
    // client role of setup from their command line. False with error when the process cannot
    // be started.
    bool start(Tool tool, const std::string &program, const BridgeSetup &setup,
               const std::string &scratchRoot, std::string &error);
    // Waits for the links of all the process's ports to appear; false (error names the log)
    // at the deadline or when the process has ended.
    bool waitForPort(Clock::time_point deadline, std::string &error);
    // Path a local program opens: channel 1's port, or (ours with more channels enabled) the
    // port of channel `channel`, counted from 1.
    const std::string &portPath(size_t channel = 1) const { return m_portPaths.at(channel - 1); }
    // Where ours writes channel 1's trace file (its state directory is the run's own).
    std::string traceFile() const { return m_dir + "/state/linvar/trace-COM6.log"; }
    pid_t pid() const { return m_pid; }
    // True while the process runs.
    bool alive();
    // Current CPU figures; zeros when /proc cannot be read.
    ProcSample sample() const;
    // A "VmHWM" / "VmRSS" line of /proc/PID/status, in KiB; 0 when unreadable.
    long statusKiB(const char *field) const;
    // Last lines of the process's own output, for error reports.
    std::string logTail() const;
    // SIGTERM, then SIGKILL after 5 s; reaps the process. Safe to call twice.
    void stop();

private:
    pid_t m_pid = -1;
    pid_t m_terminator = -1; // the socat TLS terminator of a TLS run
    std::string m_dir;
    std::vector<std::string> m_portPaths; // of channel 1, 2, ...
    std::string m_log;
};

// A throwaway X display with a notification area (Xvfb and the tray host trayer), for a
// windowed run that starts hidden in the tray. Both end with the object, and with the
// benchmark.
class TrayDesktop
{
public:
    TrayDesktop() = default;
    TrayDesktop(const TrayDesktop &) = delete;
    TrayDesktop &operator=(const TrayDesktop &) = delete;
    ~TrayDesktop() { stop(); }

    // Starts both, logging under scratchRoot; false with error when a program is missing or
    // does not come up.
    bool start(const std::string &scratchRoot, std::string &error);
    // ":N", the display to run on.
    const std::string &display() const { return m_display; }
    void stop();

private:
    pid_t m_xvfb = -1;
    pid_t m_tray = -1;
    std::string m_display;
};

// Kills every bridge process still running; for the benchmark's signal and exit paths
// (async-signal-safe).
void killAllBridges();

// Directory made for this benchmark run under /tmp; removed by removeScratchRoot.
std::string makeScratchRoot();
void removeScratchRoot(const std::string &root);

// The absolute path of a program found on PATH (or the argument itself when it has a
// slash); empty when not found or not executable.
std::string resolveProgram(const std::string &name);
