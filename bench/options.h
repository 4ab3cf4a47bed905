#pragma once

#include "figures.h"

#include <optional>
#include <vector>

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
    ChannelIdleCpu,
    ChannelStreams,
    ChannelRoundTrip,
    ChannelLoneStream,
};

// What the command line asks for.
struct Plan {
    BenchOptions opt;
    std::vector<Figure> figures;
    int budgetSeconds = 480; // no new run starts after this many seconds

    bool wants(Figure figure) const;
};

// Reads the command line into plan. Returns an exit status when the program is to end at once:
// 0 after --help, 2 after a bad option (the usage is printed then).
std::optional<int> parseCommandLine(int argc, char *argv[], Plan &plan);
