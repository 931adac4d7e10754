// Upload of 1,000 unsynced rows over 20 projects to the test backend on
// loopback: wall time per upload and the TCP connections it opened.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <set>
#include <string>

#include "agent/cloud/supabase_client.h"
#include "agent/cloud/sync.h"
#include "agent/support/iso_time.h"
#include "agent/tracking/database.h"
#include "tests/support/event_builder.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_backend.h"

namespace {

using namespace pemberlux;

// Spread over kProjects this makes 50 rows per project for each upload.
constexpr int kRows = 1000;
constexpr int kProjects = 20;
constexpr const char* kUser = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";

// Adds one batch of rows that are not yet uploaded. The starts lie one second apart from two hours
// ago, so the last one, at 999 seconds, is about 1 hour 43 minutes old and no two rows of a batch
// share a start.
void store_rows() {
  const auto start = support::system_clock()->now() - std::chrono::hours(2);
  for (int i = 0; i < kRows; ++i) {
    const std::string project = "project-" + std::to_string(i % kProjects);
    // Runs from 30 to 89 and wraps: row 59 gets 89 minutes, row 60 gets 30 again.
    const int minutes = 30 + i % 60;
    tracking::insert_event(support::DataDir::of_home().store(),
                           pemberlux::testing::EventBuilder(project)
                               .status("still_working")
                               .started(start + std::chrono::seconds(i))
                               .duration(minutes)
                               .active(minutes)
                               .billable(minutes)
                               .saves(5)
                               .files({".cpp", ".h"})
                               .language(".cpp")
                               .version("3.2.6")
                               .device("bench")
                               .identity("github.com/me/" + project)
                               .build());
  }
}

// The seed must be complete before the backend is built from it, and the sign-in must succeed
// before the first upload.
void BM_SyncThousandRows(benchmark::State& state) {
  pemberlux::testing::TempHome home;
  auto seed = pemberlux::testing::default_seed();
  // The backend's ids are UUIDs.
  auto uuid = [](int kind, int n) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", kind, n); };
  // The kind in the first group keeps client and project ids apart for the same p: client 10 is
  // 00000001-0000-4000-8000-00000000000a, project 10 starts with 00000002.
  for (int p = 0; p < kProjects; ++p) {
    const std::string client = uuid(1, p);
    seed["clients"].push_back({{"id", client},
                               {"user_id", kUser},
                               {"name", "client-" + std::to_string(p)},
                               {"hourly_rate", 50 + p}});
    // The names have to match those store_rows gives its rows. Even projects get a client and odd
    // ones null, so half of the twenty seeded here have none.
    seed["projects"].push_back({{"id", uuid(2, p)},
                                {"user_id", kUser},
                                {"name", "project-" + std::to_string(p)},
                                {"client_id", p % 2 == 0 ? nlohmann::json(client) : nullptr},
                                {"is_billable", true}});
  }
  pemberlux::testing::TestBackend backend(seed);
  cloud::Backend account({.url = backend.url(),
                          .anon_key = backend.anon_key(),
                          .session_file = support::DataDir::of_home().file("session.json")});
  tracking::init_db(support::DataDir::of_home().store());
  if (!account.sign_in("dev@example.com", "correct horse")) {
    state.SkipWithError("sign-in failed");
    return;
  }

  // A process that has uploaded before: nothing left unconfirmed.
  cloud::UploadState uploads{std::set<long long>{}};
  // Both figures are overwritten in each round, so the counters report the last upload and not a
  // sum.
  size_t connections = 0;
  size_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each round needs its own unsynced rows, because the upload before it has marked the earlier
    // ones. The inserts stay outside the timing.
    store_rows();
    backend.clear_requests();
    state.ResumeTiming();

    cloud::sync_events(account, support::DataDir::of_home().store(), kUser, uploads);

    state.PauseTiming();
    connections = backend.connection_count();
    requests = backend.requests().size();
    // Checked with the timer stopped: an upload that left rows behind would otherwise pass for a
    // fast one.
    if (!tracking::fetch_unsynced_events(support::DataDir::of_home().store()).empty())
      state.SkipWithError("rows left unsynced");
    state.ResumeTiming();
  }
  state.counters["connections"] = static_cast<double>(connections);
  state.counters["requests"] = static_cast<double>(requests);
}
// Real time, because an upload spends part of its time waiting on the loopback connection, which
// CPU time would leave out.
BENCHMARK(BM_SyncThousandRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
