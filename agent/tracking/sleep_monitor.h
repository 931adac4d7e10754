#pragma once

#include <functional>

#include <memory>

#include "agent/support/clock.h"
#include "agent/support/monitor_thread.h"

namespace pemberlux::tracking {

// Detects a machine sleep from the wall clock: a wait of
// SLEEP_CHECK_INTERVAL_SECONDS that took SLEEP_DRIFT_THRESHOLD_SECONDS or
// more longer than asked calls `on_sleep()` on the monitor's thread.
class SleepMonitor : public support::MonitorThread {
 public:
  using Callback = std::function<void()>;

  explicit SleepMonitor(Callback on_sleep,
                        std::shared_ptr<const support::Clock> clock = support::system_clock());
  // The thread reads this object's members: it ends before they go.
  ~SleepMonitor() override {
    request_stop();
    join();
  }

  // Starts the "sleep-monitor" thread (once).
  void start();
  // Sets the stop flag and returns at once; the wait it ends never reports.
  void stop();

 private:
  void run();

  Callback on_sleep_;
  std::shared_ptr<const support::Clock> clock_;
};

}  // namespace pemberlux::tracking
