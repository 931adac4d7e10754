#include "agent/install/relaunch.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "agent/install/install.h"
#include "agent/support/text.h"

extern char** environ;

namespace pemberlux::updater::detail {

namespace fs = std::filesystem;

namespace {

// Starts `program` without arguments in a session of its own, all three
// standard streams on /dev/null, so it outlives us.
void spawn_detached(const std::string& program) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  pid_t child = -1;
  int rc = ::posix_spawn(&child, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
}

}  // namespace

std::string relaunch_command(const fs::path& package_root) {
  return "exec " + support::shell_quote((package_root / "bin" / "pemberlux").string());
}

std::string relaunch_script(pid_t pid, std::string_view command_line) {
  std::string s;
  s += "#!/bin/bash\n";
  s += "PID=" + std::to_string(pid) + "\n";
  s += "while kill -0 \"$PID\" 2>/dev/null; do sleep 0.3; done\n";
  s += "sleep 0.5\n";
  s += std::string(command_line) + "\n";
  return s;
}

fs::path start_relaunch_script(pid_t pid, const std::string& command_line) {
  fs::path path = make_temp_file("px_relaunch_", ".sh");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << relaunch_script(pid, command_line);
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  }
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
  spawn_detached(path.string());
  return path;
}

}  // namespace pemberlux::updater::detail
