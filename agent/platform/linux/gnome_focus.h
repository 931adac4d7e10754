#pragma once

#include <gio/gio.h>

#include <atomic>
#include <memory>

#include "agent/platform/linux/desktop_probes.h"

namespace pemberlux::platform {

// The front application on GNOME Shell, from our shell extension: it serves
// GetFocus() → (application id, window class) on the shell's own bus
// connection. The call goes to the unique name that owns org.gnome.Shell,
// so no other program on the bus can answer it. Any thread; two bus round
// trips per probe.
class GnomeFocus final : public FrontReporter {
 public:
  static constexpr const char* OBJECT_PATH = "/com/pemberlux/Focus";
  static constexpr const char* INTERFACE = "com.pemberlux.Focus1";
  static constexpr const char* EXTENSION_UUID = "pemberlux-focus@pemberlux.com";

  // Nothing without a session bus. Asks once, so reporting() is known.
  static std::unique_ptr<GnomeFocus> connect();
  ~GnomeFocus() override;
  GnomeFocus(const GnomeFocus&) = delete;
  GnomeFocus& operator=(const GnomeFocus&) = delete;

  Probed<FrontmostApp> frontmost_app() override;
  // The extension answered the last probe.
  bool reporting() const override { return answered_.load(); }

 private:
  explicit GnomeFocus(GDBusConnection* bus) : bus_(bus) {}
  GDBusConnection* bus_;
  std::atomic<bool> answered_{false};
};

}  // namespace pemberlux::platform
