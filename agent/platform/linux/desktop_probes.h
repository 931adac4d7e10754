#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/platform/probes.h"

namespace pemberlux::platform {

// A desktop's own report of the application in front (the wlroots toplevel
// list, the KWin script, the GNOME Shell extension). Any thread.
class FrontReporter {
 public:
  virtual ~FrontReporter() = default;
  // The application in front, its id mapped to the desktop-file id.
  virtual Probed<FrontmostApp> frontmost_app() = 0;
  // It answers now; never blocks (a GNOME extension may be switched off, a
  // compositor may go away).
  virtual bool reporting() const = 0;
};

// The probes of a desktop session, put together at start from what the
// session offers: a front reporter with its signal name, X11 for an XWayland
// window while the reporter is silent, and an idle source with its name.
struct DesktopParts {
  std::shared_ptr<FrontReporter> front;  // may be empty
  std::string front_signal;              // while the reporter answers
  std::string front_fix;                 // what to enable when it does not
  std::string front_missing_reason;
  std::shared_ptr<Probes> xwayland;  // may be empty
  std::function<Probed<double>()> idle;
  std::string idle_signal = "none";
};

class DesktopProbes final : public Probes {
 public:
  explicit DesktopProbes(DesktopParts parts) : parts_(std::move(parts)) {}

  Probed<FrontmostApp> frontmost_app() override;
  Probed<double> seconds_since_last_input() override;
  std::string frontmost_source() const override {
    return front_signal().value_or("none") + " front application";
  }
  std::string idle_source() const override { return parts_.idle_signal + " idle"; }
  std::optional<std::string> front_signal() const override;
  std::string idle_signal() const override { return parts_.idle_signal; }
  std::string front_signal_fix() const override { return parts_.front_fix; }
  std::string front_signal_missing_reason() const override;

 private:
  DesktopParts parts_;
};

// What the session is, from the environment and the session bus.
struct SessionKind {
  bool wayland = false;  // WAYLAND_DISPLAY set or XDG_SESSION_TYPE=wayland
  bool kde = false;      // XDG_CURRENT_DESKTOP names KDE
  bool gnome = false;    // XDG_CURRENT_DESKTOP names GNOME
};
SessionKind session_kind_from_environment();

}  // namespace pemberlux::platform
