#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/platform/desktop.h"

namespace pemberlux::platform {

// The windowed desktop from the GTK module (pemberlux-gtk.so beside the
// program, or in <package>/lib/pemberlux/), loaded only now: a run that
// never calls this maps no GTK or WebKit. Nothing, with why in `why`, when
// there is no display or the module or the display cannot be opened. Main
// thread, once per process.
std::unique_ptr<Desktop> load_desktop(std::string& why);

// Where the module is looked for, in order, for the program at `executable`.
std::vector<std::filesystem::path> desktop_module_candidates(
    const std::filesystem::path& executable);

}  // namespace pemberlux::platform
