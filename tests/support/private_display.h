#pragma once

#include <sys/types.h>

#include <string>

namespace pemberlux::testing {

// An X server (Xvfb) of the test's own; it ends with the object, or with
// the test process if that crashes.
class XServer {
 public:
  XServer();  // blocks until the server accepts connections
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // ":N", or empty when Xvfb could not be started.
  const std::string& display() const { return display_; }
  // Ends the server now, as a crash or a closed SSH session would.
  void kill();

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Starts one XServer for the whole test process and points DISPLAY at it,
// so parallel test processes never share the root window's properties or
// input. Empty when Xvfb cannot be started.
std::string use_private_x_display();

}  // namespace pemberlux::testing
