#include "agent/support/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace pemberlux::support {

namespace fs = std::filesystem;

fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

fs::path data_dir() {
  return home_dir() / ".pemberlux";
}
fs::path db_path() {
  return data_dir() / "events.db";
}
fs::path settings_path() {
  return data_dir() / "settings.json";
}
fs::path log_path() {
  return data_dir() / "agent.log";
}
fs::path env_path() {
  return data_dir() / ".env";
}

void ensure_data_dir() {
  ensure_private_dir(data_dir());
}

void ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  fs::create_directories(dir.parent_path());
  // mkdir with the final mode, so the folder is never open to others.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw fs::filesystem_error("cannot create data folder", dir,
                               std::error_code(errno, std::generic_category()));
  }
}

}  // namespace pemberlux::support
