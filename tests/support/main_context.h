#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace pemberlux::testing {

// Turns GLib's default main context until `done` holds; false when it never
// did (a guard against a hang, not a measurement).
inline bool iterate_until(const std::function<bool()>& done, double guard_seconds = 60) {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(guard_seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

}  // namespace pemberlux::testing
