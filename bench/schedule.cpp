// The schedule of the runs: which runs, in what order, within the time budget.
#include "schedule.h"

#include "table.h"

#include <cstdio>
#include <functional>
#include <tuple>

namespace
{

// Works through the figures one after another and gathers everything in res, which the methods
// fill as they go. The time limit is shared as well: once budgetSpent() has set res.outOfTime, the
// remaining rounds are skipped. An object is meant for a single run(), since the clock starts in
// the constructor and the results are appended to.
class Scheduler
{
public:
    explicit Scheduler(const Plan &asked);
    Results run();

private:
    void pairedRounds();  // figures 1 to 5, and 6a-6e and 7 from their runs
    void windowRounds();  // figure 8
    void serialRounds();  // figure 9
    void traceRounds();   // figure 10
    void channelRounds(); // figure 11
    void idle();          // figure 6f-6h

    // Has no side effects, so it is asked before budgetSpent(), which has one.
    bool wanted(Figure figure) const { return plan.wants(figure); }
    // No new run starts once the budget is spent; the results then say some were left out.
    bool budgetSpent();
    void log(Figure figure, int round, const char *what, const char *who, const RunResult &r);
    std::optional<RunResult> measure(Figure figure, int round, const char *what, const char *who,
                                     const std::function<RunResult()> &body);
    void memory(Compared &peak, Compared &baseline, Series *growth, const RunResult &r, bool ours);

    // Only a reference, as is opt, which points into the same plan: the caller's plan must outlive
    // the scheduler.
    const Plan &plan;
    const BenchOptions &opt;
    // Must stay declared before budget, because members are initialized in the order of
    // declaration and budget is computed from it.
    const Clock::time_point began;
    const Clock::time_point budget;
    Results res;
};

// The budget counts from here, not from the first run: with 480 seconds asked, the deadline is
// began + 480 s.
Scheduler::Scheduler(const Plan &asked)
    : plan(asked), opt(asked.opt), began(Clock::now()),
      budget(began + std::chrono::seconds(asked.budgetSeconds))
{
    res.began = began;
}

Results Scheduler::run()
{
    // A short budget costs the later figures first, as each of these calls finishes all its rounds
    // before the next begins. The idle window comes last and is the first to be lost.
    pairedRounds();
    windowRounds();
    serialRounds();
    traceRounds();
    channelRounds();
    idle();
    return res;
}

// Tells how one run went, on stderr.
void Scheduler::log(Figure figure, int round, const char *what, const char *who, const RunResult &r)
{
    const double at = std::chrono::duration<double>(Clock::now() - began).count();
    // Figure 9 has a round count of its own; without this case its lines would show the wrong
    // total. 9c and 9d count against the same total, since they run inside those rounds.
    const bool serial = figure == Figure::SerialRoundTrip || figure == Figure::SerialToPort ||
                        figure == Figure::SerialFromPort;
    const int rounds = serial ? opt.serialRounds : opt.rounds;
    std::fprintf(stderr, "[%5.1fs] round %2d/%d  %-26s %-5s ", at, round, rounds, what, who);
    // The kind of line follows from the result, not from the figure: a rate above zero is printed
    // as throughput, anything else that succeeded as latency. A latency result must therefore
    // leave mbps at zero.
    if (!r.ok)
        std::fprintf(stderr, "FAILED: %s\n", r.error.c_str());
    else if (r.mbps > 0)
        std::fprintf(stderr, "%9.1f MB/s  %.2f CPU s/GiB\n", r.mbps, r.cpuPerGiB);
    else
        std::fprintf(stderr, "median %.1f us  p99 %.1f us  (port->TCP leg %.1f us, CPU %.1f us)\n",
                     r.medianUs, r.p99Us, r.outLegUs, r.cpuPerTripUs);
}

// Besides answering, it marks the results as incomplete when the time is up. Ask it only when a
// wanted run is about to start, or a complete set of results would be reported as cut short. It
// does not stop a run in progress: one that starts just before the deadline goes on to its own
// end.
bool Scheduler::budgetSpent()
{
    if (Clock::now() < budget)
        return false;
    res.outOfTime = true;
    return true;
}

// Runs one measurement unless the budget is spent.
std::optional<RunResult> Scheduler::measure(Figure figure, int round, const char *what,
                                            const char *who, const std::function<RunResult()> &body)
{
    // An empty return means that the run did not take place. A run that took place and failed
    // comes back as a result with ok false, and callers treat the two differently: they stop on
    // the first and record the second.
    if (budgetSpent())
        return std::nullopt;
    const RunResult r = body();
    log(figure, round, what, who, r);
    return r;
}

// Files the memory figures of one run under ours or socat. There is no place for the floor, so
// callers must leave it out; passed with ours false it would be counted as socat.
void Scheduler::memory(Compared &peak, Compared &baseline, Series *growth, const RunResult &r,
                       bool ours)
{
    if (!r.ok)
        return; // the figure's own row reports the failure
    (ours ? peak.ours : peak.socat).add(r, double(r.peakKiB));
    (ours ? baseline.ours : baseline.socat).add(r, double(r.baselineKiB));
    // Null for socat and for the latency runs: growth is collected only from throughput runs of
    // our own program.
    if (growth)
        growth->add(r, double(r.anonGrowthKiB));
}

// Figures 1 to 5, round after round; both tools up at once where both can do the job.
void Scheduler::pairedRounds()
{
    // A break further down leaves only its own group of runs. What ends the rounds is outOfTime,
    // which budgetSpent() has set by then.
    for (int round = 1; round <= opt.rounds && !res.outOfTime; ++round) {
        // Ties a direction to the places in res that receive its figures, so that one loop body
        // serves both directions.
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
            // Checked by hand because one call below yields a result for each tool, while
            // measure() wraps a body that returns a single one.
            if (budgetSpent())
                break;
            const ToolRuns runs = runThroughputSet(opt, p.direction);
            for (size_t k = 0; k < ToolCount; ++k) {
                // The results are indexed by the value of Tool, so its values must run from 0
                // without gaps up to ToolCount.
                const Tool tool = Tool(k);
                const RunResult &r = runs[k];
                log(p.figure, round, p.what, nameOf(tool), r);
                // Failed runs are handed over too, together with the whole result; nothing is
                // filtered here.
                p.mbps->of(tool).add(r, r.mbps);
                p.cpu->of(tool).add(r, r.cpuPerGiB);
                // The floor is kept out of the memory rows, which compare only ours with socat.
                if (tool != Tool::Floor)
                    memory(res.peakKiB, res.baselineKiB,
                           tool == Tool::Ours ? &res.anonGrowthKiB : nullptr, r,
                           tool == Tool::Ours);
            }
        }
        // One byte gives row 3a and 64 bytes row 3b; the size also selects the targets in res
        // below.
        for (size_t size : {size_t(1), size_t(64)}) {
            const Figure figure = size == 1 ? Figure::RoundTrip1 : Figure::RoundTrip64;
            if (!wanted(figure))
                continue;
            if (budgetSpent())
                break;
            const ToolRuns runs = runLatencySet(opt, size);
            // References, so that the loop below adds straight into res.
            Compared &median = size == 1 ? res.rtt1Median : res.rtt64Median;
            Compared &p99 = size == 1 ? res.rtt1P99 : res.rtt64P99;
            for (size_t k = 0; k < ToolCount; ++k) {
                const Tool tool = Tool(k);
                const RunResult &r = runs[k];
                log(figure, round, size == 1 ? "3 round trip 1 B" : "3 round trip 64 B",
                    nameOf(tool), r);
                median.of(tool).add(r, r.medianUs);
                p99.of(tool).add(r, r.p99Us);
                (size == 1 ? res.rtt1Cpu : res.rtt64Cpu).of(tool).add(r, r.cpuPerTripUs);
                if (tool != Tool::Floor)
                    memory(res.peakKiB, res.baselineKiB, nullptr, r, tool == Tool::Ours);
            }
        }
        // Figure 4 has no counterpart from the other tools: only our program runs, so only plain
        // series are filled.
        for (Direction d : {Direction::PortToTcp, Direction::TcpToPort}) {
            const bool out = d == Direction::PortToTcp;
            const Figure figure = out ? Figure::NvtPortToTcp : Figure::NvtTcpToPort;
            if (!wanted(figure))
                continue;
            const auto r =
                measure(figure, round, out ? "4 NVT 0xFF port->TCP" : "4 NVT 0xFF TCP->port",
                        "ours", [&] { return runThroughput(opt, Tool::Ours, d, true, true); });
            // Out of time, not failed: a failed run still gets past this point and is recorded.
            if (!r)
                break;
            (out ? res.nvtPortToTcp : res.nvtTcpToPort).add(*r, r->mbps);
            (out ? res.cpuNvtPortToTcp : res.cpuNvtTcpToPort).add(*r, r->cpuPerGiB);
            memory(res.peakKiB, res.baselineKiB, &res.anonGrowthKiB, *r, true);
        }
        // The fan-out is the last run of a round, so skipping it can go straight to the next
        // round.
        if (!wanted(Figure::FanOut))
            continue;
        if (const auto r = measure(Figure::FanOut, round, "5 fan-out", "ours",
                                   [&] { return runFanOut(opt); })) {
            res.fanOut.add(*r, r->mbps);
            res.cpuFanOut.add(*r, r->cpuPerGiB);
            memory(res.peakKiB, res.baselineKiB, &res.anonGrowthKiB, *r, true);
        }
    }
}

// Figure 8: the same bridge with its main window against itself without one.
void Scheduler::windowRounds()
{
    const bool anyWindow = wanted(Figure::WindowThroughput) || wanted(Figure::WindowRoundTrip) ||
                           wanted(Figure::WindowIdleCpu);
    // The loop has no test of outOfTime; the breaks below leave the rounds directly.
    for (int round = 1; round <= opt.rounds && anyWindow; ++round) {
        // The budget is asked about only if one of these two runs is wanted, so that a list with
        // 8c alone does not pass this check for nothing.
        if (wanted(Figure::WindowThroughput) || wanted(Figure::WindowRoundTrip)) {
            if (budgetSpent())
                break;
        }
        if (wanted(Figure::WindowThroughput)) {
            const WindowPair flow = runWindowThroughputPair(opt, Direction::PortToTcp);
            log(Figure::WindowThroughput, round, "8 port->TCP", "win", flow.window);
            log(Figure::WindowThroughput, round, "8 port->TCP", "bare", flow.bare);
            // Compared has the two sides ours and socat, reused here for another pair: ours holds
            // the bridge with its window, socat the same bridge without it. No socat takes part in
            // this figure.
            res.windowMbps.ours.add(flow.window, flow.window.mbps);
            res.windowMbps.socat.add(flow.bare, flow.bare.mbps);
        }
        if (wanted(Figure::WindowRoundTrip)) {
            const WindowPair trips = runWindowLatencyPair(opt, 1);
            log(Figure::WindowRoundTrip, round, "8 round trip 1 B", "win", trips.window);
            log(Figure::WindowRoundTrip, round, "8 round trip 1 B", "bare", trips.bare);
            res.windowRtt.ours.add(trips.window, trips.window.medianUs);
            res.windowRtt.socat.add(trips.bare, trips.bare.medianUs);
        }
        if (!wanted(Figure::WindowIdleCpu))
            continue;
        if (budgetSpent())
            break;
        res.windowIdle.push_back(runWindowIdle(opt));
        // The reference is valid only until the next push_back, which comes in the next round at
        // the earliest.
        const WindowIdle &idle = res.windowIdle.back();
        const auto cpu = [](const IdleFigure &f) {
            return f.ok ? fixed(f.cpuPercent, 3) : std::string("failed");
        };
        // The strings from cpu() are temporaries that live until the end of this call, so their
        // c_str() pointers may be used only inside it.
        std::fprintf(stderr, "round %d/%d  8 idle CPU %%: no window %s, shown %s, hidden %s\n",
                     round, opt.rounds, cpu(idle.bare).c_str(), cpu(idle.shown).c_str(),
                     cpu(idle.hidden).c_str());
    }
}

// Figure 9: never two bridges alive at once; who goes first rotates per round.
void Scheduler::serialRounds()
{
    const bool anySerial = wanted(Figure::SerialRoundTrip) || wanted(Figure::SerialToPort) ||
                           wanted(Figure::SerialFromPort);
    for (int round = 1; anySerial && round <= opt.serialRounds && !res.outOfTime; ++round) {
        // New for every round, so a result of the round before cannot slip into this one's ratios.
        ToolRuns got;
        bool complete = true;
        for (size_t k = 0; k < ToolCount && wanted(Figure::SerialRoundTrip); ++k) {
            // With a ToolCount of 3, round 1 runs tools 1, 2, 0 and round 2 runs 2, 0, 1, so an
            // effect of the position in the round is spread over the tools.
            const Tool tool = Tool((size_t(round) + k) % ToolCount); // who goes first rotates
            const auto r = measure(Figure::SerialRoundTrip, round, "9 round trip 1 B, 1 thread",
                                   nameOf(tool), [&] { return runSerialRoundTrips(opt, tool); });
            if (!r) {
                // A round cut short by the budget is dropped as a whole, even if some tools had
                // finished, so that every tool has a sample from the same rounds.
                complete = false;
                break;
            }
            // Stored by tool and not by turn, since the turns rotate.
            got[indexOf(tool)] = *r;
        }
        if (!complete)
            break;
        // Added only once the round is known to be complete.
        for (size_t k = 0; k < ToolCount && wanted(Figure::SerialRoundTrip); ++k) {
            const RunResult &r = got[k];
            res.serialMedian.of(Tool(k)).add(r, r.medianUs);
            res.serialP99.of(Tool(k)).add(r, r.p99Us);
            res.serialCpu.of(Tool(k)).add(r, r.cpuPerTripUs);
        }
        const RunResult &oursRun = got[indexOf(Tool::Ours)];
        const RunResult &socatRun = got[indexOf(Tool::Socat)];
        const RunResult &floorRun = got[indexOf(Tool::Floor)];
        // Ratios are taken within a round, between runs made close in time, and only when both
        // succeeded, so no failed run ends up as a divisor. For example, 40 us against 50 us gives
        // 0.8: below 1, ours is faster.
        if (oursRun.ok && socatRun.ok) {
            res.serialMedianRatios.push_back(oursRun.medianUs / socatRun.medianUs);
            res.serialP99Ratios.push_back(oursRun.p99Us / socatRun.p99Us);
        }
        // Tested apart from socat, so a failed socat run does not cost the ratio to the floor.
        if (oursRun.ok && floorRun.ok)
            res.serialFloorRatios.push_back(oursRun.medianUs / floorRun.medianUs);
        // With 10 serial rounds and 5 flow rounds, rounds 1 to 5 go on to the streams and 6 to 10
        // end here.
        if (round > opt.serialFlowRounds)
            continue;
        // The same for a stream each way: one bridge up at a time, never both.
        for (const auto &[id, direction, what, figure, ratios] :
             {std::tuple{Figure::SerialToPort, Direction::TcpToPort, "9 TCP->port, 1 bridge",
                         &res.serialToPort, &res.serialToPortRatios},
              std::tuple{Figure::SerialFromPort, Direction::PortToTcp, "9 port->TCP, 1 bridge",
                         &res.serialFromPort, &res.serialFromPortRatios}}) {
            if (!wanted(id))
                continue;
            // Slot 0 is ours and slot 1 socat, whichever ran first.
            RunResult flow[2];
            bool both = true;
            for (int k = 0; k < 2 && both; ++k) {
                // In round 1 the sum is 1 and then 2, so ours goes first; in round 2 it is 2 and
                // then 3, so socat does.
                const bool ours = (round + k) % 2 == 1;
                // A plain copy for the lambda below: before C++20 a structured binding cannot be
                // captured.
                const Direction d = direction;
                const auto r = measure(id, round, what, ours ? "ours" : "socat", [&] {
                    return runThroughput(opt, ours ? Tool::Ours : Tool::Socat, d, false, false);
                });
                if (!r)
                    both = false;
                else
                    flow[ours ? 0 : 1] = *r;
            }
            // Half a pair is thrown away, so both sides keep the same number of runs.
            if (!both)
                break;
            figure->ours.add(flow[0], flow[0].mbps);
            figure->socat.add(flow[1], flow[1].mbps);
            // These are rates, so here a ratio above 1 means that ours is faster, the reverse of
            // the round-trip ratios.
            if (flow[0].ok && flow[1].ok)
                ratios->push_back(flow[0].mbps / flow[1].mbps);
        }
    }
}

// Figure 10: the same bridge with its channel's trace file on against itself with it off.
void Scheduler::traceRounds()
{
    const bool anyTrace =
        wanted(Figure::TraceOut) || wanted(Figure::TraceIn) || wanted(Figure::TraceRoundTrip);
    for (int round = 1; round <= opt.rounds && anyTrace && !res.outOfTime; ++round) {
        // Asked once per round: a round that has begun goes through all its wanted pairs. The test
        // in the loop head does not look at the clock, only at the flag set here.
        if (budgetSpent())
            break;
        for (const auto &[id, direction, what, figure, ratios] :
             {std::tuple{Figure::TraceOut, Direction::PortToTcp, "10 port->TCP", &res.traceOut,
                         &res.traceOutRatios},
              std::tuple{Figure::TraceIn, Direction::TcpToPort, "10 TCP->port", &res.traceIn,
                         &res.traceInRatios}}) {
            if (!wanted(id))
                continue;
            const TracePair flow = runTraceThroughputPair(opt, direction);
            log(id, round, what, "trace", flow.on);
            log(id, round, what, "off", flow.off);
            // As in figure 8, the two sides are reused: ours is the bridge with the trace on,
            // socat the one with it off.
            figure->ours.add(flow.on, flow.on.mbps);
            figure->socat.add(flow.off, flow.off.mbps);
            // 90 MB/s with the trace against 100 without gives 0.9, a loss of a tenth.
            if (flow.on.ok && flow.off.ok)
                ratios->push_back(flow.on.mbps / flow.off.mbps);
        }
        if (!wanted(Figure::TraceRoundTrip))
            continue;
        const TracePair trips = runTraceLatencyPair(opt, 1);
        log(Figure::TraceRoundTrip, round, "10 round trip 1 B", "trace", trips.on);
        log(Figure::TraceRoundTrip, round, "10 round trip 1 B", "off", trips.off);
        res.traceRtt.ours.add(trips.on, trips.on.medianUs);
        res.traceRtt.socat.add(trips.off, trips.off.medianUs);
        // For times the sense turns round: above 1, the trace makes the trip slower.
        if (trips.on.ok && trips.off.ok)
            res.traceRttRatios.push_back(trips.on.medianUs / trips.off.medianUs);
    }
}

// Figure 11: a program with many channels against one with few.
void Scheduler::channelRounds()
{
    const bool anyChannels = wanted(Figure::ChannelIdleCpu) || wanted(Figure::ChannelStreams) ||
                             wanted(Figure::ChannelRoundTrip) || wanted(Figure::ChannelLoneStream);
    for (int round = 1; round <= opt.rounds && anyChannels && !res.outOfTime; ++round) {
        if (wanted(Figure::ChannelIdleCpu)) {
            // Not inside an inner loop, so this break ends figure 11 altogether, not just this
            // run.
            if (budgetSpent())
                break;
            // Kept even if a side failed; each side carries its own ok and error.
            res.channelIdle.push_back(runChannelIdle(opt));
            const ChannelIdle &idle = res.channelIdle.back();
            const auto cpu = [](const IdleFigure &f) {
                return f.ok ? fixed(f.cpuPercent, 3) : "failed: " + f.error;
            };
            std::fprintf(stderr, "round %d/%d  11 idle CPU %%: %d channels %s, 2 channels %s\n",
                         round, opt.rounds, ManyChannels, cpu(idle.many).c_str(),
                         cpu(idle.few).c_str());
        }
        if (wanted(Figure::ChannelStreams)) {
            if (budgetSpent())
                break;
            // Who goes first takes turns round by round.
            const ChannelPair flow = runChannelStreams(opt, round % 2 == 0);
            log(Figure::ChannelStreams, round, "11 port->TCP, 8 at once", "8 ch", flow.many);
            log(Figure::ChannelStreams, round, "11 port->TCP, 1 alone", "1 ch", flow.few);
            // Here ours stands for many channels and socat for few; both are our own program.
            res.channelStreams.ours.add(flow.many, flow.many.mbps);
            res.channelStreams.socat.add(flow.few, flow.few.mbps);
            if (flow.many.ok && flow.few.ok)
                res.channelStreamRatios.push_back(flow.many.mbps / flow.few.mbps);
        }
        if (wanted(Figure::ChannelLoneStream)) {
            if (budgetSpent())
                break;
            // The flag is false in odd rounds and true in even ones, so an even number of rounds
            // gives both orders equally often.
            const ChannelPair lone = runLoneStreamPair(opt, round % 2 == 0);
            log(Figure::ChannelLoneStream, round, "11 port->TCP, 1 of 256", "256 ch", lone.many);
            log(Figure::ChannelLoneStream, round, "11 port->TCP, 1 of 2", "2 ch", lone.few);
            res.loneStream.ours.add(lone.many, lone.many.mbps);
            res.loneStream.socat.add(lone.few, lone.few.mbps);
            if (lone.many.ok && lone.few.ok)
                res.loneStreamRatios.push_back(lone.many.mbps / lone.few.mbps);
        }
        // The round trip is the last run of the round, so nothing else is skipped.
        if (!wanted(Figure::ChannelRoundTrip))
            continue;
        if (budgetSpent())
            break;
        const ChannelPair trips = runChannelLatencyPair(opt);
        log(Figure::ChannelRoundTrip, round, "11 round trip 1 B", "256 ch", trips.many);
        log(Figure::ChannelRoundTrip, round, "11 round trip 1 B", "2 ch", trips.few);
        res.channelRtt.ours.add(trips.many, trips.many.medianUs);
        res.channelRtt.socat.add(trips.few, trips.few.medianUs);
        res.channelRttP99.ours.add(trips.many, trips.many.p99Us);
        res.channelRttP99.socat.add(trips.few, trips.few.p99Us);
        if (trips.many.ok && trips.few.ok)
            res.channelRttRatios.push_back(trips.many.medianUs / trips.few.medianUs);
    }
}

// Figure 6f-6h: the idle processes side by side, once, after every other run.
void Scheduler::idle()
{
    // This branch is empty on purpose: falling through to the last one would set outOfTime for a
    // figure nobody asked for.
    if (!wanted(Figure::Idle)) {
        // idle CPU left out on request
    } else if (Clock::now() < budget) {
        std::fprintf(stderr, "idle CPU: %d s window...\n", opt.idleSeconds);
        res.idle = runIdle(opt);
        // Tells readers of the results that res.idle was filled in by a run.
        res.idleRun = true;
    } else {
        res.outOfTime = true;
    }
}

} // namespace

// Blocks until all the runs are over or the budget is spent. The scheduler is a temporary that
// lasts for this one statement, so its reference to plan stays valid throughout.
Results runFigures(const Plan &plan)
{
    return Scheduler(plan).run();
}
