// Session engine hot paths on stores of 1k to 1M rows (spread over 400
// days): a save that continues the running session (its snapshot reads
// today's figures), a snapshot alone (an application report), and a
// milestone that writes a row. A save must cost the same whatever the
// store's size.
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "agent/support/clock.h"
#include "agent/support/iso_time.h"
#include "agent/support/paths.h"
#include "agent/tracking/database.h"
#include "agent/tracking/session.h"
#include "agent/tracking/sqlite_store.h"
#include "bench/scratch_store.h"

namespace {

using namespace pemberlux;

constexpr int kRows = 100'000;

void store_sizes(benchmark::internal::Benchmark* b) {
  for (int rows : {1'000, 10'000, 100'000, 1'000'000}) b->Arg(rows);
}

using bench::ScratchHome;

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

tracking::Services probes() {
  tracking::Services s;
  s.frontmost_app = [] {
    return std::make_optional(std::make_pair(std::string("code"), std::string("VS Code")));
  };
  s.seconds_since_last_input = [] { return 2.0; };
  return s;
}

std::unique_ptr<tracking::SessionManager> engine(
    long long& pushed, std::shared_ptr<const support::Clock> clock = nullptr) {
  tracking::Services services = probes();
  services.clock = std::move(clock);
  services.store = std::make_shared<tracking::SqliteStore>(support::DataDir::of_home().store());
  return std::make_unique<tracking::SessionManager>(
      "user-1", [&pushed](const tracking::Snapshot&) { ++pushed; }, std::move(services));
}

const tracking::FileActivity kSave{"/home/dev/api/src/app.py", "api", "/home/dev",
                                   platform::FileEvent::save, "github.com/acme/api"};

void BM_ContinueSave(benchmark::State& state) {
  ScratchHome home(static_cast<int>(state.range(0)));
  long long pushed = 0;
  auto manager = engine(pushed);
  manager->on_activity(kSave);
  for (auto _ : state) manager->on_activity(kSave);
  manager->stop();
  state.counters["snapshots"] = static_cast<double>(pushed);
}
BENCHMARK(BM_ContinueSave)->Apply(store_sizes)->Unit(benchmark::kMicrosecond);

void BM_Snapshot(benchmark::State& state) {
  ScratchHome home(static_cast<int>(state.range(0)));
  long long pushed = 0;
  auto manager = engine(pushed);
  manager->on_activity(kSave);
  for (auto _ : state) manager->on_app_activity("VS Code", "code");
  manager->stop();
  state.counters["snapshots"] = static_cast<double>(pushed);
}
BENCHMARK(BM_Snapshot)->Apply(store_sizes)->Unit(benchmark::kMicrosecond);

// A checkpoint: one row built and inserted under the lock, no snapshot.
void BM_CheckpointRow(benchmark::State& state) {
  ScratchHome home(kRows);
  auto clock = std::make_shared<SteppingClock>();
  long long pushed = 0;
  auto manager = engine(pushed, clock);
  manager->on_activity(kSave);
  for (auto _ : state) {
    clock->advance(std::chrono::minutes(30));
    manager->flush_if_due();
  }
  manager->stop();
  manager.reset();
}
BENCHMARK(BM_CheckpointRow)->Unit(benchmark::kMicrosecond);

}  // namespace
