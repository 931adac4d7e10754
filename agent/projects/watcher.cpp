/*
 * Turns raw file events under the watched roots into activity records that carry a project and its
 * identity. The watcher gives each existing root its own handler on one shared observer, which is
 * started after the handlers are scheduled. A handler drops directories and untracked paths, then
 * uses a table of content hashes to tell a real edit from a save that changed nothing. What
 * remains goes through project detection, and the callback receives it only if a project is found.
 */
#include "agent/projects/watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "agent/projects/detector.h"
#include "agent/projects/file_rules.h"
#include "agent/support/crypto.h"
#include "agent/support/log.h"
#include "agent/support/pure_path.h"
#include "agent/support/text.h"
#include "agent/support/unique_fd.h"

namespace pemberlux::projects {

namespace fs = std::filesystem;

namespace {

constexpr auto logger = support::unit_logger<"watcher">;

}  // namespace

namespace detail {

bool should_ignore(std::string_view path, std::string_view watched_root) {
  auto parts = support::pure_parts(path);
  if (parts.empty() || !projects::is_tracked_extension(support::extension(parts.back())))
    return true;
  // Skips the root's own components: with root /srv/tmp/x and file /srv/tmp/x/src/a.cpp, only src
  // and a.cpp are checked. A path outside the root has every component checked.
  const size_t below =
      support::pure_is_within(path, watched_root) ? support::pure_parts(watched_root).size() : 0;
  for (size_t i = below; i < parts.size(); ++i) {
    if (projects::is_ignored_directory(parts[i])) return true;
  }
  return false;
}

std::string file_hash(const std::string& path) {
  // Non-blocking, so that a FIFO with a tracked name cannot hold the
  // observer's thread.
  const support::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return "";
  auto buffer = std::make_unique<unsigned char[]>(HASH_READ_LIMIT);
  size_t total = 0;
  while (total < HASH_READ_LIMIT) {
    // A read may return fewer bytes than asked, so each pass appends after the bytes already held
    // and asks only for what remains of the limit.
    ssize_t n = ::read(file.get(), buffer.get() + total, HASH_READ_LIMIT - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;  // a FIFO without a writer
      return "";
    }
    // An empty file ends here with total 0 and still gets a real digest, so "" is left to mean
    // failure.
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  try {
    return support::md5_hex(buffer.get(), total);
  } catch (const std::exception& e) {
    // Without a hash the save still counts, as an edit.
    logger()->error("Cannot hash {}: {}", path, e.what());
    return "";
  }
}

ProjectHandler::ProjectHandler(fs::path watched_root, ActivityCallback on_activity)
    : watched_root_(std::move(watched_root)), on_activity_(std::move(on_activity)) {}

void ProjectHandler::on_modified(const platform::FileSystemEvent& event) {
  if (event.is_directory) return;
  const std::string& path = event.src_path;
  if (should_ignore(path, watched_root_.string())) return;
  std::string hash = file_hash(path);
  auto it = hash_index_.find(path);
  // Must be decided before store_hash overwrites the old value, or every readable file would look
  // unchanged. A path not in the table, or one that could not be hashed, counts as an edit. A
  // change beyond the first 65536 bytes leaves the hash equal and counts as a save.
  bool unchanged = !hash.empty() && it != hash_index_.end() && it->second->second == hash;
  if (!hash.empty()) store_hash(path, hash);
  emit(path, unchanged ? platform::FileEvent::save : platform::FileEvent::edit);
}

void ProjectHandler::on_created(const platform::FileSystemEvent& event) {
  if (event.is_directory) return;
  const std::string& path = event.src_path;
  if (should_ignore(path, watched_root_.string())) return;
  std::string hash = file_hash(path);
  // Seeds the table, so a following modify event with the same content is reported as a save, not
  // an edit.
  if (!hash.empty()) store_hash(path, hash);
  emit(path, platform::FileEvent::create);
}

void ProjectHandler::on_deleted(const platform::FileSystemEvent& event) {
  if (event.is_directory) return;
  const std::string& path = event.src_path;
  if (should_ignore(path, watched_root_.string())) return;
  if (auto it = hash_index_.find(path); it != hash_index_.end()) {
    // The list node goes first because its iterator is read from the index entry erased next.
    hashes_.erase(it->second);
    hash_index_.erase(it);
  }
  emit(path, platform::FileEvent::deletion);
}

void ProjectHandler::store_hash(const std::string& path, const std::string& hash) {
  // A full table gives up its oldest entry first, even when `path` is in it.
  if (hashes_.size() >= HASH_CACHE_MAX) {
    // The index entry must go before the pop, since its key is read from the front node.
    hash_index_.erase(hashes_.front().first);
    hashes_.pop_front();
  }
  if (auto it = hash_index_.find(path); it != hash_index_.end()) {
    // Updating in place keeps the entry's position, so a frequently saved file still ages out by
    // first insertion.
    it->second->second = hash;
    return;
  }
  hashes_.emplace_back(path, hash);
  // List iterators survive insertions and removals of other nodes, which lets the index keep them.
  hash_index_.emplace(path, std::prev(hashes_.end()));
}

void ProjectHandler::emit(const std::string& path, platform::FileEvent event_type) {
  const std::string root = watched_root_.string();
  auto project = projects::detect_project(root, path);
  // A file without a project is dropped here, though its hash has already been updated.
  if (!project) return;
  std::string identity = projects::get_project_identity(path, root);
  FileActivity activity{path, *project, watched_root_, event_type, std::move(identity)};
  logger()->debug("File activity: project={} path={} type={}", activity.project, path,
                  platform::file_event_text(activity.event_type));
  on_activity_(activity);
}

}  // namespace detail

Watcher::Watcher(std::vector<fs::path> roots, ActivityCallback on_activity,
                 std::unique_ptr<platform::FileObserver> observer)
    : roots_(std::move(roots)),
      on_activity_(std::move(on_activity)),
      observer_(std::move(observer)) {}

Watcher::~Watcher() {
  // Never let the dispatch thread outlive the callback it calls.
  observer_->stop();
}

void Watcher::start() {
  platform::WatchOptions options;
  options.recursive = true;
  options.excluded_directory_names.assign(projects::IGNORED_DIRECTORIES.begin(),
                                          projects::IGNORED_DIRECTORIES.end());
  for (const auto& root : roots_) {
    std::error_code ec;
    // With the error code overload a failed check does not throw; that root is skipped like a
    // missing one and the others are still scheduled.
    if (!fs::exists(root, ec)) {
      logger()->warn("Watched folder does not exist, skipping: {}", root.string());
      continue;
    }
    observer_->schedule(std::make_shared<detail::ProjectHandler>(root, on_activity_), root.string(),
                        options);
    logger()->info("Watching folder: {}", root.string());
  }
  observer_->start();
  logger()->info("File system observer started ({} folders)", roots_.size());
}

void Watcher::stop() {
  observer_->stop();
  logger()->info("File system observer stopped");
}

}  // namespace pemberlux::projects
