#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "agent/support/clock.h"

namespace pemberlux::testing {

// A clock that stands still until the test moves it; installed as the
// process clock for the life of the guard.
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

class ClockGuard {
 public:
  explicit ClockGuard(support::Instant start) : clock_(std::make_shared<FakeClock>(start)) {
    support::set_clock(clock_);
  }
  ~ClockGuard() { support::set_clock(nullptr); }
  FakeClock& operator*() { return *clock_; }
  FakeClock* operator->() { return clock_.get(); }

 private:
  std::shared_ptr<FakeClock> clock_;
};

}  // namespace pemberlux::testing
