#pragma once

#include <functional>
#include <string>
#include <vector>

namespace pemberlux::platform {

// A button of a notification: the identifier handed back when it is
// tapped and the title it shows.
struct NotificationAction {
  std::string identifier;
  std::string title;
  bool destructive = false;
};

// A named set of buttons; a request names its category to get them.
struct NotificationCategory {
  std::string identifier;
  std::vector<NotificationAction> actions;
};

struct NotificationRequest {
  std::string title;
  std::string subtitle;  // empty: none
  std::string body;
  std::string category;  // empty: no buttons
  // Two requests with the same identifier are one notification: the newer
  // replaces the older.
  std::string identifier;
};

// The desktop's notification service. A service that cannot be used when
// the object is built stays unusable; one that could may go and come back
// with the desktop's session bus.
class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;

  // Any thread; never blocks.
  virtual bool available() const = 0;
  // Why the service cannot be used (empty when available).
  virtual std::string unavailable_reason() const = 0;
  // The service's name for log lines ("freedesktop notifications").
  virtual std::string facility() const { return "Desktop notifications"; }

  // Replaces the registered categories. Main thread; may block for one
  // round trip. Failures are logged, never thrown.
  virtual void register_categories(std::vector<NotificationCategory> categories) = 0;

  // Hands a request to the service and returns without waiting for it to
  // be shown. Any thread; blocks for at most one bounded round trip to the
  // service. A refused or failed post is logged, never thrown or reported.
  virtual void post(const NotificationRequest& request) = 0;

  // Installs the one receiver of tapped buttons (a later call replaces the
  // earlier receiver). It is called with the button's identifier on the
  // main thread (the thread that runs the default GLib main loop on Linux);
  // a click on the notification itself or its dismissal never reaches it.
  // Any thread.
  virtual void set_action_receiver(std::function<void(const std::string&)> receiver) = 0;
};

}  // namespace pemberlux::platform
