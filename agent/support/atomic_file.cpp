#include "agent/support/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "agent/support/unique_fd.h"

namespace pemberlux::support {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(8, 'x');
  for (char& c : s) c = kChars[rng() % (sizeof kChars - 1)];
  return s;
}

}  // namespace

void write_file_atomic(const fs::path& path, std::string_view content, std::optional<mode_t> mode) {
  mode_t final_mode = 0644;
  if (mode) {
    final_mode = *mode;
  } else if (struct stat st{}; ::stat(path.c_str(), &st) == 0) {
    final_mode = st.st_mode & 07777;
  }

  fs::path tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    tmp = path;
    tmp += ".tmp-" + random_suffix();
    // O_EXCL: never write through a file or link someone else placed there.
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, final_mode));
    if (!fd && errno != EEXIST) fail("cannot create", tmp);
  }
  if (!fd) fail("cannot create", tmp);

  auto discard = [&] {
    int saved = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    errno = saved;
  };
  // The umask may have narrowed the mode at creation; set it exactly.
  if (::fchmod(fd.get(), final_mode) != 0) {
    discard();
    fail("cannot set mode of", tmp);
  }
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      discard();
      fail("cannot write", tmp);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    discard();
    fail("cannot flush", tmp);
  }
  // Closed by hand: its failure means the content may not have been written.
  if (::close(fd.release()) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    fail("cannot close", tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    fail("cannot replace", path);
  }
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

}  // namespace pemberlux::support
