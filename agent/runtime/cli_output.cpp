/*
 * Turns tracked data into what the command line prints, and reads a password from the terminal
 * without echo. Report rows go from the store through per-project totals to JSON or an aligned
 * table, while the CSV form skips the totals. A status becomes JSON through Status::to_json()
 * before it is shown, and both renderers work from that JSON, so a status built here without an
 * agent prints the same way as one handed over by a running agent. The password prompt ties its
 * signal handler, its writer and its read loop together through one flag, which is cleared before
 * the handlers go in and raised again after the terminal is restored.
 */
#include "agent/runtime/cli_output.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <map>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "agent/cloud/auth.h"
#include "agent/desktop/page_state.h"
#include "agent/support/iso_time.h"
#include "agent/support/paths.h"
#include "agent/support/unique_fd.h"
#include "agent/tracking/report_data.h"
#include "agent/tracking/sqlite_store.h"

namespace pemberlux::runtime {

using support::ordered_json;

namespace {

// Bounds both --days and the length of a --from/--to range; 3650 itself is accepted.
constexpr int REPORT_DAYS_MAX = 3650;
constexpr std::size_t RECENT_FILES_SHOWN = 5;

// ---- Reading a status object leniently: it may come from another process ----

const ordered_json* member(const ordered_json& object, std::string_view name) {
  // A list entry may be a bare string or number, and it then reads as having no members. The
  // returned pointer points into `object`, so it is good only while that object lives unchanged.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string text_of(const ordered_json& object, std::string_view name) {
  const auto* value = member(object, name);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Kept far below the range where seconds and minutes arithmetic overflows.
constexpr long long NUMBER_LIMIT = 1'000'000'000'000;

// A missing or non-numeric member gives 0, so a caller that must tell "absent" from 0 has to test
// member() first. A fraction is cut off toward zero: 2.9 gives 2.
long long number_of(const ordered_json& object, std::string_view name) {
  const auto* value = member(object, name);
  if (value == nullptr || !value->is_number()) return 0;
  if (value->is_number_float()) {
    const double d = value->get<double>();
    // The test is negated so that NaN, which fails both comparisons, lands here and gives 0.
    // Infinity or 1e15 gives NUMBER_LIMIT, and a double at or below the negative limit gives 0.
    // This has to come before the cast, because converting an out-of-range double to an integer is
    // undefined.
    if (!(d > -NUMBER_LIMIT && d < NUMBER_LIMIT)) return d > 0 ? NUMBER_LIMIT : 0;
    return static_cast<long long>(d);
  }
  // Unsigned values are capped in their own type first; read directly as long long, one above
  // 2^63-1 would turn negative.
  if (value->is_number_unsigned()) {
    return static_cast<long long>(
        std::min<std::uint64_t>(value->get<std::uint64_t>(), NUMBER_LIMIT));
  }
  return std::clamp(value->get<long long>(), -NUMBER_LIMIT, NUMBER_LIMIT);
}

bool flag_of(const ordered_json& object, std::string_view name) {
  const auto* value = member(object, name);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// A missing or mistyped member yields a shared empty object, so callers can chain a lookup without
// a null check. The reference points either into `object` or at the static, so `object` must
// outlive it.
const ordered_json& object_of(const ordered_json& object, std::string_view name) {
  static const ordered_json empty = ordered_json::object();
  const auto* value = member(object, name);
  return value != nullptr && value->is_object() ? *value : empty;
}

// The file names of "recent_files", newest first.
std::vector<std::array<std::string, 3>> recent_files_of(const ordered_json& status) {
  // Keeps the order of the list and does no sorting. An entry that is not an object is kept as
  // three empty strings instead of being skipped.
  std::vector<std::array<std::string, 3>> files;
  const auto* list = member(status, "recent_files");
  if (list == nullptr || !list->is_array()) return files;
  for (const auto& entry : *list) {
    files.push_back({text_of(entry, "time"), text_of(entry, "type"), text_of(entry, "file")});
  }
  return files;
}

// Display width of UTF-8 text, one column per code point.
std::size_t width_of(std::string_view text) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are left out of the count, so "é" with its
  // two bytes counts as 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Text already at or over `width` comes back whole, never cut. Padding goes by columns, not bytes:
// "é" padded to 3 gets two spaces.
std::string pad_right(const std::string& text, std::size_t width) {
  const std::size_t w = width_of(text);
  return w >= width ? text : text + std::string(width - w, ' ');
}

std::string pad_left(const std::string& text, std::size_t width) {
  const std::size_t w = width_of(text);
  return w >= width ? text : std::string(width - w, ' ') + text;
}

// "3 row(s)": `word` carries its plural ending.
std::string counted(long long count, std::string_view word) {
  return std::to_string(count) + " " + std::string(word);
}

// A null `project` leaves the name out, which is how the total is written. The keys print in the
// order they are set here, because ordered_json keeps insertion order.
ordered_json report_json(const std::string* project, const ProjectReport& r) {
  ordered_json row = ordered_json::object();
  if (project != nullptr) row["project"] = *project;
  row["sessions"] = r.sessions;
  row["active_minutes"] = r.active_minutes;
  row["billable_minutes"] = r.billable_minutes;
  row["total_minutes"] = r.total_minutes;
  return row;
}

// Builds all cells as text before printing, since a column's width is known only once its longest
// cell is. The heading and the total take part in the widths too.
void write_report_table(const std::vector<ProjectReport>& projects, const ProjectReport& total,
                        const std::string& period, std::ostream& out) {
  using Row = std::array<std::string, 5>;
  auto row_of = [](const ProjectReport& r) {
    // The reports hold minutes while duration_text() takes seconds, hence the factor of 60, done
    // in long long.
    return Row{r.project, std::to_string(r.sessions), duration_text(r.active_minutes * 60LL),
               duration_text(r.billable_minutes * 60LL), duration_text(r.total_minutes * 60LL)};
  };
  std::vector<Row> rows{{"Project", "Sessions", "Active", "Billable", "Total"}};
  for (const auto& p : projects) rows.push_back(row_of(p));
  rows.push_back(row_of(total));

  std::array<std::size_t, 5> widths{};
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width_of(row[i]));
  }
  out << period << ":\n";
  for (const auto& row : rows) {
    // The project name is aligned left and the figures right, with two spaces between columns.
    std::string line = pad_right(row[0], widths[0]);
    for (std::size_t i = 1; i < row.size(); ++i) line += "  " + pad_left(row[i], widths[i]);
    out << line << '\n';
  }
}

// ---- Password prompt ----

volatile std::sig_atomic_t caught_signal = 0;

// Runs inside a signal handler, where little is permitted, so it just stores the number in a
// volatile sig_atomic_t. If several signals arrive, the last one is kept.
void note_signal(int sig) {
  caught_signal = sig;
}

constexpr std::array<int, 4> PROMPT_SIGNALS = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Catches the signals that would end the process while echo is off, so the
// terminal is restored first; the caught signal is raised again afterwards.
class SignalCatcher {
 public:
  SignalCatcher() {
    // Cleared before the handlers are installed; clearing it afterwards could wipe out a signal
    // that had just arrived.
    caught_signal = 0;
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: read() returns with EINTR
    for (std::size_t i = 0; i < PROMPT_SIGNALS.size(); ++i) {
      sigaction(PROMPT_SIGNALS[i], &action, &saved_[i]);
    }
  }
  ~SignalCatcher() {
    // The earlier handlers go back before the raise, so the signal meets whatever the process had
    // set for it. With note_signal still in place, the raise would merely set the flag again and
    // the signal would be lost.
    for (std::size_t i = 0; i < PROMPT_SIGNALS.size(); ++i) {
      sigaction(PROMPT_SIGNALS[i], &saved_[i], nullptr);
    }
    if (caught_signal != 0) std::raise(caught_signal);
  }
  // A copy would restore the handlers and raise the signal a second time.
  SignalCatcher(const SignalCatcher&) = delete;
  SignalCatcher& operator=(const SignalCatcher&) = delete;

 private:
  std::array<struct sigaction, PROMPT_SIGNALS.size()> saved_{};
};

// Loops because write() may take just part of the text. An interruption is retried unless one of
// the caught signals caused it, in which case writing stops so the prompt can wind up. Errors are
// dropped: the caller is not told that text is missing.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR && caught_signal == 0) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// Rounds down to whole minutes and treats negative input as 0: 59 gives "0m", 3900 is 65 minutes
// and gives "1h 05m". Hours are not split into days, so 90000 gives "25h 00m".
std::string duration_text(long long seconds) {
  const long long minutes = std::max(0LL, seconds) / 60;
  if (minutes < 60) return std::to_string(minutes) + "m";
  const long long rest = minutes % 60;
  return std::to_string(minutes / 60) + "h " + (rest < 10 ? "0" : "") + std::to_string(rest) + "m";
}

// Works in two passes: first the last row of each session is picked, then those rows are added up
// per project. Rows 7 and 9 of one session with 10 and 25 minutes count as one session of 25
// minutes, not two with 35.
std::vector<ProjectReport> summarize(const std::vector<tracking::SessionEvent>& rows) {
  // A session's rows share its start and (after a placeholder's rename) its
  // name; each row describes the whole session so far, so the last one counts.
  std::map<std::pair<support::Instant, std::string>, const tracking::SessionEvent*> last;
  for (const auto& row : rows) {
    // A new key starts with a null pointer. A row without an id ranks as -1, below stored rows,
    // and on equal ids the later one in `rows` wins. The pointers refer into `rows`, which must
    // not change until the totals are made.
    auto& slot = last[{row.started_at, row.project_name}];
    if (slot == nullptr || row.id.value_or(-1) >= slot->id.value_or(-1)) slot = &row;
  }
  std::map<std::string, ProjectReport> by_project;
  for (const auto& [key, row] : last) {
    auto& report = by_project[key.second];
    report.project = key.second;
    report.sessions += 1;
    report.total_minutes += row->duration_minutes.value_or(0);
    report.active_minutes += row->active_minutes.value_or(0);
    // The same basis the upload prices a row by.
    report.billable_minutes += row->billable_minutes.value_or(row->duration_minutes.value_or(0));
  }
  std::vector<ProjectReport> reports;
  for (auto& [name, report] : by_project) reports.push_back(std::move(report));
  std::stable_sort(reports.begin(), reports.end(), [](const auto& a, const auto& b) {
    return a.total_minutes > b.total_minutes;  // names are already in order
  });
  return reports;
}

namespace {

// Per project, like summarize(), from sessions read for a range.
std::vector<ProjectReport> summarize_sessions(const std::vector<tracking::Session>& sessions) {
  // Counts each element as one session and does no merging of repeated rows, unlike summarize(),
  // so `sessions` must hold a session just once.
  std::map<std::string, ProjectReport> by_project;
  for (const auto& s : sessions) {
    auto& r = by_project[s.project];
    r.project = s.project;
    r.sessions += 1;
    r.total_minutes += s.duration_minutes;
    r.active_minutes += s.active_minutes;
    r.billable_minutes += s.billable_minutes;
  }
  std::vector<ProjectReport> reports;
  for (auto& [name, r] : by_project) reports.push_back(std::move(r));
  // The map hands the reports over in name order, and the stable sort keeps that order among
  // projects with equal totals.
  std::stable_sort(reports.begin(), reports.end(),
                   [](const auto& a, const auto& b) { return a.total_minutes > b.total_minutes; });
  return reports;
}

}  // namespace

// Returns 2 for options that cannot be used, 1 when reading the store throws, and 0 otherwise,
// including when there is nothing to report. The options are checked before the store is touched,
// and messages go to `err`, so `out` stays usable as data.
int report_command(const std::filesystem::path& store, const ReportOptions& options,
                   std::ostream& out, std::ostream& err, support::Instant now) {
  if (options.json && options.csv) {
    err << "--json and --csv cannot be combined\n";
    return 2;
  }
  std::optional<tracking::Range> range;
  // A date range takes over from --days: once either date is given, `options.days` is neither
  // checked nor used for the result.
  if (!options.from.empty() || !options.to.empty()) {
    if (options.from.empty()) {
      err << "--to needs --from\n";
      return 2;
    }
    const auto first = tracking::parse_date(options.from);
    // Without --to the range ends on today's local date.
    const auto last = options.to.empty() ? std::optional(tracking::local_date(now))
                                         : tracking::parse_date(options.to);
    if (!first || !last) {
      err << "--from and --to take a date such as 2026-03-01 (got "
          << (!first ? options.from : options.to) << ")\n";
      return 2;
    }
    range = tracking::Range{*first, *last};
    if (range->days() < 1 || range->days() > REPORT_DAYS_MAX) {
      err << "--from must be on or before --to, at most " << REPORT_DAYS_MAX << " days apart\n";
      return 2;
    }
  } else if (options.days < 1 || options.days > REPORT_DAYS_MAX) {
    err << "--days must be between 1 and " << REPORT_DAYS_MAX << " (got " << options.days << ")\n";
    return 2;
  }
  // Counts back in blocks of 24 hours, not calendar days: --days 1 at 15:00 begins at 15:00
  // yesterday. Used when no range is given.
  const auto since = now - std::chrono::hours(24LL * options.days);
  std::vector<ProjectReport> projects;
  try {
    // CSV leaves early because it lists single sessions and needs no totals. It stays inside the
    // try so that a failed read is reported like the others.
    if (options.csv) {
      // Sessions started in the period, up to now.
      tracking::write_sessions_csv(
          out, range ? tracking::fetch_sessions(store, range->begin(), range->end())
                     : tracking::fetch_sessions(store, since, now + std::chrono::seconds(1)));
      return 0;
    }
    // The two ways of reading return different types, sessions for a range and raw event rows for
    // --days, so each has its own summarizer; both fill the same `projects`.
    if (range) {
      projects = summarize_sessions(tracking::fetch_sessions(store, range->begin(), range->end()));
    } else if (std::filesystem::exists(store)) {
      // No store yet means nothing recorded; reading must not create one.
      projects = summarize(tracking::fetch_events_since(store, since));
    }
  } catch (const std::exception& e) {
    err << "Cannot read the local store: " << e.what() << '\n';
    return 1;
  }
  ProjectReport total;
  total.project = "Total";
  for (const auto& p : projects) {
    total.sessions += p.sessions;
    total.active_minutes += p.active_minutes;
    total.billable_minutes += p.billable_minutes;
    total.total_minutes += p.total_minutes;
  }

  const std::string from = range ? tracking::date_text(range->first) : std::string();
  const std::string to = range ? tracking::date_text(range->last) : std::string();
  if (options.json) {
    ordered_json doc = ordered_json::object();
    if (range) {
      doc["from"] = from;
      doc["to"] = to;
    }
    // "days" is present in either case, while "from" and "to" appear just for a range. With no
    // sessions the JSON still carries an empty "projects" array and a zero total, where the text
    // form prints a sentence.
    doc["days"] = range ? range->days() : options.days;
    doc["projects"] = ordered_json::array();
    for (const auto& p : projects) doc["projects"].push_back(report_json(&p.project, p));
    doc["total"] = report_json(nullptr, total);
    out << support::dump_indented(doc) << '\n';
  } else if (projects.empty()) {
    out << "No sessions "
        << (range ? "from " + from + " to " + to
                  : "in the last " + std::to_string(options.days) + " day(s)")
        << ".\n";
  } else {
    write_report_table(
        projects, total,
        range ? "From " + from + " to " + to : "Last " + counted(options.days, "day(s)"), out);
  }
  return 0;
}

std::string store_unavailable(std::string_view reason) {
  return "store unavailable: " + std::string(reason);
}

ordered_json recent_files_json(const std::vector<tracking::RecentFile>& files) {
  ordered_json out = ordered_json::array();
  for (const auto& f : files) {
    // Takes the first five as they come, so `files` must already have the entries worth showing in
    // front.
    if (out.size() == RECENT_FILES_SHOWN) break;
    out.push_back(ordered_json{{"time", support::local_hm(f.at)},
                               {"type", platform::file_event_text(f.type)},
                               {"file", f.name}});
  }
  return out;
}

ordered_json today_json(const tracking::TodayStats& stats) {
  return desktop::stats_json(stats);
}

std::string state_text(tracking::SessionState state) {
  // There is no default label, so a compiler that checks switches can point out a state added
  // later. A value outside the enum falls through to "idle".
  switch (state) {
    case tracking::SessionState::active:
      return "active";
    case tracking::SessionState::paused:
      return "paused";
    case tracking::SessionState::idle:
      break;
  }
  return "idle";
}

// The store, the waiting file and the credentials are read in separate try blocks, so one failure
// leaves the other parts filled in and is added to the error text.
ordered_json offline_status(const support::DataDir& dir, const std::string& version,
                            support::Instant now) {
  tracking::TodayStats today;
  long long unsynced = 0;
  tracking::RejectedRows rejected;
  std::optional<cloud::AuthCredentials> credentials;
  std::vector<std::string> errors;
  try {
    // Before the agent's first start there is no store, and nothing to count.
    if (const auto store = dir.store(); std::filesystem::exists(store)) {
      today = tracking::fetch_today_stats(store, now);
      unsynced = tracking::count_unsynced_events(store);
      rejected = tracking::count_rejected_events(store);
    }
  } catch (const std::exception& e) {
    // A throw from the third read would leave the first two filled. Resetting them together means
    // the figures come from a full read or are blank.
    today = {};
    unsynced = 0;
    rejected = {};
    errors.push_back(std::string("local store: ") + e.what());
  }
  // Rows a run could not write: the next start adds them to the store.
  long long waiting = 0;
  std::string waiting_file;
  try {
    const auto file = tracking::waiting_file(dir.store());
    // The path is kept only when the file holds rows, so a non-empty `waiting_file` also means a
    // count above 0.
    if (const auto rows = tracking::read_waiting_file(file); !rows.empty()) {
      waiting = static_cast<long long>(rows.size());
      waiting_file = file.string();
    }
  } catch (const std::exception& e) {
    errors.push_back(std::string("waiting rows: ") + e.what());
  }
  try {
    credentials = cloud::load_credentials(dir);
  } catch (const std::exception& e) {
    errors.push_back(std::string(".env: ") + e.what());
  }

  Status status;
  status.version = version;
  status.state = "not running";
  status.today = today;
  status.unsynced = unsynced;
  status.rejected = rejected;
  status.waiting = waiting;
  // Waiting rows count as unsynced as well: 12 in the store and 3 waiting give "unsynced" 15 and
  // "waiting" 3, so the two must not be added again when shown.
  status.unsynced += waiting;
  status.waiting_file = waiting_file;
  status.signed_in = credentials.has_value();
  status.email = credentials ? credentials->email : "";
  for (const auto& e : errors) status.error += (status.error.empty() ? "" : "; ") + e;
  return status.to_json();
}

// Some keys are left out when they have no value, and readers take their absence as meaning:
// render_status_text() tests for "pid" and "watching", and render_format() gives empty text for
// the absent names it lists. Changing when a key is written changes what both print.
ordered_json Status::to_json() const {
  ordered_json st = ordered_json::object();
  st["running"] = running;
  if (pid) st["pid"] = *pid;
  st["version"] = version;
  st["state"] = state;
  st["paused_by_user"] = paused_by_user;
  st["project"] = project;
  st["elapsed_seconds"] = elapsed_seconds;
  st["active_seconds"] = active_seconds;
  st["billable_seconds"] = billable_seconds;
  st["started"] = started;
  st["idle"] = idle;
  st["recent_files"] = recent_files_json(recent_files);
  st["today"] = today_json(today);
  st["unsynced"] = unsynced;
  if (!store.empty()) st["store"] = store;
  if (waiting > 0) st["waiting"] = waiting;
  if (!waiting_file.empty()) st["waiting_file"] = waiting_file;
  st["rejected"] = rejected.count;
  if (rejected.count > 0) st["rejected_reason"] = rejected.reason;
  st["signed_in"] = signed_in;
  st["email"] = email;
  if (watching) st["watching"] = *watching;
  if (!missing_folders.empty()) st["missing_folders"] = missing_folders;
  if (signals) st["signals"] = signals->to_json();
  if (!error.empty()) st["error"] = error;
  return st;
}

// Reads through the lenient helpers, so missing members give shorter lines or zeros. Labels are
// padded to 11 columns, which keeps the values in one column; a new label has to match.
std::string render_status_text(const ordered_json& status) {
  std::string text = "Pemberlux " + text_of(status, "version");
  const bool running = flag_of(status, "running");
  if (running) {
    text += " — running";
    if (member(status, "pid") != nullptr)
      text += " (pid " + std::to_string(number_of(status, "pid")) + ")";
    // Presence is tested, not the value, so watching 0 folders is still reported.
    if (member(status, "watching") != nullptr) {
      text += ", watching " + counted(number_of(status, "watching"), "folder(s)");
    }
  } else {
    text += " — not running";
  }
  text += '\n';
  if (const auto* missing = member(status, "missing_folders"); missing && missing->is_array()) {
    for (const auto& folder : *missing) {
      if (folder.is_string()) {
        text += "Missing:   " + folder.get<std::string>() + " — watched again once it is back\n";
      }
    }
  }

  if (running) {
    const std::string project = text_of(status, "project");
    std::string state = text_of(status, "state");
    // The user's own pause replaces whatever "state" says.
    if (flag_of(status, "paused_by_user")) state = "paused by you";
    text += "State:     " + state;
    if (!project.empty()) text += " — " + project;
    if (flag_of(status, "idle")) text += " (idle now)";
    text += '\n';
    // The time lines depend on a project name; without one there is no current session to show
    // times for.
    if (!project.empty()) {
      text += "Elapsed:   " + duration_text(number_of(status, "elapsed_seconds"));
      if (const auto started = text_of(status, "started"); !started.empty()) {
        text += " since " + started;
      }
      text += '\n';
      text += "Tracked:   " + duration_text(number_of(status, "active_seconds")) + " · billable " +
              duration_text(number_of(status, "billable_seconds")) + '\n';
    }
    const auto files = recent_files_of(status);
    // The limit is applied again here because the list may come from another process and be longer
    // than recent_files_json() would make it.
    for (std::size_t i = 0; i < files.size() && i < RECENT_FILES_SHOWN; ++i) {
      text += i == 0 ? "Recent:    " : "           ";
      text += files[i][0] + "  " + pad_right(files[i][1], 6) + "  " + files[i][2] + '\n';
    }
  }

  // The day's figures are in minutes and are multiplied by 60 for duration_text(). number_of()
  // caps them at 10^12, so the product is at most 6 * 10^13 and fits a long long.
  const auto& today = object_of(status, "today");
  text += "Today:     focus " + std::to_string(number_of(today, "focus")) + " · active " +
          duration_text(number_of(today, "active_minutes") * 60) + " · deep work " +
          counted(number_of(today, "deep_sessions"), "session(s)") + ", " +
          duration_text(number_of(today, "deep_minutes") * 60) + " · " +
          counted(number_of(today, "switches"), "switch(es)") + '\n';
  text += "Unsynced:  " + counted(number_of(status, "unsynced"), "row(s)") + '\n';
  if (const long long rejected = number_of(status, "rejected"); rejected > 0) {
    text += "           " + std::to_string(rejected) + (rejected == 1 ? " row" : " rows") +
            " rejected by the backend: " + text_of(status, "rejected_reason") + '\n';
  }
  if (const auto store = text_of(status, "store"); !store.empty()) {
    text += "Store:     " + store;
    if (const long long waiting = number_of(status, "waiting"); waiting > 0) {
      text += " — " + counted(waiting, "row(s)") + " wait in memory";
    }
    text += '\n';
  }
  // The same "waiting" count is worded in two ways: beside "store" the rows wait in memory, beside
  // "waiting_file" they are kept on disk.
  if (const auto file = text_of(status, "waiting_file"); !file.empty()) {
    text += "Waiting:   " + counted(number_of(status, "waiting"), "row(s)") + " kept in " + file +
            " until the store takes them\n";
  }
  if (flag_of(status, "signed_in")) {
    const auto email = text_of(status, "email");
    text += "Account:   " + (email.empty() ? std::string("signed in") : email) + '\n';
  } else {
    text += "Account:   not signed in — run `pemberlux login` to upload\n";
  }
  if (const auto* sig = member(status, "signals")) text += runtime::render_text(*sig);
  if (const auto error = text_of(status, "error"); !error.empty()) {
    text += "Error:     " + error + '\n';
  }
  return text;
}

// Copies the template in one scan and replaces each {name}. Inserted values are not scanned again,
// so braces in a project name do no harm. With project "demo", "{{{project}}}" gives "{demo}":
// "{{" becomes "{", then the name is filled in, then "}}" becomes "}".
std::string render_format(std::string_view tmpl, const ordered_json& status) {
  auto value_of = [&](const std::string& name) -> std::string {
    // The short names are tried before the status keys and give readable text, while the keys give
    // raw values: for 3900 seconds {elapsed} is "1h 05m" and {elapsed_seconds} is "3900".
    if (name == "elapsed") return duration_text(number_of(status, "elapsed_seconds"));
    if (name == "active") return duration_text(number_of(status, "active_seconds"));
    if (name == "billable") return duration_text(number_of(status, "billable_seconds"));
    if (name == "focus") return std::to_string(number_of(object_of(status, "today"), "focus"));
    if (name == "today_active") {
      return duration_text(number_of(object_of(status, "today"), "active_minutes") * 60);
    }
    if (name == "file") {
      const auto files = recent_files_of(status);
      return files.empty() ? std::string() : files.front()[2];
    }
    if (const auto* value = member(status, name)) {
      // Strings are returned directly because dump() would put them in quotes.
      if (value->is_string()) return value->get<std::string>();
      if (value->is_null()) return "";
      return value->dump();  // numbers and booleans as text
    }
    // Present only while an agent runs, or only on a failed read: a status
    // bar template must work either way.
    if (name == "pid" || name == "watching" || name == "missing_folders" || name == "error" ||
        name == "store" || name == "waiting" || name == "waiting_file" ||
        name == "rejected_reason") {
      return "";
    }
    // A mistyped name is reported instead of quietly leaving a gap in the output.
    throw std::invalid_argument("unknown name {" + name + "} in the format");
  };

  std::string out;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    const char c = tmpl[i];
    // Doubled braces are tested first; otherwise "{{" would be taken as the start of a name. A
    // single "}" outside a name is copied as it is.
    if ((c == '{' || c == '}') && i + 1 < tmpl.size() && tmpl[i + 1] == c) {
      out += c;
      ++i;
    } else if (c == '{') {
      const auto close = tmpl.find('}', i + 1);
      if (close == std::string_view::npos) {
        throw std::invalid_argument("unclosed '{' at position " + std::to_string(i) +
                                    " in the format");
      }
      out += value_of(std::string(tmpl.substr(i + 1, close - i - 1)));
      // Stops on the closing brace; the loop's own step then moves past it.
      i = close;
    } else {
      out += c;
    }
  }
  return out;
}

// Drops one trailing carriage return, as left by CRLF input, and keeps other whitespace as part of
// the password. End of input gives an empty string, the same as an empty line.
std::string read_password_line(std::istream& in) {
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Talks to /dev/tty, so it works even when standard input is redirected. Returns nullopt without a
// usable terminal, on a failed read, on a caught signal that does not end the process, or at end
// of input before any text. Pressing Enter alone gives an empty string, not nullopt.
std::optional<std::string> read_password_from_terminal(const std::string& prompt) {
  const support::UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty) return std::nullopt;
  termios saved{};
  if (::tcgetattr(tty.get(), &saved) != 0) return std::nullopt;

  std::string line;
  bool complete = false;
  {
    const SignalCatcher catcher;  // declared first, so it re-raises after the restore
    termios quiet = saved;
    // ECHONL is cleared along with ECHO because it can echo the newline on its own. Line mode is
    // left as it was, so the terminal's own editing keys keep working.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    // TCSAFLUSH discards input typed before the prompt, so it does not become part of the
    // password.
    if (::tcsetattr(tty.get(), TCSAFLUSH, &quiet) != 0) return std::nullopt;
    write_all(tty.get(), prompt);
    for (;;) {
      char c = 0;
      // Reads one byte at a time so that nothing after the newline is taken from the terminal.
      const ssize_t n = ::read(tty.get(), &c, 1);
      if (n == 1) {
        if (c == '\n') {
          complete = true;
          break;
        }
        line += c;
        continue;
      }
      // Other signals just repeat the read. A caught one leaves the loop with `complete` false, so
      // a half-typed password is not returned.
      if (n < 0 && errno == EINTR && caught_signal == 0) continue;
      complete = n == 0 && !line.empty();  // end of input after some text
      break;
    }
    ::tcsetattr(tty.get(), TCSANOW, &saved);
    // The user's Enter was not echoed, so the cursor is moved off the prompt line here.
    write_all(tty.get(), "\n");
  }
  if (!complete) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace pemberlux::runtime
