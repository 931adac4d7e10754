#include "agent/platform/linux/session_bus_reconnect.h"

#include <utility>

namespace pemberlux::platform::linux_desktop {
namespace {

constexpr auto BUS_FLAGS = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

}  // namespace

SessionBusReconnect::SessionBusReconnect(std::function<void()> lost,
                                         std::function<void(GDBusConnection*)> back)
    : lost_(std::move(lost)), back_(std::move(back)) {}

SessionBusReconnect::~SessionBusReconnect() {
  unwatch();
  if (retry_timer_) g_source_remove(retry_timer_);
  if (connecting_) {
    g_cancellable_cancel(connecting_);
    g_object_unref(connecting_);
  }
}

GDBusConnection* SessionBusReconnect::open(GError** error) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error);
  GDBusConnection* bus =
      address ? g_dbus_connection_new_for_address_sync(address, BUS_FLAGS, nullptr, nullptr, error)
              : nullptr;
  g_free(address);
  // A session bus that goes away must not end the agent.
  if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

void SessionBusReconnect::watch(GDBusConnection* bus) {
  unwatch();
  watched_ = bus;
  closed_handler_ = g_signal_connect(bus, "closed", G_CALLBACK(on_closed), this);
}

void SessionBusReconnect::unwatch() {
  if (!watched_) return;
  g_signal_handler_disconnect(watched_, closed_handler_);
  watched_ = nullptr;
  closed_handler_ = 0;
}

void SessionBusReconnect::on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  auto* self = static_cast<SessionBusReconnect*>(data);
  // GLib holds the connection while it tells of the close.
  self->unwatch();
  if (self->lost_) self->lost_();
  if (!self->retry_timer_) self->retry_timer_ = g_timeout_add_seconds(RETRY_SECONDS, retry, self);
}

gboolean SessionBusReconnect::retry(gpointer data) {
  auto* self = static_cast<SessionBusReconnect*>(data);
  if (self->connecting_) return G_SOURCE_CONTINUE;  // the last try has not ended yet
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return G_SOURCE_CONTINUE;
  // Asynchronous: a bus that takes long to answer must not stall the loop.
  self->connecting_ = g_cancellable_new();
  g_dbus_connection_new_for_address(
      address, BUS_FLAGS, nullptr, self->connecting_,
      [](GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(error);
          if (bus) g_object_unref(bus);
          return;  // the owner is gone
        }
        g_clear_error(&error);
        auto* self = static_cast<SessionBusReconnect*>(data);
        g_clear_object(&self->connecting_);
        if (!bus) return;  // no bus yet: the timer tries again
        g_source_remove(self->retry_timer_);
        self->retry_timer_ = 0;
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        if (self->back_) {
          self->back_(bus);
        } else {
          g_object_unref(bus);
        }
      },
      self);
  g_free(address);
  return G_SOURCE_CONTINUE;
}

}  // namespace pemberlux::platform::linux_desktop
