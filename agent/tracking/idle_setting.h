#pragma once

#include "agent/support/paths.h"

namespace pemberlux::tracking {

// The idle window: how long without input still counts as present while
// code is being written. Kept in settings.json of the data folder, where the
// settings page and `pemberlux config` change it while the agent runs.
inline constexpr int IDLE_TIMEOUT_SECONDS = 600;
inline constexpr int IDLE_TIMEOUT_MIN_MINUTES = 3;
inline constexpr int IDLE_TIMEOUT_MAX_MINUTES = 30;

// The idle window in seconds, read from settings.json of `dir` on every call.
int get_idle_timeout_seconds(const support::DataDir& dir);
// Stores the idle window, clamped to 3..30 minutes (a WARNING says when it
// was), and returns the minutes stored. Throws on a failed write.
int set_idle_timeout_minutes(const support::DataDir& dir, int minutes);

}  // namespace pemberlux::tracking
