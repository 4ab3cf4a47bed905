#pragma once

// The program without a window: loads the channels, starts the enabled ones when the
// CreateOnStartUp option is set, prints each started port's path, tells a service manager it
// is ready (NOTIFY_SOCKET), writes the links' losses and returns to standard error and serves
// until a quitting signal (exit code 0); SIGHUP re-reads the settings file. Another LINVAR of
// the user running already: AlreadyRunningStatus (app/oneprogram.h). When no channel started it
// prints why and returns 1 at once: with nothing to serve and no window to change that,
// running on would only hide the fault.
int RunWithoutWindow(int &argc, char **argv);
