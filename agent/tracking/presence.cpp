/*
 * Drives a callback at a steady pace from a thread of its own. Each round waits for one interval
 * and then runs the tick, so the first tick comes after a full interval and a stop noticed in the
 * wait ends the loop without another.
 */
#include "agent/tracking/presence.h"

#include <exception>
#include <utility>

#include "agent/support/log.h"
#include "agent/tracking/timings.h"

namespace pemberlux::tracking {
namespace {

constexpr auto logger = support::unit_logger<"presence">;

}  // namespace

PresenceSampler::PresenceSampler(Callback on_tick)
    : MonitorThread("presence-sampler", "presence"), on_tick_(std::move(on_tick)) {}

void PresenceSampler::start() {
  start_thread([this] { run(); });
  logger()->debug("Presence sampler started (interval={}s)",
                  tracking::PRESENCE_SAMPLE_INTERVAL_SECONDS);
}

void PresenceSampler::stop() {
  request_stop();
}

void PresenceSampler::run() {
  const double slice = tracking::PRESENCE_SAMPLE_INTERVAL_SECONDS;
  while (true) {
    if (wait(slice)) return;
    try {
      // The tick receives the nominal interval, not a measured time; how long the callback itself
      // runs is not added.
      on_tick_(slice);
    } catch (const std::exception& e) {
      logger()->error("Presence tick failed (tracking continues): {}", e.what());
    } catch (...) {
      logger()->error("Presence tick failed (tracking continues): {}", "unknown failure");
    }
  }
}

}  // namespace pemberlux::tracking
