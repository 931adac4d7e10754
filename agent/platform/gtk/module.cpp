// The GTK module's entry: the one symbol the program looks up after dlopen.
#include <exception>

#include "agent/platform/gtk/gtk_desktop.h"
#include "agent/platform/gtk/module.h"

extern "C" __attribute__((visibility("default"))) pemberlux::platform::Desktop* pemberlux_gtk_open(
    const pemberlux::platform::gtk::ModuleArgs& args, std::string& error) {
  using namespace pemberlux::platform::gtk;
  try {
    if (args.abi != MODULE_ABI) {
      error = "the GTK module does not match this program";
      return nullptr;
    }
    return open_desktop(args.logger, args.url_opener, error).release();
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
}
