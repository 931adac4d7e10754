#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/platform/probes.h"
#include "agent/support/monitor_thread.h"

namespace pemberlux::tracking {

// The application in front as (bundle identifier, name), or nothing. Any
// thread; a failing probe gives nothing with a DEBUG line naming the probe's
// source. Without probes the front is nothing.
std::optional<platform::FrontmostApp> frontmost_app(platform::Probes* probes);

namespace detail {
// Seconds since the last keyboard or mouse input; 0.0 (with a DEBUG line)
// when the probe fails or there is none, so the user then looks present.
// Any thread.
double seconds_since_last_input(platform::Probes* probes);
}  // namespace detail

// Reports activity in a coding application: every APP_POLL_INTERVAL_SECONDS
// it calls `on_app_active(name, bundle_id)` on its own thread while a
// tracked application is in front and the user is not idle.
class AppMonitor : public support::MonitorThread {
 public:
  using Callback = std::function<void(const std::string& app_name, const std::string& bundle_id)>;

  AppMonitor(std::shared_ptr<platform::Probes> probes, Callback on_app_active);
  // The thread reads this object's members: it ends before they go.
  ~AppMonitor() override {
    request_stop();
    join();
  }

  // Starts the "app-monitor" thread (once).
  void start();
  // Sets the stop flag and returns at once; the thread ends at the end of
  // the wait in progress without a further check.
  void stop();

 private:
  void run();
  void check();

  std::shared_ptr<platform::Probes> probes_;
  Callback on_app_active_;
};

}  // namespace pemberlux::tracking
