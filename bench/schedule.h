#pragma once

#include "options.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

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

// One figure measured for ours and, where they can do the job, for socat and the floor.
// (Figures 8, 10 and 11 compare ours with itself: there .ours and .socat are the two setups.)
struct Compared {
    Series ours;
    Series socat;
    Series floor;

    Series &of(Tool tool)
    {
        return tool == Tool::Ours ? ours : tool == Tool::Socat ? socat : floor;
    }
    const Series &of(Tool tool) const { return const_cast<Compared *>(this)->of(tool); }
};

// Every figure of one benchmark, as the runs left them.
struct Results {
    Compared portToTcp, tcpToPort, rtt1Median, rtt1P99, rtt64Median, rtt64P99;
    Compared serialMedian, serialP99;      // figure 9: one thread, one bridge at a time
    Compared rtt1Cpu, rtt64Cpu, serialCpu; // bridge CPU per round trip (3a, 3b, 9a), us
    Compared serialToPort, serialFromPort; // figure 9, throughput with one bridge at a time
    std::vector<double> serialMedianRatios, serialP99Ratios; // per round, ours/socat
    std::vector<double> serialFloorRatios;                   // per round, ours/floor (9a)
    std::vector<double> serialToPortRatios, serialFromPortRatios;
    Series nvtPortToTcp, nvtTcpToPort, fanOut;
    Compared cpuPortToTcp, cpuTcpToPort;
    Series cpuNvtPortToTcp, cpuNvtTcpToPort, cpuFanOut;
    Compared peakKiB, baselineKiB;
    Series anonGrowthKiB;
    IdleResult idle;
    bool idleRun = false;
    // Figure 8: .ours with the main window, .socat without.
    Compared windowMbps, windowRtt;
    std::vector<WindowIdle> windowIdle; // one per round
    // Figure 10: .ours with the trace on, .socat with it off.
    Compared traceOut, traceIn, traceRtt;
    std::vector<double> traceOutRatios, traceInRatios, traceRttRatios; // per round, on/off
    // Figure 11: .ours with many channels (11b: streaming at once), .socat with few (11b: one
    // alone); 11a from one ChannelIdle per round.
    Compared channelStreams, channelRtt, channelRttP99, loneStream;
    std::vector<double> channelStreamRatios, channelRttRatios, loneStreamRatios; // per round
    std::vector<ChannelIdle> channelIdle;
    Clock::time_point began; // when the first run started
    bool outOfTime = false;  // the budget ran out before every run was made
};

// Makes the runs the plan asks for, tool after tool and round after round, until they are done
// or the budget is spent; tells how each run went on stderr.
Results runFigures(const Plan &plan);
