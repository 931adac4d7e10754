#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pemberlux::support {

// The user's home folder from HOME (read on every call, so tests can point it
// at a temporary folder); the password database when HOME is unset.
std::filesystem::path home_dir();

// Creates a folder that holds secrets (parents included) with mode 0700; an
// existing folder is left as it is. Throws std::filesystem::filesystem_error.
void ensure_private_dir(const std::filesystem::path& dir);

// What DataDir::secure() had to narrow, for the caller to report.
struct Narrowed {
  bool folder = false;             // the folder was open to others; now 0700
  std::vector<std::string> files;  // names of files that were; now 0600
};

// The agent's data folder (~/.pemberlux) and the files in it. A value made
// once at start-up and handed to the units that keep files there; nothing is
// created until ensure() or secure() is called.
class DataDir {
 public:
  explicit DataDir(std::filesystem::path root) : root_(std::move(root)) {}
  // ~/.pemberlux of the home folder HOME names now.
  static DataDir of_home() { return DataDir(home_dir() / ".pemberlux"); }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path file(std::string_view name) const { return root_ / name; }
  std::filesystem::path store() const { return file("events.db"); }
  std::filesystem::path settings() const { return file("settings.json"); }
  std::filesystem::path log() const { return file("agent.log"); }
  std::filesystem::path credentials() const { return file(".env"); }

  // Creates the folder (parents included) with mode 0700: it holds tokens.
  // An existing folder is left as it is. Throws
  // std::filesystem::filesystem_error.
  void ensure() const { ensure_private_dir(root_); }

  // Creates the folder when missing, sets it to 0700 when others may read
  // or enter it, and the files in it that others may read or write to 0600.
  // Creates an empty store with 0600 when there is none, since SQLite would
  // create it readable by others (its files after it take its mode). Throws
  // std::filesystem::filesystem_error when the folder cannot be made.
  Narrowed secure() const;

 private:
  std::filesystem::path root_;
};

}  // namespace pemberlux::support
