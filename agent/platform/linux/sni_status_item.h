#pragma once

#include <gio/gio.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "agent/platform/linux/session_bus_reconnect.h"
#include "agent/platform/status_item.h"

namespace pemberlux::platform::linux_desktop {

// The tray item as a StatusNotifierItem on the session bus, with a small
// com.canonical.dbusmenu menu (Open, Settings, Quit). It registers with
// org.kde.StatusNotifierWatcher whenever a watcher appears (a restarted
// panel included). When the session bus goes, the item waits for the next
// one at the same address and registers there. Build, use and destroy it on
// the thread that runs the default GLib main context; bus calls arrive there.
class SniStatusItem final : public StatusItem {
 public:
  explicit SniStatusItem(std::shared_ptr<spdlog::logger> logger);
  ~SniStatusItem() override;
  SniStatusItem(const SniStatusItem&) = delete;
  SniStatusItem& operator=(const SniStatusItem&) = delete;

  void set_handlers(StatusItemHandlers handlers) override { handlers_ = std::move(handlers); }
  void set_icon(const std::filesystem::path& icon) override;
  void set_tooltip(const std::string& title, const std::string& text) override;
  bool registered() const override { return registered_; }

  // The item's bus name ("org.kde.StatusNotifierItem-<pid>-<n>").
  const std::string& bus_name() const { return bus_name_; }

  static constexpr const char* ITEM_PATH = "/StatusNotifierItem";
  static constexpr const char* MENU_PATH = "/MenuBar";

 private:
  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* name, GError**, gpointer self);
  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* name, GError**, gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self);
  // Takes `bus` and offers the item on it; detach() lets go of both.
  void attach(GDBusConnection* bus);
  void detach();
  void register_with_watcher();
  void emit(const char* signal, GVariant* parameters = nullptr);
  void menu_clicked(int id);
  GVariant* pixmap_variant() const;

  std::shared_ptr<spdlog::logger> logger_;
  StatusItemHandlers handlers_;
  GDBusConnection* bus_ = nullptr;
  std::string bus_name_;
  guint owner_id_ = 0;
  guint item_object_ = 0;
  guint menu_object_ = 0;
  guint watch_id_ = 0;
  GCancellable* cancellable_ = nullptr;
  std::atomic<bool> registered_{false};  // also read by the control socket's thread
  bool warned_no_tray_ = false;
  std::string icon_name_;
  std::string icon_theme_path_;
  // The icon drawn at a few sizes, for hosts that ignore IconThemePath.
  struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> argb;  // ARGB32, network byte order
  };
  std::vector<Pixmap> pixmaps_;
  std::string tooltip_title_ = "Pemberlux";
  std::string tooltip_text_;
  SessionBusReconnect reconnect_;  // last: its callbacks use the members above
};

}  // namespace pemberlux::platform::linux_desktop
