#pragma once

// The program with its main window: application, Qt's Russian texts, the engine on its own
// thread, main window and its tray, the two finder dialogs, event loop. One program per user:
// a later start shows the running window. An error that escapes is shown in an error box.
// Returns 0 (or the hand-over's status, app/oneprogram.h).
int RunWithWindow(int &argc, char **argv);
