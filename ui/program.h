#pragma once

#include <functional>
#include <optional>

class QCoreApplication;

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

// Makes SIGTERM, SIGINT and SIGHUP quit app's event loop; SIGPIPE is ignored.
void QuitOnSignals(QCoreApplication &app);
// After QuitOnSignals: SIGHUP runs reload on the loop instead of quitting (a quitting signal
// read at the same time wins).
void ReloadOnSignal(std::function<void()> reload);

// The exit status of a start without a window while another LINVAR of the user runs.
inline constexpr int AlreadyRunningStatus = 3;

// The program without a window: loads the channels, starts the enabled ones when the
// CreateOnStartUp option is set, prints each started port's path, tells a service manager it
// is ready (NOTIFY_SOCKET), writes the links' losses and returns to standard error and serves
// until a quitting signal (exit code 0); SIGHUP re-reads the settings file. Another LINVAR of
// the user running already: AlreadyRunningStatus. When no channel started it prints why and returns
// 1 at once: with nothing to serve and no window to change that, running on would only hide the
// fault.
int RunWithoutWindow(int &argc, char **argv);

// The program with its main window: application, Qt's Russian texts, main window, the two
// finder dialogs, event loop. An error that escapes is shown in an error box. Returns 0.
int RunWithWindow(int &argc, char **argv);
