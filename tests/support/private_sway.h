#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace pemberlux::testing {

// A headless sway of the test's own, with its Wayland and IPC sockets in a
// runtime folder of its own. sway refuses to run as root, so under root it
// runs as the unprivileged user 65534 (nobody) in a folder that user owns;
// clients running as root still reach its sockets. Ends with the object,
// or within a second of the test process if that dies.
class PrivateSway {
 public:
  // Blocks until sway answers on its IPC socket; throws with sway's log
  // when it does not within a few seconds.
  PrivateSway();
  ~PrivateSway();
  PrivateSway(const PrivateSway&) = delete;
  PrivateSway& operator=(const PrivateSway&) = delete;

  // sway, foot and swaymsg are installed (setpriv too, under root).
  static bool available();

  // The Wayland socket's absolute path, fit for WAYLAND_DISPLAY.
  const std::string& display() const { return display_; }
  // Opens a foot terminal with `app_id` and waits until sway lists it.
  void open_terminal(const std::string& app_id);
  // Runs one swaymsg command; true when sway reports success.
  bool command(const std::string& command);
  // Ends sway now, as a crashed compositor would.
  void kill();

 private:
  std::string swaymsg(const std::vector<std::string>& args);

  std::filesystem::path dir_;
  std::filesystem::path runtime_;
  std::string display_;
  std::string ipc_;
  std::unique_ptr<ChildProcess> sway_;
  std::vector<std::unique_ptr<ChildProcess>> clients_;
};

}  // namespace pemberlux::testing
