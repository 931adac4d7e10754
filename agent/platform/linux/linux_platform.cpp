#include "agent/platform/linux/linux_platform.h"

#include <filesystem>
#include <mutex>
#include <utility>

#include "agent/platform/linux/dbus_notification_center.h"
#include "agent/platform/linux/gnome_focus.h"
#include "agent/platform/linux/inotify_observer.h"
#include "agent/platform/linux/kde_idle.h"
#include "agent/platform/linux/kwin_focus.h"
#include "agent/platform/linux/mutter_idle.h"
#include "agent/platform/linux/shell_integration.h"
#include "agent/platform/linux/terminal_probes.h"
#include "agent/platform/linux/wayland_session.h"
#include "agent/platform/linux/x11_probes.h"
#include "agent/support/log.h"

namespace pemberlux::platform {

namespace {

constexpr auto logger = support::unit_logger<"app_monitor">;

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

std::shared_ptr<Probes> x11_or_terminal_probes() {
  auto x11 = std::make_shared<X11Probes>();
  if (x11->connected()) {
    logger()->debug("Activity probes: X11");
    return std::make_shared<X11ThenWithout>(std::move(x11));
  }
  return make_display_less_probes();
}

}  // namespace

std::shared_ptr<Probes> make_probes(const SessionKind& kind) {
  if (!kind.wayland) return x11_or_terminal_probes();

  DesktopParts parts;
  if (auto x11 = std::make_shared<X11Probes>(); x11->connected()) parts.xwayland = x11;
  std::shared_ptr<WaylandSession> wayland = WaylandSession::connect();
  // Mutter offers neither protocol: no connection kept for nothing.
  if (wayland && !wayland->has_toplevels() && wayland->idle_protocol().empty()) wayland.reset();
  if (wayland && wayland->has_toplevels()) {
    parts.front = std::make_shared<WaylandFront>(wayland);
    parts.front_signal = "wlroots";
    parts.front_fix = "a running compositor (restart the agent once it is back)";
    parts.front_missing_reason = "the Wayland compositor connection was lost";
  } else if (kind.kde) {
    parts.front = KWinFocus::start(shell::resource_path(shell::KWIN_SCRIPT));
    parts.front_signal = "kwin";
    parts.front_fix = "KWin scripting (the agent loads its script through KWin's D-Bus interface)";
    parts.front_missing_reason = "KWin did not run the agent's script";
  } else if (kind.gnome) {
    parts.front = GnomeFocus::connect();
    parts.front_signal = "gnome-extension";
    parts.front_fix = std::string("the GNOME Shell extension ") + GnomeFocus::EXTENSION_UUID +
                      " (run `pemberlux desktop-setup`)";
    parts.front_missing_reason = "the GNOME Shell extension is not on the session bus";
  } else {
    parts.front_fix =
        "a compositor with wlr-foreign-toplevel-management (sway, Hyprland, river, labwc, "
        "Wayfire), KDE Plasma or GNOME";
    parts.front_missing_reason = "the compositor reports no front window";
  }

  if (wayland && !wayland->idle_protocol().empty()) {
    parts.idle_signal = wayland->idle_protocol();
    parts.idle = [wayland] { return wayland->seconds_since_last_input(); };
  } else if (std::shared_ptr<KdeScreenSaverIdle> kde;
             kind.kde && (kde = KdeScreenSaverIdle::connect())) {
    parts.idle_signal = "kde-screensaver";
    parts.idle = [kde] { return kde->seconds_since_last_input(); };
  } else if (std::shared_ptr<MutterIdle> mutter = MutterIdle::connect()) {
    parts.idle_signal = "mutter";
    parts.idle = [mutter] { return mutter->seconds_since_last_input(); };
  }
  auto probes = std::make_shared<DesktopProbes>(std::move(parts));
  logger()->debug("Activity probes: Wayland session, front {}, idle {}",
                  probes->front_signal().value_or("none"), probes->idle_signal());
  return probes;
}

std::shared_ptr<Probes> make_probes() {
  return make_probes(session_kind_from_environment());
}

std::shared_ptr<NotificationCenter> make_notification_center() {
  return std::make_shared<DbusNotificationCenter>();
}

std::unique_ptr<FileObserver> make_file_observer() {
  return std::make_unique<linux_desktop::InotifyObserver>();
}

}  // namespace pemberlux::platform
