#pragma once

#include <memory>

#include "agent/platform/file_observer.h"
#include "agent/platform/notification_center.h"
#include "agent/platform/probes.h"

namespace pemberlux::platform {

// The probes this machine offers: X11 when a display can be opened, else
// the user's terminals (with GNOME's idle monitor for the idle time when
// the session bus has one). Called once at start.
std::shared_ptr<Probes> make_probes();

// The notification service on the session bus; when the bus has no
// notification server the centre is unavailable and says why. Called once
// at start on the main thread.
std::shared_ptr<NotificationCenter> make_notification_center();

// The inotify observer. Any thread.
std::unique_ptr<FileObserver> make_file_observer();

}  // namespace pemberlux::platform
