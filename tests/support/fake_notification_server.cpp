#include "tests/support/fake_notification_server.h"

#include <stdexcept>

namespace pemberlux::testing {
namespace {

constexpr const char* INTROSPECTION = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

}  // namespace

FakeNotificationServer::FakeNotificationServer() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] { run(); });
  std::unique_lock guard(lock_);
  ready_cv_.wait(guard, [&] { return ready_; });
  if (!failure_.empty()) {
    guard.unlock();
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    throw std::runtime_error("fake notification server: " + failure_);
  }
}

FakeNotificationServer::~FakeNotificationServer() {
  // Quit from inside the loop: a quit before the loop runs would be lost.
  g_main_context_invoke(
      context_,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void FakeNotificationServer::run() {
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  guint registration = 0;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTROSPECTION, &error);
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address) {
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  if (connection_ && node) {
    static const GDBusInterfaceVTable vtable = {
        &FakeNotificationServer::on_method, nullptr, nullptr, {}};
    registration =
        g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                          node->interfaces[0], &vtable, this, nullptr, &error);
  }
  if (registration) {
    // DBUS_NAME_FLAG_DO_NOT_QUEUE; 1 = primary owner.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    guint32 result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
      if (result != 1) failure_ = "name already owned";
    }
  }
  if (error) failure_ = error->message;
  g_clear_error(&error);
  {
    std::lock_guard guard(lock_);
    ready_ = true;
  }
  ready_cv_.notify_all();

  if (failure_.empty()) g_main_loop_run(loop_);

  if (registration) g_dbus_connection_unregister_object(connection_, registration);
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (node) g_dbus_node_info_unref(node);
  // Let the connection's pending sources run down before the context goes.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
}

void FakeNotificationServer::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                       const gchar* method, GVariant* parameters,
                                       GDBusMethodInvocation* invocation, gpointer self) {
  auto* server = static_cast<FakeNotificationServer*>(self);
  const std::string name = method;
  if (name == "GetCapabilities") {
    const gchar* caps[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "fake", "pemberlux", "1", "1.2"));
  } else if (name == "CloseNotification") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "Notify") {
    Notify call;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &call.replaces_id, &icon, &summary,
                  &body, &actions, &hints, &call.expire_timeout);
    call.app_name = app;
    call.app_icon = icon;
    call.summary = summary;
    call.body = body;
    const gchar* action = nullptr;
    while (g_variant_iter_loop(actions, "&s", &action)) call.actions.emplace_back(action);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    {
      std::lock_guard guard(server->lock_);
      // A replacement keeps the id it replaces, as real servers do.
      call.id = call.replaces_id != 0 ? call.replaces_id : server->next_id_++;
      server->calls_.push_back(call);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.id));
  } else {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
  }
}

std::vector<FakeNotificationServer::Notify> FakeNotificationServer::calls() {
  std::lock_guard guard(lock_);
  return calls_;
}

void FakeNotificationServer::emit_action_invoked(uint32_t id, const std::string& action_key) {
  g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                "org.freedesktop.Notifications", "ActionInvoked",
                                g_variant_new("(us)", id, action_key.c_str()), nullptr);
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

}  // namespace pemberlux::testing
