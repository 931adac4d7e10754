#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "agent/support/package.h"

// Start at login through an XDG autostart entry. (The macOS edition's launch
// agent is platform/macos/launch_agent.)
//
// Every operation is called on the main thread, runs synchronously and keeps
// no state in memory: the file is the state.
namespace pemberlux::install {

// On when ~/.config/autostart/com.pemberlux.agent.desktop
// ($XDG_CONFIG_HOME/autostart when that is set) exists.
bool is_enabled();
// Writes the autostart entry for the package around `executable` (the
// running program); refused (false, a warning) outside a package, as when
// running from the source tree. False on a write failure.
bool enable(const std::optional<std::filesystem::path>& executable);
// Deletes the autostart entry; true also when there was none.
bool disable();

// `pemberlux autostart [on|off|status]`: switches or shows the state on `out`;
// gives the exit status (0, 1 when the switch failed, 2 for another action).
int command(std::string_view action, std::ostream& out,
            const std::optional<std::filesystem::path>& executable);

namespace detail {

inline constexpr std::string_view LABEL = support::AGENT_LABEL;

std::filesystem::path autostart_path();  // the XDG autostart entry

// The packaged program around `executable`; nothing outside a package.
std::optional<std::string> autostart_program(
    const std::optional<std::filesystem::path>& executable);
// One argument of a desktop entry's Exec key, quoted and escaped so that any
// path comes back as exactly one argument.
std::string desktop_exec_quote(std::string_view argument);
// The autostart entry for one executable path.
std::string desktop_entry(std::string_view executable);

}  // namespace detail

}  // namespace pemberlux::install
