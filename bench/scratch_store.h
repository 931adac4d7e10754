#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "agent/support/clock.h"
#include "agent/support/iso_time.h"
#include "agent/support/paths.h"
#include "agent/tracking/database.h"

namespace pemberlux::bench {

// A fresh HOME with an initialised store, so the real ~/.pemberlux is never
// touched; with `rows`, the store is filled with rows spread evenly over the
// last 400 days, in one transaction.
class ScratchHome {
 public:
  explicit ScratchHome(int rows = 0) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pemberlux-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    ::setenv("HOME", path_.c_str(), 1);
    database::init_db(support::DataDir::of_home().store());
    if (rows > 0) fill(rows);
  }
  ~ScratchHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

 private:
  static void fill(int rows) {
    SQLite::Database db(support::DataDir::of_home().store(), SQLite::OPEN_READWRITE);
    SQLite::Transaction tx(db);
    SQLite::Statement ins(db,
                          "INSERT INTO session_events (project_name, status, started_at, "
                          "week_number, year, active_minutes, reached_deep_work, files_modified) "
                          "VALUES (?, ?, ?, 10, 2026, ?, ?, 'py,ts')");
    const char* statuses[] = {"started", "deep_work", "still_working", "switched", "paused"};
    const auto now = support::system_clock()->now();
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::days(400));
    for (int i = 0; i < rows; ++i) {
      ins.bind(1, "project-" + std::to_string(i % 12));
      ins.bind(2, statuses[i % 5]);
      ins.bind(3, support::to_iso(now - span * i / rows));
      ins.bind(4, i % 90);
      ins.bind(5, i % 3 == 0 ? 1 : 0);
      ins.exec();
      ins.reset();
    }
    tx.commit();
  }

  std::filesystem::path path_;
};

}  // namespace pemberlux::bench
