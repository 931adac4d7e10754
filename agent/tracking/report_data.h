#pragma once

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/support/clock.h"
#include "agent/support/json_text.h"

// The report over a range of local days, read from the local store: the
// sessions of the range (each once, by its newest row), the figures of the
// report window and the CSV export. Times are local; the store keeps UTC.
// Reads only: a missing store is an empty one and is never created. Store
// failures (SQLite::Exception) reach the caller. Any thread.
namespace pemberlux::tracking {

using Date = std::chrono::year_month_day;

// "YYYY-MM-DD" of a real calendar date; nothing otherwise.
std::optional<Date> parse_date(std::string_view text);
std::string date_text(Date date);
// The local date of an instant, and the instant a local date begins.
Date local_date(support::Instant t);
support::Instant local_midnight(Date date);
// "2026-03-05T09:30:00+01:00": local time with its offset, whole seconds.
std::string local_iso(support::Instant t);

// Local days `first` to `last`, both included.
struct Range {
  Date first;
  Date last;
  support::Instant begin() const { return local_midnight(first); }
  support::Instant end() const;  // the midnight after `last`
  int days() const;
};

// One session as its newest row describes it.
struct Session {
  std::string project;  // valid UTF-8
  std::string identity;
  support::Instant started_at;
  int duration_minutes = 0;
  int active_minutes = 0;
  int billable_minutes = 0;  // the upload's basis: billable, else the duration
  std::optional<double> amount;
  std::string status;
  bool deep_work = false;
  std::vector<std::string> languages;  // files_modified, lower case, no dot
  std::string primary_language;        // "" when none
  support::Instant ended_at() const { return started_at + std::chrono::minutes(duration_minutes); }
};

// Sessions started in [from, to), oldest first; rows of one session share
// its started_at and the newest (highest id) describes it. One range read of
// the index on started_at.
std::vector<Session> fetch_sessions(const std::filesystem::path& store, support::Instant from,
                                    support::Instant to);

// The report window's figures for `range`, `today` being the local date now:
// per-day minutes by project (and per hour for a one-day range), project
// totals with stable colour slots, the weekday × hour heat map, focus and
// switches per day, languages. A session's time is spread evenly over its
// wall time, so one that crosses midnight counts on both days; its counts
// (sessions, deep work, switches) go to the first day it has in the range.
support::ordered_json window_figures(const std::filesystem::path& store, Range range, Date today);

// The number of colour slots the page has for projects.
inline constexpr int PROJECT_COLOURS = 10;

// ---- CSV ----

// One CSV field: quoted when it holds a comma, a quote, a line break or
// leading or trailing blanks; a text that a spreadsheet would run as a
// formula (first character =, +, -, @, tab or CR) gets a leading '.
// Bytes that are not UTF-8 become U+FFFD.
std::string csv_text_field(std::string_view text);
// The CSV of these sessions: a header line, then one line per session,
// CRLF line ends, UTF-8 without a byte-order mark.
void write_sessions_csv(std::ostream& out, const std::vector<Session>& sessions);

}  // namespace pemberlux::tracking
