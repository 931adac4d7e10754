#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pemberlux::testing {

// A notification server on the session bus (org.freedesktop.Notifications),
// served by its own connection and thread. It records every Notify call,
// answers with increasing ids, and emits ActionInvoked on request.
class FakeNotificationServer {
 public:
  struct Notify {
    std::string app_name;
    uint32_t replaces_id = 0;
    std::string app_icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    int32_t expire_timeout = 0;
    uint32_t id = 0;  // the id the server answered with
  };

  // Blocks until the server owns its name on the bus.
  FakeNotificationServer();
  // Releases the name and closes the connection.
  ~FakeNotificationServer();
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  std::vector<Notify> calls();
  void emit_action_invoked(uint32_t id, const std::string& action_key);

 private:
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self);
  void run();

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;

  std::mutex lock_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::string failure_;
  std::vector<Notify> calls_;
  uint32_t next_id_ = 1;
};

// Runs the default main context until `done()` or the time limit; true
// when done. What the main loop would do for delivered signals.
template <class Pred>
bool iterate_main_context_until(Pred done,
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A short timer keeps the loop from blocking past the deadline.
    guint timer = g_timeout_add(
        50, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    if (GSource* s = g_main_context_find_source_by_id(nullptr, timer)) g_source_destroy(s);
  }
  return true;
}

}  // namespace pemberlux::testing
