#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

// Start at login. The Linux edition uses an XDG autostart entry; the launchd
// property list of the macOS edition is produced here too (namespace
// `launchd`), so its text and command sequence stay tested on Linux.
//
// Every operation is called on the main thread, runs its commands
// synchronously and keeps no state in memory: the file is the state.
namespace pemberlux::startup_manager {

// XDG autostart: on when ~/.config/autostart/com.pemberlux.agent.desktop
// ($XDG_CONFIG_HOME/autostart when that is set) exists.
bool is_enabled();
// Writes the autostart entry for the packaged executable; refused (false,
// a warning) when running from the source tree. False on a write failure.
bool enable();
// Deletes the autostart entry; true also when there was none.
bool disable();

// `pemberlux autostart [on|off|status]`: switches or shows the state on `out`;
// gives the exit status (0, 1 when the switch failed, 2 for another action).
int command(std::string_view action, std::ostream& out);

// launchd: ~/Library/LaunchAgents/com.pemberlux.agent.plist.
namespace launchd {
bool is_enabled();
// Writes the property list, then `launchctl load`. A failed load leaves the
// file in place (still on) and gives false.
bool enable();
// `launchctl unload` (its status ignored), then deletes the file.
bool disable();
}  // namespace launchd

namespace detail {

inline constexpr std::string_view LABEL = "com.pemberlux.agent";

std::filesystem::path plist_path();      // ~/Library/LaunchAgents/<label>.plist
std::filesystem::path autostart_path();  // the XDG autostart entry

// The program a launch agent starts: inside an .app bundle the bundle's
// Contents/MacOS/<bundle name>, else `executable` itself.
std::string bundle_program(const std::filesystem::path& executable);
// The running application's program for launchd; nothing from the source tree.
std::optional<std::string> find_executable();
// The launchd property list for one program path.
std::string plist_xml(std::string_view executable);

// The packaged executable for the autostart entry; nothing from the source tree.
std::optional<std::string> find_linux_executable();
// One argument of a desktop entry's Exec key, quoted and escaped so that any
// path comes back as exactly one argument.
std::string desktop_exec_quote(std::string_view argument);
// The autostart entry for one executable path.
std::string desktop_entry(std::string_view executable);

}  // namespace detail

}  // namespace pemberlux::startup_manager
