#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/signals.h"
#include "agent/support/json_text.h"
#include "agent/support/paths.h"
#include "agent/tracking/database.h"
#include "agent/tracking/session.h"

// What the command line prints: per-project reports from the local store, the
// status object and its text forms, and the terminal's password prompt.
namespace pemberlux::runtime {

struct ProjectReport {
  std::string project;
  int sessions = 0;
  int active_minutes = 0;
  int billable_minutes = 0;
  int total_minutes = 0;

  bool operator==(const ProjectReport&) const = default;
};

// One session is one (started_at, project_name) pair and counts with the
// figures of its last row (highest id). Largest total first, then by name.
std::vector<ProjectReport> summarize(const std::vector<tracking::SessionEvent>& rows);

// What `pemberlux report` is asked for.
struct ReportOptions {
  int days = 7;
  // Local dates "YYYY-MM-DD", both included; `from` set: this range instead
  // of the days. `to` defaults to today.
  std::string from;
  std::string to;
  bool json = false;
  bool csv = false;  // one line per session started in the period
};

// `pemberlux report`: the last `days` days (1..3650), or the local days
// `from` to `to`, of the store file `store` as a table, JSON or CSV.
// Returns the exit status: 0, 1 when the store cannot be read, 2 for bad
// options. `now` ends the period.
int report_command(const std::filesystem::path& store, const ReportOptions& options,
                   std::ostream& out, std::ostream& err, support::Instant now);
inline int report_command(const std::filesystem::path& store, int days, bool json,
                          std::ostream& out, std::ostream& err, support::Instant now) {
  return report_command(store, ReportOptions{.days = days, .json = json}, out, err, now);
}

// "0m", "12m", "1h 05m", "25h 00m"; whole minutes, rounded down.
std::string duration_text(long long seconds);

// What `pemberlux status` shows, filled by the running agent (sent over the
// control socket) or, without one, from the store and .env. One model, so the
// two objects never drift apart.
struct Status {
  bool running = false;
  std::optional<long long> pid;  // a running agent's
  std::string version;
  std::string state;  // "active", "paused", "idle", "starting" or "not running"
  bool paused_by_user = false;
  std::string project;
  long long elapsed_seconds = 0;
  long long active_seconds = 0;
  long long billable_seconds = 0;
  std::string started;  // local "HH:MM"
  bool idle = false;
  std::vector<tracking::RecentFile> recent_files;
  tracking::TodayStats today;
  long long unsynced = 0;  // the rows waiting in memory included
  // "store unavailable: <reason>" while the store takes no rows; "" else.
  std::string store;
  long long waiting = 0;            // rows kept in memory until the store takes them
  std::string waiting_file;         // where they are kept across a stop; "" when nowhere
  tracking::RejectedRows rejected;  // of the unsynced rows
  bool signed_in = false;
  std::string email;
  std::optional<int> watching;               // a running agent's folder count
  std::vector<std::string> missing_folders;  // watched folders gone meanwhile
  std::string error;                         // what could not be read; "" when all was
  std::optional<runtime::Signals> signals;   // a running agent's

  // The status object, members in a fixed order; pid, store, waiting,
  // rejected_reason, watching, missing_folders, signals and error only when
  // present.
  support::ordered_json to_json() const;
};

// The status's "store" for a store that takes no rows, and why.
std::string store_unavailable(std::string_view reason);

// The status object's "recent_files": at most five, in the order given
// (newest first), each with its local "HH:MM" time.
support::ordered_json recent_files_json(const std::vector<tracking::RecentFile>& files);
// The status object's "today": the figures the panel shows.
support::ordered_json today_json(const tracking::TodayStats& stats);
// The status's "state" of a running engine: "active", "paused" or "idle".
std::string state_text(tracking::SessionState state);

// The status object when no agent runs: today's figures and the unsynced
// count from the store, the account from .env, all in the data folder `dir`. A failing read leaves
// zeros or "not signed in" and is described in the member "error". Never throws for those; reads
// only, so it creates no file. `version`: the program's.
support::ordered_json offline_status(const support::DataDir& dir, const std::string& version,
                                     support::Instant now);

// A short human block for `pemberlux status`, ending in a newline.
std::string render_status_text(const support::ordered_json& status);

// `pemberlux status --format`: "{name}" becomes the status member of that
// name or one of the derived names elapsed, active, billable, focus,
// today_active, file; "{{" and "}}" are literal braces. Throws
// std::invalid_argument naming an unknown name or an unclosed "{".
std::string render_format(std::string_view tmpl, const support::ordered_json& status);

// One line of `in` without its "\n" or "\r\n" (for --password-stdin).
std::string read_password_line(std::istream& in);

// Prompts on /dev/tty and reads one line with echo off; the terminal is
// restored whatever happens, and an interrupting signal is re-raised after
// that. Nothing when the process has no terminal. Blocks for the user.
std::optional<std::string> read_password_from_terminal(const std::string& prompt);

}  // namespace pemberlux::runtime
