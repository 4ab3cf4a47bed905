// The tables: the median of every figure with its ratio, target and verdict, and under them
// the spread of the per-round ratios and the first error of every figure that failed.
#include "table.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <utility>

namespace
{

// What the bridge may hold in queues while data flows, in KiB: every connection (the fan-out
// peers, or the one client link) and the port may each queue up to the engine's bound of
// 256 KiB plus one block read ahead (at most 256 KiB), the client socket reads 256 KiB ahead,
// and one block with its NVT-escaped copy lives in the step's buffers.
constexpr long QueueBoundKiB = 256;
constexpr long BlockKiB = 256;
// The + 1 counts the port's own queue beside those of the connections. The single BlockKiB is the
// client socket's read-ahead, and the 3 * BlockKiB is one block plus its escaped copy, which can
// be twice as long because NVT doubles every 0xFF. With 4 connections: 5 * 512 + 256 + 768 = 3584
// KiB, or 3.5 MiB.
long memoryBoundKiB(int connections)
{
    return long(connections + 1) * (QueueBoundKiB + BlockKiB) + BlockKiB + 3 * BlockKiB;
}

// What a row's verdict is decided on.
struct RowFigures {
    // printRow sets ours, oursMax and other only just before it calls a check; the two ratios stay
    // empty when a median is missing or the divisor is not above 0.
    double ours = 0;                  // median over runs
    double oursMax = 0;               // the slowest (or highest) run of ours
    std::optional<double> other;      // median of the comparison column
    std::optional<double> ratio;      // ours / other
    std::optional<double> floorRatio; // ours / floor
};
using Check = std::function<bool(const RowFigures &)>;

// For figures where more is better. An empty ratio counts as not met, so the test for it must come
// before the dereference.
Check atLeast(double limit)
{
    return [limit](const RowFigures &f) { return f.ratio && *f.ratio >= limit; };
}

// The mirror of atLeast, for times, where less is better; an empty ratio fails here too.
Check atMost(double limit)
{
    return [limit](const RowFigures &f) { return f.ratio && *f.ratio <= limit; };
}

// A round trip: at most `limit` of socat's and `floorLimit` of the floor's median; with
// everyRun, no run of ours slower than socat's median either.
Check roundTrip(double limit, double floorLimit, bool everyRun)
{
    // Captures by value, because the returned function outlives the parameters. A missing floor
    // ratio fails the check, so the floor must have been measured for an ok. oursMax is held
    // against socat's median and not its slowest run: ours at 70, 75 and 105 us against a socat
    // median of 100 passes 0.8 with 0.75 but fails everyRun on the 105.
    return [=](const RowFigures &f) {
        return f.ratio && *f.ratio <= limit && f.floorRatio && *f.floorRatio <= floorLimit &&
               (!everyRun || (f.other && f.oursMax <= *f.other));
    };
}

// True when the figure has a value or a failed run (else it was left out).
bool measured(const Compared &c)
{
    // Decides whether a whole table or a note is printed. A failed run counts as measured, so that
    // a figure with nothing but failures still shows up.
    return !c.ours.values.empty() || c.ours.failed > 0 || c.socat.failed > 0;
}

// Eight string columns, numbers included, so that "-" and "failed" fit where a value would stand.
// Each use must pass exactly eight C strings, and the header rows go through the same format to
// stay aligned with the rows below. The widths are minimums: a longer label pushes its row to the
// right and is not cut.
constexpr const char *RowFormat = "%-44s %9s %9s %9s %6s %6s  %-22s %s\n";

// Prints one row: label, ours, the comparison value, the floor, the ratios of ours to both,
// target and verdict. check decides the verdict (from ours alone when there is no comparison).
void printRow(const char *label, const Series &ours, const Series *other, int decimals,
              const char *target, const Check &check, const char *otherMark = "",
              const Series *floor = nullptr)
{
    if (ours.values.empty() && ours.failed == 0)
        return; // not measured in this run (--figures, or the budget ran out)
    // Series::median is empty as soon as one run failed, so a single failure also leaves the
    // ratios below empty.
    const auto a = ours.median();
    const auto b = other ? other->median() : std::nullopt;
    const auto c = floor ? floor->median() : std::nullopt;
    RowFigures f;
    // A median of 0 in the comparison would make the division meaningless; the ratio then stays
    // empty and prints as "-".
    if (a && b && *b > 0)
        f.ratio = *a / *b;
    if (a && c && *c > 0)
        f.floorRatio = *a / *c;
    std::string verdict = "-";
    // A failed run in any series shown outranks the check, even in a column the target does not
    // mention: a failed floor run marks the throughput rows FAILED too.
    if (ours.failed > 0 || (other && other->failed > 0) || (floor && floor->failed > 0)) {
        // An empty check, passed as nullptr by the "(report)" rows, leaves the verdict at "-". So
        // does a comparison series that yields no ratio, be it without values or with a median of
        // 0. Without a comparison series the check runs on f.ours alone.
        verdict = "FAILED";
    } else if (check && a && (f.ratio || !other)) {
        f.ours = *a;
        // The median and the maximum are empty under the same conditions, so with a median at hand
        // the fallback is not reached.
        f.oursMax = ours.maximum().value_or(*a);
        f.other = b;
        verdict = check(f) ? "ok" : "MISS";
    }
    // Tells three cases apart: no series at all gives "-", a series with a failed run gives
    // "failed", and otherwise the median is printed, which fixed() turns into "-" when there are
    // no values.
    const auto column = [&](const Series *s, std::optional<double> v, const char *mark) {
        if (!s)
            return std::string("-");
        return s->failed > 0 ? std::string("failed") : fixed(v, decimals) + mark;
    };
    // The strings made by fixed() and column() are temporaries that live until the end of this
    // statement, so their c_str() pointers hold for the printf but must not be stored beyond it.
    std::printf(RowFormat, label, ours.failed > 0 ? "failed" : fixed(a, decimals).c_str(),
                column(other, b, otherMark).c_str(), column(floor, c, "").c_str(),
                fixed(f.ratio, 2).c_str(), fixed(f.floorRatio, 2).c_str(), target, verdict.c_str());
}

// Unlike printRow this always prints its row, so callers must check idleRun first. The comparison
// is for reading only: a failed socat figure shows as "failed" in its column but leaves the
// verdict to ours.
void printIdleRow(const char *label, const IdleFigure &ours, const IdleFigure *socat)
{
    auto text = [](const IdleFigure &f) {
        return f.ok ? fixed(f.cpuPercent, 3) : std::string("failed");
    };
    // The target is absolute and strict: 0.099 % is ok, 0.1 % is a MISS.
    const char *verdict = !ours.ok ? "FAILED" : ours.cpuPercent < 0.1 ? "ok" : "MISS";
    std::printf(RowFormat, label, text(ours).c_str(), socat ? text(*socat).c_str() : "-", "-", "-",
                "-", "ours < 0.1 %", verdict);
}

void printErrors(const char *label, const Series &s)
{
    if (s.failed > 0)
        std::printf("  %s: %d run(s) failed; first: %s\n", label, s.failed, s.firstError.c_str());
}

// Prints nothing for a failure that left no message; printFailures counts that failure all the
// same.
void printIdleError(const char *label, const IdleFigure &f)
{
    if (!f.ok && !f.error.empty())
        std::printf("  %s: %s\n", label, f.error.c_str());
}

// Rows 8c and 8d and the lines under them, from one WindowIdle per round; true when a run
// failed.
bool printWindowIdle(const std::vector<WindowIdle> &rounds)
{
    // One column of rounds for each window state. The member pointer picks the state's figure out
    // of a WindowIdle, so that one loop can fill all three.
    struct Column {
        const char *name;
        IdleFigure WindowIdle::*figure;
        std::vector<double> cpu, wakeups, mainWakeups;
        int failed = 0;
        std::string firstError;
    };
    // The order matters: the code below reads index 0 as no window, 1 as shown and 2 as hidden.
    std::array<Column, 3> columns{{{"no window", &WindowIdle::bare, {}, {}, {}, 0, {}},
                                   {"shown", &WindowIdle::shown, {}, {}, {}, 0, {}},
                                   {"hidden", &WindowIdle::hidden, {}, {}, {}, 0, {}}}};
    for (const WindowIdle &round : rounds) {
        for (Column &c : columns) {
            const IdleFigure &f = round.*c.figure;
            if (!f.ok) {
                // Only the first failure of a column keeps its message; the later ones are just
                // counted.
                if (c.failed++ == 0)
                    c.firstError = f.error;
                // A failed round adds to none of the three vectors, so they keep equal lengths.
                // The dereferences of the wakeup medians further down rely on that.
                continue;
            }
            c.cpu.push_back(f.cpuPercent);
            c.wakeups.push_back(f.wakeupsPerSecond);
            c.mainWakeups.push_back(f.mainWakeupsPerSecond);
        }
    }
    // Takes its vector by value, so sorting leaves the caller's round order alone. With an even
    // count it gives the upper of the two middle values, not their mean as Series::median does:
    // 0.1 and 0.2 give 0.2 here and 0.15 there.
    const auto median = [](std::vector<double> v) -> std::optional<double> {
        if (v.empty())
            return std::nullopt;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    // Follows the rule of Series::median: one failed round voids the column's figure, so its row
    // says "failed" even if other rounds went well.
    const auto figure = [&](const Column &c) {
        return c.failed > 0 ? std::optional<double>() : median(c.cpu);
    };
    const auto bare = figure(columns[0]);
    const auto shown = figure(columns[1]);
    const auto hidden = figure(columns[2]);
    // Needs both medians, so a failed run without a window fails 8c and 8d alike. The argument
    // good is evaluated before the call, which is why the callers test their optionals again
    // inside that expression.
    const auto verdict = [](std::optional<double> a, std::optional<double> b, bool good) {
        return !a || !b ? "FAILED" : good ? "ok" : "MISS";
    };
    std::printf(RowFormat, "8c idle CPU %, window shown",
                shown ? fixed(shown, 3).c_str() : "failed",
                bare ? fixed(bare, 3).c_str() : "failed", "-", "-", "-", "shown <= 0.2 %",
                verdict(shown, bare, shown && *shown <= 0.2));
    // The margin is added, not multiplied, and is in percent of a core: with 0.020 without a
    // window, up to 0.070 hidden is ok.
    std::printf(RowFormat, "8d idle CPU %, window hidden in the tray",
                hidden ? fixed(hidden, 3).c_str() : "failed",
                bare ? fixed(bare, 3).c_str() : "failed", "-", "-", "-", "<= no window+0.05",
                verdict(hidden, bare, hidden && bare && *hidden <= *bare + 0.05));
    std::printf("  8c/8d: two enabled channels, nothing happening (a refused link retried each "
                "second, a server without peers); per round, %% of a core:\n");
    for (const Column &c : columns) {
        std::vector<double> v = c.cpu;
        // v is sorted for the minimum, median and maximum, while the loop below prints c.cpu
        // itself, so that the values stand in the order of the rounds.
        std::sort(v.begin(), v.end());
        std::printf("    %-9s", c.name);
        for (double x : c.cpu)
            std::printf(" %.3f", x);
        // A column whose rounds all failed has no values, and front(), back() and the medians
        // would then have nothing to read.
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
    // Uses the median of the rounds that worked, even if others failed. The line is only a hint
    // and changes neither the verdict of 8d nor the return value.
    if (hiddenWakeups && *hiddenWakeups >= 9)
        std::printf("  8d: the hidden window's main thread woke %.1f times a second: it ticks "
                    "while hidden, or found no tray to hide in (then it was shown)\n",
                    *hiddenWakeups);
    return columns[0].failed + columns[1].failed + columns[2].failed > 0;
}

// Gives an empty string when the file cannot be opened or is empty, so the header still prints.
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
    // The path stands in for the version when the program cannot be started or prints no matching
    // line.
    std::string version = socat;
    if (FILE *out = ::popen(("'" + socat + "' -V 2>/dev/null").c_str(), "r")) {
        char line[256];
        // Reads on to the end of the output after a match; should several lines match, the last
        // one counts.
        while (std::fgets(line, sizeof line, out)) {
            const char *found = std::strstr(line, "socat version");
            if (found)
                version = std::string(found).substr(0, std::string(found).find(" on "));
        }
        ::pclose(out);
    }
    return version;
}

// The programs compared, the sizes of the runs, the time taken and the load at the end.
void printHeader(const BenchOptions &opt, const Results &res)
{
    // Wall time from the start of the first run until now. printTables prints the header before
    // the tables, so hardly more than the runs is counted.
    const double elapsed = std::chrono::duration<double>(Clock::now() - res.began).count();
    std::printf("\nLINVAR bridge (%s) against %s\n", opt.linvar.c_str(),
                socatVersion(opt.socat).c_str());
    // The casts make the two sizes match %llu whatever integer type the options use.
    std::printf("%d round(s), %llu MiB per throughput run, %llu MiB to each of %d fan-out peers, "
                "%d round trips per latency run; %.0f s; load average at the end: %s\n\n",
                opt.rounds, (unsigned long long)opt.mib, (unsigned long long)opt.fanoutMib,
                opt.peers, opt.roundTrips, elapsed, firstLine("/proc/loadavg").c_str());
}

// Ours against socat: one row per figure measured, and the notes under them.
void printMainTable(const BenchOptions &opt, const Results &res)
{
    std::printf(RowFormat, "figure (median over rounds)", "ours", "socat", "floor", "/socat",
                "/floor", "target", "verdict");
    // Here and in row 2 the floor is shown for orientation only; the verdict rests on the ratio to
    // socat.
    printRow("1  port->TCP throughput, MB/s", res.portToTcp.ours, &res.portToTcp.socat, 1,
             "/socat >= 1.0", atLeast(1.0), "", &res.portToTcp.floor);
    printRow("2  TCP->port throughput, MB/s", res.tcpToPort.ours, &res.tcpToPort.socat, 1,
             "/socat >= 1.0", atLeast(1.0), "", &res.tcpToPort.floor);
    // Both limits must hold. With ours at 80 us, socat at 100 and the floor at 75, the ratios are
    // 0.80 and 1.07, which is ok; a floor of 70 gives 1.14 and a MISS.
    printRow("3a round trip 1 B, median, us", res.rtt1Median.ours, &res.rtt1Median.socat, 1,
             "/socat<=0.8 /floor<=1.1", roundTrip(0.8, 1.1, false), "", &res.rtt1Median.floor);
    printRow("3a round trip 1 B, p99, us", res.rtt1P99.ours, &res.rtt1P99.socat, 1, "/socat <= 1.2",
             atMost(1.2), "", &res.rtt1P99.floor);
    printRow("3b round trip 64 B, median, us", res.rtt64Median.ours, &res.rtt64Median.socat, 1,
             "/socat<=0.8 /floor<=1.1", roundTrip(0.8, 1.1, false), "", &res.rtt64Median.floor);
    printRow("3b round trip 64 B, p99, us", res.rtt64P99.ours, &res.rtt64P99.socat, 1,
             "/socat <= 1.2", atMost(1.2), "", &res.rtt64P99.floor);
    // The comparison column holds our own figure 1 here, not socat's, which the asterisk marks and
    // the note under the table explains. Row 4b does the same with figure 2. If the reference was
    // not measured, there is no ratio and the verdict stays "-".
    printRow("4a NVT on, all 0xFF, port->TCP, MB/s", res.nvtPortToTcp, &res.portToTcp.ours, 1,
             "ratio >= 0.5", atLeast(0.5), "*");
    printRow("4b NVT on, all 0xFF, TCP->port, MB/s", res.nvtTcpToPort, &res.tcpToPort.ours, 1,
             "ratio >= 0.5", atLeast(0.5), "*");
    const std::string fanLabel =
        "5  fan-out to " + std::to_string(opt.peers) + " peers, aggregate MB/s";
    // No comparison and no check: the row reports a value and its verdict is "-" unless a run
    // failed.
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
    // printIdleRow cannot tell by itself that a figure was left out, hence the flag.
    if (res.idleRun) {
        printIdleRow("6f idle CPU %, link up, port never opened", res.idle.oursNeverOpened,
                     &res.idle.socatNeverOpened);
        printIdleRow("6g idle CPU %, link up, port closed again", res.idle.oursAfterClose, nullptr);
        printIdleRow("6h idle CPU %, link down, retried each s", res.idle.oursLinkDown, nullptr);
    }
    // Memory in MiB: the peak is the highest of all runs, the baseline the median.
    auto toMiB = [](const Series &kib, bool peak) {
        // The copy carries failed and firstError along, so a series with a failed run still prints
        // as "failed". Its values shrink to the one result, whose median is itself: peaks of 2048,
        // 3072 and 2560 KiB become the single value 3.0 MiB.
        Series s = kib;
        const auto v = peak ? s.maximum() : s.median();
        s.values.clear();
        if (v)
            s.values.push_back(*v / 1024);
        return s;
    };
    // The fan-out peers set the number of connections, so the bound and its target text grow with
    // the option.
    const long boundKiB = memoryBoundKiB(opt.peers);
    const std::string boundText = "<= " + fixed(double(boundKiB) / 1024, 1) + " MiB";
    // Named variables, because printRow takes the comparison by pointer and the result of toMiB is
    // a temporary with no address to pass.
    const Series socatPeak = toMiB(res.peakKiB.socat, true);
    const Series socatBaseline = toMiB(res.baselineKiB.socat, false);
    printRow("7a peak resident (VmHWM) in 1-5, MiB", toMiB(res.peakKiB.ours, true), &socatPeak, 1,
             "(report)", nullptr);
    printRow("7b baseline resident after start, MiB", toMiB(res.baselineKiB.ours, false),
             &socatBaseline, 1, "(report)", nullptr);
    // The row is in MiB and the bound in KiB, hence the factor 1024 in the check. There is no
    // comparison, so the verdict comes from our value alone, which is already the highest of all
    // runs.
    printRow("7c peak heap growth over baseline, MiB", toMiB(res.anonGrowthKiB, true), nullptr, 1,
             boundText.c_str(),
             [&](const RowFigures &f) { return f.ours * 1024 <= double(boundKiB); });
    // Stricter than 3a by its last argument: our slowest run must not exceed socat's median
    // either.
    printRow("9a round trip 1 B, 1 thread, median, us", res.serialMedian.ours,
             &res.serialMedian.socat, 1, "as 3a; every run<=socat", roundTrip(0.8, 1.1, true), "",
             &res.serialMedian.floor);
    printRow("9b round trip 1 B, 1 thread, p99, us", res.serialP99.ours, &res.serialP99.socat, 1,
             "/socat <= 1.1", atMost(1.1), "", &res.serialP99.floor);
    printRow("9c TCP->port, 1 bridge at a time, MB/s", res.serialToPort.ours,
             &res.serialToPort.socat, 1, "/socat >= 1.0", atLeast(1.0));
    printRow("9d port->TCP, 1 bridge at a time, MB/s", res.serialFromPort.ours,
             &res.serialFromPort.socat, 1, "/socat >= 1.0", atLeast(1.0));

    std::printf("\n* ours with NVT off (figures 1 and 2) as the reference.\n");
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
}

// Figure 8, window against no window; true when a run failed.
bool printWindowTable(const Results &res)
{
    // With nothing of figure 8 measured, not even the heading is printed, and that does not count
    // as a failure.
    if (!measured(res.windowMbps) && !measured(res.windowRtt) && res.windowIdle.empty())
        return false;
    bool anyWindowFailed = false;
    std::printf("\n");
    std::printf(RowFormat, "figure 8 (median over rounds)", "window", "no window", "-", "ratio",
                "-", "target", "verdict");
    printRow("8a port->TCP throughput, MB/s", res.windowMbps.ours, &res.windowMbps.socat, 1,
             "ratio >= 0.95", atLeast(0.95));
    printRow("8b round trip 1 B, median, us", res.windowRtt.ours, &res.windowRtt.socat, 1,
             "ratio <= 1.05", atMost(1.05));
    // With no rounds the medians would be empty, and 8c and 8d would read FAILED though they were
    // never run.
    if (!res.windowIdle.empty())
        anyWindowFailed = printWindowIdle(res.windowIdle);
    // The errors of figure 8 are told here, as printFailures does not go through them.
    printErrors("8a window", res.windowMbps.ours);
    printErrors("8a no window", res.windowMbps.socat);
    printErrors("8b window", res.windowRtt.ours);
    printErrors("8b no window", res.windowRtt.socat);
    anyWindowFailed = anyWindowFailed || res.windowMbps.ours.failed > 0 ||
                      res.windowMbps.socat.failed > 0 || res.windowRtt.ours.failed > 0 ||
                      res.windowRtt.socat.failed > 0;
    return anyWindowFailed;
}

// Every run's median of the round-trip figures, tool by tool in the order they ran, so that
// runs falling into groups show as groups, not only as a median.
void printRoundTripRuns(const Results &res)
{
    // The heading waits for the first series with values, so that nothing is printed when no round
    // trip was measured.
    bool first = true;
    for (const auto &[label, figure] :
         {std::pair{"3a", &res.rtt1Median}, std::pair{"3b", &res.rtt64Median},
          std::pair{"9a", &res.serialMedian}}) {
        for (const Tool tool : {Tool::Ours, Tool::Socat, Tool::Floor}) {
            const Series &s = figure->of(tool);
            if (s.values.empty())
                continue;
            if (first)
                std::printf("\nEach run's median round trip, us (min / median / max):\n");
            first = false;
            std::printf("  %s %-5s", label, nameOf(tool));
            for (const double v : s.values)
                std::printf(" %6.1f", v);
            const std::vector<double> &v = s.values;
            // median() and maximum() return nothing while failed is above 0, and dereferencing
            // that would be undefined. Clearing the count in a copy lets the good runs be summed
            // up although others failed; s itself keeps its count for the error lists.
            Series sorted = s;
            sorted.failed = 0;
            std::printf("   (%.1f / %.1f / %.1f)\n", *std::min_element(v.begin(), v.end()),
                        *sorted.median(), *sorted.maximum());
        }
    }
}

// The bridges' CPU time per round trip, the price of looking for answers instead of sleeping.
void printRoundTripCpu(const Results &res)
{
    // All figures share one line. The flag puts the introduction before the first, a semicolon
    // before each later one, and the line break only after something was printed.
    bool first = true;
    for (const auto &[label, figure] :
         {std::pair{"3a", &res.rtt1Cpu}, std::pair{"3b", &res.rtt64Cpu},
          std::pair{"9a", &res.serialCpu}}) {
        // Needs a good run of ours. A series without a median, because a run failed or none was
        // made, shows as "-".
        if (figure->ours.values.empty())
            continue;
        if (first)
            std::printf("Bridge CPU time per round trip, us, median over runs:");
        std::printf("%s %s ours %s, socat %s, floor %s", first ? "" : ";", label,
                    fixed(figure->ours.median(), 1).c_str(),
                    fixed(figure->socat.median(), 1).c_str(),
                    fixed(figure->floor.median(), 1).c_str());
        first = false;
    }
    if (!first)
        std::printf("\n");
}

// Figure 9's per-round ratios, and whether the budget cut the runs short.
void printSerialSpread(const Results &res)
{
    // The copy is sorted, so the results keep their round order; for an even count the upper
    // middle value is shown. This median of ratios can differ from the table's ratio of medians:
    // 80, 100, 120 against 100, 200, 110 gives 100/110 = 0.91 in the table, but 0.80 as the median
    // of 0.80, 0.50 and 1.09.
    const auto spread = [](const char *label, const char *ratio, std::vector<double> v) {
        if (v.empty())
            return;
        std::sort(v.begin(), v.end());
        std::printf("%s per round, %s: min %.2f, median %.2f, max %.2f (%zu rounds)\n", label,
                    ratio, v.front(), v[v.size() / 2], v.back(), v.size());
    };
    spread("Figure 9a", "ours/socat", res.serialMedianRatios);
    spread("Figure 9a", "ours/floor", res.serialFloorRatios);
    spread("Figure 9b", "ours/socat", res.serialP99Ratios);
    spread("Figure 9c", "ours/socat", res.serialToPortRatios);
    spread("Figure 9d", "ours/socat", res.serialFromPortRatios);
}

// Figure 10, trace on against off; true when a run failed.
bool printTraceTable(const Results &res)
{
    // Any one of the three figures brings up the table; printRow then leaves out the rows that
    // have nothing from ours.
    if (!measured(res.traceOut) && !measured(res.traceIn) && !measured(res.traceRtt))
        return false;
    bool anyTraceFailed = false;
    std::printf("\n");
    std::printf(RowFormat, "figure 10 (median over rounds)", "trace on", "trace off", "-", "ratio",
                "-", "target", "verdict");
    printRow("10a port->TCP throughput, MB/s", res.traceOut.ours, &res.traceOut.socat, 1,
             "ratio >= 0.7", atLeast(0.7));
    printRow("10b TCP->port throughput, MB/s", res.traceIn.ours, &res.traceIn.socat, 1,
             "ratio >= 0.7", atLeast(0.7));
    printRow("10c round trip 1 B, median, us", res.traceRtt.ours, &res.traceRtt.socat, 1,
             "ratio <= 1.2", atMost(1.2));
    // As the spread of figure 9, but of trace on against off: below 1 means slower for the
    // throughputs 10a and 10b, but faster for the round trip 10c.
    const auto ratioSpread = [](const char *label, std::vector<double> v) {
        if (v.empty())
            return;
        std::sort(v.begin(), v.end());
        std::printf("  %s per round, on/off: min %.2f, median %.2f, max %.2f (%zu rounds)\n", label,
                    v.front(), v[v.size() / 2], v.back(), v.size());
    };
    ratioSpread("10a", res.traceOutRatios);
    ratioSpread("10b", res.traceInRatios);
    ratioSpread("10c", res.traceRttRatios);
    // Holds pointers, so no series is copied. The element type is spelled out because the braced
    // pairs alone would not tell the compiler what to deduce.
    for (const auto &[label, s] : std::vector<std::pair<const char *, const Series *>>{
             {"10a trace on", &res.traceOut.ours},
             {"10a trace off", &res.traceOut.socat},
             {"10b trace on", &res.traceIn.ours},
             {"10b trace off", &res.traceIn.socat},
             {"10c trace on", &res.traceRtt.ours},
             {"10c trace off", &res.traceRtt.socat}}) {
        printErrors(label, *s);
        anyTraceFailed = anyTraceFailed || s->failed > 0;
    }
    return anyTraceFailed;
}

// Figure 11, many channels against few; true when a run failed.
bool printChannelTable(const Results &res)
{
    if (!measured(res.channelStreams) && !measured(res.channelRtt) && !measured(res.loneStream) &&
        res.channelIdle.empty())
        return false;
    // 11a as series, one value per round, so that it prints and decides like the other rows.
    Compared idle, wakeups, startUp, perChannel;
    // Builds the series from the rounds, with the many channels in .ours and the few in .socat, as
    // printRow's ratio is the first over the second.
    for (const ChannelIdle &round : res.channelIdle) {
        // Only the first pair names its type; the second takes it over from there.
        for (const auto &[figure, many] : {std::pair{&round.many, true}, {&round.few, false}}) {
            RunResult r;
            r.ok = figure->ok;
            r.error = figure->error;
            (many ? idle.ours : idle.socat).add(r, figure->cpuPercent);
            (many ? wakeups.ours : wakeups.socat).add(r, figure->wakeupsPerSecond);
            (many ? startUp.ours : startUp.socat)
                .add(r, many ? round.manyStartMs : round.fewStartMs);
        }
        // What a channel costs: the difference of the two programs' resident memory over the
        // difference of their channels.
        RunResult r;
        // A resident size of 0 is treated as a failed reading, since the difference would
        // otherwise charge one program's whole memory to the channels.
        r.ok = round.many.ok && round.few.ok && round.manyRssKiB > 0 && round.fewRssKiB > 0;
        // The few-channel program has 2 channels, hence the - 2. What both programs need anyway
        // cancels out: with 256 channels, a difference of 10160 KiB over 254 channels is 40 KiB
        // each. The cast comes before the division, so the fraction is kept.
        perChannel.ours.add(r, double(round.manyRssKiB - round.fewRssKiB) / (ManyChannels - 2));
    }
    std::printf("\n");
    std::printf(RowFormat, "figure 11 (median over rounds)", "many", "few", "-", "ratio", "-",
                "target", "verdict");
    // The target is an absolute share of a core; the 2-channel column and the ratio are there for
    // comparison.
    printRow("11a idle CPU %, 256 channels against 2", idle.ours, &idle.socat, 3, "256 ch <= 0.5 %",
             [](const RowFigures &f) { return f.ours <= 0.5; });
    // Likewise absolute, in milliseconds. It decides on the median over the rounds, so a single
    // slow start does not make it a MISS by itself.
    printRow("11d start to every port, ms, 256 against 2", startUp.ours, &startUp.socat, 1,
             "256 ch <= 500", [](const RowFigures &f) { return f.ours <= 500; });
    printRow("11e memory a channel, KiB (VmRSS)", perChannel.ours, nullptr, 1, "(report)", nullptr);
    printRow("11b port->TCP, 8 at once against 1, MB/s", res.channelStreams.ours,
             &res.channelStreams.socat, 1, "ratio >= 0.9", atLeast(0.9));
    printRow("11c round trip 1 B, 256 ch against 2, median", res.channelRtt.ours,
             &res.channelRtt.socat, 1, "ratio <= 1.1", atMost(1.1));
    printRow("11f port->TCP, 1 of 256 against 1 of 2, MB/s", res.loneStream.ours,
             &res.loneStream.socat, 1, "ratio >= 0.9", atLeast(0.9));
    printRow("11c round trip 1 B, 256 ch against 2, p99", res.channelRttP99.ours,
             &res.channelRttP99.socat, 1, "(report)", nullptr);
    // Each note below appears only if its figure was measured, so the text never describes a run
    // that was not made.
    if (!res.channelIdle.empty())
        std::printf("  11a: %d enabled client channels (%d connected to a quiet far end, %d "
                    "refused and retried each second) against 2 (one of each), side by side\n",
                    ManyChannels, ManyChannels / 2, ManyChannels / 2);
    if (measured(res.channelStreams))
        std::printf("  11b: aggregate MB/s of %d channels streaming at once against channel 1 "
                    "alone, one program, taking turns of 32 MiB (who goes first alternating), one "
                    "writing and one checking thread on both sides\n",
                    StreamChannels);
    if (measured(res.channelRtt))
        std::printf("  11c: channel 1 of %d channels, the others connected and idle, against 2\n",
                    ManyChannels);
    if (measured(res.loneStream))
        std::printf("  11f: channel 1 streaming alone among %d channels, the others connected and "
                    "idle, against among 2; both up at once, taking turns of 32 MiB\n",
                    ManyChannels);
    // Every round's figures: runs scatter on a shared machine.
    const auto runs = [](const char *label, const char *unit, const Series &s, int decimals) {
        // The values are printed before the sort, so they stand in round order. Each %.*f takes
        // two arguments, the decimals first and then the value.
        if (s.values.empty())
            return;
        std::vector<double> v = s.values;
        std::printf("    %-18s", label);
        for (const double x : v)
            std::printf(" %.*f", decimals, x);
        std::sort(v.begin(), v.end());
        std::printf("  (min %.*f, median %.*f, max %.*f) %s\n", decimals, v.front(), decimals,
                    v[v.size() / 2], decimals, v.back(), unit);
    };
    const auto ratios = [](const char *label, std::vector<double> v) {
        if (v.empty())
            return;
        std::printf("    %-18s", label);
        for (const double x : v)
            std::printf(" %.2f", x);
        std::sort(v.begin(), v.end());
        std::printf("  (min %.2f, median %.2f, max %.2f)\n", v.front(), v[v.size() / 2], v.back());
    };
    // Columns of the lists match by round only as long as no run failed, since a failed run leaves
    // no value in its series and the later ones move up.
    std::printf("  Every round, in order:\n");
    runs("11a 256 channels", "% of a core", idle.ours, 3);
    runs("11a 2 channels", "% of a core", idle.socat, 3);
    runs("11a 256 ch wakeups", "per second, all threads", wakeups.ours, 1);
    runs("11a 2 ch wakeups", "per second, all threads", wakeups.socat, 1);
    runs("11d 256 ch start", "ms", startUp.ours, 1);
    runs("11d 2 ch start", "ms", startUp.socat, 1);
    runs("11e a channel", "KiB", perChannel.ours, 1);
    runs("11f 1 of 256", "MB/s", res.loneStream.ours, 1);
    runs("11f 1 of 2", "MB/s", res.loneStream.socat, 1);
    ratios("11f ratio", res.loneStreamRatios);
    runs("11b 8 at once", "MB/s", res.channelStreams.ours, 1);
    runs("11b 1 alone", "MB/s", res.channelStreams.socat, 1);
    ratios("11b ratio", res.channelStreamRatios);
    runs("11c 256 ch median", "us", res.channelRtt.ours, 1);
    runs("11c 2 ch median", "us", res.channelRtt.socat, 1);
    ratios("11c median ratio", res.channelRttRatios);
    runs("11c 256 ch p99", "us", res.channelRttP99.ours, 1);
    runs("11c 2 ch p99", "us", res.channelRttP99.socat, 1);
    // Wakeups and start-up time are not in the list: they fail exactly when the idle figure of the
    // same side does, and would repeat its message.
    bool failed = false;
    for (const auto &[label, s] : std::vector<std::pair<const char *, const Series *>>{
             {"11a 256 channels", &idle.ours},
             {"11a 2 channels", &idle.socat},
             {"11b 8 at once", &res.channelStreams.ours},
             {"11b 1 alone", &res.channelStreams.socat},
             {"11c 256 channels", &res.channelRtt.ours},
             {"11f 1 of 256", &res.loneStream.ours},
             {"11f 1 of 2", &res.loneStream.socat},
             {"11c 2 channels", &res.channelRtt.socat}}) {
        printErrors(label, *s);
        failed = failed || s->failed > 0;
    }
    return failed;
}

// The first error of every figure of the main table that failed; true when one did.
bool printFailures(const Results &res)
{
    bool anyFailed = false;
    for (const auto &[label, s] : std::vector<std::pair<const char *, const Series *>>{
             {"1 ours", &res.portToTcp.ours},
             {"1 socat", &res.portToTcp.socat},
             {"2 ours", &res.tcpToPort.ours},
             {"2 socat", &res.tcpToPort.socat},
             {"3a ours", &res.rtt1Median.ours},
             {"3a socat", &res.rtt1Median.socat},
             {"3b ours", &res.rtt64Median.ours},
             {"3b socat", &res.rtt64Median.socat},
             {"4a", &res.nvtPortToTcp},
             {"4b", &res.nvtTcpToPort},
             {"5", &res.fanOut},
             {"9 ours", &res.serialMedian.ours},
             {"9 socat", &res.serialMedian.socat},
             {"9c ours", &res.serialToPort.ours},
             {"9c socat", &res.serialToPort.socat},
             {"9d ours", &res.serialFromPort.ours},
             {"9d socat", &res.serialFromPort.socat}}) {
        printErrors(label, *s);
        anyFailed = anyFailed || s->failed > 0;
    }
    // Without an idle run these figures hold no result and must not be taken for failures.
    if (res.idleRun) {
        printIdleError("6f ours", res.idle.oursNeverOpened);
        printIdleError("6f socat", res.idle.socatNeverOpened);
        printIdleError("6g", res.idle.oursAfterClose);
        printIdleError("6h", res.idle.oursLinkDown);
        // Goes by ok and not by the message, so a failure without a text still reaches the return
        // value.
        anyFailed = anyFailed || !res.idle.oursNeverOpened.ok || !res.idle.oursAfterClose.ok ||
                    !res.idle.oursLinkDown.ok || !res.idle.socatNeverOpened.ok;
    }
    return anyFailed;
}

} // namespace

// The one place where numbers for the tables become text; an empty value gives "-", which is how
// missing medians and ratios reach the rows. For example 1.2345 with 2 decimals gives "1.23".
std::string fixed(std::optional<double> value, int decimals)
{
    if (!value)
        return "-";
    char text[32];
    // snprintf cuts the text at 31 characters plus the terminator, so a huge value is shortened
    // and does not overrun the buffer.
    std::snprintf(text, sizeof text, "%.*f", decimals, *value);
    return text;
}

// Prints everything and returns true when a table reported a failed run. A MISS or a spent budget
// does not make it true; those are only printed.
bool printTables(const BenchOptions &opt, const Results &res)
{
    printHeader(opt, res);
    printMainTable(opt, res);
    printRoundTripRuns(res);
    printRoundTripCpu(res);
    // Each result goes into its own variable before they are combined. Calling the functions
    // inside the || below would stop at the first true and leave the remaining tables unprinted.
    const bool windowFailed = printWindowTable(res);
    printSerialSpread(res);
    const bool traceFailed = printTraceTable(res);
    const bool channelsFailed = printChannelTable(res);
    if (res.outOfTime)
        std::printf("\nThe time budget ran out: some runs were left out (see --budget).\n");
    const bool failed = printFailures(res);
    return windowFailed || traceFailed || channelsFailed || failed;
}
