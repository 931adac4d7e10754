/*
 * Turns system time into microsecond instants and seconds, and lets threads wait on a flag with a
 * time limit. set and wait_for share one mutex, so a set that falls between a waiter's check and
 * its sleep is not lost.
 */
#include "agent/support/clock.h"

#include <atomic>

namespace pemberlux::support {

double Clock::epoch_seconds() const {
  return support::epoch_seconds(now());
}

Instant SystemClock::now() const {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

double epoch_seconds(Instant t) {
  // An Instant counts microseconds: 1'500'000 gives 1.5.
  return static_cast<double>(t.time_since_epoch().count()) / 1'000'000.0;
}

void StopFlag::set() {
  {
    std::lock_guard guard(lock_);
    set_ = true;
  }
  // Notified after the lock is released, so a woken waiter need not block on it again.
  cv_.notify_all();
}

bool StopFlag::is_set() const {
  std::lock_guard guard(lock_);
  return set_;
}

bool StopFlag::wait_for(double seconds) const {
  std::unique_lock guard(lock_);
  // Zero or less makes this a plain poll of the flag.
  if (seconds <= 0) return set_;
  return cv_.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return set_; });
}

}  // namespace pemberlux::support
