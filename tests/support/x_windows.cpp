/*
 * Creates windows with chosen identity properties over one Xlib connection, points the root window
 * at the active one, and asks windows to close or destroys them. The public operations end in
 * XSync, activate() through set_active(), so the server has handled the requests before a probe on
 * another connection looks. The display must have opened before they are called.
 */
#include "tests/support/x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace pemberlux::testing {

XWindows::XWindows() : display_(XOpenDisplay(nullptr)) {}

XWindows::~XWindows() {
  if (display_) XCloseDisplay(display_);
}

unsigned long XWindows::activate(const Props& props) {
  Window win = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 10, 10, 0, 0, 0);
  if (props.wm_class) {
    // XClassHint wants mutable char pointers, so these copies must live until XSetClassHint
    // returns.
    std::string name = props.wm_class->first, klass = props.wm_class->second;
    XClassHint hint{name.data(), klass.data()};
    XSetClassHint(display_, win, &hint);
  }
  auto set_text = [&](const char* property, const std::string& value, Atom type) {
    XChangeProperty(display_, win, XInternAtom(display_, property, False), type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(value.data()),
                    static_cast<int>(value.size()));
  };
  if (props.gtk_application_id) {
    set_text("_GTK_APPLICATION_ID", *props.gtk_application_id,
             XInternAtom(display_, "UTF8_STRING", False));
  }
  if (props.kde_desktop_file)
    set_text("_KDE_NET_WM_DESKTOP_FILE", *props.kde_desktop_file, XA_STRING);
  XMapWindow(display_, win);
  set_active(win);
  return win;
}

void XWindows::set_active(unsigned long window) {
  // Xlib takes format 32 data as an array of longs, even where a long has 64 bits.
  unsigned long value = window;
  XChangeProperty(display_, DefaultRootWindow(display_),
                  XInternAtom(display_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
  XSync(display_, False);
}

void XWindows::request_close(unsigned long window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(display_, window, False, NoEventMask, &event);
  XSync(display_, False);
}

void XWindows::destroy(unsigned long window) {
  XDestroyWindow(display_, window);
  XSync(display_, False);
}

}  // namespace pemberlux::testing
