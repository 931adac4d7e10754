#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/support/unique_fd.h"

namespace pemberlux::cloud {

// String items by string key; the client keeps its session here.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual std::optional<std::string> get_item(const std::string& key) = 0;
  virtual void set_item(const std::string& key, const std::string& value) = 0;
  virtual void remove_item(const std::string& key) = 0;
};

// The item under which the client keeps its session.
inline constexpr const char* SESSION_STORAGE_KEY = "session";

namespace detail {

// A session file: one compact JSON object of items, mode 0600, replaced
// atomically. Stateless; any number of instances share the file.
class FileStorage final : public Storage {
 public:
  explicit FileStorage(std::filesystem::path path) : path_(std::move(path)) {}
  std::optional<std::string> get_item(const std::string& key) override;
  void set_item(const std::string& key, const std::string& value) override;
  void remove_item(const std::string& key) override;

 private:
  std::filesystem::path path_;
};

// The lock file beside a session file ("session.json.lock").
std::filesystem::path session_lock_path(const std::filesystem::path& session_file);

// An exclusive flock on a lock file, held for the object's life; waits while
// another process (or another open of the file) holds it, up to `wait`, then
// throws BackendError (a transient failure).
class SessionFileLock {
 public:
  explicit SessionFileLock(const std::filesystem::path& lock_file,
                           std::chrono::milliseconds wait = std::chrono::seconds(45));
  ~SessionFileLock();
  SessionFileLock(const SessionFileLock&) = delete;
  SessionFileLock& operator=(const SessionFileLock&) = delete;

 private:
  support::UniqueFd fd_;
};

}  // namespace detail

}  // namespace pemberlux::cloud
