// What costs may not grow with the history, on stores of 1k and 1M rows as
// the agent writes them: `pemberlux status` read from the store, the
// store's start (checks, sessions left open), and the first upload after a
// restart of the newest 1,000 rows (requests to the test backend counted).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <string>

#include "agent/cloud/supabase_client.h"
#include "agent/cloud/sync.h"
#include "agent/runtime/cli_output.h"
#include "agent/support/clock.h"
#include "agent/support/paths.h"
#include "agent/tracking/database.h"
#include "agent/tracking/sqlite_store.h"
#include "bench/scratch_store.h"
#include "tests/support/test_backend.h"

namespace {

using namespace pemberlux;

using bench::ScratchHome;

constexpr const char* kUser = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
constexpr int kPending = 1000;

void store_sizes(benchmark::internal::Benchmark* b) {
  for (int rows : {1'000, 1'000'000}) b->Arg(rows);
}

void BM_Status(benchmark::State& state) {
  ScratchHome home(static_cast<int>(state.range(0)));
  const auto dir = support::DataDir::of_home();
  for (auto _ : state) {
    benchmark::DoNotOptimize(runtime::offline_status(dir, "3.2.6", support::system_clock()->now()));
  }
}
BENCHMARK(BM_Status)->Apply(store_sizes)->Unit(benchmark::kMillisecond);

// A start after a clean stop: the store checked, nothing left open.
void BM_Start(benchmark::State& state) {
  ScratchHome home(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    tracking::SqliteStore store(support::DataDir::of_home().store());
    if (!store.open()) state.SkipWithError("the store did not open");
    store.close();
  }
}
BENCHMARK(BM_Start)->Apply(store_sizes)->Unit(benchmark::kMillisecond);

// A new process uploads the rows its predecessor left: each time against a
// fresh backend that holds none of them.
void BM_RestartUpload(benchmark::State& state) {
  ScratchHome home(static_cast<int>(state.range(0)), kPending);
  const auto store = support::DataDir::of_home().store();
  auto seed = pemberlux::testing::default_seed();
  for (int p = 0; p < 12; ++p) {
    seed["projects"].push_back({{"id", fmt::format("00000002-0000-4000-8000-{:012x}", p)},
                                {"user_id", kUser},
                                {"name", "project-" + std::to_string(p)},
                                {"client_id", nullptr},
                                {"is_billable", true}});
  }
  std::size_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      SQLite::Database db(store, SQLite::OPEN_READWRITE);
      db.exec(fmt::format(
          "UPDATE session_events SET synced = 0 WHERE id > (SELECT MAX(id) FROM session_events) "
          "- {}",
          kPending));
    }
    pemberlux::testing::TestBackend backend(seed);
    cloud::Backend account({.url = backend.url(),
                            .anon_key = backend.anon_key(),
                            .session_file = support::DataDir::of_home().file("session.json")});
    if (!account.sign_in("dev@example.com", "correct horse")) {
      state.SkipWithError("sign-in failed");
      return;
    }
    backend.clear_requests();
    cloud::UploadState fresh;
    state.ResumeTiming();

    cloud::sync_events(account, store, kUser, fresh);

    state.PauseTiming();
    requests = backend.requests().size();
    if (const auto left = tracking::count_unsynced_events(store); left != 0) {
      std::string codes;
      for (const auto& r : backend.requests()) codes += r.method + " " + r.path + "; ";
      state.SkipWithError(("rows left unsynced: " + std::to_string(left) + " " + codes).c_str());
      break;
    }
    state.ResumeTiming();
  }
  state.counters["requests"] = static_cast<double>(requests);
}
BENCHMARK(BM_RestartUpload)
    ->Apply(store_sizes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
