#pragma once

#include <memory>

#include "agent/platform/file_observer.h"
#include "agent/platform/linux/desktop_probes.h"
#include "agent/platform/notification_center.h"
#include "agent/platform/probes.h"

namespace pemberlux::platform {

// The probes this session offers, chosen from what it is. An X11 session:
// X11 when a display opens. A Wayland session: the front from the wlroots
// toplevel list, else the KWin script on KDE, else our GNOME Shell extension
// on GNOME, with X11 only for an XWayland window when none answers; the idle
// time from the compositor's idle protocol, else KDE's screen saver service
// or GNOME's idle monitor, never XWayland. Without a display: the user's
// terminals. Called once at start.
std::shared_ptr<Probes> make_probes(const SessionKind& kind);
std::shared_ptr<Probes> make_probes();  // for this process's environment

// The notification service on the session bus; when the bus has no
// notification server the centre is unavailable and says why. Called once
// at start on the main thread.
std::shared_ptr<NotificationCenter> make_notification_center();

// The inotify observer. Any thread.
std::unique_ptr<FileObserver> make_file_observer();

}  // namespace pemberlux::platform
