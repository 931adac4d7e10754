#pragma once

// The boundary between the program and its GTK module (loaded with dlopen):
// only platform interfaces and standard types cross it, never a GTK type.
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "agent/platform/desktop.h"
#include "agent/platform/url_opener.h"

namespace pemberlux::platform::gtk {

// Raised whenever what crosses the boundary changes.
inline constexpr int MODULE_ABI = 4;

struct ModuleArgs {
  int abi = MODULE_ABI;
  // Where the module writes its log lines (the "desktop" unit's logger).
  std::shared_ptr<spdlog::logger> logger;
  // Opens the links the user follows in a page: the program's one opener.
  std::shared_ptr<UrlOpener> url_opener;
};

// The module's entry, `pemberlux_gtk_open`: opens the display and gives the
// desktop, or nothing with why in `error`. Main thread, once; never throws.
using OpenFunction = Desktop* (*)(const ModuleArgs& args, std::string& error);
inline constexpr const char* OPEN_SYMBOL = "pemberlux_gtk_open";

}  // namespace pemberlux::platform::gtk
