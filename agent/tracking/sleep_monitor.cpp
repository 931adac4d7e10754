#include "agent/tracking/sleep_monitor.h"

#include <utility>

#include "agent/support/clock.h"
#include "agent/support/log.h"
#include "agent/tracking/timings.h"

namespace pemberlux::tracking {
namespace {

constexpr auto logger = support::unit_logger<"sleep_monitor">;

}  // namespace

SleepMonitor::SleepMonitor(Callback on_sleep, std::shared_ptr<const support::Clock> clock)
    : MonitorThread("sleep-monitor", "sleep_monitor"),
      on_sleep_(std::move(on_sleep)),
      clock_(std::move(clock)) {}

void SleepMonitor::start() {
  start_thread([this] { run(); });
  logger()->debug("Sleep monitor started");
}

void SleepMonitor::stop() {
  request_stop();
  logger()->debug("Sleep monitor stopped");
}

void SleepMonitor::run() {
  const double interval = tracking::SLEEP_CHECK_INTERVAL_SECONDS;
  while (!stop_requested()) {
    // The wall clock, not a monotonic one: only the wall clock moves on
    // while the machine sleeps.
    const double before = clock_->epoch_seconds();
    // A wait ended by stop reports nothing, whatever the clock did.
    if (wait(interval)) return;
    const double after = clock_->epoch_seconds();
    const double drift = after - before - interval;
    if (drift >= tracking::SLEEP_DRIFT_THRESHOLD_SECONDS) {
      logger()->info("System sleep detected (drift={:.1f}s) — pausing session", drift);
      on_sleep_();
    }
  }
}

}  // namespace pemberlux::tracking
