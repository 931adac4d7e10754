#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/support/process.h"

// The macOS edition's start at login: a launchd property list in
// ~/Library/LaunchAgents, loaded and unloaded with launchctl. Built and
// tested everywhere; only the macOS edition calls it. Main thread; blocks.
namespace pemberlux::platform::macos {

// ~/Library/LaunchAgents/com.pemberlux.agent.plist; on when it exists.
std::filesystem::path plist_path();
bool is_enabled();

// Writes the property list for the program of the package around
// `executable`, then `launchctl load`. Refused outside a package (false, a
// warning); a failed load leaves the file in place (still on) and gives false.
bool enable(const std::optional<std::filesystem::path>& executable, support::ProcessRunner& runner);
// `launchctl unload` (its status ignored), then deletes the file.
bool disable(support::ProcessRunner& runner);

namespace detail {
// The program launchd starts for the package around `executable`: its
// bundle's program; nothing outside a package (the source tree).
std::optional<std::string> launch_program(const std::optional<std::filesystem::path>& executable);
// The property list for one program path.
std::string plist_xml(std::string_view program);
}  // namespace detail

}  // namespace pemberlux::platform::macos
