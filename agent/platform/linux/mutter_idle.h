#pragma once

#include <gio/gio.h>

#include <memory>

#include "agent/platform/probes.h"

namespace pemberlux::platform {

// Input idle from GNOME's compositor (org.gnome.Mutter.IdleMonitor on the
// session bus), for a GNOME desktop without X11.
class MutterIdle {
 public:
  // Nothing when there is no session bus or no idle monitor on it.
  static std::unique_ptr<MutterIdle> connect();
  ~MutterIdle();
  MutterIdle(const MutterIdle&) = delete;
  MutterIdle& operator=(const MutterIdle&) = delete;

  // Any thread; one bus round trip of at most a second.
  Probed<double> seconds_since_last_input();

 private:
  explicit MutterIdle(GDBusConnection* bus) : bus_(bus) {}
  GDBusConnection* bus_;
};

}  // namespace pemberlux::platform
