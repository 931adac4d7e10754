#pragma once

#include <functional>
#include <string>

#include "agent/platform/web_view.h"

namespace pemberlux::platform {

struct WindowLayout {
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  // False: the window keeps width × height (min and max are that size).
  bool resizable = true;
};

// A titled window whose content is one web view. Its close button hides it
// (and then tells the close handler, when one is set). Main thread only.
class Window {
 public:
  virtual ~Window() = default;

  virtual WebView& web_view() = 0;
  // Moves it to the middle of the screen.
  virtual void center() = 0;
  // Shows it in front with the keyboard focus, once its page has loaded (so
  // it never shows a blank frame); until then it counts as visible.
  virtual void present() = 0;
  virtual void hide() = 0;
  virtual bool is_visible() const = 0;
  // Runs after the close button has hidden the window; empty: nothing.
  virtual void set_on_close(std::function<void()> on_close) = 0;
  // Runs once the window has drawn its page after a present; empty: nothing.
  virtual void set_on_painted(std::function<void()> /*on_painted*/) {}
};

}  // namespace pemberlux::platform
