#pragma once

#include <gio/gio.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/platform/linux/session_bus_reconnect.h"
#include "agent/platform/notification_center.h"

namespace pemberlux::platform {

// org.freedesktop.Notifications on the session bus. The protocol has no
// subtitle (it becomes the body's first line) and no categories (a
// category's buttons become the request's action list). A request whose
// identifier was posted before replaces that notification. When the session
// bus goes the centre is unavailable until a bus listens again at the same
// address, then posts go there.
class DbusNotificationCenter final : public NotificationCenter {
 public:
  // Connects to the session bus and asks the server for its capabilities;
  // without a bus or a server the centre is unavailable for good. Blocks for
  // at most a few seconds. Build it on a thread that has pushed no GLib main
  // context of its own, so button taps and a new bus arrive on the default
  // main context; destroy it where that context's loop no longer runs, or
  // on the loop's thread.
  DbusNotificationCenter();
  ~DbusNotificationCenter() override;
  DbusNotificationCenter(const DbusNotificationCenter&) = delete;
  DbusNotificationCenter& operator=(const DbusNotificationCenter&) = delete;

  bool available() const override;
  std::string unavailable_reason() const override { return reason_; }
  std::string facility() const override { return "freedesktop notifications"; }
  void register_categories(std::vector<NotificationCategory> categories) override;
  void post(const NotificationRequest& request) override;
  void set_action_receiver(std::function<void(const std::string&)> receiver) override;

  // The application name sent with every notification.
  static constexpr const char* APP_NAME = "Pemberlux";
  // The themed sound every notification asks for ("sound-name"), when the
  // server has the "sound" capability.
  static constexpr const char* DEFAULT_SOUND = "message-new-instant";

 private:
  // The signal's user data: it outlives the centre until GLib lets go of
  // it, so a signal already queued on the main loop finds no freed object.
  struct Link {
    std::mutex lock;
    DbusNotificationCenter* self = nullptr;
  };
  static void on_action_invoked(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar*, GVariant* parameters, gpointer link);
  void deliver(guint32 server_id, const std::string& action);
  // Takes `bus` and listens for taps on it; detach() lets go of both.
  void attach(GDBusConnection* bus, bool sound);
  void detach();
  // Asks a new bus's server whether it plays sounds.
  void query_sound();

  // The connection is read by every posting thread and replaced on the
  // main loop's.
  mutable std::mutex bus_lock_;
  GDBusConnection* connection_ = nullptr;  // null while there is no bus
  bool sound_ = false;                     // the server plays sounds on request
  unsigned generation_ = 0;                // counts the buses taken
  // Main loop's thread (and the constructor's) only:
  guint subscription_ = 0;
  Link* link_ = nullptr;
  GCancellable* querying_ = nullptr;  // a capabilities query under way
  std::string reason_;
  std::unique_ptr<linux_desktop::SessionBusReconnect> reconnect_;

  std::mutex lock_;
  std::map<std::string, std::vector<NotificationAction>> categories_;
  // Server ids by request identifier, newest last; bounded, since nearly
  // every identifier is a fresh random one.
  std::deque<std::pair<std::string, guint32>> posted_;
  std::function<void(const std::string&)> receiver_;
};

}  // namespace pemberlux::platform
