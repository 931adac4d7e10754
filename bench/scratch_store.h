#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "agent/support/clock.h"
#include "agent/support/iso_time.h"
#include "agent/support/paths.h"
#include "agent/tracking/database.h"

namespace pemberlux::bench {

// Inserts rows as the agent writes them: the hour, weekday and week from the
// session's start, idle time a tenth of the duration.
class RowWriter {
 public:
  explicit RowWriter(SQLite::Database& db)
      : ins_(db,
             "INSERT INTO session_events (project_name, status, started_at, week_number, year, "
             "hour_of_day, day_of_week, duration_minutes, idle_minutes, active_minutes, "
             "billable_minutes, file_saves_count, files_modified, primary_language, "
             "agent_version, device_id, reached_deep_work, synced, project_identity) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, '.py,.ts', '.py', '3.2.6', 'bench', ?, "
             "?, ?)") {}

  void add(const std::string& project, const char* status, support::Instant started, int minutes,
           bool deep_work, bool synced) {
    const auto week = support::iso_week(started);
    int i = 0;
    ins_.bind(++i, project);
    ins_.bind(++i, status);
    ins_.bind(++i, support::to_iso(started));
    ins_.bind(++i, week.week);
    ins_.bind(++i, week.year);
    ins_.bind(++i, support::utc_hour(started));
    ins_.bind(++i, support::utc_weekday(started));
    ins_.bind(++i, minutes);
    ins_.bind(++i, minutes * 9 / 10);
    ins_.bind(++i, minutes);
    ins_.bind(++i, minutes / 15 * 4);
    ins_.bind(++i, deep_work ? 1 : 0);
    ins_.bind(++i, synced ? 1 : 0);
    ins_.bind(++i, "github.com/me/" + project);
    ins_.exec();
    ins_.reset();
  }

 private:
  SQLite::Statement ins_;
};

// A fresh HOME with an initialised store, so the real ~/.pemberlux is never
// touched. With `rows`, the store holds a history as the agent writes it:
// sessions of a "started" row, checkpoints and a final row that share the
// session's start, spread over three years before today, uploaded, and one
// finished session today. The newest `unsynced` rows are not uploaded yet.
class ScratchHome {
 public:
  explicit ScratchHome(int rows = 0, int unsynced = 0) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pemberlux-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    ::setenv("HOME", path_.c_str(), 1);
    tracking::init_db(support::DataDir::of_home().store());
    if (rows > 0) fill(rows, unsynced);
  }
  ~ScratchHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  // Rows per session: started, six checkpoints, the final row.
  static constexpr int kSessionRows = 8;

 private:
  static void fill(int rows, int unsynced) {
    SQLite::Database db(support::DataDir::of_home().store(), SQLite::OPEN_READWRITE);
    SQLite::Transaction tx(db);
    RowWriter rows_out(db);
    const auto now = support::system_clock()->now();
    // Today's one session started three hours ago; the others lie in the
    // three years before today, oldest first. Seconds, not microseconds:
    // the offset of the last of a million rows stays far inside 64 bits.
    const auto today_start = now - std::chrono::hours(3);
    const std::int64_t span =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::days(3 * 365)).count();
    const int sessions = (rows + kSessionRows - 1) / kSessionRows;
    const auto history_end = now - std::chrono::days(1);
    int written = 0;
    for (int s = 0; s < sessions && written < rows; ++s) {
      const bool today = s == sessions - 1;
      const support::Instant started =
          today ? today_start
                : history_end - std::chrono::seconds(span - span * s / std::max(1, sessions - 1));
      const std::string project = "project-" + std::to_string(s % 12);
      for (int r = 0; r < kSessionRows && written < rows; ++r, ++written) {
        const bool last = r == kSessionRows - 1 || written == rows - 1;
        const char* status = r == 0   ? "started"
                             : last   ? (s % 3 == 0 ? "switched" : "paused")
                             : r == 3 ? "deep_work"
                                      : "still_working";
        const int minutes = r * 15;
        rows_out.add(project, status, started, minutes, r >= 3, written < rows - unsynced);
      }
    }
    tx.commit();
  }

  std::filesystem::path path_;
};

}  // namespace pemberlux::bench
