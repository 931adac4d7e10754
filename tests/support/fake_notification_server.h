#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_bus_service.h"

namespace pemberlux::testing {

// A notification server on the session bus (org.freedesktop.Notifications).
// It records every Notify call, answers with increasing ids (a replacement
// keeps the id it replaces) and emits ActionInvoked on request.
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
    // Hints as "name=value" (strings bare, other types in GVariant text).
    std::vector<std::string> hints;
  };

  // Owns the name when it returns; answers GetCapabilities with `capabilities`.
  explicit FakeNotificationServer(std::vector<std::string> capabilities = {"actions", "body"});

  std::vector<Notify> calls();
  void emit_action_invoked(uint32_t id, const std::string& action_key);

 private:
  void on_method(const std::string& method, GVariant* parameters,
                 GDBusMethodInvocation* invocation);

  const std::vector<std::string> capabilities_;
  std::mutex lock_;
  std::vector<Notify> calls_;
  uint32_t next_id_ = 1;
  std::unique_ptr<FakeBusService> service_;  // last: it calls on_method until it goes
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
