// Local store hot paths: the popover's today figures (read on every snapshot)
// and the insert the session engine does under its lock.
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "agent/support/paths.h"
#include "agent/tracking/database.h"
#include "bench/scratch_store.h"
#include "tests/support/event_builder.h"

namespace {

using namespace pemberlux;

using bench::ScratchHome;

// The argument sets how many rows the scratch store holds, so the four sizes show whether the read
// slows as the history grows.
void BM_FetchTodayStats(benchmark::State& state) {
  ScratchHome home(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(tracking::fetch_today_stats(support::DataDir::of_home().store(),
                                                         support::system_clock()->now()));
  // Counts the rows held, not the rows the query touched: 2'000 passes over a store of 1'000 rows
  // report 2'000'000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FetchTodayStats)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMicrosecond);

// The upload's read each cycle: the rows not yet uploaded (here: none) of a
// store of that size.
void BM_FetchUnsynced(benchmark::State& state) {
  ScratchHome home(static_cast<int>(state.range(0)));
  {
    // The inner block closes this connection before the timed loop starts. Without OPEN_CREATE, a
    // missing store throws here instead of being made empty.
    SQLite::Database db(support::DataDir::of_home().store(), SQLite::OPEN_READWRITE);
    // With no row left at synced = 0, the loop times a search that finds nothing; rows still
    // waiting would add the cost of reading them out.
    db.exec("UPDATE session_events SET synced = 1");
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(tracking::fetch_unsynced_events(support::DataDir::of_home().store()));
}
BENCHMARK(BM_FetchUnsynced)->Arg(1'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void BM_InsertEvent(benchmark::State& state) {
  ScratchHome home;
  // Built once, outside the loop, so only the insert is timed. Each pass adds the same event to
  // the same store, so the table grows during the run.
  const auto event = pemberlux::testing::EventBuilder("api")
                         .status("still_working")
                         .started(support::system_clock()->now())
                         .duration(60)
                         .active(52)
                         .billable(58)
                         .saves(40)
                         .files({"py", "ts", "sql"})
                         .language("py")
                         .version("3.2.6")
                         .deep_work()
                         .identity("github.com/acme/api")
                         .build();
  for (auto _ : state)
    benchmark::DoNotOptimize(tracking::insert_event(support::DataDir::of_home().store(), event));
}
BENCHMARK(BM_InsertEvent)->Unit(benchmark::kMicrosecond);

}  // namespace
