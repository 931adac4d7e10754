#include "tests/support/private_bus.h"

#include <gio/gio.h>

#include <mutex>

namespace pemberlux::testing {

void use_private_session_bus() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Kept for the life of the process; GLib's watcher ends the daemon
    // when the process ends.
    GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
  });
}

}  // namespace pemberlux::testing
