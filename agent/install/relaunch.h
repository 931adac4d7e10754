#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

// Starting the installed program once this process has ended: a small bash
// script, started detached, waits for our process id and then runs it.
namespace pemberlux::install::detail {

// The script's last line: the package's program in place of the shell.
std::string relaunch_command(const std::filesystem::path& package_root);
// The relaunch script that waits for `pid` and then runs `command_line`.
std::string relaunch_script(pid_t pid, std::string_view command_line);
// Writes the script into the temporary folder and starts it detached (its
// own session, no terminal); gives its path. Throws.
std::filesystem::path start_relaunch_script(pid_t pid, const std::string& command_line);

}  // namespace pemberlux::install::detail
