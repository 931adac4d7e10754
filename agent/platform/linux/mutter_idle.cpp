#include "agent/platform/linux/mutter_idle.h"

#include <string>

namespace pemberlux::platform {
namespace {

constexpr const char* BUS_NAME = "org.gnome.Mutter.IdleMonitor";
constexpr const char* OBJECT_PATH = "/org/gnome/Mutter/IdleMonitor/Core";
constexpr const char* INTERFACE = "org.gnome.Mutter.IdleMonitor";
constexpr int CALL_TIMEOUT_MS = 1000;

}  // namespace

std::unique_ptr<MutterIdle> MutterIdle::connect() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  auto idle = std::unique_ptr<MutterIdle>(new MutterIdle(bus));
  if (!idle->seconds_since_last_input().value) return nullptr;
  return idle;
}

MutterIdle::~MutterIdle() {
  g_object_unref(bus_);
}

Probed<double> MutterIdle::seconds_since_last_input() {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, BUS_NAME, OBJECT_PATH, INTERFACE, "GetIdletime", nullptr, G_VARIANT_TYPE("(t)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, nullptr, &error);
  if (!reply) {
    std::string why = error && error->message ? error->message : "GetIdletime failed";
    g_clear_error(&error);
    return Probed<double>::failed(why);
  }
  guint64 ms = 0;
  g_variant_get(reply, "(t)", &ms);
  g_variant_unref(reply);
  return Probed<double>::of(static_cast<double>(ms) / 1000.0);
}

}  // namespace pemberlux::platform
