#pragma once

#include <functional>

class QCoreApplication;

// Makes SIGTERM, SIGINT and SIGHUP quit app's event loop; SIGPIPE is ignored. Both starts,
// with a window and without one, end in order on them.
void QuitOnSignals(QCoreApplication &app);
// After QuitOnSignals: SIGHUP runs reload on the loop instead of quitting (a quitting signal
// read at the same time wins).
void ReloadOnSignal(std::function<void()> reload);
