#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pemberlux::platform {

// How a file changed, as the watcher classifies it: written with content it
// had not seen ("edit"), written unchanged ("save"), created or deleted.
enum class FileEvent { edit, save, create, deletion };

// "edit", "save", "create" or "delete": the text the panel and the log show.
constexpr std::string_view file_event_text(FileEvent event) {
  switch (event) {
    case FileEvent::save:
      return "save";
    case FileEvent::create:
      return "create";
    case FileEvent::deletion:
      return "delete";
    case FileEvent::edit:
      break;
  }
  return "edit";
}

// One change below a scheduled root. `src_path` begins with the root's text as
// it was scheduled.
struct FileSystemEvent {
  std::string src_path;
  bool is_directory = false;
};

// Receives the changes below one root. Called on the observer's dispatch
// thread only, one event at a time, in the order the changes were seen.
// Moves and renames are not a kind of their own: an observer reports what the
// move means for the files (a file moved into place is a modification). An
// exception thrown by a handler is logged with the path and the observer goes
// on with the next event.
class FileSystemEventHandler {
 public:
  virtual ~FileSystemEventHandler() = default;
  virtual void on_created(const FileSystemEvent& /*event*/) {}
  virtual void on_modified(const FileSystemEvent& /*event*/) {}
  virtual void on_deleted(const FileSystemEvent& /*event*/) {}
};

struct WatchOptions {
  bool recursive = true;
  // Directories with one of these names are not watched (with everything
  // below them). Only a hint: a backend that cannot skip them still reports
  // their changes, and handlers filter anyway.
  std::vector<std::string> excluded_directory_names;
};

// How an observer's watches stand, for the status.
struct WatchHealth {
  long long watches = 0;   // directories watched
  bool limit_hit = false;  // the system's watch limit left some unwatched
  // Roots that went away while watched (deleted, moved, unmounted), as
  // scheduled; each is watched again, with a scan, once it is back.
  std::vector<std::string> missing;
};

// A recursive file-system observer: several roots, one dispatch thread.
// schedule, start and stop are called from one controlling thread (never from
// a handler). Failures (a root that cannot be watched, the system's watch
// limit, lost events) are logged; no exception leaves these calls.
class FileObserver {
 public:
  virtual ~FileObserver() = default;
  // Before start. `root` is an existing directory's path text.
  virtual void schedule(std::shared_ptr<FileSystemEventHandler> handler, const std::string& root,
                        const WatchOptions& options) = 0;
  // Sets up the watches (changes made after start returns are reported) and
  // starts the dispatch thread.
  virtual void start() = 0;
  // Wakes and joins the dispatch thread: no handler runs after it returns.
  // Harmless when not started or already stopped.
  virtual void stop() = 0;
  // What the observer watches now. Any thread.
  virtual WatchHealth health() const { return {}; }
  // Asks for a look at every root: a missing one that is back is watched
  // again, one replaced or remounted in place is watched anew. Changes that
  // events show are followed without it; this catches those they cannot
  // (a disk mounted again). Does not block; any thread.
  virtual void recheck() {}
};

}  // namespace pemberlux::platform
