#pragma once

#include <optional>
#include <string>
#include <utility>

struct _XDisplay;

namespace pemberlux::testing {

// Windows on the test's X server whose properties the test sets, made
// active the way a window manager does it: _NET_ACTIVE_WINDOW on the root.
// Kept apart from the tests, since Xlib's macros clash with GoogleTest.
class XWindows {
 public:
  struct Props {
    std::optional<std::pair<std::string, std::string>> wm_class;  // res_name, res_class
    std::optional<std::string> gtk_application_id;
    std::optional<std::string> kde_desktop_file;
  };

  XWindows();  // opens DISPLAY; check ok()
  ~XWindows();
  XWindows(const XWindows&) = delete;
  XWindows& operator=(const XWindows&) = delete;

  bool ok() const { return display_ != nullptr; }
  // Creates and maps a window with these properties and makes it active.
  unsigned long activate(const Props& props);
  void set_active(unsigned long window);  // 0: no active window
  void destroy(unsigned long window);
  // Asks the window's client to close it, as a window manager's close
  // button does (WM_DELETE_WINDOW).
  void request_close(unsigned long window);

 private:
  _XDisplay* display_ = nullptr;
};

}  // namespace pemberlux::testing
