#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "agent/support/clock.h"

namespace pemberlux::testing {

// A clock that stands still until the test moves it; handed to the units
// under test in place of the machine's.
class FakeClock final : public support::Clock {
 public:
  explicit FakeClock(support::Instant start) : now_(start.time_since_epoch().count()) {}
  support::Instant now() const override {
    return support::Instant(std::chrono::microseconds(now_.load()));
  }
  void set(support::Instant t) { now_ = t.time_since_epoch().count(); }
  void advance(std::chrono::microseconds d) { now_ += d.count(); }

 private:
  std::atomic<long long> now_;
};

// A shared fake clock: `->` moves it, `get()` hands it over.
class TestClock {
 public:
  explicit TestClock(support::Instant start) : clock_(std::make_shared<FakeClock>(start)) {}
  FakeClock& operator*() { return *clock_; }
  FakeClock* operator->() { return clock_.get(); }
  std::shared_ptr<FakeClock> get() const { return clock_; }

 private:
  std::shared_ptr<FakeClock> clock_;
};

}  // namespace pemberlux::testing
