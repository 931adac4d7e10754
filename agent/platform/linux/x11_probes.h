#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/platform/linux/app_ids.h"
#include "agent/platform/probes.h"

struct _XDisplay;

namespace pemberlux::platform {

// Frontmost application and input idle from one X display connection,
// shared by every calling thread under a lock. The frontmost application
// follows EWMH: _NET_ACTIVE_WINDOW on the root, then on that window
// _GTK_APPLICATION_ID, _KDE_NET_WM_DESKTOP_FILE and WM_CLASS. Idle comes
// from the MIT-SCREEN-SAVER extension.
class X11Probes final : public Probes {
 public:
  // Opens `display_name` (DISPLAY when empty). Check `connected()`.
  explicit X11Probes(const std::string& display_name = "");
  ~X11Probes() override;
  X11Probes(const X11Probes&) = delete;
  X11Probes& operator=(const X11Probes&) = delete;

  bool connected() const { return display_ != nullptr; }
  // The server went away: every probe fails from then on.
  bool lost() const { return lost_.load(); }

  Probed<FrontmostApp> frontmost_app() override;
  Probed<double> seconds_since_last_input() override;
  std::string frontmost_source() const override { return "X11 active window"; }
  std::string idle_source() const override { return "XScreenSaver idle"; }
  std::optional<std::string> front_signal() const override { return "x11"; }
  std::string idle_signal() const override { return "x11"; }

 private:
  static void on_connection_lost(_XDisplay*, void* self);

  std::mutex lock_;
  _XDisplay* display_ = nullptr;
  std::atomic<bool> lost_{false};
  bool has_screensaver_ = false;
  unsigned long net_active_window_ = 0;
  unsigned long gtk_application_id_ = 0;
  unsigned long kde_desktop_file_ = 0;
  unsigned long utf8_string_ = 0;
};

}  // namespace pemberlux::platform
