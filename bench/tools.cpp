/*
 * Starts, watches, measures and ends the child processes of a benchmark run: a bridge, for TLS a
 * socat terminator in front of the listener, and optionally an X server with a tray host. Both
 * classes launch through spawn(), which records the pid in the shared table g_children; end() and
 * alive() take it out once the child is reaped, and killAllBridges() signals whatever is still
 * there. A run goes start(), waitForPort(), then sample() and statusKiB() while the process lives,
 * then stop(). Each start() gets its own numbered directory for settings, ports and logs, so
 * makeScratchRoot() has to come first and removeScratchRoot() last.
 */
#include "tools.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{
// Every started bridge, so that a signal or an early exit of the benchmark can kill them.
std::array<std::atomic<pid_t>, 64> g_children{};
// Incremented before use, so the first directory is run-1; shared by all BridgeProcess objects, so
// two of them never write to the same directory.
std::atomic<int> g_runNumber{0};
// Time a bridge gets to end on SIGTERM; generous so that a profiler can write its output.
constexpr auto StopGrace = std::chrono::seconds(5);

// Claims the first zero slot with a compare-and-swap, so a signal handler reading the table sees
// either 0 or a whole pid. With all 64 slots taken the pid is not recorded, and only the death
// signal set in spawn() covers that child.
void remember(pid_t pid)
{
    for (auto &slot : g_children) {
        // A failed exchange overwrites this variable with the pid it found, so it has to be reset
        // to 0 for each slot.
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid))
            return;
    }
}

// Called when a child has been reaped: the kernel may then give its number to another process,
// which killAllBridges() must not hit. A pid that is not in the table changes nothing.
void forget(pid_t pid)
{
    for (auto &slot : g_children) {
        pid_t expected = pid;
        if (slot.compare_exchange_strong(expected, 0))
            return;
    }
}

// Eight lower-case hex digits, the form a dword takes in a .reg file: 4660 becomes 00001234.
std::string hexDword(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// Channel 1 comes from the main fields of setup. What follows depends on otherChannels: when it
// has entries, each becomes a client section and secondLocalPort is not looked at; when it is
// empty, a single section for channel 2 is written from secondLocalPort.
std::string settingsText(const BridgeSetup &setup, const std::string &portDirectory)
{
    std::ostringstream s;
    s << "Windows Registry Editor Version 5.00\n\n"
      << "[HKEY_CURRENT_USER\\Software\\Tamrisk\\Linvar]\n"
      << "\"CreateOnStartUp\"=\"1\"\n"
      << (setup.startHidden ? "\"Minimize\"=\"1\"\n" : "") << "\"PortDirectory\"=\""
      << portDirectory << "\"\n";
    // The count includes channel 1, so two other channels give dword:00000003. Without other
    // channels the value is left out.
    if (!setup.otherChannels.empty())
        s << "\"ChannelCount\"=dword:" << hexDword(unsigned(1 + setup.otherChannels.size()))
          << "\n";
    s << "\n"
      << "[HKEY_CURRENT_USER\\Software\\Tamrisk\\Linvar\\VCP[1]]\n"
      << "\"COMName\"=\"COM6\"\n"
      << "\"Enabled\"=dword:00000001\n"
      << "\"Mode\"=dword:" << hexDword(setup.server ? 1 : 0) << "\n"
      << "\"UseNVT\"=\"" << (setup.nvt ? "1" : "0") << "\"\n"
      << "\"ClientType\"=dword:00000000\n"
      << "\"RemoteIP\"=\"127.0.0.1\"\n"
      << "\"RemotePort\"=dword:" << hexDword(setup.remotePort) << "\n"
      << "\"LocalPort\"=dword:" << hexDword(setup.localPort) << "\n"
      << "\"MaxConnection\"=dword:" << hexDword(unsigned(setup.maxConnection)) << "\n"
      << "\"Trace\"=dword:" << hexDword(setup.trace ? 1 : 0) << "\n";
    // start() passes an empty tlsDir for a plain run, so these lines appear only when remotePort
    // above is the terminator's port.
    if (!setup.tlsDir.empty())
        s << "\"TLS\"=dword:00000001\n"
          << "\"TLSCAFile\"=\"" << setup.tlsDir << "/ca.pem\"\n";
    s << "\n";
    // Channels 2, 3, ...: plain clients of the benchmark, as a user would switch them on.
    for (size_t k = 0; k < setup.otherChannels.size(); ++k)
        s << "[HKEY_CURRENT_USER\\Software\\Tamrisk\\Linvar\\VCP[" << k + 2 << "]]\n"
          << "\"COMName\"=\"COM" << k + 7 << "\"\n"
          << "\"Enabled\"=dword:00000001\n"
          << "\"Mode\"=dword:00000000\n"
          << "\"UseNVT\"=\"0\"\n"
          << "\"ClientType\"=dword:00000000\n"
          << "\"RemoteIP\"=\"127.0.0.1\"\n"
          << "\"RemotePort\"=dword:" << hexDword(setup.otherChannels[k]) << "\n\n";
    // The loop has already written the VCP[2] section; going on would write it a second time.
    if (!setup.otherChannels.empty())
        return s.str();
    s << "[HKEY_CURRENT_USER\\Software\\Tamrisk\\Linvar\\VCP[2]]\n";
    // Port 0 stands for no second server, and the channel is then switched off explicitly.
    if (setup.secondLocalPort != 0)
        s << "\"COMName\"=\"COM7\"\n"
          << "\"Enabled\"=dword:00000001\n"
          << "\"Mode\"=dword:00000001\n"
          << "\"LocalPort\"=dword:" << hexDword(setup.secondLocalPort) << "\n";
    else
        s << "\"Enabled\"=dword:00000000\n";
    return s.str();
}

// A file that is missing or cannot be read gives an empty string, which sample(), statusKiB() and
// logTail() rely on when a process or thread has just gone. Reading to the end of the stream also
// suits /proc files, whose reported size is 0.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts args with env, its output to log; keepFd, when given, becomes descriptor 3 of the
// child. Returns the pid, or -1.
pid_t spawn(std::vector<std::string> args, std::vector<std::string> env, const std::string &log,
            int keepFd = -1)
{
    // The pointers refer to the strings in args and env, which are parameters by value and so live
    // until execve. The arrays are built before the fork because allocating in the child could
    // block on a lock another thread held at that moment.
    std::vector<char *> argv, envp;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // Taken before the fork so that the child can tell whether its parent is still the same one.
    const pid_t parent = ::getpid();
    // A positive pid only means that the fork worked. When execve fails, the child exits with 127,
    // which the parent learns later, through alive() or waitpid.
    const pid_t pid = ::fork();
    if (pid != 0) {
        if (pid > 0)
            remember(pid);
        return pid;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the benchmark died between the fork and the prctl call, the death signal would never
    // come; a changed parent pid reveals this and the child leaves at once.
    if (::getppid() != parent)
        ::_exit(127);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = ::open("/dev/null", O_RDONLY);
    // When the log cannot be opened, the child keeps the benchmark's own stdout and stderr.
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    if (null >= 0)
        ::dup2(null, 0);
    // A copy dup2 makes on another number lacks the close-on-exec flag, so it stays open across
    // execve while the original closes. This comes after the log is on 1 and 2, since the log may
    // itself have been opened as 3.
    if (keepFd >= 0)
        ::dup2(keepFd, 3);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

} // namespace

namespace
{
// True when something listens on 127.0.0.1:port: a bind there fails. (A probing connect
// would reach the benchmark's listener through the terminator and take its one accept.)
bool portTaken(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without a socket nothing can be said about the port; the caller polls, so false just means
    // another try.
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only EADDRINUSE counts as taken; other bind errors report false. The result is stored before
    // close, which could change errno.
    const bool taken =
        ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}
} // namespace

// Runs the steps through the shell one by one and stops at the first that fails, leaving the files
// made so far in place. The result is meant for BridgeSetup::tlsDir.
std::string makeTlsFiles(const std::string &scratchRoot, std::string &error)
{
    const std::string dir = scratchRoot + "/tls";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string openssl = resolveProgram("openssl");
    if (openssl.empty()) {
        error = "--tls needs the openssl command (apt-get install openssl)";
        return {};
    }
    const std::string quiet = " >>" + dir + "/openssl.log 2>&1";
    // With -nodes the private keys are written unencrypted, so neither openssl nor the later socat
    // stops to ask for a passphrase.
    const std::string curve = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The order matters: the x509 step signs server.csr with ca.pem and ca.key, so the authority
    // and the request must exist before it.
    const std::vector<std::string> steps = {
        openssl + " req -x509" + curve + " -keyout " + dir + "/ca.key -out " + dir +
            "/ca.pem -days 2 -subj /CN=bench-authority",
        openssl + " req" + curve + " -keyout " + dir + "/server.key -out " + dir +
            "/server.csr -subj /CN=127.0.0.1",
        "printf 'subjectAltName=IP:127.0.0.1\\n' > " + dir + "/server.ext",
        openssl + " x509 -req -in " + dir + "/server.csr -CA " + dir + "/ca.pem -CAkey " + dir +
            "/ca.key -CAcreateserial -out " + dir + "/server.pem -days 2 -extfile " + dir +
            "/server.ext",
        "chmod 600 " + dir + "/ca.key " + dir + "/server.key"};
    for (const std::string &step : steps) {
        if (std::system((step + quiet).c_str()) != 0) {
            error = "making the TLS files failed: " + step + " (see " + dir + "/openssl.log)";
            return {};
        }
    }
    return dir;
}

// Prepares the directory, then for TLS the terminator, then environment and arguments for the
// tool, and forks last. True means only that the process was forked; waitForPort() tells whether
// the bridge came up.
bool BridgeProcess::start(Tool tool, const std::string &program, const BridgeSetup &setup,
                          const std::string &scratchRoot, std::string &error)
{
    // Ends the processes of an earlier start() before their pids and paths are overwritten, so an
    // object can be used for several runs.
    stop();
    m_dir = scratchRoot + "/run-" + std::to_string(++g_runNumber);
    m_log = m_dir + "/output.log";
    std::error_code ec;
    std::filesystem::create_directories(m_dir, ec);
    // A TLS run: the bridge connects to a terminator that speaks TLS to it and plain TCP to
    // the benchmark's listener, the same socat for both tools.
    BridgeSetup tlsSetup = setup;
    // The floor has no TLS side and goes straight to the listener. The else branch empties tlsDir,
    // so the code below can take a non-empty run.tlsDir to mean that the terminator is up.
    if (!setup.tlsDir.empty() && tool != Tool::Floor) {
        uint16_t tlsPort = 0;
        {
            // Used only to obtain a port number for the terminator. The inner block ends the
            // probe's life before socat is told to listen on that number.
            Fd probe = listenLoopback(tlsPort, error);
            if (!probe.valid())
                return false;
        }
        const std::string socat = resolveProgram("socat");
        // The fork option serves each connection in a child of socat, so the terminator keeps
        // listening; verify=0 asks the bridge for no certificate. With nodelay on both legs, small
        // writes are not held back, which would distort the latency.
        m_terminator =
            spawn({socat,
                   "OPENSSL-LISTEN:" + std::to_string(tlsPort) +
                       ",bind=127.0.0.1,reuseaddr,fork,verify=0,nodelay,cert=" + setup.tlsDir +
                       "/server.pem,key=" + setup.tlsDir + "/server.key",
                   "TCP:127.0.0.1:" + std::to_string(setup.remotePort) + ",nodelay"},
                  {}, m_dir + "/terminator.log");
        // The bridge must not start before the terminator listens, or its first connect would be
        // refused. The port is polled every 10 ms for up to ten seconds.
        const auto ready = Clock::now() + std::chrono::seconds(10);
        bool listening = false;
        while (!listening && Clock::now() < ready) {
            listening = portTaken(tlsPort);
            if (!listening)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The terminator's pid stays in m_terminator on this path; the next stop(), or the
        // destructor, ends it.
        if (!listening) {
            error = "the TLS terminator did not listen";
            return false;
        }
        // The bridge now connects to the terminator, which forwards to setup.remotePort.
        tlsSetup.remotePort = tlsPort;
    } else {
        tlsSetup.tlsDir.clear();
    }
    const BridgeSetup &run = tlsSetup;

    std::vector<std::string> args{program};
    std::vector<std::string> env;
    // The variables filtered out here are dropped for each tool; the branch for ours then adds its
    // own values, so none appears twice.
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        // Ours runs without a window unless the setup asks for one (no display at all).
        if (entry.rfind("XDG_CONFIG_HOME=", 0) != 0 && entry.rfind("QT_QPA_PLATFORM=", 0) != 0 &&
            entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("WAYLAND_DISPLAY=", 0) != 0 &&
            entry.rfind("XDG_RUNTIME_DIR=", 0) != 0 && entry.rfind("XDG_STATE_HOME=", 0) != 0)
            env.push_back(entry);
    }
    if (tool == Tool::Ours) {
        const std::string configDir = m_dir + "/config/linvar";
        std::filesystem::create_directories(configDir, ec);
        const std::string portDirectory = m_dir + "/ports";
        // The temporary stream is closed at the end of the statement, so the settings are on disk
        // before the process that reads them is started.
        std::ofstream(configDir + "/settings.reg", std::ios::binary)
            << settingsText(run, portDirectory);
        // Names follow settingsText(): index 0 is COM6, index 1 is COM7 and so on. A second server
        // from secondLocalPort gets no entry, so waitForPort() does not wait for it.
        m_portPaths.clear();
        for (size_t k = 0; k < 1 + setup.otherChannels.size(); ++k)
            m_portPaths.push_back(portDirectory + "/COM" + std::to_string(k + 6));
        env.push_back("XDG_CONFIG_HOME=" + m_dir + "/config");
        env.push_back("XDG_RUNTIME_DIR=" + m_dir);           // apart from a LINVAR the user runs
        env.push_back("XDG_STATE_HOME=" + m_dir + "/state"); // a trace file stays in the run
        // display only matters together with window. With neither, no display variable reaches the
        // process at all.
        if (setup.window && !setup.display.empty()) {
            env.push_back("DISPLAY=" + setup.display);
            env.push_back("QT_QPA_PLATFORM=xcb");
        } else if (setup.window) {
            env.push_back("QT_QPA_PLATFORM=offscreen"); // the window is shown, off any screen
        }
    } else if (tool == Tool::Socat) {
        // socat makes the link itself, under the same name as channel 1 of ours, so callers use
        // portPath() alike for each tool.
        m_portPaths = {m_dir + "/COM6"};
        // The command a Linux user would pick, with the socket options ours sets too.
        args.push_back("PTY,link=" + m_portPaths.front() + ",raw,echo=0");
        if (run.tlsDir.empty())
            args.push_back("TCP:127.0.0.1:" + std::to_string(run.remotePort) +
                           ",nodelay,keepalive");
        else // socat's TLS client, checking the same authority ours does
            args.push_back("OPENSSL:127.0.0.1:" + std::to_string(run.remotePort) +
                           ",cafile=" + run.tlsDir + "/ca.pem,nodelay,keepalive");
    } else {
        // The floor takes two plain arguments, the link to create and the port to connect to.
        m_portPaths = {m_dir + "/COM6"};
        args.push_back(m_portPaths.front());
        args.push_back(std::to_string(setup.remotePort));
    }

    const pid_t pid = spawn(std::move(args), std::move(env), m_log);
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    m_pid = pid;
    return true;
}

// Checks the links in order and does not look again at one it has seen. lstat shows that the link
// exists, and stat that its target does too, so a dangling link does not count yet.
bool BridgeProcess::waitForPort(Clock::time_point deadline, std::string &error)
{
    size_t up = 0; // the links seen so far, in order
    while (Clock::now() < deadline) {
        struct stat st = {};
        while (up < m_portPaths.size() && ::lstat(m_portPaths[up].c_str(), &st) == 0 &&
               S_ISLNK(st.st_mode) && ::stat(m_portPaths[up].c_str(), &st) == 0)
            ++up;
        if (up == m_portPaths.size())
            return true;
        // Tested after the links, so a bridge that fails early is reported within milliseconds
        // instead of at the deadline.
        if (!alive()) {
            error = "the bridge ended before its port appeared; its output: " + logTail();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    error = "the port " + m_portPaths.at(up) + " did not appear; the bridge's output: " + logTail();
    return false;
}

// Does more than ask: a process that has ended is reaped here and m_pid becomes -1. From then on
// sample() and statusKiB() return zeros, and stop() has no bridge left to signal.
bool BridgeProcess::alive()
{
    if (m_pid <= 0)
        return false;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        forget(m_pid);
        m_pid = -1;
        return false;
    }
    return true;
}

// Gathers cpuSeconds for the process as a whole and the other figures thread by thread. Threads
// that have already ended are missing from the per-thread sums, so those can fall between two
// samples while cpuSeconds does not.
ProcSample BridgeProcess::sample() const
{
    ProcSample result;
    if (m_pid <= 0)
        return result;
    const std::string base = "/proc/" + std::to_string(m_pid);
    const std::string stat = readFile(base + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so counting fields starts after the last one. Adding 2 skips it and the space behind it.
    const auto close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        // After the command name: field 3 (state) on; utime and stime are fields 14 and 15.
        for (int number = 3; number <= 15 && fields >> field; ++number) {
            if (number == 14)
                utime = std::strtoull(field.c_str(), nullptr, 10);
            if (number == 15)
                stime = std::strtoull(field.c_str(), nullptr, 10);
        }
        // Ticks to seconds: utime 150 and stime 50 at 100 ticks per second give 2.0.
        result.cpuSeconds = double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
    }
    if (DIR *tasks = ::opendir((base + "/task").c_str())) {
        while (const dirent *entry = ::readdir(tasks)) {
            if (entry->d_name[0] == '.')
                continue;
            const std::string task = base + "/task/" + entry->d_name;
            // The main thread's id equals the process id.
            const bool main = std::to_string(m_pid) == entry->d_name;
            // The first number in schedstat is the time on CPU, and strtod stops at the space
            // after it. A thread that ended since the directory was read gives an empty text and
            // adds 0.
            result.runNanoseconds += std::strtod(readFile(task + "/schedstat").c_str(), nullptr);
            std::istringstream lines(readFile(task + "/status"));
            std::string line;
            while (std::getline(lines, line)) {
                // The text matches both the voluntary and the nonvoluntary line, so each thread
                // adds two counts.
                if (line.find("ctxt_switches:") == std::string::npos)
                    continue;
                const uint64_t n =
                    std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
                result.switches += n;
                if (main)
                    result.mainSwitches += n;
            }
        }
        ::closedir(tasks);
    }
    return result;
}

// The colon in the prefix keeps a field from matching a longer name that begins the same way.
// strtol skips the blanks and stops before the unit, so "VmRSS:   5120 kB" gives 5120.
long BridgeProcess::statusKiB(const char *field) const
{
    if (m_pid <= 0)
        return 0;
    std::istringstream lines(readFile("/proc/" + std::to_string(m_pid) + "/status"));
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(lines, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return 0;
}

std::string BridgeProcess::logTail() const
{
    std::string text = readFile(m_log);
    // Cut by bytes, not lines, so the text may begin in the middle of a line.
    if (text.size() > 600)
        text = "..." + text.substr(text.size() - 600);
    return text.empty() ? "(none)" : text;
}

namespace
{
// Ends a child: SIGTERM, then SIGKILL after StopGrace; pid becomes -1.
void end(pid_t &pid)
{
    // This guard matters: kill with -1 would signal every process the user may signal, and 0 the
    // benchmark's own process group.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    const auto deadline = Clock::now() + StopGrace;
    // waitpid gives 0 while the child runs; the loop also ends on an error, such as a child that
    // is already reaped. The blocking wait after SIGKILL ends because that signal cannot be caught
    // or ignored.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    forget(pid);
    pid = -1;
}
} // namespace

void BridgeProcess::stop()
{
    // The bridge goes first, while its terminator still serves it. Each has its own StopGrace, so
    // both together can take about ten seconds.
    end(m_pid);
    end(m_terminator);
}

// Xvfb has to serve before trayer starts, because trayer needs the display number that Xvfb
// reports through the pipe.
bool TrayDesktop::start(const std::string &scratchRoot, std::string &error)
{
    stop();
    const std::string xvfb = resolveProgram("Xvfb");
    const std::string trayer = resolveProgram("trayer");
    if (xvfb.empty() || trayer.empty()) {
        error = "no notification area to hide in: needs Xvfb and trayer "
                "(apt-get install xvfb trayer)";
        return false;
    }
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("WAYLAND_DISPLAY=", 0) != 0)
            env.push_back(entry);
    }
    // Xvfb picks a free display and writes its number to descriptor 3 once it serves.
    int ready[2];
    // Close-on-exec keeps both pipe ends out of the started programs, apart from the copy spawn()
    // puts on descriptor 3.
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // The parent closes its write end right afterwards; otherwise read would never report the end
    // of the pipe if Xvfb died.
    m_xvfb = spawn({xvfb, "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                   env, scratchRoot + "/xvfb.log", ready[1]);
    ::close(ready[1]);
    std::string number;
    pollfd p{ready[0], POLLIN, 0};
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    // The number may arrive in pieces, so only the newline marks it as complete. The 100 ms poll
    // lets the deadline be checked while nothing arrives, and a failed fork skips the loop.
    while (m_xvfb > 0 && Clock::now() < deadline && number.find('\n') == std::string::npos) {
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[16];
        const ssize_t n = ::read(ready[0], buf, sizeof buf);
        if (n <= 0)
            break;
        number.append(buf, size_t(n));
    }
    ::close(ready[0]);
    if (number.find('\n') == std::string::npos) {
        error = "Xvfb did not start; its output: " + readFile(scratchRoot + "/xvfb.log");
        stop();
        return false;
    }
    // The text "5\n" from Xvfb becomes ":5". Only trayer gets this variable, as Xvfb was started
    // with env before it was added.
    m_display = ":" + number.substr(0, number.find('\n'));
    env.push_back("DISPLAY=" + m_display);
    m_tray = spawn({trayer, "--edge", "top", "--align", "right", "--height", "24"}, env,
                   scratchRoot + "/trayer.log");
    // The tray host takes the tray's selection soon after it starts; a program that looks
    // before that finds no notification area (the run then shows its window, and says so).
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int status = 0;
    // When waitpid returns the pid, trayer has ended and is now reaped. It is therefore forgotten
    // here and m_tray set to -1, so that stop() does not signal a number that may belong to
    // another process.
    if (m_tray <= 0 || ::waitpid(m_tray, &status, WNOHANG) == m_tray) {
        error = "trayer did not start; its output: " + readFile(scratchRoot + "/trayer.log");
        if (m_tray > 0)
            forget(m_tray);
        m_tray = -1;
        stop();
        return false;
    }
    return true;
}

void TrayDesktop::stop()
{
    // The tray host ends before the X server it is connected to.
    end(m_tray);
    end(m_xvfb);
    m_display.clear();
}

// Covers terminators, Xvfb and trayer as well, since spawn() records them too. It only loads
// atomics and calls kill, and neither reaps the children nor clears the slots.
void killAllBridges()
{
    for (auto &slot : g_children) {
        const pid_t pid = slot.load();
        if (pid > 0)
            ::kill(pid, SIGKILL);
    }
}

// mkdtemp replaces the X characters in name and creates the directory for this user alone. An
// empty result means it failed.
std::string makeScratchRoot()
{
    char name[] = "/tmp/linvar-bench-XXXXXX";
    return ::mkdtemp(name) ? std::string(name) : std::string();
}

// An empty root, as makeScratchRoot() returns on failure, removes nothing. Errors go to ec and are
// ignored, so cleaning up does not throw on a file system error.
void removeScratchRoot(const std::string &root)
{
    std::error_code ec;
    if (!root.empty())
        std::filesystem::remove_all(root, ec);
}

// spawn() uses execve, which does not search PATH, so program names are resolved here first. A
// name with a slash is checked as it stands, without looking at PATH.
std::string resolveProgram(const std::string &name)
{
    auto usable = [](const std::string &path) { return ::access(path.c_str(), X_OK) == 0; };
    if (name.find('/') != std::string::npos) {
        if (!usable(name))
            return {};
        std::error_code ec;
        const auto absolute = std::filesystem::absolute(name, ec);
        return ec ? name : absolute.string();
    }
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry means the current directory, by the usual shell convention.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (usable(candidate))
            return candidate;
    }
    return {};
}
