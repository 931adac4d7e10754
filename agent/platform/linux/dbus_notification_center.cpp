#include "agent/platform/linux/dbus_notification_center.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "agent/support/log.h"

namespace pemberlux::platform {
namespace {

constexpr const char* BUS_NAME = "org.freedesktop.Notifications";
constexpr const char* OBJECT_PATH = "/org/freedesktop/Notifications";
constexpr const char* INTERFACE = "org.freedesktop.Notifications";
constexpr int CALL_TIMEOUT_MS = 3000;
constexpr size_t POSTED_LIMIT = 256;

constexpr auto logger = support::unit_logger<"notifications">;

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

bool caps_have_sound(GVariant* reply) {
  bool sound = false;
  GVariantIter* caps = nullptr;
  g_variant_get(reply, "(as)", &caps);
  const gchar* cap = nullptr;
  while (g_variant_iter_loop(caps, "&s", &cap)) {
    if (std::string_view(cap) == "sound") sound = true;
  }
  g_variant_iter_free(caps);
  return sound;
}

}  // namespace

DbusNotificationCenter::DbusNotificationCenter() {
  GError* error = nullptr;
  GDBusConnection* bus = linux_desktop::SessionBusReconnect::open(&error);
  if (!bus) {
    reason_ = take_error(error);
    return;
  }

  // Asking for the capabilities also starts a server that the bus activates
  // on demand; no owner and no activatable service is the "no server" case.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, BUS_NAME, OBJECT_PATH, INTERFACE, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
  if (!reply) {
    reason_ = take_error(error);
    g_object_unref(bus);
    return;
  }
  const bool sound = caps_have_sound(reply);
  g_variant_unref(reply);
  reconnect_ = std::make_unique<linux_desktop::SessionBusReconnect>(
      [this] {
        logger()->info("The session bus went away — notifications go to the log until it is back");
        detach();
      },
      [this](GDBusConnection* bus) {
        logger()->info("A session bus is back — notifications are shown again");
        attach(bus, false);
        query_sound();
      });
  attach(bus, sound);
}

DbusNotificationCenter::~DbusNotificationCenter() {
  reconnect_.reset();
  detach();
}

bool DbusNotificationCenter::available() const {
  std::lock_guard guard(bus_lock_);
  return connection_ != nullptr;
}

void DbusNotificationCenter::attach(GDBusConnection* bus, bool sound) {
  link_ = new Link;
  link_->self = this;
  subscription_ = g_dbus_connection_signal_subscribe(
      bus, BUS_NAME, INTERFACE, "ActionInvoked", OBJECT_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      &DbusNotificationCenter::on_action_invoked, link_,
      [](gpointer link) { delete static_cast<Link*>(link); });
  reconnect_->watch(bus);
  {
    std::lock_guard guard(bus_lock_);
    connection_ = bus;
    sound_ = sound;
    ++generation_;
  }
  // Ids of an earlier server mean nothing to this one.
  std::lock_guard guard(lock_);
  posted_.clear();
}

void DbusNotificationCenter::detach() {
  if (querying_) {
    g_cancellable_cancel(querying_);
    g_clear_object(&querying_);
  }
  GDBusConnection* bus = nullptr;
  {
    std::lock_guard guard(bus_lock_);
    std::swap(bus, connection_);
  }
  if (!bus) return;
  {
    std::lock_guard guard(link_->lock);
    link_->self = nullptr;
  }
  if (reconnect_) reconnect_->unwatch();
  g_dbus_connection_signal_unsubscribe(bus, subscription_);  // frees the link
  link_ = nullptr;
  subscription_ = 0;
  g_object_unref(bus);
}

void DbusNotificationCenter::query_sound() {
  GDBusConnection* bus = nullptr;
  {
    std::lock_guard guard(bus_lock_);
    bus = connection_;
  }
  if (!bus) return;
  querying_ = g_cancellable_new();
  g_dbus_connection_call(
      bus, BUS_NAME, OBJECT_PATH, INTERFACE, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, querying_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(error);
          return;  // the centre or its bus is gone
        }
        auto* self = static_cast<DbusNotificationCenter*>(data);
        g_clear_object(&self->querying_);
        if (!reply) {
          // No server yet: posts fail at debug level until one starts.
          logger()->debug("Notification server capabilities unknown: {}", take_error(error));
          return;
        }
        const bool sound = caps_have_sound(reply);
        g_variant_unref(reply);
        std::lock_guard guard(self->bus_lock_);
        self->sound_ = sound;
      },
      this);
}

void DbusNotificationCenter::register_categories(std::vector<NotificationCategory> categories) {
  std::lock_guard guard(lock_);
  categories_.clear();
  for (auto& c : categories) categories_[c.identifier] = std::move(c.actions);
}

void DbusNotificationCenter::post(const NotificationRequest& request) {
  GDBusConnection* bus = nullptr;
  bool sound = false;
  unsigned generation = 0;
  {
    std::lock_guard guard(bus_lock_);
    if (!connection_) return;
    bus = G_DBUS_CONNECTION(g_object_ref(connection_));
    sound = sound_;
    generation = generation_;
  }

  std::string body = request.body;
  if (!request.subtitle.empty()) body = request.subtitle + "\n" + request.body;

  // The lock keeps "look up the last id, post, remember the new id" whole,
  // so two posts under one identifier never leave two notifications.
  std::lock_guard guard(lock_);
  guint32 replaces = 0;
  auto it = std::find_if(posted_.rbegin(), posted_.rend(),
                         [&](const auto& p) { return p.first == request.identifier; });
  if (it != posted_.rend()) replaces = it->second;

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (auto c = categories_.find(request.category); c != categories_.end()) {
    for (const auto& a : c->second) {
      g_variant_builder_add(&actions, "s", a.identifier.c_str());
      g_variant_builder_add(&actions, "s", a.title.c_str());
    }
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The desktop's default sound for a new message; a server without sound
  // support gets no hint at all.
  if (sound) {
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(DEFAULT_SOUND));
  }

  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, BUS_NAME, OBJECT_PATH, INTERFACE, "Notify",
      g_variant_new("(susssasa{sv}i)", APP_NAME, replaces, "", request.title.c_str(), body.c_str(),
                    &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    logger()->debug("Notification not posted: {}", take_error(error));
    return;
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  {
    // An id from a bus that has gone since would name another notification.
    std::lock_guard bus_guard(bus_lock_);
    if (generation != generation_) return;
  }

  if (it != posted_.rend()) posted_.erase(std::next(it).base());
  posted_.emplace_back(request.identifier, id);
  if (posted_.size() > POSTED_LIMIT) posted_.pop_front();
}

void DbusNotificationCenter::set_action_receiver(std::function<void(const std::string&)> receiver) {
  std::lock_guard guard(lock_);
  receiver_ = std::move(receiver);
}

void DbusNotificationCenter::on_action_invoked(GDBusConnection*, const gchar*, const gchar*,
                                               const gchar*, const gchar*, GVariant* parameters,
                                               gpointer link) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
  guint32 id = 0;
  const gchar* action = nullptr;
  g_variant_get(parameters, "(u&s)", &id, &action);
  auto* l = static_cast<Link*>(link);
  std::lock_guard guard(l->lock);
  if (l->self) l->self->deliver(id, action);
}

void DbusNotificationCenter::deliver(guint32 server_id, const std::string& action) {
  std::function<void(const std::string&)> receiver;
  {
    std::lock_guard guard(lock_);
    // The signal is broadcast: only taps on our own notifications count.
    bool ours = std::any_of(posted_.begin(), posted_.end(),
                            [&](const auto& p) { return p.second == server_id; });
    if (!ours) return;
    // "default" is a click on the notification itself, never a button.
    if (action == "default") {
      logger()->debug("Notification action: {}", action);
      return;
    }
    receiver = receiver_;
  }
  // No exception may cross back into GLib.
  try {
    if (receiver) receiver(action);
  } catch (const std::exception& e) {
    logger()->error("Notification action {} failed: {}", action, e.what());
  }
}

}  // namespace pemberlux::platform
