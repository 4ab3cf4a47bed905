#pragma once

#include <optional>

// What the command line asks for.
struct CommandLine {
    bool noWindow = false; // --no-window: the channels alone even where a display exists
    // Set when the program is to end at once with this status: 0 after --help or --version
    // (printed on standard output), 2 after a line it does not understand (the error and the
    // usage on standard error).
    std::optional<int> exitCode;
};

// Reads the program's arguments (argv[0] is the program); prints what --help, --version or a
// wrong line call for. Starts nothing.
CommandLine ParseCommandLine(int argc, char **argv);

// True when no display is available to Qt: neither DISPLAY nor WAYLAND_DISPLAY is set and
// no platform is chosen through QT_QPA_PLATFORM.
bool NoDisplay();
