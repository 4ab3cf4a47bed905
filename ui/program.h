#pragma once

class QCoreApplication;

// True when no display is available to Qt: neither DISPLAY nor WAYLAND_DISPLAY is set and
// no platform is chosen through QT_QPA_PLATFORM.
bool NoDisplay();

// Makes SIGTERM and SIGINT quit app's event loop; SIGPIPE is ignored.
void QuitOnSignals(QCoreApplication &app);

// The program without a window: loads both channels, starts the enabled ones when the
// CreateOnStartUp option is set, prints each started port's path (or a hint when none
// started) and serves until a quitting signal. Returns the exit code.
int RunWithoutWindow(int &argc, char **argv);

// The program with its main window: application, Qt's Russian texts, main window, the two
// finder dialogs, event loop. An error that escapes is shown in an error box. Returns 0.
int RunWithWindow(int &argc, char **argv);
