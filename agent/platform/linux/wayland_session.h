#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/platform/linux/desktop_probes.h"
#include "agent/platform/probes.h"
#include "agent/support/unique_fd.h"

struct wl_array;
struct wl_display;
struct wl_registry;
struct wl_seat;
struct zwlr_foreign_toplevel_manager_v1;
struct zwlr_foreign_toplevel_handle_v1;
struct ext_idle_notifier_v1;
struct ext_idle_notification_v1;
struct org_kde_kwin_idle;
struct org_kde_kwin_idle_timeout;

namespace pemberlux::platform {

// One connection to the Wayland compositor, served by its own thread, that
// follows the activated toplevel (wlr-foreign-toplevel-management) and the
// seat's idle state (ext-idle-notify-v1, else KDE's older idle protocol).
// Event-driven: the probes read what the compositor last said and never
// wait for it. Any thread.
class WaylandSession {
 public:
  // How soon the compositor says the seat is idle; the idle time is exact
  // from then on and reads 0 before.
  static constexpr int IDLE_NOTIFY_MS = 1000;

  // Connects to `display` (WAYLAND_DISPLAY when empty) and learns the
  // toplevels; nothing when no compositor answers.
  static std::unique_ptr<WaylandSession> connect(const std::string& display = "");
  ~WaylandSession();
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;

  // The compositor went away: every probe fails from then on.
  bool lost() const { return lost_.load(); }
  // What the compositor offers.
  bool has_toplevels() const { return toplevel_manager_ != nullptr; }
  // "ext-idle-notify", "kde-idle" or "" when neither is offered.
  std::string idle_protocol() const;

  // The activated toplevel's app_id (empty when it has none); nothing when
  // no toplevel is activated; a failure once the compositor is gone.
  Probed<std::string> active_app_id();
  // Seconds since the seat's last input, a failure without an idle protocol
  // or once the compositor is gone.
  Probed<double> seconds_since_last_input();

 private:
  struct Toplevel {
    zwlr_foreign_toplevel_handle_v1* handle = nullptr;
    std::string app_id, pending_app_id;
    bool activated = false, pending_activated = false;
  };

  WaylandSession() = default;
  void run();
  void stop_thread();

  // Listener bodies; compositor thread (or connect, before it starts).
  static void on_global(void* self, wl_registry*, uint32_t name, const char* interface,
                        uint32_t version);
  static void on_global_remove(void*, wl_registry*, uint32_t) {}
  static void on_toplevel(void* self, zwlr_foreign_toplevel_manager_v1*,
                          zwlr_foreign_toplevel_handle_v1* handle);
  static void on_manager_finished(void* self, zwlr_foreign_toplevel_manager_v1*);
  static void on_app_id(void* self, zwlr_foreign_toplevel_handle_v1* h, const char* app_id);
  static void on_state(void* self, zwlr_foreign_toplevel_handle_v1* h, wl_array* state);
  static void on_done(void* self, zwlr_foreign_toplevel_handle_v1* h);
  static void on_closed(void* self, zwlr_foreign_toplevel_handle_v1* h);
  // Asks for the seat's idle and resumed events, the standard protocol first.
  void watch_idle();
  void set_idle(bool idle);

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_foreign_toplevel_manager_v1* toplevel_manager_ = nullptr;
  ext_idle_notifier_v1* idle_notifier_ = nullptr;
  ext_idle_notification_v1* idle_notification_ = nullptr;
  org_kde_kwin_idle* kde_idle_ = nullptr;
  org_kde_kwin_idle_timeout* kde_idle_timeout_ = nullptr;

  mutable std::mutex lock_;  // guards what the probes read
  std::map<zwlr_foreign_toplevel_handle_v1*, Toplevel> toplevels_;
  zwlr_foreign_toplevel_handle_v1* active_ = nullptr;
  bool idle_ = false;
  std::chrono::steady_clock::time_point idle_since_{};
  std::atomic<bool> lost_{false};

  support::UniqueFd wake_;  // eventfd that ends the thread
  std::thread thread_;
};

// The activated toplevel of a wlroots compositor as the front application.
class WaylandFront final : public FrontReporter {
 public:
  explicit WaylandFront(std::shared_ptr<WaylandSession> session) : session_(std::move(session)) {}
  Probed<FrontmostApp> frontmost_app() override;
  bool reporting() const override { return !session_->lost(); }

 private:
  std::shared_ptr<WaylandSession> session_;
};

}  // namespace pemberlux::platform
