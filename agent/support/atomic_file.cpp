/*
 * Replaces, appends to and reads files through raw descriptors, and makes temporary files and
 * folders. The two writers report trouble through fail, which takes its reason from errno, so
 * cleanup that runs before it has to preserve errno. read_file never goes that way: it logs the
 * reason and returns nothing. The writers release their descriptor and close it by hand at the
 * end, because the result of that close counts as part of the write.
 */
#include "agent/support/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include "agent/support/log.h"
#include "agent/support/unique_fd.h"

namespace pemberlux::support {

namespace fs = std::filesystem;

namespace {

constexpr auto logger = support::unit_logger<"main">;

// Reads errno on entry, so call it straight after the failing call; another library call in
// between could replace the reason.
[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

std::string random_suffix() {
  // One generator per thread, so concurrent writers need no lock. The names are only likely to
  // differ; O_EXCL at the open is what settles a clash.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(8, 'x');
  // sizeof counts the terminating NUL, so 37 - 1 leaves the 36 usable characters.
  for (char& c : s) c = kChars[rng() % (sizeof kChars - 1)];
  return s;
}

}  // namespace

void write_file_atomic(const fs::path& path, std::string_view content, mode_t mode) {
  const mode_t final_mode = mode;

  fs::path tmp;
  UniqueFd fd;
  // Only a name already taken leads to another try, up to 16; any other error ends the loop at
  // once through fail. After 16 clashes errno still holds EEXIST for the fail below.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    tmp = path;
    // Appended to the full path, so "a.json" becomes "a.json.tmp-" and eight characters in the
    // same folder. rename cannot cross file systems, which a shared temporary folder might
    // require.
    tmp += ".tmp-" + random_suffix();
    // O_EXCL: never write through a file or link someone else placed there.
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, final_mode));
    if (!fd && errno != EEXIST) fail("cannot create", tmp);
  }
  if (!fd) fail("cannot create", tmp);

  // Closing and unlinking may change errno, so it is put back for the fail that follows.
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
    // write may take fewer bytes than asked, so the loop advances by what was taken; an
    // interrupted call is simply repeated.
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      discard();
      fail("cannot write", tmp);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Flushed before the rename: in the other order a crash could leave the target's name on a file
  // whose content never reached the disk.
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
  // Until this succeeds the old file is untouched, so a failure costs only the temporary file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    fail("cannot replace", path);
  }
}

void append_file(const fs::path& path, std::string_view content) {
  // Without O_CREAT the file has to exist already; a missing one throws.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!fd) fail("cannot open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail("cannot inspect", path);
  if (!S_ISREG(st.st_mode)) {
    // fstat succeeded and left no error behind, so errno is set by hand for fail to report.
    errno = EINVAL;
    fail("not a regular file:", path);
  }
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path);
    }
    done += static_cast<size_t>(n);
  }
  if (::fdatasync(fd.get()) != 0) fail("cannot flush", path);
  if (::close(fd.release()) != 0) fail("cannot close", path);
}

std::optional<std::string> read_file(const fs::path& path, size_t limit) {
  auto refuse = [&](const std::string& why) -> std::optional<std::string> {
    logger()->warn("Ignoring {}: {}", path.string(), why);
    return std::nullopt;
  };
  // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    // A missing file is an ordinary answer and is not logged; other errors are.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return refuse(std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refuse(std::strerror(errno));
  // The regular-file test below would refuse a folder too; this one only gives a clearer reason.
  if (S_ISDIR(st.st_mode)) return refuse("a folder, not a file");
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  const std::string too_big = "larger than " + std::to_string(limit) + " bytes";
  if (static_cast<unsigned long long>(st.st_size) > limit) return refuse(too_big);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse(std::strerror(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each piece, so memory use passes the limit by at most one buffer of 8192
    // bytes.
    if (out.size() > limit) return refuse(too_big);  // it grew while read
  }
  return out;
}

fs::path make_temp_file(const std::string& prefix, const std::string& suffix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX" + suffix)).string();
  // Replaces the six X's in tmpl in place and needs the suffix length to find them. The descriptor
  // is dropped on return, and deleting the file is left to the caller.
  const UniqueFd fd(::mkstemps(tmpl.data(), static_cast<int>(suffix.size())));
  if (!fd) {
    throw std::runtime_error("cannot create a temporary file: " +
                             std::string(std::strerror(errno)));
  }
  return tmpl;
}

fs::path make_temp_dir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp wants the X's at the very end, hence no suffix here.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary folder: " +
                             std::string(std::strerror(errno)));
  }
  return tmpl;
}

}  // namespace pemberlux::support
