#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace pemberlux::support {

// A UTC instant with microsecond resolution: the unit every stored time uses.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// The wall clock. Session logic asks this, never a monotonic clock, so that a
// jump of the wall clock (sleep, NTP) is seen. Handed to the units that need
// it (the environment's); tests hand their own.
class Clock {
 public:
  virtual ~Clock() = default;
  // Current UTC instant. Any thread; never blocks.
  virtual Instant now() const = 0;
  // Seconds since the Unix epoch as a real number.
  double epoch_seconds() const;
};

class SystemClock final : public Clock {
 public:
  Instant now() const override;
};

// The machine's clock, shared; the default where no clock is handed over.
std::shared_ptr<const Clock> system_clock();
double epoch_seconds(Instant t);

// A flag that one thread sets and others wait on, with a time limit.
class StopFlag {
 public:
  void set();
  bool is_set() const;
  // Waits until the flag is set or `seconds` have passed; true when set.
  bool wait_for(double seconds) const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace pemberlux::support
