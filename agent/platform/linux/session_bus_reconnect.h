#pragma once

#include <gio/gio.h>

#include <functional>

namespace pemberlux::platform::linux_desktop {

// A connection of one's own to the session bus, and a new one whenever the
// bus goes and a bus listens again at the session address (looked for every
// 2 s). Build, use and destroy it on the thread that runs the default GLib
// main context, which is where the bus's close and the new bus arrive.
class SessionBusReconnect {
 public:
  // `lost` runs when the watched bus closes; let go of the bus there.
  // `back` gets each new connection and owns it from then on.
  SessionBusReconnect(std::function<void()> lost, std::function<void(GDBusConnection*)> back);
  ~SessionBusReconnect();
  SessionBusReconnect(const SessionBusReconnect&) = delete;
  SessionBusReconnect& operator=(const SessionBusReconnect&) = delete;

  // A new connection to the session bus (not the process's shared one: that
  // one stays closed for as long as anyone holds it, and by default ends
  // the process when the bus goes); null with `error` set when there is none.
  static GDBusConnection* open(GError** error);

  // Looks for a new bus once `bus` closes. One bus at a time; unwatch()
  // before letting go of it.
  void watch(GDBusConnection* bus);
  void unwatch();

  // How often a lost session bus is looked for again.
  static constexpr guint RETRY_SECONDS = 2;

 private:
  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer self);
  static gboolean retry(gpointer self);

  std::function<void()> lost_;
  std::function<void(GDBusConnection*)> back_;
  GDBusConnection* watched_ = nullptr;
  gulong closed_handler_ = 0;
  guint retry_timer_ = 0;               // while the bus is gone
  GCancellable* connecting_ = nullptr;  // a connection under way
};

}  // namespace pemberlux::platform::linux_desktop
