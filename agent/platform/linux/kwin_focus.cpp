#include "agent/platform/linux/kwin_focus.h"

#include "agent/platform/linux/app_ids.h"
#include "agent/support/log.h"

namespace pemberlux::platform {
namespace {

constexpr auto logger = support::unit_logger<"app_monitor">;

constexpr const char* INTROSPECTION =
    "<node><interface name='com.pemberlux.Focus1'>"
    "<method name='ReportFocus'><arg type='s' name='resource_class' direction='in'/>"
    "<arg type='s' name='desktop_file' direction='in'/></method>"
    "</interface></node>";

constexpr int CALL_TIMEOUT_MS = 2000;

}  // namespace

std::unique_ptr<KWinFocus> KWinFocus::start(std::filesystem::path script) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return nullptr;
  auto focus = std::unique_ptr<KWinFocus>(new KWinFocus(std::move(script)));
  focus->connection_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (!focus->connection_) return nullptr;
  g_dbus_connection_set_exit_on_close(focus->connection_, FALSE);
  focus->context_ = g_main_context_new();
  focus->loop_ = g_main_loop_new(focus->context_, FALSE);
  focus->thread_ = std::thread([f = focus.get()] { f->run(); });
  std::unique_lock guard(focus->lock_);
  focus->ready_cv_.wait(guard, [&] { return focus->ready_; });
  return focus;
}

KWinFocus::~KWinFocus() {
  if (thread_.joinable()) {
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
}

void KWinFocus::run() {
  g_main_context_push_thread_default(context_);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
  static const GDBusInterfaceVTable vtable = {&KWinFocus::on_method, nullptr, nullptr, {}};
  const guint object = g_dbus_connection_register_object(
      connection_, OBJECT_PATH, node->interfaces[0], &vtable, this, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  const guint name =
      g_bus_own_name_on_connection(connection_, BUS_NAME, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                   nullptr, nullptr, nullptr, nullptr);
  const guint watch = g_bus_watch_name_on_connection(
      connection_, "org.kde.KWin", G_BUS_NAME_WATCHER_FLAGS_NONE, &KWinFocus::on_kwin_appeared,
      &KWinFocus::on_kwin_vanished, this, nullptr);
  {
    std::lock_guard guard(lock_);
    ready_ = true;
  }
  ready_cv_.notify_all();
  g_main_loop_run(loop_);
  g_bus_unwatch_name(watch);
  g_bus_unown_name(name);
  if (object) g_dbus_connection_unregister_object(connection_, object);
  g_main_context_pop_thread_default(context_);
}

void KWinFocus::on_kwin_appeared(GDBusConnection* connection, const gchar*, const gchar* owner,
                                 gpointer data) {
  auto* self = static_cast<KWinFocus*>(data);
  {
    std::lock_guard guard(self->lock_);
    self->kwin_owner_ = owner;
    self->front_.reset();
  }
  self->load_script(connection);
}

void KWinFocus::on_kwin_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<KWinFocus*>(data);
  std::lock_guard guard(self->lock_);
  self->kwin_owner_.clear();
  self->front_.reset();
  self->reporting_ = false;
}

void KWinFocus::load_script(GDBusConnection* connection) {
  auto call = [&](const char* method, GVariant* args, const GVariantType* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", method, args,
        reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, nullptr, &error);
    if (!reply) {
      logger()->warn("KWin script: {} failed: {}", method, error ? error->message : "no reply");
      g_clear_error(&error);
    }
    return reply;
  };
  // A script of ours from an earlier run would report twice.
  if (GVariant* r = call("unloadScript", g_variant_new("(s)", PLUGIN_NAME), nullptr)) {
    g_variant_unref(r);
  }
  GVariant* loaded = call("loadScript", g_variant_new("(ss)", script_.c_str(), PLUGIN_NAME),
                          G_VARIANT_TYPE("(i)"));
  if (!loaded) return;
  gint32 id = -1;
  g_variant_get(loaded, "(i)", &id);
  g_variant_unref(loaded);
  if (id < 0) {
    logger()->warn("KWin script: KWin refused {}", script_.string());
    return;
  }
  GVariant* started = call("start", nullptr, nullptr);
  if (!started) return;
  g_variant_unref(started);
  reporting_ = true;
  logger()->info("Front application from KWin (script {})", PLUGIN_NAME);
}

void KWinFocus::on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                          const gchar* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<KWinFocus*>(data);
  if (g_strcmp0(method, "ReportFocus") != 0) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    return;
  }
  const gchar* resource_class = "";
  const gchar* desktop_file = "";
  g_variant_get(parameters, "(&s&s)", &resource_class, &desktop_file);
  {
    std::lock_guard guard(self->lock_);
    // Anyone on the bus can call us; only KWin says what is in front.
    if (self->kwin_owner_.empty() || g_strcmp0(sender, self->kwin_owner_.c_str()) != 0) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.AccessDenied", "only KWin reports the front");
      return;
    }
    const std::string id = desktop_id_for_app_id(*desktop_file ? desktop_file : resource_class);
    if (id.empty()) {
      self->front_.reset();
    } else {
      self->front_ = FrontmostApp{id, *resource_class ? resource_class : id};
    }
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

Probed<FrontmostApp> KWinFocus::frontmost_app() {
  std::lock_guard guard(lock_);
  if (!front_) return Probed<FrontmostApp>::none();
  return Probed<FrontmostApp>::of(*front_);
}

}  // namespace pemberlux::platform
