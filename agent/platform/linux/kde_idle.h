#pragma once

#include <gio/gio.h>

#include <memory>

#include "agent/platform/probes.h"

namespace pemberlux::platform {

// Input idle from KDE's screen saver service
// (org.freedesktop.ScreenSaver.GetSessionIdleTime, milliseconds on KDE), for
// a Plasma session whose compositor offers no Wayland idle protocol.
class KdeScreenSaverIdle {
 public:
  // Nothing when there is no session bus or the service does not answer.
  static std::unique_ptr<KdeScreenSaverIdle> connect();
  ~KdeScreenSaverIdle();
  KdeScreenSaverIdle(const KdeScreenSaverIdle&) = delete;
  KdeScreenSaverIdle& operator=(const KdeScreenSaverIdle&) = delete;

  // Any thread; one bus round trip of at most a second.
  Probed<double> seconds_since_last_input();

 private:
  explicit KdeScreenSaverIdle(GDBusConnection* bus) : bus_(bus) {}
  GDBusConnection* bus_;
};

}  // namespace pemberlux::platform
