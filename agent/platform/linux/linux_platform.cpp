#include "agent/platform/linux/linux_platform.h"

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

}  // namespace

std::shared_ptr<Probes> make_probes() {
  auto x11 = std::make_shared<X11Probes>();
  if (x11->connected()) {
    logger()->debug("Activity probes: X11");
    return x11;
  }
  TerminalProbes::IdleSource desktop_idle;
  if (std::shared_ptr<MutterIdle> mutter = MutterIdle::connect()) {
    desktop_idle = [mutter] { return mutter->seconds_since_last_input(); };
    logger()->debug("Activity probes: terminals, idle from GNOME");
  } else {
    logger()->debug("Activity probes: terminals");
  }
  return std::make_shared<TerminalProbes>(user_login_terminals, std::move(desktop_idle));
}

std::shared_ptr<NotificationCenter> make_notification_center() {
  return std::make_shared<DbusNotificationCenter>();
}

std::unique_ptr<FileObserver> make_file_observer() {
  return std::make_unique<linux_impl::InotifyObserver>();
}

}  // namespace pemberlux::platform
