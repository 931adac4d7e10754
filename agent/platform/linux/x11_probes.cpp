#include "agent/platform/linux/x11_probes.h"

#include <poll.h>
#include <sys/socket.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/scrnsaver.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>
#include <vector>

namespace pemberlux::platform {
namespace {

struct WmClassEntry {
  std::string_view wm_class;
  std::string_view desktop_id;
};

constexpr std::array<WmClassEntry, 22> WM_CLASS_TABLE = {{
    {"code", "code"},
    {"Code", "code"},
    {"Code - Insiders", "code-insiders"},
    {"cursor", "cursor"},
    {"Cursor", "cursor"},
    {"sublime_text", "sublime_text"},
    {"dev.zed.Zed", "dev.zed.Zed"},
    {"jetbrains-webstorm", "jetbrains-webstorm"},
    {"jetbrains-pycharm", "jetbrains-pycharm"},
    {"jetbrains-pycharm-ce", "jetbrains-pycharm-ce"},
    {"jetbrains-idea", "jetbrains-idea"},
    {"jetbrains-idea-ce", "jetbrains-idea-ce"},
    {"gnome-terminal-server", "org.gnome.Terminal"},
    {"Gnome-terminal", "org.gnome.Terminal"},
    {"konsole", "org.kde.konsole"},
    {"kitty", "kitty"},
    {"Alacritty", "Alacritty"},
    {"org.wezfurlong.wezterm", "org.wezfurlong.wezterm"},
    {"xterm", "xterm"},
    {"XTerm", "xterm"},
    {"tilix", "com.gexperts.Tilix"},
    {"foot", "foot"},
}};

std::optional<std::string_view> lookup(std::string_view wm_class) {
  for (const auto& e : WM_CLASS_TABLE) {
    if (e.wm_class == wm_class) return e.desktop_id;
  }
  return std::nullopt;
}

// Errors raised for our connection (a window closed between two requests)
// are expected: count them instead of letting Xlib end the process. Errors
// of other connections in the process go to whoever handled them before.
std::mutex displays_lock;
// Never destroyed: probes held by other statics close their display at exit.
std::vector<Display*>& probe_displays = *new std::vector<Display*>;
std::atomic<int> probe_errors{0};
XErrorHandler previous_handler = nullptr;
XIOErrorHandler previous_io_handler = nullptr;
bool handlers_installed = false;

bool is_probe_display(Display* display) {
  std::lock_guard guard(displays_lock);
  return std::find(probe_displays.begin(), probe_displays.end(), display) != probe_displays.end();
}

int on_x_error(Display* display, XErrorEvent* event) {
  if (is_probe_display(display)) {
    probe_errors.fetch_add(1);
    return 0;
  }
  return previous_handler ? previous_handler(display, event) : 0;
}

// Xlib's own handler ends the process on a broken connection. Ours only
// lets the display's exit handler mark it lost.
int on_x_io_error(Display* display) {
  if (is_probe_display(display)) return 0;
  return previous_io_handler ? previous_io_handler(display) : 0;
}

// One window property as text (nothing when absent or unreadable).
std::optional<std::string> text_property(Display* d, Window w, Atom property, Atom type) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  int status = XGetWindowProperty(d, w, property, 0, 1024, False, type, &actual_type,
                                  &actual_format, &items, &after, &data);
  std::optional<std::string> out;
  if (status == Success && data && actual_format == 8 && items > 0) {
    out.emplace(reinterpret_cast<const char*>(data), items);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

std::optional<std::string> desktop_id_for_wm_class(std::string_view res_name,
                                                   std::string_view res_class) {
  if (auto id = lookup(res_name)) return std::string(*id);
  if (auto id = lookup(res_class)) return std::string(*id);
  return std::nullopt;
}

X11Probes::X11Probes(const std::string& display_name) {
  display_ = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display_) return;
  {
    std::lock_guard guard(displays_lock);
    probe_displays.push_back(display_);
    if (!handlers_installed) {
      previous_handler = XSetErrorHandler(on_x_error);
      previous_io_handler = XSetIOErrorHandler(on_x_io_error);
      handlers_installed = true;
    }
  }
  // A lost display (an SSH session's forwarded one, say) must only end the
  // probing, not the process.
  XSetIOErrorExitHandler(display_, &X11Probes::on_connection_lost, this);
  int event_base = 0, error_base = 0;
  has_screensaver_ = XScreenSaverQueryExtension(display_, &event_base, &error_base) != 0;
  net_active_window_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  gtk_application_id_ = XInternAtom(display_, "_GTK_APPLICATION_ID", False);
  kde_desktop_file_ = XInternAtom(display_, "_KDE_NET_WM_DESKTOP_FILE", False);
  utf8_string_ = XInternAtom(display_, "UTF8_STRING", False);
}

void X11Probes::on_connection_lost(Display*, void* self) {
  static_cast<X11Probes*>(self)->lost_ = true;
}

// True when the server has closed the connection, even before Xlib noticed.
static bool server_gone(Display* d) {
  pollfd p{ConnectionNumber(d), POLLIN, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  char c;
  return (p.revents & POLLIN) && ::recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

X11Probes::~X11Probes() {
  if (!display_) return;
  // A lost connection is never touched again: closing it would wait for a
  // server that is gone. Its memory goes with the process.
  if (!lost_ && !server_gone(display_)) XCloseDisplay(display_);
  std::lock_guard guard(displays_lock);
  std::erase(probe_displays, display_);
}

Probed<FrontmostApp> X11Probes::frontmost_app() {
  if (!display_) return Probed<FrontmostApp>::failed("no X display");
  std::lock_guard guard(lock_);
  if (lost_) return Probed<FrontmostApp>::failed("X display connection lost");
  Display* d = display_;
  const int errors_before = probe_errors.load();

  Window active = None;
  {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    int status = XGetWindowProperty(d, DefaultRootWindow(d), net_active_window_, 0, 1, False,
                                    XA_WINDOW, &actual_type, &actual_format, &items, &after, &data);
    if (status == Success && data && actual_format == 32 && items == 1) {
      active = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
  }
  // No active window: nothing in front, or a native Wayland window that X
  // cannot see.
  if (active == None) return Probed<FrontmostApp>::failed("no active X window");

  auto app_id = text_property(d, active, gtk_application_id_, utf8_string_);
  if (!app_id) app_id = text_property(d, active, kde_desktop_file_, AnyPropertyType);

  std::string res_name, res_class;
  XClassHint hint{nullptr, nullptr};
  if (XGetClassHint(d, active, &hint)) {
    if (hint.res_name) res_name = hint.res_name;
    if (hint.res_class) res_class = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  if (lost_) return Probed<FrontmostApp>::failed("X display connection lost");
  if (probe_errors.load() != errors_before) {
    return Probed<FrontmostApp>::failed("active X window went away");
  }
  if (!app_id) app_id = desktop_id_for_wm_class(res_name, res_class);

  FrontmostApp app;
  app.bundle_id = app_id.value_or("");
  app.name = !res_class.empty() ? res_class : !res_name.empty() ? res_name : app.bundle_id;
  return Probed<FrontmostApp>::of(std::move(app));
}

Probed<double> X11Probes::seconds_since_last_input() {
  if (!display_) return Probed<double>::failed("no X display");
  if (!has_screensaver_) return Probed<double>::failed("no MIT-SCREEN-SAVER extension");
  std::lock_guard guard(lock_);
  if (lost_) return Probed<double>::failed("X display connection lost");
  XScreenSaverInfo info{};
  if (!XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), &info) || lost_) {
    return Probed<double>::failed("XScreenSaverQueryInfo failed");
  }
  return Probed<double>::of(static_cast<double>(info.idle) / 1000.0);
}

}  // namespace pemberlux::platform
