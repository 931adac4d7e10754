// Local store hot paths: the popover's today figures (read on every snapshot)
// and the insert the session engine does under its lock.
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "agent/support/iso_time.h"
#include "agent/support/paths.h"
#include "agent/tracking/database.h"
#include "bench/scratch_store.h"

namespace {

using namespace pemberlux;

using bench::ScratchHome;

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

void BM_FetchTodayStats(benchmark::State& state) {
  ScratchHome home(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(database::fetch_today_stats(support::system_clock()->now()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FetchTodayStats)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_InsertEvent(benchmark::State& state) {
  ScratchHome home;
  const auto event = sample_event(support::system_clock()->now());
  for (auto _ : state) benchmark::DoNotOptimize(database::insert_event(event));
}
BENCHMARK(BM_InsertEvent)->Unit(benchmark::kMicrosecond);

}  // namespace
