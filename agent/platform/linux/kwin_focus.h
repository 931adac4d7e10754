#pragma once

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/platform/linux/desktop_probes.h"

namespace pemberlux::platform {

// The front application on KDE Plasma: a small KWin script, loaded through
// KWin's scripting interface, calls ReportFocus(resource class, desktop file
// name) on the agent's object at every activation. Only calls from the
// owner of org.kde.KWin count. The script is loaded again when KWin comes
// back. Serves the bus on its own thread.
class KWinFocus final : public FrontReporter {
 public:
  static constexpr const char* BUS_NAME = "com.pemberlux.Agent";
  static constexpr const char* OBJECT_PATH = "/com/pemberlux/Focus";
  static constexpr const char* INTERFACE = "com.pemberlux.Focus1";
  static constexpr const char* PLUGIN_NAME = "pemberlux-focus";

  // Nothing when there is no session bus. `script` is the KWin script file.
  static std::unique_ptr<KWinFocus> start(std::filesystem::path script);
  ~KWinFocus() override;
  KWinFocus(const KWinFocus&) = delete;
  KWinFocus& operator=(const KWinFocus&) = delete;

  Probed<FrontmostApp> frontmost_app() override;
  // KWin is on the bus and runs the script.
  bool reporting() const override { return reporting_.load(); }

 private:
  explicit KWinFocus(std::filesystem::path script) : script_(std::move(script)) {}
  void run();
  void load_script(GDBusConnection* connection);
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self);
  static void on_kwin_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self);
  static void on_kwin_vanished(GDBusConnection*, const gchar*, gpointer self);

  const std::filesystem::path script_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;

  mutable std::mutex lock_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::string kwin_owner_;  // the unique name that may report
  std::optional<FrontmostApp> front_;
  std::atomic<bool> reporting_{false};
};

}  // namespace pemberlux::platform
