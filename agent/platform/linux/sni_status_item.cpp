/*
 * Offers a tray icon and its small menu as two D-Bus objects, and turns the host's calls into the
 * handlers the program has set. attach() exports the objects, claims the bus name and watches for
 * the tray's watcher; each time a watcher appears, the item registers with it. set_icon() and
 * set_tooltip() store values and send a signal, and hosts then read the values back through the
 * property callbacks. The stored values outlive a lost bus: detach() drops what belongs to the
 * connection, and the next attach() serves the same icon and tooltip under the same name.
 */
#include "agent/platform/linux/sni_status_item.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <unistd.h>

#include <atomic>
#include <exception>
#include <optional>
#include <stdexcept>

#include "agent/support/shared_library.h"

namespace pemberlux::platform::linux_desktop {

namespace {

// gdk-pixbuf is loaded when the icon is first read: the program links no
// image library, so a headless run maps none.
struct Pixbuf {
  // These signatures have to match the C functions exactly: a symbol found by name carries no
  // type, so a mismatch would show up as a bad call at run time. A function added here also needs
  // its own bind_symbol line in get().
  GdkPixbuf* (*new_from_file)(const char*, GError**);
  gboolean (*get_has_alpha)(const GdkPixbuf*);
  GdkPixbuf* (*add_alpha)(const GdkPixbuf*, gboolean, guchar, guchar, guchar);
  int (*get_width)(const GdkPixbuf*);
  int (*get_height)(const GdkPixbuf*);
  int (*get_rowstride)(const GdkPixbuf*);
  const guint8* (*read_pixels)(const GdkPixbuf*);

  // Nothing when the library or one of its functions is missing.
  static const Pixbuf* get() {
    // The static runs this lambda on the first call and keeps its result for the life of the
    // process, a failure included, so a library that was missing once is not looked for again. The
    // handle is not closed here because the bound pointers stay in use.
    static const std::optional<Pixbuf> loaded = []() -> std::optional<Pixbuf> {
      constexpr const char* what = "gdk-pixbuf";
      try {
        void* lib = support::open_library("libgdk_pixbuf-2.0.so.0", what);
        Pixbuf p{};
        support::bind_symbol(lib, "gdk_pixbuf_new_from_file", what, p.new_from_file);
        support::bind_symbol(lib, "gdk_pixbuf_get_has_alpha", what, p.get_has_alpha);
        support::bind_symbol(lib, "gdk_pixbuf_add_alpha", what, p.add_alpha);
        support::bind_symbol(lib, "gdk_pixbuf_get_width", what, p.get_width);
        support::bind_symbol(lib, "gdk_pixbuf_get_height", what, p.get_height);
        support::bind_symbol(lib, "gdk_pixbuf_get_rowstride", what, p.get_rowstride);
        support::bind_symbol(lib, "gdk_pixbuf_read_pixels", what, p.read_pixels);
        return p;
      } catch (const std::runtime_error&) {
        return std::nullopt;
      }
    }();
    return loaded ? &*loaded : nullptr;
  }
};

}  // namespace

namespace {

// The same string serves twice in register_with_watcher(): as the bus name to call and as the
// interface of the method.
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";

// GDBus checks calls and property reads against this description before it runs a callback, so the
// signatures here and the format strings in on_item_call() and on_item_property() must change
// together. attach() exports the first interface of the node.
constexpr const char* ITEM_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The description behind on_menu_call() and on_menu_property(). A method declared here without a
// branch in on_menu_call() is answered with UnknownMethod.
constexpr const char* MENU_XML = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/><arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
    <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
    <signal name="ItemActivationRequested"><arg type="i"/><arg type="u"/></signal>
  </interface>
</node>)xml";

// These ids travel over the bus and come back in click events. They must stay without gaps from
// MENU_ROOT to MENU_QUIT, since on_menu_call() checks an id by that range. A new entry also needs
// a case in menu_item_properties(), a place in the list in menu_layout() and, if it can be
// clicked, a line in menu_clicked().
enum MenuId { MENU_ROOT = 0, MENU_OPEN = 1, MENU_SETTINGS = 2, MENU_SEPARATOR = 3, MENU_QUIT = 4 };

// Builds the property dictionary of one entry as a floating variant, which the container it is put
// into takes over. An unknown id gives an empty dictionary and not null, so callers can look
// things up in the result without a check.
GVariant* menu_item_properties(int id) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  switch (id) {
    case MENU_ROOT:
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
      break;
    case MENU_OPEN:
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string("Open Pemberlux"));
      break;
    case MENU_SETTINGS:
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string("Settings…"));
      break;
    case MENU_SEPARATOR:
      g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
      break;
    case MENU_QUIT:
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string("Quit"));
      break;
    default:
      break;
  }
  return g_variant_builder_end(&props);
}

// Builds one node as (id, properties, children). The type cannot contain itself, so children are
// an array of variants, each wrapping a node of the same shape. The root with children gives (0,
// {...}, [1, 2, 3, 4]); for another id, or without children, the array is empty but still has its
// type. The recursion ends after one level because children are built with false.
GVariant* menu_layout(int id, bool with_children) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == MENU_ROOT && with_children) {
    for (int child : {MENU_OPEN, MENU_SETTINGS, MENU_SEPARATOR, MENU_QUIT}) {
      g_variant_builder_add(&children, "v", menu_layout(child, false));
    }
  }
  return g_variant_new("(i@a{sv}av)", id, menu_item_properties(id), &children);
}

// Counts the items made in this process, so that two of them do not ask for the same bus name.
std::atomic<int> item_count{0};

}  // namespace

SniStatusItem::SniStatusItem(std::shared_ptr<spdlog::logger> logger)
    : logger_(std::move(logger)),
      reconnect_(
          [this] {
            logger_->warn(
                "The session bus went away — tracking goes on; the tray item comes back with the "
                "next bus");
            // Everything tied to the old connection has to go before the second callback attaches
            // a new one, because attach() overwrites the ids and pointers without releasing them.
            detach();
          },
          [this](GDBusConnection* bus) {
            logger_->info("A session bus is back — the tray item registers again");
            attach(bus);
          }) {
  // Set once and kept across reconnects. With process id 4242 the first item is
  // "org.kde.StatusNotifierItem-4242-1" and the second ends in "-2".
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
              std::to_string(++item_count);
  GError* error = nullptr;
  GDBusConnection* bus = SessionBusReconnect::open(&error);
  // Without a bus the object is still usable: bus_ stays null, the setters store their values,
  // emit() drops its signals and detach() returns at once.
  if (!bus) {
    logger_->warn("No tray available — no session bus ({}); run `pemberlux open` to show the panel",
                  error ? error->message : "?");
    g_clear_error(&error);
    warned_no_tray_ = true;
    return;
  }
  attach(bus);
}

SniStatusItem::~SniStatusItem() {
  detach();
}

// Expects that no connection is held, either because this is the first call or because detach()
// ran before. The reference to the bus becomes this object's own and is released in detach(). The
// cancellable is made anew each time since detach() leaves the old one cancelled.
void SniStatusItem::attach(GDBusConnection* bus) {
  bus_ = bus;
  reconnect_.watch(bus_);
  cancellable_ = g_cancellable_new();

  static const GDBusInterfaceVTable item_vtable{on_item_call, on_item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable{on_menu_call, on_menu_property, nullptr, {}};
  GDBusNodeInfo* item_info = g_dbus_node_info_new_for_xml(ITEM_XML, nullptr);
  GDBusNodeInfo* menu_info = g_dbus_node_info_new_for_xml(MENU_XML, nullptr);
  // Both objects are exported before the name is requested, so a host that reacts to the name
  // finds them in place. `this` is handed over as a bare pointer, which is why detach() must
  // unregister them before the object dies.
  item_object_ = g_dbus_connection_register_object(bus_, ITEM_PATH, item_info->interfaces[0],
                                                   &item_vtable, this, nullptr, nullptr);
  menu_object_ = g_dbus_connection_register_object(bus_, MENU_PATH, menu_info->interfaces[0],
                                                   &menu_vtable, this, nullptr, nullptr);
  // Each registration holds its own reference to the interface description, so the parsed trees
  // can be released here.
  g_dbus_node_info_unref(item_info);
  g_dbus_node_info_unref(menu_info);

  owner_id_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                           nullptr, nullptr, nullptr, nullptr);
  // GLib reports the present state first and then each change, so one of the two callbacks also
  // runs soon after this call. That covers a tray which was there before the agent as well as one
  // that starts later.
  watch_id_ =
      g_bus_watch_name_on_connection(bus_, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     on_watcher_appeared, on_watcher_vanished, this, nullptr);
}

// Undoes attach() and may be called again without effect, as happens when the destructor runs
// after the bus was lost. The pending registration is cancelled first so that its callback leaves
// this object alone. The bus reference goes last because the steps before it still work on the
// connection.
void SniStatusItem::detach() {
  if (!bus_) return;
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  cancellable_ = nullptr;
  g_bus_unwatch_name(watch_id_);
  g_bus_unown_name(owner_id_);
  g_dbus_connection_unregister_object(bus_, item_object_);
  g_dbus_connection_unregister_object(bus_, menu_object_);
  reconnect_.unwatch();
  g_object_unref(bus_);
  bus_ = nullptr;
  registered_ = false;
}

void SniStatusItem::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*,
                                        gpointer data) {
  static_cast<SniStatusItem*>(data)->register_with_watcher();
}

void SniStatusItem::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<SniStatusItem*>(data);
  // Tells a tray that left from one that was not there. At start without a watcher this is false
  // and the warning is logged, once per object; after a successful registration it is true and the
  // loss is logged as information each time.
  const bool was = self->registered_;
  self->registered_ = false;
  if (was) {
    self->logger_->info("The tray went away — the item registers again when it is back");
  } else if (!self->warned_no_tray_) {
    self->warned_no_tray_ = true;
    self->logger_->warn(
        "No tray available (no StatusNotifierWatcher on the session bus) — run `pemberlux open` "
        "to show the panel, `pemberlux settings` for the settings");
  }
}

// Sends the request without blocking and gives up after 5000 milliseconds. registered_ turns true
// in the callback, when the watcher has answered, and not when the call is sent.
void SniStatusItem::register_with_watcher() {
  g_dbus_connection_call(
      bus_, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
      g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // This test must come before `data` is used. After detach() the callback still runs from
        // the main loop, possibly when the item is already destroyed, and a cancelled call is the
        // sign of that.
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(error);
          return;  // the item is gone
        }
        auto* self = static_cast<SniStatusItem*>(data);
        if (!reply) {
          self->logger_->warn("The tray refused the item: {}", error ? error->message : "?");
          g_clear_error(&error);
          return;
        }
        g_variant_unref(reply);
        self->registered_ = true;
        self->logger_->info("Tray item registered");
      },
      this);
}

// Broadcasts to whoever listens, as no destination is given. Takes over a floating `parameters` on
// both paths.
void SniStatusItem::emit(const char* signal, GVariant* parameters) {
  if (!bus_) {
    // Normally the emit call would consume the floating reference; without a bus it is sunk and
    // released here so that it does not leak.
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    return;
  }
  g_dbus_connection_emit_signal(bus_, nullptr, ITEM_PATH, "org.kde.StatusNotifierItem", signal,
                                parameters, nullptr);
}

// Fills the two ways a host can find the icon: a name with a theme directory, and ready-made
// pixels. "/opt/icons/tray.svg" gives the name "tray" and the directory "/opt/icons", and the
// pixels come from "tray-16.png" to "tray-48.png" there. An empty path clears all three.
void SniStatusItem::set_icon(const std::filesystem::path& icon) {
  icon_name_ = icon.empty() ? "" : icon.stem().string();
  icon_theme_path_ = icon.empty() ? "" : icon.parent_path().string();
  pixmaps_.clear();
  // Drawn beforehand as "<name>-<size>.png" beside the icon: decoding the
  // SVG here would map an SVG renderer into the agent for good.
  const Pixbuf* pb = icon.empty() ? nullptr : Pixbuf::get();
  if (!icon.empty() && !pb)
    logger_->warn("Tray icon pixmaps not drawn: gdk-pixbuf cannot be loaded");
  for (int size : {16, 22, 32, 48}) {
    // Without the library the pixel list stays empty, but the name and directory are still
    // announced below.
    if (!pb) break;
    const std::filesystem::path png =
        icon.parent_path() / (icon.stem().string() + "-" + std::to_string(size) + ".png");
    std::error_code ec;
    // With the error code this check does not throw: a size that is not there is skipped without a
    // message, while a file that exists but cannot be decoded is logged.
    if (!std::filesystem::is_regular_file(png, ec)) continue;
    GError* error = nullptr;
    GdkPixbuf* pixbuf = pb->new_from_file(png.c_str(), &error);
    if (!pixbuf) {
      logger_->warn("Tray icon {} not read: {}", png.string(),
                    error ? error->message : "unknown error");
      g_clear_error(&error);
      continue;
    }
    // Both branches yield a reference of our own, so the two unrefs below balance whether or not a
    // new image was made. FALSE means that no colour is turned transparent; the added alpha is
    // fully opaque.
    GdkPixbuf* rgba =
        pb->get_has_alpha(pixbuf) ? g_object_ref(pixbuf) : pb->add_alpha(pixbuf, FALSE, 0, 0, 0);
    Pixmap p;
    // The size comes from the decoded image and not from the file name, so the numbers always fit
    // the bytes that follow.
    p.width = pb->get_width(rgba);
    p.height = pb->get_height(rgba);
    const int stride = pb->get_rowstride(rgba);
    const guchar* pixels = pb->read_pixels(rgba);
    p.argb.reserve(static_cast<std::size_t>(p.width) * p.height * 4);
    for (int y = 0; y < p.height; ++y) {
      // Rows are stepped by the stride because the library may pad them, so it can be larger than
      // width * 4. The pointer refers to memory inside rgba, which therefore stays referenced
      // until the copy is done.
      const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
      for (int x = 0; x < p.width; ++x) {
        const guchar* px = row + x * 4;  // R, G, B, A
        // Moves alpha to the front: R=10, G=20, B=30, A=255 is stored as 255, 10, 20, 30. A 22 by
        // 22 image takes 1936 bytes.
        p.argb.insert(p.argb.end(), {px[3], px[0], px[1], px[2]});
      }
    }
    g_object_unref(rgba);
    g_object_unref(pixbuf);
    pixmaps_.push_back(std::move(p));
  }
  // Sent after all fields are filled, because hosts answer this signal by reading the icon
  // properties again.
  emit("NewIcon");
}

// Packs the stored images as (width, height, bytes). The array type is named up front so that an
// empty list is still a valid "a(iiay)". The bytes are copied into the variant, so a reply does
// not depend on pixmaps_ staying as it is.
GVariant* SniStatusItem::pixmap_variant() const {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& p : pixmaps_) {
    g_variant_builder_add(
        &builder, "(ii@ay)", p.width, p.height,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1));
  }
  return g_variant_builder_end(&builder);
}

// Both strings end up in a D-Bus reply and so must be valid UTF-8. The signal carries no text;
// hosts fetch the ToolTip property.
void SniStatusItem::set_tooltip(const std::string& title, const std::string& text) {
  tooltip_title_ = title;
  tooltip_text_ = text;
  emit("NewToolTip");
}

// The three kinds of click all lead to on_activate with the host's coordinates, while Scroll is
// answered and otherwise ignored. Exceptions are caught because the caller is GLib's C code, which
// they must not pass through.
void SniStatusItem::on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* method, GVariant* parameters,
                                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<SniStatusItem*>(data);
  const std::string m = method;
  g_dbus_method_invocation_return_value(invocation, nullptr);
  try {
    if (m == "Activate" || m == "ContextMenu" || m == "SecondaryActivate") {
      gint x = 0;
      gint y = 0;
      g_variant_get(parameters, "(ii)", &x, &y);
      // Hosts without menus send ContextMenu: the panel has every action.
      if (self->handlers_.on_activate) self->handlers_.on_activate(x, y);
    }
  } catch (const std::exception& e) {
    self->logger_->error("Tray click failed: {}", e.what());
  }
}

// A property added to ITEM_XML needs a branch here with the same type. The values are read from
// the fields at the time of the request, so nothing has to be exported again after a change.
GVariant* SniStatusItem::on_item_property(GDBusConnection*, const gchar*, const gchar*,
                                          const gchar*, const gchar* name, GError**,
                                          gpointer data) {
  auto* self = static_cast<SniStatusItem*>(data);
  const std::string p = name;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string("pemberlux");
  if (p == "Title") return g_variant_new_string("Pemberlux");
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconName") return g_variant_new_string(self->icon_name_.c_str());
  if (p == "IconThemePath") return g_variant_new_string(self->icon_theme_path_.c_str());
  if (p == "IconPixmap") return self->pixmap_variant();
  if (p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
  if (p == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", self->icon_name_.c_str(),
                         g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         self->tooltip_title_.c_str(), self->tooltip_text_.c_str());
  }
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(MENU_PATH);
  return nullptr;
}

// Ids without an action, such as the root and the separator, fall through, and so does an entry
// whose handler is not set. Exceptions stop here, as in on_item_call().
void SniStatusItem::menu_clicked(int id) {
  try {
    if (id == MENU_OPEN && handlers_.on_open) handlers_.on_open();
    if (id == MENU_SETTINGS && handlers_.on_settings) handlers_.on_settings();
    if (id == MENU_QUIT && handlers_.on_quit) handlers_.on_quit();
  } catch (const std::exception& e) {
    logger_->error("Tray menu failed: {}", e.what());
  }
}

// Each branch answers the invocation exactly once, also where it returns early with an error; a
// call left without an answer would keep the host waiting until its timeout.
void SniStatusItem::on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* method, GVariant* parameters,
                                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<SniStatusItem*>(data);
  const std::string m = method;
  if (m == "GetLayout") {
    gint parent = 0;
    gint depth = 0;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
    if (parent < MENU_ROOT || parent > MENU_QUIT) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                 "no such item");
      return;
    }
    // The revision is a constant because the menu does not change. Depth 0 asks for the item
    // alone; any other value, -1 included, gives the full menu, which is one level deep. The
    // requested property names are not used as a filter.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", 1u, menu_layout(parent, depth != 0)));
  } else if (m == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    g_variant_get(parameters, "(ai@as)", &ids, nullptr);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gint id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
      // Unknown ids are left out of the answer and do not fail the whole request.
      if (id >= MENU_ROOT && id <= MENU_QUIT) {
        g_variant_builder_add(&out, "(i@a{sv})", id, menu_item_properties(id));
      }
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  } else if (m == "GetProperty") {
    gint id = 0;
    const gchar* name = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &name);
    // An unknown id gives an empty dictionary here and so ends in the same "no such property"
    // error as an unknown name. The lookup returns a reference of its own, so the dictionary can
    // be released before the value is used.
    GVariant* props = menu_item_properties(id);
    GVariant* value = g_variant_lookup_value(props, name, nullptr);
    g_variant_unref(g_variant_ref_sink(props));
    if (!value) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                 "no such property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (m == "Event") {
    gint id = 0;
    const gchar* event = nullptr;
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    const bool clicked = std::string(event) == "clicked";
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The handler runs after the reply, so a slow one does not hold up the host.
    if (clicked) self->menu_clicked(id);
  } else if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    std::vector<int> clicked;
    gint id = 0;
    const gchar* event = nullptr;
    GVariant* payload = nullptr;
    guint32 ts = 0;
    // Each round hands out a new reference to the payload, released below, while the event name is
    // borrowed. Clicks are collected first and acted on in their order once the reply is sent.
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, &payload, &ts)) {
      if (std::string(event) == "clicked") clicked.push_back(id);
      g_variant_unref(payload);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    for (int c : clicked) self->menu_clicked(c);
  } else if (m == "AboutToShow") {
    // The menu is fixed, so no entry needs an update before it is shown; the group form says the
    // same with two empty lists.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
  }
}

GVariant* SniStatusItem::on_menu_property(GDBusConnection*, const gchar*, const gchar*,
                                          const gchar*, const gchar* name, GError**, gpointer) {
  const std::string p = name;
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

}  // namespace pemberlux::platform::linux_desktop
