#include "agent/platform/linux/desktop_loader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <optional>
#include <system_error>

#include "agent/platform/gtk/module.h"
#include "agent/platform/linux/ui_host.h"
#include "agent/support/log.h"
#include "agent/support/package.h"

// Last: Xlib defines macros (None, Status, Bool) that must not reach other headers.
#include <X11/Xlib.h>
#include <wayland-client.h>

namespace pemberlux::platform {

namespace {

std::optional<std::filesystem::path> find_module(std::string& why) {
  const auto exe = support::running_executable();
  if (!exe) {
    why = "the program's own path is unknown";
    return std::nullopt;
  }
  if (auto module = support::installed_beside(*exe, "pemberlux-gtk.so")) return module;
  why = "the GTK module is not installed (pemberlux-gtk.so)";
  return std::nullopt;
}

// Whether the display GTK would use answers: a connection made and closed
// at once, milliseconds where the UI host's start takes a second.
bool display_answers(std::string& why) {
  if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) {
    if (wl_display* d = wl_display_connect(nullptr)) {
      wl_display_disconnect(d);
      return true;
    }
    why = std::string("cannot open the display ") + wayland;
  }
  if (const char* x = std::getenv("DISPLAY"); x && *x) {
    if (Display* d = XOpenDisplay(nullptr)) {
      XCloseDisplay(d);
      return true;
    }
    why = std::string("cannot open the display ") + x;
  }
  return false;
}

}  // namespace

std::unique_ptr<Desktop> load_desktop(std::string& why) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    why = "no display (DISPLAY and WAYLAND_DISPLAY are unset)";
    return nullptr;
  }
  // Checked here so a missing module is said plainly, not as a host's end.
  if (!find_module(why)) return nullptr;
  if (!display_answers(why)) return nullptr;
  auto desktop =
      std::make_unique<linux_desktop::UiHostDesktop>(linux_desktop::UiHostDesktop::Options{
          .program = *support::running_executable(), .logger = support::get("desktop")});
  // Tracking starts without waiting for GTK and WebKit to come up.
  desktop->launch();
  return desktop;
}

std::unique_ptr<Desktop> open_gtk_module(std::shared_ptr<spdlog::logger> logger,
                                         std::shared_ptr<UrlOpener> url_opener, std::string& why) {
  const auto module = find_module(why);
  if (!module) return nullptr;
  // Never closed: GTK cannot be unloaded.
  void* handle = ::dlopen(module->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = ::dlerror();
    why = std::string("cannot load ") + module->string() + ": " + (e ? e : "?");
    return nullptr;
  }
  auto open = reinterpret_cast<gtk::OpenFunction>(::dlsym(handle, gtk::OPEN_SYMBOL));
  if (!open) {
    why = module->string() + " is not a Pemberlux GTK module";
    return nullptr;
  }
  gtk::ModuleArgs args;
  args.logger = std::move(logger);
  args.url_opener = std::move(url_opener);
  std::string error;
  std::unique_ptr<Desktop> desktop(open(args, error));
  if (!desktop) why = error.empty() ? "the GTK module failed" : error;
  return desktop;
}

}  // namespace pemberlux::platform
