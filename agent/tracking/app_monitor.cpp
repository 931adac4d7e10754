/*
 * Polls for activity in a tracked application on a thread of its own. Each round waits first and
 * then checks, so nothing is reported before one full interval has passed. A check runs from the
 * application in front, through its tracked name, to the input idle time, and ends quietly at the
 * first step that rules activity out; what is left goes to the callback, on the polling thread.
 */
#include "agent/tracking/app_monitor.h"

#include <mutex>
#include <utility>

#include "agent/platform/apps.h"
#include "agent/support/log.h"
#include "agent/tracking/timings.h"

namespace pemberlux::tracking {
namespace {

constexpr auto logger = support::unit_logger<"app_monitor">;

}  // namespace

std::optional<platform::FrontmostApp> frontmost_app(platform::Probes* probes) {
  if (!probes) {
    logger()->debug("Front application error: {}", "no probes installed");
    return std::nullopt;
  }
  auto front = probes->frontmost_app();
  if (!front.error.empty()) {
    logger()->debug("{} error: {}", probes->frontmost_source(), front.error);
  }
  // An error only adds the log line above; whether there is a result depends on the value alone.
  return std::move(front.value);
}

namespace detail {

double seconds_since_last_input(platform::Probes* probes) {
  if (!probes) {
    logger()->debug("Input idle error: {}", "no probes installed");
    return 0.0;
  }
  auto idle = probes->seconds_since_last_input();
  if (!idle.value) {
    logger()->debug("{} error: {}", probes->idle_source(),
                    idle.error.empty() ? "no value" : idle.error);
    return 0.0;
  }
  return *idle.value;
}

}  // namespace detail

AppMonitor::AppMonitor(std::shared_ptr<platform::Probes> probes, Callback on_app_active)
    : MonitorThread("app-monitor", "app_monitor"),
      probes_(std::move(probes)),
      on_app_active_(std::move(on_app_active)) {}

void AppMonitor::start() {
  start_thread([this] { run(); });
  logger()->info("App monitor started (poll={}s, activity_timeout={}s)",
                 tracking::APP_POLL_INTERVAL_SECONDS, platform::APP_ACTIVITY_TIMEOUT_SECONDS);
}

void AppMonitor::stop() {
  request_stop();
  logger()->debug("App monitor stopped");
}

void AppMonitor::run() {
  while (!stop_requested()) {
    if (wait(tracking::APP_POLL_INTERVAL_SECONDS)) break;
    check();
  }
}

void AppMonitor::check() {
  auto front = frontmost_app(probes_.get());
  if (!front) return;
  auto name = platform::tracked_app_name(front->bundle_id);
  if (!name) return;
  const std::string app_name(*name);
  const double idle = detail::seconds_since_last_input(probes_.get());
  // An idle time equal to the timeout already counts as idle. A failed idle probe arrives here as
  // 0.0, so the activity is then reported.
  if (idle >= platform::APP_ACTIVITY_TIMEOUT_SECONDS) {
    logger()->debug("App {} is frontmost but user idle {:.0f}s — skipping", app_name, idle);
    return;
  }
  logger()->info("App activity: {} (idle={:.0f}s)", app_name, idle);
  on_app_active_(app_name, front->bundle_id);
}

}  // namespace pemberlux::tracking
