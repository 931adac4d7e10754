// Local store hot paths: the popover's today figures (read on every snapshot)
// and the insert the session engine does under its lock.
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "agent/database.h"
#include "agent/support/iso_time.h"
#include "agent/support/paths.h"

namespace {

using namespace pemberlux;

// A fresh HOME per store, so the real ~/.pemberlux is never touched.
class ScratchHome {
 public:
  ScratchHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pemberlux-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    ::setenv("HOME", path_.c_str(), 1);
    database::init_db();
  }
  ~ScratchHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  std::filesystem::path path_;
};

database::SessionEvent sample_event(support::Instant start) {
  database::SessionEvent e;
  e.project_name = "api";
  e.status = "still_working";
  e.started_at = start;
  e.week_number = support::iso_week(start).week;
  e.year = support::iso_week(start).year;
  e.hour_of_day = support::utc_hour(start);
  e.day_of_week = support::utc_weekday(start);
  e.duration_minutes = 60;
  e.active_minutes = 52;
  e.billable_minutes = 58;
  e.file_saves_count = 40;
  e.files_modified = {"py", "ts", "sql"};
  e.primary_language = "py";
  e.agent_version = "3.2.6";
  e.reached_deep_work = true;
  e.identity = "github.com/acme/api";
  return e;
}

// `rows` rows spread evenly over the last 400 days, written in one transaction.
void fill_store(int rows) {
  SQLite::Database db(support::db_path(), SQLite::OPEN_READWRITE);
  SQLite::Transaction tx(db);
  SQLite::Statement ins(db,
                        "INSERT INTO session_events (project_name, status, started_at, "
                        "week_number, year, active_minutes, reached_deep_work, files_modified) "
                        "VALUES (?, ?, ?, 10, 2026, ?, ?, 'py,ts')");
  const char* statuses[] = {"started", "deep_work", "still_working", "switched", "paused"};
  const auto now = support::now();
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

void BM_FetchTodayStats(benchmark::State& state) {
  ScratchHome home;
  fill_store(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(database::fetch_today_stats());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FetchTodayStats)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_InsertEvent(benchmark::State& state) {
  ScratchHome home;
  const auto event = sample_event(support::now());
  for (auto _ : state) benchmark::DoNotOptimize(database::insert_event(event));
}
BENCHMARK(BM_InsertEvent)->Unit(benchmark::kMicrosecond);

}  // namespace
