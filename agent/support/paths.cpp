#include "agent/support/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "agent/support/unique_fd.h"

namespace pemberlux::support {

namespace fs = std::filesystem;

fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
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

Narrowed DataDir::secure() const {
  ensure();
  Narrowed narrowed;
  const fs::path& dir = root_;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0) {
    narrowed.folder = ::chmod(dir.c_str(), 0700) == 0;
  }
  {
    // O_EXCL: an existing store is left to SQLite.
    const UniqueFd created(
        ::open(store().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  }
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path file = it->path();
    // lstat: a link is not followed to a file elsewhere.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) {
      continue;
    }
    if (::chmod(file.c_str(), 0600) == 0) {
      narrowed.files.push_back(file.filename().string());
    }
  }
  return narrowed;
}

}  // namespace pemberlux::support
