#pragma once

#include <string>

namespace pemberlux::testing {

// Starts an X server (Xvfb) of this test process's own, once per process,
// and points DISPLAY at it, so parallel test processes never share the
// root window's properties or input. Empty when Xvfb cannot be started.
std::string use_private_x_display();

}  // namespace pemberlux::testing
