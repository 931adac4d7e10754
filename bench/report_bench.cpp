// Opening the report window reads the figures of the last 30 days; that may
// not grow with the history. Stores of 1k and 1M rows hold the same month of
// work (three sessions a day over five projects, as the agent writes them);
// the larger one has three years of older sessions before it. Also the CSV
// of the month, as `pemberlux report --csv --from` writes it.
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>

#include "agent/support/clock.h"
#include "agent/support/iso_time.h"
#include "agent/support/paths.h"
#include "agent/tracking/report_data.h"
#include "bench/scratch_store.h"

namespace {

using namespace pemberlux;

constexpr int kMonthDays = 30;
constexpr int kSessionsPerDay = 3;
constexpr int kRowsPerSession = 8;  // started, deep_work, checkpoints, the last row
constexpr int kMonthRows = kMonthDays * kSessionsPerDay * kRowsPerSession;

// History (uploaded) before the month, oldest first, then the month.
void fill(int rows) {
  SQLite::Database db(support::DataDir::of_home().store(), SQLite::OPEN_READWRITE);
  SQLite::Transaction tx(db);
  bench::RowWriter rows_out(db);
  auto session = [&](const std::string& project, support::Instant started, int count, bool synced) {
    for (int r = 0; r < count; ++r) {
      const bool last = r == count - 1;
      const char* status = r == 0   ? "started"
                           : last   ? "paused"
                           : r == 2 ? "deep_work"
                                    : "still_working";
      rows_out.add(project, status, started, r * 15, r >= 2, synced);
    }
  };
  const auto now = support::system_clock()->now();
  const auto month_start = now - std::chrono::days(kMonthDays);
  const int history = rows - kMonthRows;
  const int history_sessions = (history + kRowsPerSession - 1) / kRowsPerSession;
  const std::int64_t span =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::days(3 * 365)).count();
  for (int s = 0, written = 0; s < history_sessions; ++s, written += kRowsPerSession) {
    const auto started = month_start - std::chrono::days(1) -
                         std::chrono::seconds(span - span * s / std::max(1, history_sessions));
    session("project-" + std::to_string(s % 12), started,
            std::min(kRowsPerSession, history - written), true);
  }
  for (int d = kMonthDays - 1; d >= 0; --d) {
    for (int k = 0; k < kSessionsPerDay; ++k) {
      const auto started = now - std::chrono::days(d) - std::chrono::hours(9 - 3 * k);
      session("project-" + std::to_string((d + k) % 5), started, kRowsPerSession, d > 1);
    }
  }
  tx.commit();
}

void store_sizes(benchmark::internal::Benchmark* b) {
  for (int rows : {1'000, 1'000'000}) b->Arg(rows);
}

tracking::Range last_30_days() {
  const auto today = tracking::local_date(support::system_clock()->now());
  return {tracking::Date(std::chrono::sys_days(today) - std::chrono::days(kMonthDays - 1)), today};
}

void BM_ReportWindow(benchmark::State& state) {
  bench::ScratchHome home;
  fill(static_cast<int>(state.range(0)));
  const auto store = support::DataDir::of_home().store();
  const auto range = last_30_days();
  std::size_t projects = 0;
  for (auto _ : state) {
    const auto figures = tracking::window_figures(store, range, range.last);
    projects = figures["projects"].size();
    benchmark::DoNotOptimize(figures);
  }
  state.counters["projects"] = static_cast<double>(projects);
}
BENCHMARK(BM_ReportWindow)->Apply(store_sizes)->Unit(benchmark::kMillisecond);

void BM_ReportCsv(benchmark::State& state) {
  bench::ScratchHome home;
  fill(static_cast<int>(state.range(0)));
  const auto store = support::DataDir::of_home().store();
  const auto range = last_30_days();
  std::size_t sessions = 0;
  for (auto _ : state) {
    const auto list = tracking::fetch_sessions(store, range.begin(), range.end());
    std::ostringstream out;
    tracking::write_sessions_csv(out, list);
    sessions = list.size();
    benchmark::DoNotOptimize(out.str());
  }
  state.counters["sessions"] = static_cast<double>(sessions);
}
BENCHMARK(BM_ReportCsv)->Apply(store_sizes)->Unit(benchmark::kMillisecond);

}  // namespace
