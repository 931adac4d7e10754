#include "agent/platform/linux/linux_platform.h"

#include <mutex>
#include <utility>

#include "agent/platform/linux/dbus_notification_center.h"
#include "agent/platform/linux/inotify_observer.h"
#include "agent/platform/linux/mutter_idle.h"
#include "agent/platform/linux/terminal_probes.h"
#include "agent/platform/linux/x11_probes.h"
#include "agent/support/log.h"

namespace pemberlux::platform {

namespace {

constexpr auto logger = log::unit_logger<"app_monitor">;

std::shared_ptr<Probes> make_display_less_probes();

// X11 while its display lives; once the server has gone away (the session
// ended, the server crashed), what a machine without a display uses.
class X11ThenWithout final : public Probes {
 public:
  explicit X11ThenWithout(std::shared_ptr<X11Probes> x11) : x11_(std::move(x11)) {}

  Probed<FrontmostApp> frontmost_app() override {
    if (!x11_->lost()) {
      auto probed = x11_->frontmost_app();
      if (!x11_->lost()) return probed;
    }
    return without()->frontmost_app();
  }
  Probed<double> seconds_since_last_input() override {
    if (!x11_->lost()) {
      auto probed = x11_->seconds_since_last_input();
      if (!x11_->lost()) return probed;
    }
    return without()->seconds_since_last_input();
  }
  std::string frontmost_source() const override {
    return x11_->lost() ? "terminals (X display lost)" : x11_->frontmost_source();
  }
  std::string idle_source() const override {
    return x11_->lost() ? "terminals (X display lost)" : x11_->idle_source();
  }

 private:
  std::shared_ptr<Probes> without() {
    std::lock_guard guard(lock_);
    if (!fallback_) {
      logger()->warn("The X display went away — activity now comes from the terminals");
      fallback_ = make_display_less_probes();
    }
    return fallback_;
  }

  std::shared_ptr<X11Probes> x11_;
  std::mutex lock_;
  std::shared_ptr<Probes> fallback_;
};

std::shared_ptr<Probes> make_display_less_probes() {
  TerminalProbes::IdleSource desktop_idle;
  if (std::shared_ptr<MutterIdle> mutter = MutterIdle::connect()) {
    desktop_idle = [mutter] { return mutter->seconds_since_last_input(); };
    logger()->debug("Activity probes: terminals, idle from GNOME");
  } else {
    logger()->debug("Activity probes: terminals");
  }
  return std::make_shared<TerminalProbes>(user_login_terminals, std::move(desktop_idle));
}

}  // namespace

std::shared_ptr<Probes> make_probes() {
  auto x11 = std::make_shared<X11Probes>();
  if (x11->connected()) {
    logger()->debug("Activity probes: X11");
    return std::make_shared<X11ThenWithout>(std::move(x11));
  }
  return make_display_less_probes();
}

std::shared_ptr<NotificationCenter> make_notification_center() {
  return std::make_shared<DbusNotificationCenter>();
}

std::unique_ptr<FileObserver> make_file_observer() {
  return std::make_unique<linux_impl::InotifyObserver>();
}

}  // namespace pemberlux::platform
