/*
 * Answers the desktop notification methods and keeps what each Notify call carried. FakeBusService
 * calls on_method() on its own thread while the test reads calls() on another, so calls_ and
 * next_id_ are touched only under lock_. Every branch of on_method() answers its invocation, as a
 * caller left without a reply would wait until its own time-out. Signals go the other way, from
 * the test through the service's connection to the bus.
 */
#include "tests/support/fake_notification_server.h"

namespace pemberlux::testing {
namespace {

// GDBus checks incoming calls against these signatures before on_method() runs, so the format
// strings there must be changed together with this text.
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

// The handler may run before this constructor returns, since the name is already owned by then. It
// relies on the other members being constructed ahead of service_.
FakeNotificationServer::FakeNotificationServer(std::vector<std::string> capabilities)
    : capabilities_(std::move(capabilities)),
      service_(std::make_unique<FakeBusService>(
          "org.freedesktop.Notifications", "/org/freedesktop/Notifications", INTROSPECTION,
          [this](const std::string& method, GVariant* parameters,
                 GDBusMethodInvocation* invocation) {
            on_method(method, parameters, invocation);
          })) {}

void FakeNotificationServer::on_method(const std::string& method, GVariant* parameters,
                                       GDBusMethodInvocation* invocation) {
  if (method == "GetCapabilities") {
    GVariantBuilder caps;
    g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
    for (const auto& c : capabilities_) g_variant_builder_add(&caps, "s", c.c_str());
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
  } else if (method == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "fake", "pemberlux", "1", "1.2"));
  } else if (method == "CloseNotification") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (method == "Notify") {
    Notify call;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    // The & strings point into parameters and are copied below. actions is a new iterator and
    // hints a new reference, so both are released here.
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &call.replaces_id, &icon, &summary,
                  &body, &actions, &hints, &call.expire_timeout);
    call.app_name = app;
    call.app_icon = icon;
    call.summary = summary;
    call.body = body;
    const gchar* action = nullptr;
    while (g_variant_iter_loop(actions, "&s", &action)) call.actions.emplace_back(action);
    g_variant_iter_free(actions);
    GVariantIter iter;
    g_variant_iter_init(&iter, hints);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The loop call releases the previous value at each step; leaving with break would leak the
    // current one.
    while (g_variant_iter_loop(&iter, "{&sv}", &key, &value)) {
      // A string hint is stored bare, as in "category=im"; a byte 2 becomes "urgency=0x02".
      gchar* text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                        ? g_variant_dup_string(value, nullptr)
                        : g_variant_print(value, FALSE);
      call.hints.push_back(std::string(key) + "=" + text);
      g_free(text);
    }
    g_variant_unref(hints);
    {
      std::lock_guard guard(lock_);
      // Two new notifications get 1 and 2; replacing 1 answers 1 again and the next new one gets
      // 3. A replacement is still added to calls_ as its own entry.
      call.id = call.replaces_id != 0 ? call.replaces_id : next_id_++;
      calls_.push_back(call);
    }
    // Sent after the call is stored, so a client that has its id can already be found in calls().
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
  service_->emit("ActionInvoked", g_variant_new("(us)", id, action_key.c_str()));
}

}  // namespace pemberlux::testing
