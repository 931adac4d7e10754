#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agent/platform/web_view.h"

namespace pemberlux::platform {

// A point on the screen, in the desktop's logical pixels.
struct ScreenPoint {
  int x = 0;
  int y = 0;
};

// The small panel under the tray item that holds one web view. It closes
// by itself when it loses the focus. Main thread only.
class Popover {
 public:
  virtual ~Popover() = default;

  virtual WebView& web_view() = 0;
  virtual bool is_shown() const = 0;
  // Shows it by `near` (the click point) where the display allows, else
  // where the desktop puts new windows, once its page has loaded (never a
  // blank frame; until then it counts as shown). Gives why it could not be
  // shown, or "" when it is (or will be) shown.
  virtual std::string show(std::optional<ScreenPoint> near) = 0;
  virtual void close() = 0;
  // The size of the page area, in logical pixels.
  virtual void set_content_size(int width, int height) = 0;
  // Runs after the popover closed by itself (it lost the focus); empty:
  // nothing. For a popover served in another process.
  virtual void set_on_closed(std::function<void()> /*on_closed*/) {}
  // Runs once the popover has drawn itself after a show; empty: nothing.
  virtual void set_on_painted(std::function<void()> /*on_painted*/) {}
};

}  // namespace pemberlux::platform
