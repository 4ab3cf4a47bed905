// Benchmark of the bridge against socat and the floor (linvar_floor): the tools do the same job
// in turn, round after round, and one table gives the median of every figure with the ratios
// ours/socat and ours/floor.
#include "options.h"
#include "schedule.h"
#include "table.h"
#include "tools.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include <csignal>
#include <unistd.h>

namespace
{

void onSignal(int)
{
    killAllBridges();
    ::_exit(130);
}

} // namespace

int main(int argc, char *argv[])
{
    Plan plan;
    if (const auto status = parseCommandLine(argc, argv, plan))
        return *status;
    BenchOptions &opt = plan.opt;
    const std::string linvar = resolveProgram(opt.linvar);
    const std::string socat = resolveProgram(opt.socat);
    if (opt.floor.empty()) {
        // Built beside the benchmark.
        std::error_code ec;
        opt.floor =
            std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "linvar_floor";
    }
    const std::string floor = resolveProgram(opt.floor);
    for (const auto &[found, asked] : {std::pair{linvar, opt.linvar}, std::pair{socat, opt.socat},
                                       std::pair{floor, opt.floor}}) {
        if (found.empty()) {
            std::fprintf(stderr, "linvar_bench: %s not found or not executable\n", asked.c_str());
            return 2;
        }
    }
    opt.linvar = linvar;
    opt.socat = socat;
    opt.floor = floor;
    opt.scratchRoot = makeScratchRoot();
    if (opt.scratchRoot.empty()) {
        std::perror("linvar_bench: mkdtemp");
        return 2;
    }
    if (!opt.tlsDir.empty()) {
        std::string error;
        opt.tlsDir = makeTlsFiles(opt.scratchRoot, error);
        if (opt.tlsDir.empty()) {
            std::fprintf(stderr, "linvar_bench: %s\n", error.c_str());
            removeScratchRoot(opt.scratchRoot);
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGHUP, onSignal);

    const Results res = runFigures(plan);
    removeScratchRoot(opt.scratchRoot);
    return printTables(opt, res) ? 1 : 0;
}
