#pragma once

#include <optional>

class SingleInstance;

// The exit status of a start without a window while another LINVAR of the user runs.
inline constexpr int AlreadyRunningStatus = 3;

// One program per user. Returns the exit code when this start is to end here: the running
// one was asked to show its window (0), or it did not answer (1, told on standard error). A
// start without a window has nothing to show, and a running one without a window (the
// service) has nothing to bring forward: either says so and ends with AlreadyRunningStatus, so
// that a service manager sees the start fail and the user learns why no window comes.
std::optional<int> HandOverToRunningOne(SingleInstance &instance, bool windowless = false);
