#pragma once

#include <functional>

#include "agent/support/monitor_thread.h"

namespace pemberlux::tracking {

// The fixed tick of active-time accounting: after each
// PRESENCE_SAMPLE_INTERVAL_SECONDS of waiting it calls `on_tick(30.0)` on
// its own thread. A failing tick is logged and the ticks go on.
class PresenceSampler : public support::MonitorThread {
 public:
  using Callback = std::function<void(double slice_seconds)>;

  explicit PresenceSampler(Callback on_tick);
  // The thread reads this object's members: it ends before they go.
  ~PresenceSampler() override {
    request_stop();
    join();
  }

  // Starts the "presence-sampler" thread (once).
  void start();
  // Sets the stop flag and returns at once; no tick follows.
  void stop();

 private:
  void run();

  Callback on_tick_;
};

}  // namespace pemberlux::tracking
