/*
 * Owns the tray watcher's name on the session bus and collects the names that items register. The
 * handler runs on the bus service's thread, so items_ is guarded by lock_ and items() gives the
 * test a copy. A name is stored before its registration is answered.
 */
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_bus_service.h"

namespace pemberlux::testing {

// org.kde.StatusNotifierWatcher on the session bus, as a panel's tray host
// runs it: records the items that register.
class FakeTrayWatcher {
 public:
  FakeTrayWatcher()
      : service_("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kXml,
                 [this](const std::string& method, GVariant* params, GDBusMethodInvocation* inv) {
                   if (method == "RegisterStatusNotifierItem") {
                     const gchar* name = nullptr;
                     g_variant_get(params, "(&s)", &name);
                     std::lock_guard guard(lock_);
                     items_.push_back(name);
                   }
                   // An empty reply; the lock is already released here.
                   g_dbus_method_invocation_return_value(inv, nullptr);
                 }) {}

  std::vector<std::string> items() {
    std::lock_guard guard(lock_);
    return items_;
  }

 private:
  static constexpr const char* kXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)xml";

  std::mutex lock_;
  std::vector<std::string> items_;
  // Declared last, so it is destroyed first and its thread has ended before the list and the lock
  // go.
  FakeBusService service_;
};

}  // namespace pemberlux::testing
