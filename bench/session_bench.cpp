// Session engine hot paths on a store of 100,000 rows: a save that continues
// the running session (its snapshot reads today's figures), a snapshot alone
// (an application report), and a milestone that writes a row.
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "agent/database.h"
#include "agent/session.h"
#include "agent/support/clock.h"
#include "agent/support/iso_time.h"
#include "agent/support/paths.h"

namespace {

using namespace pemberlux;

constexpr int kRows = 100'000;

// A fresh HOME with a filled store, so the real ~/.pemberlux is never touched.
class ScratchHome {
 public:
  explicit ScratchHome(int rows) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pemberlux-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    ::setenv("HOME", path_.c_str(), 1);
    database::init_db();
    fill(rows);
  }
  ~ScratchHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  // Rows spread evenly over the last 400 days, in one transaction.
  static void fill(int rows) {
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

  std::filesystem::path path_;
};

// A wall clock the benchmark moves by hand.
class SteppingClock final : public support::Clock {
 public:
  SteppingClock() : now_(support::SystemClock().now().time_since_epoch().count()) {}
  support::Instant now() const override {
    return support::Instant(std::chrono::microseconds(now_.load()));
  }
  void advance(std::chrono::microseconds d) { now_ += d.count(); }

 private:
  std::atomic<long long> now_;
};

session::Services probes() {
  session::Services s;
  s.frontmost_app = [] {
    return std::make_optional(std::make_pair(std::string("code"), std::string("VS Code")));
  };
  s.seconds_since_last_input = [] { return 2.0; };
  return s;
}

std::unique_ptr<session::SessionManager> engine(long long& pushed) {
  return std::make_unique<session::SessionManager>(
      "user-1", [&pushed](const session::Snapshot&) { ++pushed; }, probes());
}

const session::FileActivity kSave{"/home/dev/api/src/app.py", "api", "/home/dev", "save",
                                  "github.com/acme/api"};

void BM_ContinueSave(benchmark::State& state) {
  ScratchHome home(kRows);
  long long pushed = 0;
  auto manager = engine(pushed);
  manager->on_activity(kSave);
  for (auto _ : state) manager->on_activity(kSave);
  manager->stop();
  state.counters["snapshots"] = static_cast<double>(pushed);
}
BENCHMARK(BM_ContinueSave)->Unit(benchmark::kMillisecond);

void BM_Snapshot(benchmark::State& state) {
  ScratchHome home(kRows);
  long long pushed = 0;
  auto manager = engine(pushed);
  manager->on_activity(kSave);
  for (auto _ : state) manager->on_app_activity("VS Code", "code");
  manager->stop();
  state.counters["snapshots"] = static_cast<double>(pushed);
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);

// A checkpoint: one row built and inserted under the lock, no snapshot.
void BM_CheckpointRow(benchmark::State& state) {
  ScratchHome home(kRows);
  auto clock = std::make_shared<SteppingClock>();
  support::set_clock(clock);
  long long pushed = 0;
  auto manager = engine(pushed);
  manager->on_activity(kSave);
  for (auto _ : state) {
    clock->advance(std::chrono::minutes(30));
    manager->flush_if_due();
  }
  manager->stop();
  manager.reset();
  support::set_clock(nullptr);
}
BENCHMARK(BM_CheckpointRow)->Unit(benchmark::kMicrosecond);

}  // namespace
