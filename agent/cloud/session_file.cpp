// The session file and its lock, shared by every process of the user.
#include "agent/cloud/session_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "agent/cloud/backend_error.h"
#include "agent/support/atomic_file.h"
#include "agent/support/json_text.h"
#include "agent/support/paths.h"

namespace pemberlux::cloud::detail {

std::filesystem::path session_lock_path(const std::filesystem::path& session_file) {
  return session_file.parent_path() / (session_file.filename().string() + ".lock");
}

SessionFileLock::SessionFileLock(const std::filesystem::path& lock_file,
                                 std::chrono::milliseconds wait) {
  // The session file itself is replaced by a rename on every write, so the
  // lock lives on a file of its own that is never replaced.
  support::ensure_private_dir(lock_file.parent_path());
  fd_.reset(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd_) {
    throw BackendError::transient("cannot open " + lock_file.filename().string() + ": " +
                                  std::strerror(errno));
  }
  // Bounded: a holder that hangs (stopped, not killed) must not hold this
  // process for ever; its request has a time-out well under the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      fd_.reset();
      throw BackendError::transient(err == EWOULDBLOCK
                                        ? "the stored session is held by another Pemberlux process"
                                        : "cannot lock " + lock_file.filename().string() + ": " +
                                              std::strerror(err));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Closing the descriptor releases the lock.
SessionFileLock::~SessionFileLock() = default;

namespace {
support::ordered_json read_items(const std::filesystem::path& path) {
  auto text = support::read_file(path);
  if (!text) return support::ordered_json::object();
  auto parsed = support::parse_json(*text);
  // Valid JSON that is not an object counts as empty too: the next write
  // replaces it.
  if (!parsed || !parsed->is_object()) return support::ordered_json::object();
  return *parsed;
}

void write_items(const std::filesystem::path& path, const support::ordered_json& items) {
  support::ensure_private_dir(path.parent_path());
  support::write_file_atomic(path, support::dump_one_line(items), 0600);
}
}  // namespace

std::optional<std::string> FileStorage::get_item(const std::string& key) {
  const auto items = read_items(path_);
  auto it = items.find(key);
  if (it == items.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void FileStorage::set_item(const std::string& key, const std::string& value) {
  auto items = read_items(path_);
  items[key] = value;
  write_items(path_, items);
}

void FileStorage::remove_item(const std::string& key) {
  auto items = read_items(path_);
  if (!items.contains(key)) return;
  items.erase(key);
  write_items(path_, items);
}

}  // namespace pemberlux::cloud::detail
