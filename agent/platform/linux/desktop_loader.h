#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "agent/platform/desktop.h"
#include "agent/platform/url_opener.h"

namespace pemberlux::platform {

// The agent's windowed desktop: the tray and the loop here, the windows and
// web views in a UI host process (this program, started again) that loads
// the GTK module, so the agent itself never maps GTK or WebKit. Nothing,
// with why in `why`, when there is no display or the module or the display
// cannot be opened. Main thread, once per process.
std::unique_ptr<Desktop> load_desktop(std::string& why);

// The GTK module (pemberlux-gtk.so beside the program, or in
// <package>/lib/pemberlux/) loaded into this process, its display opened:
// the UI host's side; the pages' links open through `url_opener`. Nothing,
// with why, when it cannot be. Main thread, once per process.
std::unique_ptr<Desktop> open_gtk_module(std::shared_ptr<spdlog::logger> logger,
                                         std::shared_ptr<UrlOpener> url_opener, std::string& why);

}  // namespace pemberlux::platform
