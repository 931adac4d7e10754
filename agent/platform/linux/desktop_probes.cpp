#include "agent/platform/linux/desktop_probes.h"

#include <cstdlib>
#include <string_view>

namespace pemberlux::platform {
namespace {

bool names(std::string_view list, std::string_view desktop) {
  // XDG_CURRENT_DESKTOP is a colon-separated list ("ubuntu:GNOME").
  while (!list.empty()) {
    const auto colon = list.find(':');
    if (list.substr(0, colon) == desktop) return true;
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return false;
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

Probed<FrontmostApp> DesktopProbes::frontmost_app() {
  if (parts_.front) {
    // Asked even while silent: a GNOME extension enabled later answers here.
    auto front = parts_.front->frontmost_app();
    if (front.value || parts_.front->reporting() || !parts_.xwayland) return front;
  }
  if (parts_.xwayland) return parts_.xwayland->frontmost_app();
  return Probed<FrontmostApp>::none();
}

Probed<double> DesktopProbes::seconds_since_last_input() {
  if (!parts_.idle) return Probed<double>::failed("no idle source on this desktop");
  return parts_.idle();
}

std::optional<std::string> DesktopProbes::front_signal() const {
  if (parts_.front && parts_.front->reporting()) return parts_.front_signal;
  return std::nullopt;
}

std::string DesktopProbes::front_signal_missing_reason() const {
  return front_signal() ? std::string() : parts_.front_missing_reason;
}

SessionKind session_kind_from_environment() {
  SessionKind kind;
  kind.wayland = !env_text("WAYLAND_DISPLAY").empty() || env_text("XDG_SESSION_TYPE") == "wayland";
  const std::string desktop = env_text("XDG_CURRENT_DESKTOP");
  kind.kde = names(desktop, "KDE");
  kind.gnome = names(desktop, "GNOME");
  return kind;
}

}  // namespace pemberlux::platform
