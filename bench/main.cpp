// Benchmark of the bridge against socat: both tools do the same job in turn, round after
// round, and one table gives the median of every figure with the ratio ours/socat.
#include "figures.h"
#include "tools.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <csignal>
#include <unistd.h>

namespace
{

// What the bridge may hold in queues while data flows, in KiB: every connection (the fan-out
// peers, or the one client link) and the port may each queue up to the engine's bound of
// 256 KiB plus one block read ahead (at most 256 KiB), the client socket reads 256 KiB ahead,
// and one block with its NVT-escaped copy lives in the step's buffers.
constexpr long QueueBoundKiB = 256;
constexpr long BlockKiB = 256;
long memoryBoundKiB(int connections)
{
    return long(connections + 1) * (QueueBoundKiB + BlockKiB) + BlockKiB + 3 * BlockKiB;
}

// The runs that --figures chooses from, one per kind of run. Rows 6a-6e and 7a-7c have no
// runs of their own: they come from the runs of figures 1, 2, 4 and 5.
enum class Figure {
    PortToTcp,
    TcpToPort,
    RoundTrip1,
    RoundTrip64,
    NvtPortToTcp,
    NvtTcpToPort,
    FanOut,
    Idle,
    WindowThroughput,
    WindowRoundTrip,
    WindowIdleCpu,
    SerialRoundTrip,
    SerialToPort,
    SerialFromPort,
    TraceOut,
    TraceIn,
    TraceRoundTrip,
};

// Each run's figure number and the ids of the rows it gives; --figures takes either.
struct FigureIds {
    Figure figure;
    const char *number;
    std::array<const char *, 3> rows;
};
constexpr std::array<FigureIds, 17> figureIds{{
    {Figure::PortToTcp, "1", {"1"}},
    {Figure::TcpToPort, "2", {"2"}},
    {Figure::RoundTrip1, "3", {"3a"}},
    {Figure::RoundTrip64, "3", {"3b"}},
    {Figure::NvtPortToTcp, "4", {"4a"}},
    {Figure::NvtTcpToPort, "4", {"4b"}},
    {Figure::FanOut, "5", {"5"}},
    {Figure::Idle, "6", {"6f", "6g", "6h"}},
    {Figure::WindowThroughput, "8", {"8a"}},
    {Figure::WindowRoundTrip, "8", {"8b"}},
    {Figure::WindowIdleCpu, "8", {"8c", "8d"}},
    {Figure::SerialRoundTrip, "9", {"9a", "9b"}},
    {Figure::SerialToPort, "9", {"9c"}},
    {Figure::SerialFromPort, "9", {"9d"}},
    {Figure::TraceOut, "10", {"10a"}},
    {Figure::TraceIn, "10", {"10b"}},
    {Figure::TraceRoundTrip, "10", {"10c"}},
}};

// The runs asked for by a list such as "2,4" or "3a,9,10c": a whole figure number takes all
// its runs, a row id the run that gives it. Ids compare whole, so "10" is not "1". Empty when
// an id names no run.
std::optional<std::vector<Figure>> parseFigures(const std::string &list)
{
    std::vector<Figure> chosen;
    for (size_t from = 0; from <= list.size();) {
        const size_t comma = std::min(list.find(',', from), list.size());
        const std::string id = list.substr(from, comma - from);
        from = comma + 1;
        bool known = false;
        for (const FigureIds &f : figureIds) {
            const bool named =
                id == f.number || std::any_of(f.rows.begin(), f.rows.end(),
                                              [&](const char *row) { return row && id == row; });
            if (named) {
                known = true;
                if (std::find(chosen.begin(), chosen.end(), f.figure) == chosen.end())
                    chosen.push_back(f.figure);
            }
        }
        if (!known) {
            std::fprintf(stderr, "linvar_bench: --figures: no figure \"%s\"\n", id.c_str());
            return std::nullopt;
        }
    }
    return chosen;
}

void onSignal(int)
{
    killAllBridges();
    ::_exit(130);
}

// All values of one figure for one tool, with the runs that failed.
struct Series {
    std::vector<double> values;
    int failed = 0;
    std::string firstError;

    void add(const RunResult &r, double value)
    {
        if (r.ok) {
            values.push_back(value);
        } else {
            ++failed;
            if (firstError.empty())
                firstError = r.error;
        }
    }
    std::optional<double> median() const
    {
        if (values.empty() || failed > 0)
            return std::nullopt;
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    std::optional<double> maximum() const
    {
        if (values.empty() || failed > 0)
            return std::nullopt;
        return *std::max_element(values.begin(), values.end());
    }
};

// One figure measured for ours and, where socat can do the job, for socat.
struct Compared {
    Series ours;
    Series socat;
};

struct Results {
    Compared portToTcp, tcpToPort, rtt1Median, rtt1P99, rtt64Median, rtt64P99;
    Compared serialMedian, serialP99;      // figure 9: one thread, one bridge at a time
    Compared serialToPort, serialFromPort; // figure 9, throughput with one bridge at a time
    std::vector<double> serialMedianRatios, serialP99Ratios; // per round, ours/socat
    std::vector<double> serialToPortRatios, serialFromPortRatios;
    Series nvtPortToTcp, nvtTcpToPort, fanOut;
    Compared cpuPortToTcp, cpuTcpToPort;
    Series cpuNvtPortToTcp, cpuNvtTcpToPort, cpuFanOut;
    Compared peakKiB, baselineKiB;
    Series anonGrowthKiB;
    IdleResult idle;
    bool idleRun = false;
};

std::string fixed(std::optional<double> value, int decimals)
{
    if (!value)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, *value);
    return text;
}

// Prints one row: label, ours, the comparison value, their ratio, target and verdict.
// check decides the verdict from the ratio (or from ours alone when there is no ratio).
void printRow(const char *label, const Series &ours, const Series *other, int decimals,
              const char *target, const std::function<bool(double ours, double ratio)> &check,
              const char *otherMark = "")
{
    if (ours.values.empty() && ours.failed == 0)
        return; // not measured in this run (--figures, or the budget ran out)
    const auto a = ours.median();
    const auto b = other ? other->median() : std::nullopt;
    std::optional<double> ratio;
    if (a && b && *b > 0)
        ratio = *a / *b;
    std::string verdict = "-";
    if (ours.failed > 0 || (other && other->failed > 0))
        verdict = "FAILED";
    else if (check && a && (ratio || !other))
        verdict = check(*a, ratio.value_or(0)) ? "ok" : "MISS";
    std::string otherText = other ? fixed(b, decimals) + otherMark : "-";
    if (other && other->failed > 0)
        otherText = "failed";
    std::printf("%-46s %10s %10s %8s  %-16s %s\n", label,
                ours.failed > 0 ? "failed" : fixed(a, decimals).c_str(), otherText.c_str(),
                fixed(ratio, 2).c_str(), target, verdict.c_str());
}

void printIdleRow(const char *label, const IdleFigure &ours, const IdleFigure *socat)
{
    auto text = [](const IdleFigure &f) {
        return f.ok ? fixed(f.cpuPercent, 3) : std::string("failed");
    };
    const char *verdict = !ours.ok ? "FAILED" : ours.cpuPercent < 0.1 ? "ok" : "MISS";
    std::printf("%-46s %10s %10s %8s  %-16s %s\n", label, text(ours).c_str(),
                socat ? text(*socat).c_str() : "-", "-", "ours < 0.1 %", verdict);
}

void printErrors(const char *label, const Series &s)
{
    if (s.failed > 0)
        std::printf("  %s: %d run(s) failed; first: %s\n", label, s.failed, s.firstError.c_str());
}

void printIdleError(const char *label, const IdleFigure &f)
{
    if (!f.ok && !f.error.empty())
        std::printf("  %s: %s\n", label, f.error.c_str());
}

// Rows 8c and 8d and the lines under them, from one WindowIdle per round; true when a run
// failed.
bool printWindowIdle(const std::vector<WindowIdle> &rounds)
{
    struct Column {
        const char *name;
        IdleFigure WindowIdle::*figure;
        std::vector<double> cpu, wakeups, mainWakeups;
        int failed = 0;
        std::string firstError;
    };
    std::array<Column, 3> columns{{{"no window", &WindowIdle::bare, {}, {}, {}, 0, {}},
                                   {"shown", &WindowIdle::shown, {}, {}, {}, 0, {}},
                                   {"hidden", &WindowIdle::hidden, {}, {}, {}, 0, {}}}};
    for (const WindowIdle &round : rounds) {
        for (Column &c : columns) {
            const IdleFigure &f = round.*c.figure;
            if (!f.ok) {
                if (c.failed++ == 0)
                    c.firstError = f.error;
                continue;
            }
            c.cpu.push_back(f.cpuPercent);
            c.wakeups.push_back(f.wakeupsPerSecond);
            c.mainWakeups.push_back(f.mainWakeupsPerSecond);
        }
    }
    const auto median = [](std::vector<double> v) -> std::optional<double> {
        if (v.empty())
            return std::nullopt;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const auto figure = [&](const Column &c) {
        return c.failed > 0 ? std::optional<double>() : median(c.cpu);
    };
    const auto bare = figure(columns[0]);
    const auto shown = figure(columns[1]);
    const auto hidden = figure(columns[2]);
    const auto verdict = [](std::optional<double> a, std::optional<double> b, bool good) {
        return !a || !b ? "FAILED" : good ? "ok" : "MISS";
    };
    std::printf("%-46s %10s %10s %8s  %-16s %s\n", "8c idle CPU %, window shown",
                shown ? fixed(shown, 3).c_str() : "failed",
                bare ? fixed(bare, 3).c_str() : "failed", "-", "shown <= 0.2 %",
                verdict(shown, bare, shown && *shown <= 0.2));
    std::printf("%-46s %10s %10s %8s  %-16s %s\n", "8d idle CPU %, window hidden in the tray",
                hidden ? fixed(hidden, 3).c_str() : "failed",
                bare ? fixed(bare, 3).c_str() : "failed", "-", "<= no window+0.05",
                verdict(hidden, bare, hidden && bare && *hidden <= *bare + 0.05));
    std::printf("  8c/8d: two enabled channels, nothing happening (a refused link retried each "
                "second, a server without peers); per round, %% of a core:\n");
    for (const Column &c : columns) {
        std::vector<double> v = c.cpu;
        std::sort(v.begin(), v.end());
        std::printf("    %-9s", c.name);
        for (double x : c.cpu)
            std::printf(" %.3f", x);
        if (!v.empty())
            std::printf("  (min %.3f, median %.3f, max %.3f); wakeups/s %.1f, main thread %.1f",
                        v.front(), v[v.size() / 2], v.back(), *median(c.wakeups),
                        *median(c.mainWakeups));
        std::printf("\n");
        if (c.failed > 0)
            std::printf("  8c/8d %s: %d run(s) failed; first: %s\n", c.name, c.failed,
                        c.firstError.c_str());
    }
    // A build that ticks while hidden looks the same as one whose window was shown because
    // the tray host came too late: say so rather than guess.
    const auto hiddenWakeups = median(columns[2].mainWakeups);
    if (hiddenWakeups && *hiddenWakeups >= 9)
        std::printf("  8d: the hidden window's main thread woke %.1f times a second: it ticks "
                    "while hidden, or found no tray to hide in (then it was shown)\n",
                    *hiddenWakeups);
    return columns[0].failed + columns[1].failed + columns[2].failed > 0;
}

std::string firstLine(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// "socat version 1.7.4.4" or the like, from the program itself.
std::string socatVersion(const std::string &socat)
{
    std::string version = socat;
    if (FILE *out = ::popen(("'" + socat + "' -V 2>/dev/null").c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, out)) {
            const char *found = std::strstr(line, "socat version");
            if (found)
                version = std::string(found).substr(0, std::string(found).find(" on "));
        }
        ::pclose(out);
    }
    return version;
}

void usage()
{
    std::printf(
        "usage: linvar_bench --linvar PATH [options]\n"
        "  --linvar PATH      our program (build/linvar)\n"
        "  --socat PATH       socat to compare with (default: socat on PATH)\n"
        "  --rounds N         A B rounds of every figure (default 3)\n"
        "  --mib N            MiB per throughput run, figures 1, 2, 4 (default 256)\n"
        "  --fanout-mib N     MiB each fan-out peer receives, figure 5 (default: --mib)\n"
        "  --peers N          peers of the fan-out run (default 8)\n"
        "  --round-trips N    timed round trips per latency run (default 10000)\n"
        "  --idle-seconds N   window of the idle CPU measurement (default 10)\n"
        "  --serial-rounds N  rounds of figure 9, ours and socat alternating (default 5)\n"
        "  --serial-trips N   timed one-thread round trips per run of figure 9 (default 5000)\n"
        "  --run-timeout S    bound on one run, seconds (default 60)\n"
        "  --budget S         no new run starts after S seconds (default 270)\n"
        "  --figures LIST     only these figures, e.g. 2,4 or 3a,9c,10 (default\n"
        "                     1,2,3,4,5,6,8,9,10): a figure number takes all its rows, a row\n"
        "                     id (3a, 8c, 10b, ...) the run that gives it; 6 = idle (6f-6h),\n"
        "                     8 = with the main window against without, 10 = with the\n"
        "                     traffic trace on against off; 6a-6e and 7 come with 1, 2, 4, 5\n");
}

} // namespace

int main(int argc, char *argv[])
{
    BenchOptions opt;
    opt.linvar = "./build/linvar";
    opt.socat = "socat";
    std::optional<uint64_t> fanoutMib;
    std::string only = "1,2,3,4,5,6,8,9,10";
    int budgetSeconds = 270;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        auto number = [&](long low, long high) {
            const long value = std::strtol(argv[++i], nullptr, 10);
            if (value < low || value > high) {
                std::fprintf(stderr, "%s: expected %ld..%ld\n", arg.c_str(), low, high);
                std::exit(2);
            }
            return value;
        };
        if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else if (arg == "--linvar" && hasValue) {
            opt.linvar = argv[++i];
        } else if (arg == "--socat" && hasValue) {
            opt.socat = argv[++i];
        } else if (arg == "--rounds" && hasValue) {
            opt.rounds = int(number(1, 50));
        } else if (arg == "--mib" && hasValue) {
            opt.mib = uint64_t(number(1, 16384));
        } else if (arg == "--fanout-mib" && hasValue) {
            fanoutMib = uint64_t(number(1, 16384));
        } else if (arg == "--peers" && hasValue) {
            opt.peers = int(number(1, 64));
        } else if (arg == "--round-trips" && hasValue) {
            opt.roundTrips = int(number(100, 10000000));
        } else if (arg == "--idle-seconds" && hasValue) {
            opt.idleSeconds = int(number(1, 600));
        } else if (arg == "--serial-rounds" && hasValue) {
            opt.serialRounds = int(number(1, 50));
        } else if (arg == "--serial-trips" && hasValue) {
            opt.serialTrips = int(number(100, 10000000));
        } else if (arg == "--run-timeout" && hasValue) {
            opt.runTimeout = std::chrono::seconds(number(5, 3600));
        } else if (arg == "--figures" && hasValue) {
            only = argv[++i];
        } else if (arg == "--budget" && hasValue) {
            budgetSeconds = int(number(10, 36000));
        } else {
            usage();
            return 2;
        }
    }
    opt.fanoutMib = fanoutMib.value_or(opt.mib);
    const auto figures = parseFigures(only);
    if (!figures) {
        usage();
        return 2;
    }
    auto wanted = [&figures](Figure figure) {
        return std::find(figures->begin(), figures->end(), figure) != figures->end();
    };

    const std::string linvar = resolveProgram(opt.linvar);
    const std::string socat = resolveProgram(opt.socat);
    if (linvar.empty() || socat.empty()) {
        std::fprintf(stderr, "linvar_bench: %s not found or not executable\n",
                     linvar.empty() ? opt.linvar.c_str() : opt.socat.c_str());
        return 2;
    }
    opt.linvar = linvar;
    opt.socat = socat;
    opt.scratchRoot = makeScratchRoot();
    if (opt.scratchRoot.empty()) {
        std::perror("linvar_bench: mkdtemp");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGHUP, onSignal);

    const auto began = Clock::now();
    const auto budget = began + std::chrono::seconds(budgetSeconds);
    bool outOfTime = false;
    Results res;
    // Tells how one run went, on stderr.
    auto log = [&](Figure figure, int round, const char *what, const char *who,
                   const RunResult &r) {
        const double at = std::chrono::duration<double>(Clock::now() - began).count();
        const bool serial = figure == Figure::SerialRoundTrip || figure == Figure::SerialToPort ||
                            figure == Figure::SerialFromPort;
        const int rounds = serial ? opt.serialRounds : opt.rounds;
        std::fprintf(stderr, "[%5.1fs] round %d/%d  %-26s %-5s ", at, round, rounds, what, who);
        if (!r.ok)
            std::fprintf(stderr, "FAILED: %s\n", r.error.c_str());
        else if (r.mbps > 0)
            std::fprintf(stderr, "%9.1f MB/s  %.2f CPU s/GiB\n", r.mbps, r.cpuPerGiB);
        else
            std::fprintf(stderr,
                         "median %.1f us  p99 %.1f us  (port->TCP leg %.1f us, CPU %.1f us)\n",
                         r.medianUs, r.p99Us, r.outLegUs, r.cpuPerTripUs);
    };
    // Runs one measurement unless the budget is spent.
    auto run = [&](Figure figure, int round, const char *what, const char *who,
                   const std::function<RunResult()> &body) -> std::optional<RunResult> {
        if (Clock::now() >= budget) {
            outOfTime = true;
            return std::nullopt;
        }
        const RunResult r = body();
        log(figure, round, what, who, r);
        return r;
    };
    auto memory = [&](Compared &peak, Compared &baseline, Series *growth, const RunResult &r,
                      bool ours) {
        if (!r.ok)
            return; // the figure's own row reports the failure
        (ours ? peak.ours : peak.socat).add(r, double(r.peakKiB));
        (ours ? baseline.ours : baseline.socat).add(r, double(r.baselineKiB));
        if (growth)
            growth->add(r, double(r.anonGrowthKiB));
    };

    for (int round = 1; round <= opt.rounds && !outOfTime; ++round) {
        struct Pair {
            Figure figure;
            const char *what;
            Compared *mbps;
            Compared *cpu;
            Direction direction;
        };
        for (const Pair &p : {Pair{Figure::PortToTcp, "1 port->TCP", &res.portToTcp,
                                   &res.cpuPortToTcp, Direction::PortToTcp},
                              Pair{Figure::TcpToPort, "2 TCP->port", &res.tcpToPort,
                                   &res.cpuTcpToPort, Direction::TcpToPort}}) {
            if (!wanted(p.figure))
                continue;
            if (Clock::now() >= budget) {
                outOfTime = true;
                break;
            }
            const ThroughputPair pair = runThroughputPair(opt, p.direction);
            for (const bool ours : {true, false}) {
                const RunResult &r = ours ? pair.ours : pair.socat;
                log(p.figure, round, p.what, ours ? "ours" : "socat", r);
                (ours ? p.mbps->ours : p.mbps->socat).add(r, r.mbps);
                (ours ? p.cpu->ours : p.cpu->socat).add(r, r.cpuPerGiB);
                memory(res.peakKiB, res.baselineKiB, ours ? &res.anonGrowthKiB : nullptr, r, ours);
            }
        }
        for (size_t size : {size_t(1), size_t(64)}) {
            const Figure figure = size == 1 ? Figure::RoundTrip1 : Figure::RoundTrip64;
            if (!wanted(figure))
                continue;
            if (Clock::now() >= budget) {
                outOfTime = true;
                break;
            }
            const LatencyPair pair = runLatencyPair(opt, size);
            Compared &median = size == 1 ? res.rtt1Median : res.rtt64Median;
            Compared &p99 = size == 1 ? res.rtt1P99 : res.rtt64P99;
            for (const bool ours : {true, false}) {
                const RunResult &r = ours ? pair.ours : pair.socat;
                log(figure, round, size == 1 ? "3 round trip 1 B" : "3 round trip 64 B",
                    ours ? "ours" : "socat", r);
                (ours ? median.ours : median.socat).add(r, r.medianUs);
                (ours ? p99.ours : p99.socat).add(r, r.p99Us);
                memory(res.peakKiB, res.baselineKiB, nullptr, r, ours);
            }
        }
        for (Direction d : {Direction::PortToTcp, Direction::TcpToPort}) {
            const bool out = d == Direction::PortToTcp;
            const Figure figure = out ? Figure::NvtPortToTcp : Figure::NvtTcpToPort;
            if (!wanted(figure))
                continue;
            const auto r =
                run(figure, round, out ? "4 NVT 0xFF port->TCP" : "4 NVT 0xFF TCP->port", "ours",
                    [&] { return runThroughput(opt, Tool::Ours, d, true, true); });
            if (!r)
                break;
            (out ? res.nvtPortToTcp : res.nvtTcpToPort).add(*r, r->mbps);
            (out ? res.cpuNvtPortToTcp : res.cpuNvtTcpToPort).add(*r, r->cpuPerGiB);
            memory(res.peakKiB, res.baselineKiB, &res.anonGrowthKiB, *r, true);
        }
        if (!wanted(Figure::FanOut))
            continue;
        if (const auto r =
                run(Figure::FanOut, round, "5 fan-out", "ours", [&] { return runFanOut(opt); })) {
            res.fanOut.add(*r, r->mbps);
            res.cpuFanOut.add(*r, r->cpuPerGiB);
            memory(res.peakKiB, res.baselineKiB, &res.anonGrowthKiB, *r, true);
        }
    }
    // Figure 8: the same bridge with its main window against itself without one.
    Compared windowMbps, windowRtt;     // .ours: with the window, .socat: without
    std::vector<WindowIdle> windowIdle; // one per round
    const bool anyWindow = wanted(Figure::WindowThroughput) || wanted(Figure::WindowRoundTrip) ||
                           wanted(Figure::WindowIdleCpu);
    for (int round = 1; round <= opt.rounds && anyWindow; ++round) {
        if (wanted(Figure::WindowThroughput) || wanted(Figure::WindowRoundTrip)) {
            if (Clock::now() >= budget) {
                outOfTime = true;
                break;
            }
        }
        if (wanted(Figure::WindowThroughput)) {
            const WindowPair flow = runWindowThroughputPair(opt, Direction::PortToTcp);
            log(Figure::WindowThroughput, round, "8 port->TCP", "win", flow.window);
            log(Figure::WindowThroughput, round, "8 port->TCP", "bare", flow.bare);
            windowMbps.ours.add(flow.window, flow.window.mbps);
            windowMbps.socat.add(flow.bare, flow.bare.mbps);
        }
        if (wanted(Figure::WindowRoundTrip)) {
            const WindowPair trips = runWindowLatencyPair(opt, 1);
            log(Figure::WindowRoundTrip, round, "8 round trip 1 B", "win", trips.window);
            log(Figure::WindowRoundTrip, round, "8 round trip 1 B", "bare", trips.bare);
            windowRtt.ours.add(trips.window, trips.window.medianUs);
            windowRtt.socat.add(trips.bare, trips.bare.medianUs);
        }
        if (!wanted(Figure::WindowIdleCpu))
            continue;
        if (Clock::now() >= budget) {
            outOfTime = true;
            break;
        }
        windowIdle.push_back(runWindowIdle(opt));
        const WindowIdle &idle = windowIdle.back();
        const auto cpu = [](const IdleFigure &f) {
            return f.ok ? fixed(f.cpuPercent, 3) : std::string("failed");
        };
        std::fprintf(stderr, "round %d/%d  8 idle CPU %%: no window %s, shown %s, hidden %s\n",
                     round, opt.rounds, cpu(idle.bare).c_str(), cpu(idle.shown).c_str(),
                     cpu(idle.hidden).c_str());
    }
    // Figure 9: never two bridges alive at once; who goes first alternates per round.
    const bool anySerial = wanted(Figure::SerialRoundTrip) || wanted(Figure::SerialToPort) ||
                           wanted(Figure::SerialFromPort);
    for (int round = 1; anySerial && round <= opt.serialRounds && !outOfTime; ++round) {
        RunResult got[2];
        bool complete = true;
        for (int k = 0; k < 2 && wanted(Figure::SerialRoundTrip); ++k) {
            const bool ours = (round + k) % 2 == 1;
            const auto r = run(Figure::SerialRoundTrip, round, "9 round trip 1 B, 1 thread",
                               ours ? "ours" : "socat", [&] {
                                   return runSerialRoundTrips(opt, ours ? Tool::Ours : Tool::Socat);
                               });
            if (!r) {
                complete = false;
                break;
            }
            got[ours ? 0 : 1] = *r;
        }
        if (!complete)
            break;
        for (const bool ours : {true, false}) {
            if (!wanted(Figure::SerialRoundTrip))
                break;
            const RunResult &r = got[ours ? 0 : 1];
            (ours ? res.serialMedian.ours : res.serialMedian.socat).add(r, r.medianUs);
            (ours ? res.serialP99.ours : res.serialP99.socat).add(r, r.p99Us);
        }
        if (got[0].ok && got[1].ok) {
            res.serialMedianRatios.push_back(got[0].medianUs / got[1].medianUs);
            res.serialP99Ratios.push_back(got[0].p99Us / got[1].p99Us);
        }
        // The same for a stream each way: one bridge up at a time, never both.
        for (const auto &[id, direction, what, figure, ratios] :
             {std::tuple{Figure::SerialToPort, Direction::TcpToPort, "9 TCP->port, 1 bridge",
                         &res.serialToPort, &res.serialToPortRatios},
              std::tuple{Figure::SerialFromPort, Direction::PortToTcp, "9 port->TCP, 1 bridge",
                         &res.serialFromPort, &res.serialFromPortRatios}}) {
            if (!wanted(id))
                continue;
            RunResult flow[2];
            bool both = true;
            for (int k = 0; k < 2 && both; ++k) {
                const bool ours = (round + k) % 2 == 1;
                const Direction d = direction;
                const auto r = run(id, round, what, ours ? "ours" : "socat", [&] {
                    return runThroughput(opt, ours ? Tool::Ours : Tool::Socat, d, false, false);
                });
                if (!r)
                    both = false;
                else
                    flow[ours ? 0 : 1] = *r;
            }
            if (!both)
                break;
            figure->ours.add(flow[0], flow[0].mbps);
            figure->socat.add(flow[1], flow[1].mbps);
            if (flow[0].ok && flow[1].ok)
                ratios->push_back(flow[0].mbps / flow[1].mbps);
        }
    }
    // Figure 10: the same bridge with its channel's trace file on against itself with it off.
    Compared traceOut, traceIn, traceRtt; // .ours: trace on, .socat: trace off
    std::vector<double> traceOutRatios, traceInRatios, traceRttRatios; // per round, on/off
    const bool anyTrace =
        wanted(Figure::TraceOut) || wanted(Figure::TraceIn) || wanted(Figure::TraceRoundTrip);
    for (int round = 1; round <= opt.rounds && anyTrace && !outOfTime; ++round) {
        if (Clock::now() >= budget) {
            outOfTime = true;
            break;
        }
        for (const auto &[id, direction, what, figure, ratios] :
             {std::tuple{Figure::TraceOut, Direction::PortToTcp, "10 port->TCP", &traceOut,
                         &traceOutRatios},
              std::tuple{Figure::TraceIn, Direction::TcpToPort, "10 TCP->port", &traceIn,
                         &traceInRatios}}) {
            if (!wanted(id))
                continue;
            const TracePair flow = runTraceThroughputPair(opt, direction);
            log(id, round, what, "trace", flow.on);
            log(id, round, what, "off", flow.off);
            figure->ours.add(flow.on, flow.on.mbps);
            figure->socat.add(flow.off, flow.off.mbps);
            if (flow.on.ok && flow.off.ok)
                ratios->push_back(flow.on.mbps / flow.off.mbps);
        }
        if (!wanted(Figure::TraceRoundTrip))
            continue;
        const TracePair trips = runTraceLatencyPair(opt, 1);
        log(Figure::TraceRoundTrip, round, "10 round trip 1 B", "trace", trips.on);
        log(Figure::TraceRoundTrip, round, "10 round trip 1 B", "off", trips.off);
        traceRtt.ours.add(trips.on, trips.on.medianUs);
        traceRtt.socat.add(trips.off, trips.off.medianUs);
        if (trips.on.ok && trips.off.ok)
            traceRttRatios.push_back(trips.on.medianUs / trips.off.medianUs);
    }
    if (!wanted(Figure::Idle)) {
        // idle CPU left out on request
    } else if (Clock::now() < budget) {
        std::fprintf(stderr, "idle CPU: %d s window...\n", opt.idleSeconds);
        res.idle = runIdle(opt);
        res.idleRun = true;
    } else {
        outOfTime = true;
    }
    removeScratchRoot(opt.scratchRoot);

    // ---- the table ----
    const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
    std::printf("\nLINVAR bridge (%s) against %s\n", linvar.c_str(), socatVersion(socat).c_str());
    std::printf("%d round(s), %llu MiB per throughput run, %llu MiB to each of %d fan-out peers, "
                "%d round trips per latency run; %.0f s; load average at the end: %s\n\n",
                opt.rounds, (unsigned long long)opt.mib, (unsigned long long)opt.fanoutMib,
                opt.peers, opt.roundTrips, elapsed, firstLine("/proc/loadavg").c_str());
    std::printf("%-46s %10s %10s %8s  %-16s %s\n", "figure (median over rounds)", "ours", "socat",
                "ratio", "target", "verdict");
    auto atLeast = [](double limit) {
        return [limit](double, double ratio) { return ratio >= limit; };
    };
    auto atMost = [](double limit) {
        return [limit](double, double ratio) { return ratio <= limit; };
    };
    printRow("1  port->TCP throughput, MB/s", res.portToTcp.ours, &res.portToTcp.socat, 1,
             "ratio >= 1.0", atLeast(1.0));
    printRow("2  TCP->port throughput, MB/s", res.tcpToPort.ours, &res.tcpToPort.socat, 1,
             "ratio >= 1.0", atLeast(1.0));
    printRow("3a round trip 1 B, median, us", res.rtt1Median.ours, &res.rtt1Median.socat, 1,
             "ratio <= 1.0", atMost(1.0));
    printRow("3a round trip 1 B, p99, us", res.rtt1P99.ours, &res.rtt1P99.socat, 1, "ratio <= 1.2",
             atMost(1.2));
    printRow("3b round trip 64 B, median, us", res.rtt64Median.ours, &res.rtt64Median.socat, 1,
             "ratio <= 1.0", atMost(1.0));
    printRow("3b round trip 64 B, p99, us", res.rtt64P99.ours, &res.rtt64P99.socat, 1,
             "ratio <= 1.2", atMost(1.2));
    printRow("9a round trip 1 B, 1 thread, median, us", res.serialMedian.ours,
             &res.serialMedian.socat, 1, "ratio <= 1.0", atMost(1.0));
    printRow("9b round trip 1 B, 1 thread, p99, us", res.serialP99.ours, &res.serialP99.socat, 1,
             "ratio <= 1.1", atMost(1.1));
    printRow("9c TCP->port, 1 bridge at a time, MB/s", res.serialToPort.ours,
             &res.serialToPort.socat, 1, "ratio >= 1.0", atLeast(1.0));
    printRow("9d port->TCP, 1 bridge at a time, MB/s", res.serialFromPort.ours,
             &res.serialFromPort.socat, 1, "ratio >= 1.0", atLeast(1.0));
    printRow("4a NVT on, all 0xFF, port->TCP, MB/s", res.nvtPortToTcp, &res.portToTcp.ours, 1,
             "ratio >= 0.5", atLeast(0.5), "*");
    printRow("4b NVT on, all 0xFF, TCP->port, MB/s", res.nvtTcpToPort, &res.tcpToPort.ours, 1,
             "ratio >= 0.5", atLeast(0.5), "*");
    const std::string fanLabel =
        "5  fan-out to " + std::to_string(opt.peers) + " peers, aggregate MB/s";
    printRow(fanLabel.c_str(), res.fanOut, nullptr, 1, "(report)", nullptr);
    printRow("6a CPU s per GiB, port->TCP", res.cpuPortToTcp.ours, &res.cpuPortToTcp.socat, 2,
             "(report)", nullptr);
    printRow("6b CPU s per GiB, TCP->port", res.cpuTcpToPort.ours, &res.cpuTcpToPort.socat, 2,
             "(report)", nullptr);
    printRow("6c CPU s per GiB, NVT 0xFF port->TCP", res.cpuNvtPortToTcp, nullptr, 2, "(report)",
             nullptr);
    printRow("6d CPU s per GiB, NVT 0xFF TCP->port", res.cpuNvtTcpToPort, nullptr, 2, "(report)",
             nullptr);
    printRow("6e CPU s per GiB delivered, fan-out", res.cpuFanOut, nullptr, 2, "(report)", nullptr);
    if (res.idleRun) {
        printIdleRow("6f idle CPU %, link up, port never opened", res.idle.oursNeverOpened,
                     &res.idle.socatNeverOpened);
        printIdleRow("6g idle CPU %, link up, port closed again", res.idle.oursAfterClose, nullptr);
        printIdleRow("6h idle CPU %, link down, retried each s", res.idle.oursLinkDown, nullptr);
    }
    // Memory in MiB: the peak is the highest of all runs, the baseline the median.
    auto toMiB = [](const Series &kib, bool peak) {
        Series s = kib;
        const auto v = peak ? s.maximum() : s.median();
        s.values.clear();
        if (v)
            s.values.push_back(*v / 1024);
        return s;
    };
    const long boundKiB = memoryBoundKiB(opt.peers);
    const std::string boundText = "<= " + fixed(double(boundKiB) / 1024, 1) + " MiB";
    const Series socatPeak = toMiB(res.peakKiB.socat, true);
    const Series socatBaseline = toMiB(res.baselineKiB.socat, false);
    printRow("7a peak resident (VmHWM) in 1-5, MiB", toMiB(res.peakKiB.ours, true), &socatPeak, 1,
             "(report)", nullptr);
    printRow("7b baseline resident after start, MiB", toMiB(res.baselineKiB.ours, false),
             &socatBaseline, 1, "(report)", nullptr);
    printRow("7c peak heap growth over baseline, MiB", toMiB(res.anonGrowthKiB, true), nullptr, 1,
             boundText.c_str(), [&](double mib, double) { return mib * 1024 <= double(boundKiB); });

    std::printf("\n* ours with NVT off (figures 1 and 2) as the reference.\n");
    bool anyWindowFailed = false;
    if (res.idleRun) {
        const auto &i = res.idle;
        std::printf("Idle wakeups/s (context switches): never opened %.1f, closed again %.1f, "
                    "link down %.1f, socat %.1f; by utime+stime ticks: %s %s %s %s %%\n",
                    i.oursNeverOpened.wakeupsPerSecond, i.oursAfterClose.wakeupsPerSecond,
                    i.oursLinkDown.wakeupsPerSecond, i.socatNeverOpened.wakeupsPerSecond,
                    fixed(i.oursNeverOpened.tickPercent, 2).c_str(),
                    fixed(i.oursAfterClose.tickPercent, 2).c_str(),
                    fixed(i.oursLinkDown.tickPercent, 2).c_str(),
                    fixed(i.socatNeverOpened.tickPercent, 2).c_str());
    }
    const auto measured = [](const Compared &c) {
        return !c.ours.values.empty() || c.ours.failed > 0 || c.socat.failed > 0;
    };
    if (measured(windowMbps) || measured(windowRtt) || !windowIdle.empty()) {
        std::printf("\n%-46s %10s %10s %8s  %-16s %s\n", "figure 8 (median over rounds)", "window",
                    "no window", "ratio", "target", "verdict");
        printRow("8a port->TCP throughput, MB/s", windowMbps.ours, &windowMbps.socat, 1,
                 "ratio >= 0.95", atLeast(0.95));
        printRow("8b round trip 1 B, median, us", windowRtt.ours, &windowRtt.socat, 1,
                 "ratio <= 1.05", atMost(1.05));
        if (!windowIdle.empty())
            anyWindowFailed = printWindowIdle(windowIdle);
        printErrors("8a window", windowMbps.ours);
        printErrors("8a no window", windowMbps.socat);
        printErrors("8b window", windowRtt.ours);
        printErrors("8b no window", windowRtt.socat);
        anyWindowFailed = anyWindowFailed || windowMbps.ours.failed > 0 ||
                          windowMbps.socat.failed > 0 || windowRtt.ours.failed > 0 ||
                          windowRtt.socat.failed > 0;
    }
    const auto spread = [](const char *label, std::vector<double> v) {
        if (v.empty())
            return;
        std::sort(v.begin(), v.end());
        std::printf("%s per round, ours/socat: min %.2f, median %.2f, max %.2f (%zu rounds)\n",
                    label, v.front(), v[v.size() / 2], v.back(), v.size());
    };
    spread("Figure 9a", res.serialMedianRatios);
    spread("Figure 9b", res.serialP99Ratios);
    spread("Figure 9c", res.serialToPortRatios);
    spread("Figure 9d", res.serialFromPortRatios);
    if (outOfTime)
        std::printf("The time budget ran out: some runs were left out (see --budget).\n");

    bool anyTraceFailed = false;
    if (measured(traceOut) || measured(traceIn) || measured(traceRtt)) {
        std::printf("\n%-46s %10s %10s %8s  %-16s %s\n", "figure 10 (median over rounds)",
                    "trace on", "trace off", "ratio", "target", "verdict");
        printRow("10a port->TCP throughput, MB/s", traceOut.ours, &traceOut.socat, 1,
                 "ratio >= 0.7", atLeast(0.7));
        printRow("10b TCP->port throughput, MB/s", traceIn.ours, &traceIn.socat, 1, "ratio >= 0.7",
                 atLeast(0.7));
        printRow("10c round trip 1 B, median, us", traceRtt.ours, &traceRtt.socat, 1,
                 "ratio <= 1.2", atMost(1.2));
        const auto ratioSpread = [](const char *label, std::vector<double> v) {
            if (v.empty())
                return;
            std::sort(v.begin(), v.end());
            std::printf("  %s per round, on/off: min %.2f, median %.2f, max %.2f (%zu rounds)\n",
                        label, v.front(), v[v.size() / 2], v.back(), v.size());
        };
        ratioSpread("10a", traceOutRatios);
        ratioSpread("10b", traceInRatios);
        ratioSpread("10c", traceRttRatios);
        for (const auto &[label, s] : std::vector<std::pair<const char *, const Series *>>{
                 {"10a trace on", &traceOut.ours},
                 {"10a trace off", &traceOut.socat},
                 {"10b trace on", &traceIn.ours},
                 {"10b trace off", &traceIn.socat},
                 {"10c trace on", &traceRtt.ours},
                 {"10c trace off", &traceRtt.socat}}) {
            printErrors(label, *s);
            anyTraceFailed = anyTraceFailed || s->failed > 0;
        }
    }
    bool anyFailed = anyWindowFailed || anyTraceFailed;
    for (const auto &[label, s] : std::vector<std::pair<const char *, const Series *>>{
             {"1 ours", &res.portToTcp.ours},
             {"1 socat", &res.portToTcp.socat},
             {"2 ours", &res.tcpToPort.ours},
             {"2 socat", &res.tcpToPort.socat},
             {"3a ours", &res.rtt1Median.ours},
             {"3a socat", &res.rtt1Median.socat},
             {"3b ours", &res.rtt64Median.ours},
             {"3b socat", &res.rtt64Median.socat},
             {"9 ours", &res.serialMedian.ours},
             {"9 socat", &res.serialMedian.socat},
             {"9c ours", &res.serialToPort.ours},
             {"9c socat", &res.serialToPort.socat},
             {"9d ours", &res.serialFromPort.ours},
             {"9d socat", &res.serialFromPort.socat},
             {"4a", &res.nvtPortToTcp},
             {"4b", &res.nvtTcpToPort},
             {"5", &res.fanOut}}) {
        printErrors(label, *s);
        anyFailed = anyFailed || s->failed > 0;
    }
    if (res.idleRun) {
        printIdleError("6f ours", res.idle.oursNeverOpened);
        printIdleError("6f socat", res.idle.socatNeverOpened);
        printIdleError("6g", res.idle.oursAfterClose);
        printIdleError("6h", res.idle.oursLinkDown);
        anyFailed = anyFailed || !res.idle.oursNeverOpened.ok || !res.idle.oursAfterClose.ok ||
                    !res.idle.oursLinkDown.ok || !res.idle.socatNeverOpened.ok;
    }
    return anyFailed ? 1 : 0;
}
