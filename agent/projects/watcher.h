#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/platform/file_observer.h"

namespace pemberlux::projects {

// A classified file event with its project.
struct FileActivity {
  std::filesystem::path path;          // as the observer reported it
  std::string project;                 // display name
  std::filesystem::path watched_root;  // as configured
  platform::FileEvent event_type = platform::FileEvent::edit;
  std::string identity;  // project identity
};

// Receives every record on the observer's dispatch thread.
using ActivityCallback = std::function<void(const FileActivity&)>;

namespace detail {

inline constexpr size_t HASH_READ_LIMIT = 65536;  // bytes read for a fingerprint
inline constexpr size_t HASH_CACHE_MAX = 1000;    // fingerprints kept per root

// True when the file is not tracked: its suffix is not a tracked one, or a
// component of its path below `watched_root` is an ignored directory name.
// The root's own path may hold such names (/home/build/code, /srv/tmp/x):
// the user chose it.
bool should_ignore(std::string_view path, std::string_view watched_root);

// MD5 of the file's first 64 KiB as 32 lower-case hex digits; "" when it
// cannot be opened or read.
std::string file_hash(const std::string& path);

// The handler of one watched root. Its fingerprint table is touched only on
// the observer's dispatch thread and carries no lock.
class ProjectHandler final : public platform::FileSystemEventHandler {
 public:
  ProjectHandler(std::filesystem::path watched_root, ActivityCallback on_activity);

  void on_modified(const platform::FileSystemEvent& event) override;
  void on_created(const platform::FileSystemEvent& event) override;
  void on_deleted(const platform::FileSystemEvent& event) override;

 private:
  void emit(const std::string& path, platform::FileEvent event_type);
  void store_hash(const std::string& path, const std::string& hash);

  std::filesystem::path watched_root_;
  ActivityCallback on_activity_;
  // Fingerprints in order of first insertion, bounded by HASH_CACHE_MAX.
  std::list<std::pair<std::string, std::string>> hashes_;
  std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator>
      hash_index_;
};

}  // namespace detail

// Turns file changes under the watched roots into FileActivity records. One
// observer for all roots, one handler per root. Started once; start and stop
// are called from one controlling thread (the agent thread or the main
// thread), never from the callback.
class Watcher {
 public:
  // `observer` is the platform's file observer (Env::make_file_observer).
  Watcher(std::vector<std::filesystem::path> roots, ActivityCallback on_activity,
          std::unique_ptr<platform::FileObserver> observer);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Schedules every existing root and starts the observer; returns once the
  // watches are in place.
  void start();
  // Stops the observer and waits for its thread: no record is delivered
  // after it returns. Again on a stopped watcher it only logs again.
  void stop();
  // The observer's watches, missing roots included. Any thread.
  platform::WatchHealth health() const { return observer_->health(); }
  // Once a cycle: roots gone or back without an event to say it (a disk
  // mounted again) are found. Does not block; any thread.
  void recheck() { observer_->recheck(); }

 private:
  std::vector<std::filesystem::path> roots_;
  ActivityCallback on_activity_;
  std::unique_ptr<platform::FileObserver> observer_;
};

}  // namespace pemberlux::projects
