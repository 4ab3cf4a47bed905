// The command line: the options of the runs and the figures asked for.
#include "options.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

// Each run's figure number and the ids of the rows it gives; --figures takes either.
struct FigureIds {
    // Key by which the scheduler asks, through Plan::wants, whether a run was chosen.
    Figure figure;
    // Several entries may share one number, so "8" selects the three runs of figure 8.
    const char *number;
    // Entries with fewer than three rows leave the rest as null pointers, so a reader must test a
    // slot before comparing it with a string.
    std::array<const char *, 3> rows;
};
// Holds one entry for each value of Figure; a run without an entry could not be chosen by
// --figures. The size must match the number of entries: too small does not compile, and too large
// leaves entries at the end whose number is null, which parseFigures would compare with a string.
constexpr std::array<FigureIds, 21> figureIds{{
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
    {Figure::ChannelIdleCpu, "11", {"11a"}},
    {Figure::ChannelStreams, "11", {"11b"}},
    {Figure::ChannelRoundTrip, "11", {"11c"}},
    {Figure::ChannelLoneStream, "11", {"11f"}},
}};

// The runs asked for by a list such as "2,4" or "3a,9,10c": a whole figure number takes all
// its runs, a row id the run that gives it. Ids compare whole, so "10" is not "1". Empty when
// an id names no run.
std::optional<std::vector<Figure>> parseFigures(const std::string &list)
{
    std::vector<Figure> chosen;
    // The bound includes list.size() so that an empty last id is still seen. "2,4" gives "2" with
    // from going to 2, then "4" with from going to 4, past the size of 3. "2," and an empty list
    // both yield an empty id, which matches no entry and is refused.
    for (size_t from = 0; from <= list.size();) {
        // With no further comma, find gives npos; clamping it to the size makes the last id end
        // with the list and keeps comma + 1 from wrapping to 0.
        const size_t comma = std::min(list.find(',', from), list.size());
        const std::string id = list.substr(from, comma - from);
        from = comma + 1;
        bool known = false;
        for (const FigureIds &f : figureIds) {
            // A row id selects the whole run behind it, so "6g" also brings 6f and 6h.
            const bool named =
                id == f.number || std::any_of(f.rows.begin(), f.rows.end(),
                                              [&](const char *row) { return row && id == row; });
            if (named) {
                known = true;
                // Overlapping ids are allowed: "3a,3" takes the 1-byte round trip once and then
                // adds the 64-byte one.
                if (std::find(chosen.begin(), chosen.end(), f.figure) == chosen.end())
                    chosen.push_back(f.figure);
            }
        }
        // One unknown id refuses the whole list, including the ids already matched.
        if (!known) {
            std::fprintf(stderr, "linvar_bench: --figures: no figure \"%s\"\n", id.c_str());
            return std::nullopt;
        }
    }
    // The order of the ids has no effect on the schedule, because the scheduler only asks whether
    // a figure is in the list.
    return chosen;
}

// Goes to stdout both for --help and after a bad option. The defaults and the figure list are
// plain text here, so a default changed in the code must be changed in this text as well.
void usage()
{
    std::printf(
        "usage: linvar_bench --linvar PATH [options]\n"
        "  --linvar PATH      our program (build/linvar)\n"
        "  --socat PATH       socat to compare with (default: socat on PATH)\n"
        "  --floor PATH       the floor bridge (default: linvar_floor beside this program)\n"
        "  --rounds N         A B rounds of every figure (default 3)\n"
        "  --mib N            MiB per throughput run, figures 1, 2, 4, 8a, 10, 11b (default 256)\n"
        "  --fanout-mib N     MiB each fan-out peer receives, figure 5 (default: --mib)\n"
        "  --peers N          peers of the fan-out run (default 8)\n"
        "  --round-trips N    timed round trips per latency run (default 10000)\n"
        "  --idle-seconds N   window of the idle CPU measurement (default 10)\n"
        "  --serial-rounds N  rounds of figure 9a/9b, the tools taking turns (default 10)\n"
        "  --serial-flow-rounds N  of those, how many also run 9c and 9d (default 5)\n"
        "  --serial-trips N   timed one-thread round trips per run of figure 9 (default 5000)\n"
        "  --run-timeout S    bound on one run, seconds (default 60)\n"
        "  --budget S         no new run starts after S seconds (default 480)\n"
        "  --tls              ours (TLS on) and socat (OPENSSL) over TLS, each through a socat\n"
        "                     TLS terminator; the floor stays plain TCP\n"
        "  --figures LIST     only these figures, e.g. 2,4 or 3a,9c,10 (default\n"
        "                     1,2,3,4,5,6,8,9,10,11): a figure number takes all its rows, a\n"
        "                     row id (3a, 8c, 10b, ...) the run that gives it; 6 = idle\n"
        "                     (6f-6h), 8 = with the main window against without, 10 = with\n"
        "                     the traffic trace on against off, 11 = many channels against\n"
        "                     few; 6a-6e and 7 come with 1, 2, 4, 5\n");
}

} // namespace

bool Plan::wants(Figure figure) const
{
    return std::find(figures.begin(), figures.end(), figure) != figures.end();
}

// Fills plan in place while it reads, so plan is only complete when nullopt comes back. An option
// that needs a value but stands last on the line matches no branch and ends in the usage with
// status 2.
std::optional<int> parseCommandLine(int argc, char *argv[], Plan &plan)
{
    BenchOptions &opt = plan.opt;
    opt.linvar = "./build/linvar";
    opt.socat = "socat";
    // Kept apart from opt until all arguments are read, because --mib may come after --fanout-mib
    // or without it.
    std::optional<uint64_t> fanoutMib;
    std::string only = "1,2,3,4,5,6,8,9,10,11";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Any following argument counts as the value, even one that begins with dashes.
        const bool hasValue = i + 1 < argc;
        // Takes the next argument by advancing i, so it may be called only once per option and
        // only after hasValue was tested. It ends the program itself when the value is out of
        // range, since a lambda cannot return from parseCommandLine. A number too large for long
        // is clamped by strtol to the limit of long and so fails the range check too.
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
        } else if (arg == "--floor" && hasValue) {
            opt.floor = argv[++i];
        } else if (arg == "--rounds" && hasValue) {
            opt.rounds = int(number(1, 50));
        } else if (arg == "--tls") {
            // Up to the start of the runs only its being non-empty counts: main then replaces it
            // with the directory that makeTlsFiles returns.
            opt.tlsDir = "tls"; // made under the scratch directory at start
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
        } else if (arg == "--serial-flow-rounds" && hasValue) {
            // Zero is allowed here, unlike for the other round counts: it leaves out 9c and 9d
            // while 9a and 9b still run.
            opt.serialFlowRounds = int(number(0, 50));
        } else if (arg == "--serial-trips" && hasValue) {
            opt.serialTrips = int(number(100, 10000000));
        } else if (arg == "--run-timeout" && hasValue) {
            opt.runTimeout = std::chrono::seconds(number(5, 3600));
        } else if (arg == "--figures" && hasValue) {
            only = argv[++i];
        } else if (arg == "--budget" && hasValue) {
            plan.budgetSeconds = int(number(10, 36000));
        } else {
            usage();
            return 2;
        }
    }
    // With --mib 64 and no --fanout-mib each fan-out peer gets 64 MiB, wherever --mib stood on the
    // line.
    opt.fanoutMib = fanoutMib.value_or(opt.mib);
    // Parsed after the loop, so the last --figures given counts and the default list takes the
    // same path as one from the user.
    const auto figures = parseFigures(only);
    if (!figures) {
        usage();
        return 2;
    }
    plan.figures = *figures;
    // No status means that the program goes on to the runs.
    return std::nullopt;
}
