#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/platform/probes.h"
#include "agent/support/monitor_thread.h"

namespace pemberlux::app_monitor {

// Installs the machine's probes (main, at start, before any thread probes;
// tests swap them). Without probes the front is nothing and the idle 0.0.
void set_probes(std::shared_ptr<platform::Probes> probes);
std::shared_ptr<platform::Probes> probes();

// The application in front as (bundle identifier, name), or nothing. Any
// thread; a failing probe gives nothing with a DEBUG line.
std::optional<platform::FrontmostApp> frontmost_app();

namespace detail {
// Seconds since the last keyboard or mouse input; 0.0 (with a DEBUG line)
// when the probe fails, so the user then looks present. Any thread.
double seconds_since_last_input();
}  // namespace detail

// Reports activity in a coding application: every APP_POLL_INTERVAL_SECONDS
// it calls `on_app_active(name, bundle_id)` on its own thread while a
// tracked application is in front and the user is not idle.
class AppMonitor : public support::MonitorThread {
 public:
  using Callback = std::function<void(const std::string& app_name, const std::string& bundle_id)>;

  explicit AppMonitor(Callback on_app_active);

  // Starts the "app-monitor" thread (once).
  void start();
  // Sets the stop flag and returns at once; the thread ends at the end of
  // the wait in progress without a further check.
  void stop();

 private:
  void run();
  void check();

  Callback on_app_active_;
};

}  // namespace pemberlux::app_monitor
