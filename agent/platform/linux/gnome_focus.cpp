#include "agent/platform/linux/gnome_focus.h"

#include <string>
#include <string_view>

#include "agent/platform/linux/app_ids.h"

namespace pemberlux::platform {
namespace {

constexpr int CALL_TIMEOUT_MS = 1000;

std::string error_text(GError* error, const char* fallback) {
  std::string why = error && error->message ? error->message : fallback;
  g_clear_error(&error);
  return why;
}

}  // namespace

std::unique_ptr<GnomeFocus> GnomeFocus::connect() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  auto focus = std::unique_ptr<GnomeFocus>(new GnomeFocus(bus));
  focus->frontmost_app();
  return focus;
}

GnomeFocus::~GnomeFocus() {
  g_object_unref(bus_);
}

Probed<FrontmostApp> GnomeFocus::frontmost_app() {
  GError* error = nullptr;
  GVariant* owner = g_dbus_connection_call_sync(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", "org.gnome.Shell"), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
      CALL_TIMEOUT_MS, nullptr, &error);
  if (!owner) {
    answered_ = false;
    return Probed<FrontmostApp>::failed(error_text(error, "GNOME Shell not on the bus"));
  }
  const gchar* shell = nullptr;
  g_variant_get(owner, "(&s)", &shell);
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, shell, OBJECT_PATH, INTERFACE, "GetFocus", nullptr, G_VARIANT_TYPE("(ss)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, nullptr, &error);
  g_variant_unref(owner);
  if (!reply) {
    answered_ = false;
    return Probed<FrontmostApp>::failed(error_text(error, "GetFocus failed"));
  }
  answered_ = true;
  const gchar* app_id = "";
  const gchar* wm_class = "";
  g_variant_get(reply, "(&s&s)", &app_id, &wm_class);
  // The shell names windows it cannot match to an application "window:N".
  std::string_view id = app_id;
  if (id.starts_with("window:")) id = {};
  FrontmostApp app;
  app.bundle_id = desktop_id_for_app_id(!id.empty() ? id : std::string_view(wm_class));
  app.name = *wm_class ? wm_class : app.bundle_id;
  g_variant_unref(reply);
  if (app.bundle_id.empty() && app.name.empty()) return Probed<FrontmostApp>::none();
  return Probed<FrontmostApp>::of(std::move(app));
}

}  // namespace pemberlux::platform
