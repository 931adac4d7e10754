#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agent/platform/file_observer.h"
#include "agent/platform/notification_center.h"
#include "agent/platform/probes.h"
#include "agent/support/json_text.h"

// Where each signal the agent works from comes from, and whether it works:
// one model, filled here from the machine's services, shown by `pemberlux
// status` (text and JSON) and later by the settings page.
namespace pemberlux::runtime {

struct Signals {
  std::string front_app =
      "none";                 // "x11", "wlroots", "kwin", "gnome-extension", "terminal", "none"
  std::string front_app_fix;  // with "none": what to enable
  std::string input_idle = "none";    // "x11", "ext-idle-notify", "kde-idle", ...
  std::string notifications = "log";  // the service's name, or "log"
  std::string tray = "none";          // "registered", "not registered", "none"
  long long file_watches = 0;
  bool watch_limit_hit = false;

  support::ordered_json to_json() const;
};

// What the tray says about itself: registered with a tray host or not;
// empty while this run has no tray.
using TrayState = std::function<bool()>;

struct Sources {
  platform::Probes* probes = nullptr;
  const platform::NotificationCenter* notifications = nullptr;
  TrayState tray;
  std::optional<platform::WatchHealth> watches;  // nothing while no watcher runs
};

// Reads each source once; never blocks on the desktop. Any thread.
Signals collect(const Sources& sources);

// The status text's "Signals:" lines for a status object's "signals"
// member, ending in a newline; "" when the member is absent.
std::string render_text(const support::ordered_json& signals);

}  // namespace pemberlux::runtime
