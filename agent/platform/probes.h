#pragma once

#include <optional>
#include <string>
#include <utility>

namespace pemberlux::platform {

// The application in front: its identifier (the desktop-file id on Linux,
// the bundle identifier on macOS; empty when it has none) and its name.
struct FrontmostApp {
  std::string bundle_id;
  std::string name;

  bool operator==(const FrontmostApp&) const = default;
};

// What one probe saw: a value, nothing (`value` empty, `error` empty), or a
// failure described by `error`. The core logs the failure; the platform
// never throws across this boundary.
template <class T>
struct Probed {
  std::optional<T> value;
  std::string error;

  static Probed of(T v) { return Probed{std::move(v), {}}; }
  static Probed none() { return Probed{}; }
  static Probed failed(std::string why) { return Probed{std::nullopt, std::move(why)}; }
};

// The machine's two activity probes. Called from several threads at once
// (the application monitor and every thread that enters the session
// engine); each call blocks for at most one round trip to the display
// server or the session bus, and never throws.
class Probes {
 public:
  virtual ~Probes() = default;

  // The application whose window has the input focus. Nothing when no
  // application is in front; a failure when the display cannot be asked.
  virtual Probed<FrontmostApp> frontmost_app() = 0;

  // Seconds since the last keyboard or mouse input (never negative), or a
  // failure.
  virtual Probed<double> seconds_since_last_input() = 0;

  // What each probe reads, for log lines ("X11 active window"). Any thread.
  virtual std::string frontmost_source() const { return "front application"; }
  virtual std::string idle_source() const { return "input idle"; }

  // The signal behind each probe as the status names it. Front: "x11",
  // "wlroots", "kwin", "gnome-extension" or "terminal"; nothing when nothing
  // can tell which application is in front on this desktop. Idle: "x11",
  // "ext-idle-notify", "kde-idle", "kde-screensaver", "mutter", "terminal" or
  // "none". May change while the agent runs (a desktop reporter comes or
  // goes). Any thread; never blocks on the desktop.
  virtual std::optional<std::string> front_signal() const { return "probe"; }
  virtual std::string idle_signal() const { return "probe"; }
  // With no front signal: what the user can enable to get one, completing
  // "enable … for editor-aware tracking", and why there is none.
  virtual std::string front_signal_fix() const { return {}; }
  virtual std::string front_signal_missing_reason() const { return {}; }
};

}  // namespace pemberlux::platform
