#include "agent/platform/linux/kde_idle.h"

#include <string>

namespace pemberlux::platform {

std::unique_ptr<KdeScreenSaverIdle> KdeScreenSaverIdle::connect() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  auto idle = std::unique_ptr<KdeScreenSaverIdle>(new KdeScreenSaverIdle(bus));
  if (!idle->seconds_since_last_input().value) return nullptr;
  return idle;
}

KdeScreenSaverIdle::~KdeScreenSaverIdle() {
  g_object_unref(bus_);
}

Probed<double> KdeScreenSaverIdle::seconds_since_last_input() {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, "org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver",
      "GetSessionIdleTime", nullptr, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000,
      nullptr, &error);
  if (!reply) {
    std::string why = error && error->message ? error->message : "GetSessionIdleTime failed";
    g_clear_error(&error);
    return Probed<double>::failed(why);
  }
  guint32 ms = 0;
  g_variant_get(reply, "(u)", &ms);
  g_variant_unref(reply);
  return Probed<double>::of(static_cast<double>(ms) / 1000.0);
}

}  // namespace pemberlux::platform
