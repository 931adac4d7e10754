/*
 * Builds and starts a bash script that waits for a process to end and then runs a command.
 * relaunch_command supplies that command, already quoted for the shell, and start_relaunch_script
 * writes the script to a temporary file and runs it.
 */
#include "agent/install/relaunch.h"

#include <fstream>
#include <stdexcept>

#include "agent/install/install.h"
#include "agent/support/process.h"
#include "agent/support/text.h"

namespace pemberlux::install::detail {

namespace fs = std::filesystem;

std::string relaunch_command(const fs::path& package_root) {
  return "exec " + support::shell_quote((package_root / "bin" / "pemberlux").string());
}

std::string relaunch_script(pid_t pid, std::string_view command_line) {
  std::string s;
  s += "#!/bin/bash\n";
  s += "PID=" + std::to_string(pid) + "\n";
  // kill -0 sends no signal; it only tests whether the process still exists, so the loop ends once
  // it is gone.
  s += "while kill -0 \"$PID\" 2>/dev/null; do sleep 0.3; done\n";
  s += "sleep 0.5\n";
  s += std::string(command_line) + "\n";
  return s;
}

fs::path start_relaunch_script(pid_t pid, const std::string& command_line) {
  fs::path path = make_temp_file("px_relaunch_", ".sh");
  {
    // The inner block closes the file before the start: Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << relaunch_script(pid, command_line);
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  }
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
  // Its own session, no terminal: it outlives us.
  std::string why;
  if (!support::start_detached({path.string()}, &why)) {
    throw std::runtime_error("cannot start " + why);
  }
  return path;
}

}  // namespace pemberlux::install::detail
