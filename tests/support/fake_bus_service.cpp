/*
 * Serves one D-Bus object from a thread with its own main context, so calls are answered while the
 * test's thread is busy or blocked. The constructor starts run() and waits for ready_, by which
 * time run() has connected, registered the object and claimed the name, or has left a reason in
 * failure_. run() then stays in the main loop, passing calls to handler_, until the destructor
 * quits the loop, and undoes its own steps on the same thread. call() and emit() use the same
 * connection from the caller's thread.
 */
#include "tests/support/fake_bus_service.h"

#include <stdexcept>
#include <utility>

namespace pemberlux::testing {

FakeBusService::FakeBusService(std::string bus_name, std::string object_path,
                               std::string introspection_xml, Handler handler)
    : bus_name_(std::move(bus_name)),
      object_path_(std::move(object_path)),
      xml_(std::move(introspection_xml)),
      handler_(std::move(handler)) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] { run(); });
  std::unique_lock guard(lock_);
  ready_cv_.wait(guard, [&] { return ready_; });
  // A constructor that throws gets no destructor call, so the thread is joined and the loop and
  // context are released here. Destroying a std::thread that is still joinable would terminate the
  // test program.
  if (!failure_.empty()) {
    guard.unlock();
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    throw std::runtime_error("fake " + bus_name_ + ": " + failure_);
  }
}

FakeBusService::~FakeBusService() {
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

void FakeBusService::run() {
  // GDBus delivers an object's method calls to the context that was the thread default at
  // registration, so this must come before the object is registered.
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  guint registration = 0;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml_.c_str(), &error);
  gchar* address =
      node ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error) : nullptr;
  if (address) {
    // A private connection rather than the process's shared one: other code in the test program
    // sees the service as a separate peer, and closing the connection gives up the name.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  if (connection_) {
    interface_ = node->interfaces[0]->name;
    static const GDBusInterfaceVTable vtable = {&FakeBusService::on_method, nullptr, nullptr, {}};
    registration = g_dbus_connection_register_object(
        connection_, object_path_.c_str(), node->interfaces[0], &vtable, this, nullptr, &error);
  }
  if (registration) {
    // DBUS_NAME_FLAG_DO_NOT_QUEUE; the answer 1 means primary owner.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", bus_name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply) {
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
      if (result != 1) failure_ = "name already owned";
    }
  }
  if (error) failure_ = error->message;
  g_clear_error(&error);
  {
    // failure_, connection_ and interface_ are written before ready_ is set under the lock, so the
    // constructor's thread sees their final values once its wait ends.
    std::lock_guard guard(lock_);
    ready_ = true;
  }
  ready_cv_.notify_all();

  // After a failure the loop is skipped and control falls into the cleanup, which tests how far
  // the setup came before undoing each step.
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

void FakeBusService::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* method, GVariant* parameters,
                               GDBusMethodInvocation* invocation, gpointer self) {
  static_cast<FakeBusService*>(self)->handler_(method, parameters, invocation);
}

std::string FakeBusService::call(const char* destination, const char* object_path,
                                 const char* interface, const char* method, GVariant* parameters) {
  GError* error = nullptr;
  // The null reply type accepts a reply of whatever signature, since its content is dropped. The
  // call gives up after 5000 ms.
  GVariant* reply = g_dbus_connection_call_sync(connection_, destination, object_path, interface,
                                                method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                5000, nullptr, &error);
  if (reply) {
    g_variant_unref(reply);
    return "";
  }
  std::string why = error ? error->message : "failed";
  g_clear_error(&error);
  return why;
}

void FakeBusService::emit(const char* signal, GVariant* parameters) {
  g_dbus_connection_emit_signal(connection_, nullptr, object_path_.c_str(), interface_.c_str(),
                                signal, parameters, nullptr);
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

}  // namespace pemberlux::testing
