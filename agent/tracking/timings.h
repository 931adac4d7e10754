#pragma once

#include <string_view>

namespace pemberlux::tracking {

// ---- The session engine's timings (seconds) ----
// A running session writes a still-working row this often.
inline constexpr int CHECKPOINT_INTERVAL_SECONDS = 1800;
// A session that ends sooner is a hotfix.
inline constexpr int HOTFIX_THRESHOLD_SECONDS = 900;
inline constexpr int DEEP_WORK_THRESHOLD_SECONDS = 1800;
inline constexpr int BREAK_REMINDER_SECONDS = 7200;
// A save this recent makes a slice active while the user is within the idle
// window.
inline constexpr int CODE_ACTIVITY_WINDOW_SECONDS = 120;
// With neither a save nor a coding application's report for this long, the
// session pauses: keyboard and mouse alone keep nothing open.
inline constexpr int CODING_SIGNAL_TIMEOUT_SECONDS = 3600;
// A save in another project must repeat within this to switch sessions.
inline constexpr int SWITCH_CONFIRM_WINDOW_SECONDS = 120;

// ---- The monitors' timings (seconds) ----
inline constexpr int PRESENCE_SAMPLE_INTERVAL_SECONDS = 30;
inline constexpr int SLEEP_CHECK_INTERVAL_SECONDS = 30;
// A wall-clock jump this much beyond the check interval was a sleep.
inline constexpr int SLEEP_DRIFT_THRESHOLD_SECONDS = 60;
inline constexpr int APP_POLL_INTERVAL_SECONDS = 5;

// ---- Session statuses (the store's `status` column) ----
inline constexpr std::string_view STATUS_STARTED = "started";
inline constexpr std::string_view STATUS_STILL_WORKING = "still_working";
inline constexpr std::string_view STATUS_SWITCHED = "switched";
inline constexpr std::string_view STATUS_HOTFIX = "hotfix";
inline constexpr std::string_view STATUS_DEEP_WORK = "deep_work";
inline constexpr std::string_view STATUS_PAUSED = "paused";

}  // namespace pemberlux::tracking
