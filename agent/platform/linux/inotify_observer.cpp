#include "agent/platform/linux/inotify_observer.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "agent/support/log.h"

namespace pemberlux::platform {

namespace linux_desktop {

namespace {

constexpr uint32_t WATCH_MASK = IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                IN_EXCL_UNLINK;
// On the nearest existing parent of a missing root: the folders that come
// on the way back to it, and the parent's own going.
constexpr uint32_t PARENT_MASK =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// How long the second half of a directory rename may lag behind the first
// before the directory counts as moved out of the watched folders.
constexpr int MOVE_PAIR_WAIT_MS = 20;

constexpr auto logger = support::unit_logger<"watcher">;

// Whether the directory's file system gives every directory a link count of 2
// plus its number of subdirectories. Others (Btrfs: always 1; some FUSE file
// systems: always 2) do not say whether a directory has subdirectories.
bool counts_subdirectories(int dir_fd) {
  struct statfs fs {};
  if (::fstatfs(dir_fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string errno_text(int err) {
  return std::strerror(err);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The lexical parent ("/a/b/" → "/a"); "/" for "/" and for "/a".
std::string parent_of(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

// The component of `path` right below its ancestor `dir` ("/a", "/a/b/c" → "b").
std::string next_component(const std::string& dir, const std::string& path) {
  std::string rest = path.substr(std::min(path.size(), dir.size()));
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  return rest.substr(0, rest.find('/'));
}

}  // namespace

InotifyObserver::InotifyObserver() = default;

InotifyObserver::~InotifyObserver() {
  stop();
}

void InotifyObserver::schedule(std::shared_ptr<FileSystemEventHandler> handler,
                               const std::string& root, const WatchOptions& options) {
  std::lock_guard lock(lock_);
  if (started_) {
    logger()->warn("Cannot watch {} once the observer runs", root);
    return;
  }
  auto r = std::make_unique<Root>();
  r->text = root;
  r->handler = std::move(handler);
  r->recursive = options.recursive;
  r->excluded.insert(options.excluded_directory_names.begin(),
                     options.excluded_directory_names.end());
  roots_.push_back(std::move(r));
}

void InotifyObserver::start() {
  std::lock_guard lock(lock_);
  if (started_) return;
  started_ = true;
  inotify_fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_fd_) {
    logger()->error("Could not start the file observer: {}", errno_text(errno));
    return;
  }
  wake_fd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  recheck_fd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_fd_ || !recheck_fd_) {
    logger()->error("Could not start the file observer: {}", errno_text(errno));
    inotify_fd_.reset();
    wake_fd_.reset();
    recheck_fd_.reset();
    return;
  }
  // Without it, missing roots come back at a recheck only.
  parent_fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!parent_fd_) logger()->warn("Cannot watch for missing folders: {}", errno_text(errno));
  for (auto& r : roots_) watch_root(r.get(), nullptr);
  thread_ = std::thread([this] { run(); });
}

void InotifyObserver::stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    if (::write(wake_fd_.get(), &one, sizeof one) < 0) {
      logger()->error("Could not wake the file observer: {}", errno_text(errno));
    }
    thread_.join();
  }
  std::lock_guard lock(lock_);
  inotify_fd_.reset();
  parent_fd_.reset();
  wake_fd_.reset();
  recheck_fd_.reset();
  pending_moves_.clear();
  by_wd_.clear();
  waiting_on_.clear();
  for (auto& r : roots_) {
    r->top.reset();
    r->missing = false;
    r->parent_wd = -1;
  }
}

void InotifyObserver::recheck() {
  std::lock_guard lock(lock_);
  if (!recheck_fd_) return;
  uint64_t one = 1;
  if (::write(recheck_fd_.get(), &one, sizeof one) < 0) {
    logger()->error("Could not wake the file observer: {}", errno_text(errno));
  }
}

size_t InotifyObserver::watch_count() const {
  std::lock_guard lock(lock_);
  return by_wd_.size();
}

WatchHealth InotifyObserver::health() const {
  WatchHealth health{static_cast<long long>(watch_count()), limit_warned_.load(), {}};
  std::lock_guard lock(lock_);
  for (const auto& r : roots_) {
    if (r->missing) health.missing.push_back(r->text);
  }
  return health;
}

std::vector<std::string> InotifyObserver::watched_paths() const {
  std::lock_guard lock(lock_);
  std::vector<std::string> out;
  for (const auto& [wd, first] : by_wd_) {
    for (const Node* n = first; n != nullptr; n = n->same_wd) {
      if (!n->detached) out.push_back(path_of(n));
    }
  }
  return out;
}

InotifyObserver::Node* InotifyObserver::Children::find(std::string_view name) const {
  const auto it = lower_bound(name);
  return it != nodes_.end() && (*it)->name == name ? it->get() : nullptr;
}

InotifyObserver::Node* InotifyObserver::Children::add(std::unique_ptr<Node> child) {
  const auto at = lower_bound(child->name);
  return nodes_.insert(at, std::move(child))->get();
}

std::unique_ptr<InotifyObserver::Node> InotifyObserver::Children::take(std::string_view name) {
  const auto it = lower_bound(name);
  if (it == nodes_.end() || (*it)->name != name) return nullptr;
  const auto at = nodes_.begin() + (it - nodes_.cbegin());
  auto child = std::move(*at);
  nodes_.erase(at);
  if (nodes_.empty()) nodes_.shrink_to_fit();
  return child;
}

std::vector<std::unique_ptr<InotifyObserver::Node>>::const_iterator
InotifyObserver::Children::lower_bound(std::string_view name) const {
  return std::lower_bound(nodes_.begin(), nodes_.end(), name,
                          [](const std::unique_ptr<Node>& n, std::string_view key) {
                            return std::string_view(n->name) < key;
                          });
}

std::vector<InotifyObserver::Node*> InotifyObserver::nodes_of(Node* first) {
  std::vector<Node*> nodes;
  for (Node* n = first; n != nullptr; n = n->same_wd) nodes.push_back(n);
  return nodes;
}

std::string InotifyObserver::path_of(const Node* node) const {
  if (node->parent == nullptr) return node->name;
  return join(path_of(node->parent), node->name);
}

bool InotifyObserver::add_watch(Node* node, const std::string& path) {
  uint32_t mask = WATCH_MASK;
  // Links below a root are not followed (no loops, no trees outside the
  // root); a root given as a link is.
  if (node->parent != nullptr) mask |= IN_DONT_FOLLOW;
  int wd = ::inotify_add_watch(inotify_fd_.get(), path.c_str(), mask);
  if (wd < 0) {
    int err = errno;
    if (err == ENOSPC) {
      if (!limit_warned_) {
        limit_warned_ = true;
        logger()->warn(
            "Watch limit reached (fs.inotify.max_user_watches): {} and further folders are "
            "not watched, their file changes are not seen",
            path);
      }
    } else if (node->parent == nullptr) {
      logger()->warn("Could not watch {}: {}", path, errno_text(err));
    } else {
      logger()->debug("Could not watch {}: {}", path, errno_text(err));
    }
    return false;
  }
  node->wd = wd;
  node->same_wd = nullptr;
  Node** tail = &by_wd_[wd];
  while (*tail != nullptr) tail = &(*tail)->same_wd;
  *tail = node;
  return true;
}

bool InotifyObserver::add_tree(Node* top, const std::string& top_path,
                               std::vector<Delivery>* scan) {
  if (!add_watch(top, top_path)) return false;
  Root* root = top->root;
  if (!root->recursive) return true;

  std::vector<std::pair<Node*, std::string>> stack{{top, top_path}};
  while (!stack.empty()) {
    auto [node, path] = std::move(stack.back());
    stack.pop_back();
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) continue;
    int dfd = ::dirfd(dir);
    // Without a scan to report, a directory known to hold no subdirectory needs
    // its watch only: reading it would find nothing to watch. Most directories
    // of a source tree are such leaves, and reading them is most of the start.
    struct stat here {};
    const bool skip_leaves =
        scan == nullptr && ::fstat(dfd, &here) == 0 && counts_subdirectories(dfd);
    while (dirent* entry = ::readdir(dir)) {
      const char* n = entry->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      std::string name(n);
      std::string child_path = join(path, name);
      if (type != DT_DIR) {
        if (scan) scan->push_back({root, Kind::created, std::move(child_path), false});
        continue;
      }
      if (scan) scan->push_back({root, Kind::created, child_path, true});
      if (root->excluded.contains(name) || node->children.contains(name)) continue;
      auto child = std::make_unique<Node>();
      child->root = root;
      child->parent = node;
      child->name = name;
      if (!add_watch(child.get(), child_path)) continue;
      Node* raw = node->children.add(std::move(child));
      // Tested after the watch is in place: a subdirectory made later is
      // reported by it. A mount point (another device) is always read.
      struct stat st {};
      if (skip_leaves && ::fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
          st.st_nlink == 2 && st.st_dev == here.st_dev) {
        continue;
      }
      stack.emplace_back(raw, std::move(child_path));
    }
    ::closedir(dir);
  }
  return true;
}

bool InotifyObserver::watch_root(Root* root, std::vector<Delivery>* scan) {
  root->top = std::make_unique<Node>();
  root->top->root = root;
  root->top->name = root->text;
  struct stat st {};
  if (::stat(root->text.c_str(), &st) != 0 || !add_tree(root->top.get(), root->text, scan)) {
    root->top.reset();
    return false;
  }
  root->dev = st.st_dev;
  root->ino = st.st_ino;
  return true;
}

void InotifyObserver::root_gone(Root* root, std::vector<Delivery>& out) {
  if (root->top) {
    remove_subtree(root->top.get());
    root->top.reset();
  }
  if (root->missing) return;
  root->missing = true;
  logger()->warn("Watched folder is gone: {} — it is watched again once it is back", root->text);
  await_root(root, out);
}

void InotifyObserver::release_parent_watch(Root* root) {
  const int wd = std::exchange(root->parent_wd, -1);
  if (wd < 0) return;
  auto it = waiting_on_.find(wd);
  if (it == waiting_on_.end()) return;
  std::erase(it->second, root);
  if (it->second.empty()) {
    waiting_on_.erase(it);
    // Fails harmlessly when the kernel already dropped the watch.
    ::inotify_rm_watch(parent_fd_.get(), wd);
  }
}

void InotifyObserver::await_root(Root* root, std::vector<Delivery>& out) {
  release_parent_watch(root);
  // Each turn finds a folder made since the last one; a tree made faster
  // than that is left to the next recheck.
  for (int turn = 0; turn < 64; ++turn) {
    if (is_directory(root->text)) {
      if (!watch_root(root, &out)) return;  // said why; tried again at a recheck
      root->missing = false;
      logger()->info("Watched folder is back: {} — watching it again", root->text);
      return;
    }
    if (!parent_fd_) return;
    std::string parent = parent_of(root->text);
    while (parent != "/" && parent != "." && !is_directory(parent)) parent = parent_of(parent);
    const int wd = ::inotify_add_watch(parent_fd_.get(), parent.c_str(), PARENT_MASK);
    if (wd < 0) {
      logger()->debug("Could not watch {} for {}: {}", parent, root->text, errno_text(errno));
      return;
    }
    root->parent_wd = wd;
    root->awaited = next_component(parent, root->text);
    waiting_on_[wd].push_back(root);
    // A folder made between the look and the watch is seen by neither.
    if (!is_directory(parent + (parent == "/" ? "" : "/") + root->awaited)) return;
    release_parent_watch(root);
  }
}

void InotifyObserver::check_roots(std::vector<Delivery>& out) {
  for (auto& r : roots_) {
    if (r->missing) {
      await_root(r.get(), out);
      continue;
    }
    if (!r->top) continue;  // refused at start
    struct stat st {};
    if (::stat(r->text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != r->dev ||
        st.st_ino != r->ino) {
      root_gone(r.get(), out);
    }
  }
}

void InotifyObserver::read_parent_events(std::vector<Delivery>& out) {
  alignas(inotify_event) char buffer[16 * 1024];
  while (true) {
    ssize_t n = ::read(parent_fd_.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) logger()->error("Could not read file events: {}", errno_text(errno));
      return;
    }
    if (n <= 0) return;
    std::lock_guard lock(lock_);
    for (char* p = buffer; p < buffer + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        check_roots(out);
        continue;
      }
      auto it = waiting_on_.find(ev->wd);
      if (it == waiting_on_.end()) continue;
      const std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
      // Copied: taking up a root changes the list.
      const std::vector<Root*> roots = it->second;
      for (Root* r : roots) {
        if (r->parent_wd != ev->wd) continue;
        const bool on_the_way =
            (ev->mask & (IN_CREATE | IN_MOVED_TO)) && (ev->mask & IN_ISDIR) && name == r->awaited;
        if (on_the_way || (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))) {
          await_root(r, out);
        }
      }
    }
  }
}

void InotifyObserver::add_child_tree(Node* parent, const std::string& name, const std::string& path,
                                     std::vector<Delivery>& scan) {
  auto child = std::make_unique<Node>();
  child->root = parent->root;
  child->parent = parent;
  child->name = name;
  Node* raw = parent->children.add(std::move(child));
  if (!add_tree(raw, path, &scan)) parent->children.take(name);
}

void InotifyObserver::forget_watch(int wd, Node* node) {
  auto it = by_wd_.find(wd);
  if (it == by_wd_.end()) return;
  for (Node** link = &it->second; *link != nullptr; link = &(*link)->same_wd) {
    if (*link == node) {
      *link = node->same_wd;
      break;
    }
  }
  node->same_wd = nullptr;
  if (it->second == nullptr) {
    by_wd_.erase(it);
    // Fails harmlessly when the kernel already dropped the watch.
    ::inotify_rm_watch(inotify_fd_.get(), wd);
  }
}

void InotifyObserver::remove_subtree(Node* node) {
  std::vector<Node*> stack{node};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    if (n->wd >= 0) forget_watch(n->wd, n);
    n->wd = -1;
    for (const auto& child : n->children) stack.push_back(child.get());
  }
}

void InotifyObserver::drop_pending_moves() {
  for (auto& [cookie, nodes] : pending_moves_) {
    for (auto& n : nodes) remove_subtree(n.get());
  }
  pending_moves_.clear();
}

void InotifyObserver::handle_event(int wd, uint32_t mask, uint32_t cookie, const std::string& name,
                                   std::vector<Delivery>& out) {
  if (mask & IN_Q_OVERFLOW) {
    if (!overflow_warned_) {
      overflow_warned_ = true;
      logger()->warn(
          "File event queue overflowed (fs.inotify.max_queued_events): changes made meanwhile "
          "were lost and are not reported");
    }
    return;
  }
  if (mask & IN_IGNORED) {
    watch_gone(wd, out);
    return;
  }
  auto it = by_wd_.find(wd);
  if (it == by_wd_.end()) return;
  if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
    // Below a root, the parent's events say it (IN_IGNORED follows a
    // deletion); a root's own folder has no watched parent to say it.
    for (Node* n : nodes_of(it->second)) {
      if (n == n->root->top.get()) root_gone(n->root, out);
    }
    return;
  }
  if (name.empty()) return;
  const bool is_dir = mask & IN_ISDIR;
  const std::vector<Node*> nodes = nodes_of(it->second);
  for (Node* node : nodes) {
    if (node->detached) continue;
    Root* root = node->root;
    std::string path = join(path_of(node), name);
    if (mask & IN_CLOSE_WRITE) {
      if (!is_dir) out.push_back({root, Kind::modified, path, false});
    } else if (mask & IN_CREATE) {
      out.push_back({root, Kind::created, path, is_dir});
      if (is_dir && root->recursive && !root->excluded.contains(name) &&
          !node->children.contains(name)) {
        add_child_tree(node, name, path, out);
      }
    } else if (mask & IN_DELETE) {
      out.push_back({root, Kind::deleted, path, is_dir});
      if (is_dir) remove_child(node, name);
    } else if (mask & IN_MOVED_FROM) {
      if (is_dir) directory_moved_out(node, name, cookie);
    } else if (mask & IN_MOVED_TO) {
      if (is_dir) {
        directory_moved_in(node, name, path, cookie, out);
      } else {
        out.push_back({root, Kind::modified, path, false});
      }
    }
  }
}

void InotifyObserver::watch_gone(int wd, std::vector<Delivery>& out) {
  // The directory is gone (or its watch was removed): drop what hung on it.
  auto it = by_wd_.find(wd);
  if (it == by_wd_.end()) return;
  const std::vector<Node*> nodes = nodes_of(it->second);
  for (Node* n : nodes) {
    if (n == n->root->top.get()) {
      root_gone(n->root, out);
      continue;
    }
    remove_subtree(n);
    if (n->parent != nullptr) n->parent->children.take(n->name);
  }
}

void InotifyObserver::remove_child(Node* node, const std::string& name) {
  if (const auto child = node->children.take(name)) remove_subtree(child.get());
}

void InotifyObserver::directory_moved_out(Node* node, const std::string& name, uint32_t cookie) {
  // Kept aside until its IN_MOVED_TO names where it went.
  if (std::unique_ptr<Node> moved = node->children.take(name)) {
    moved->parent = nullptr;
    moved->detached = true;
    pending_moves_[cookie].push_back(std::move(moved));
  }
}

void InotifyObserver::directory_moved_in(Node* node, const std::string& name,
                                         const std::string& path, uint32_t cookie,
                                         std::vector<Delivery>& out) {
  Root* root = node->root;
  std::unique_ptr<Node> moved;
  if (auto p = pending_moves_.find(cookie); p != pending_moves_.end()) {
    auto& list = p->second;
    for (auto m = list.begin(); m != list.end(); ++m) {
      if ((*m)->root == root) {
        moved = std::move(*m);
        list.erase(m);
        break;
      }
    }
    if (list.empty()) pending_moves_.erase(p);
  }
  // A directory renamed over an empty one replaces it.
  remove_child(node, name);
  if (!root->recursive || root->excluded.contains(name)) {
    if (moved) remove_subtree(moved.get());
    return;
  }
  if (moved) {
    moved->parent = node;
    moved->name = name;
    moved->detached = false;
    node->children.add(std::move(moved));
  } else {
    // Moved in from outside the watched tree: like a new directory.
    out.push_back({root, Kind::created, path, true});
    add_child_tree(node, name, path, out);
  }
}

void InotifyObserver::read_events(std::vector<Delivery>& out) {
  alignas(inotify_event) char buffer[64 * 1024];
  while (true) {
    ssize_t n = ::read(inotify_fd_.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) logger()->error("Could not read file events: {}", errno_text(errno));
      return;
    }
    if (n == 0) return;
    std::lock_guard lock(lock_);
    for (char* p = buffer; p < buffer + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
      handle_event(ev->wd, ev->mask, ev->cookie, name, out);
      p += sizeof(inotify_event) + ev->len;
    }
    if (static_cast<size_t>(n) < sizeof buffer / 2) return;
  }
}

void InotifyObserver::deliver(const std::vector<Delivery>& deliveries) {
  for (const auto& d : deliveries) {
    FileSystemEvent event{d.path, d.is_directory};
    try {
      switch (d.kind) {
        case Kind::created:
          d.root->handler->on_created(event);
          break;
        case Kind::modified:
          d.root->handler->on_modified(event);
          break;
        case Kind::deleted:
          d.root->handler->on_deleted(event);
          break;
      }
    } catch (const std::exception& e) {
      logger()->error("Could not handle the file event for {}: {}", d.path, e.what());
    } catch (...) {
      logger()->error("Could not handle the file event for {}: unknown error", d.path);
    }
  }
}

void InotifyObserver::run() {
  std::vector<Delivery> deliveries;
  while (true) {
    bool waiting_for_move;
    {
      std::lock_guard lock(lock_);
      waiting_for_move = !pending_moves_.empty();
    }
    pollfd fds[4] = {{wake_fd_.get(), POLLIN, 0},
                     {inotify_fd_.get(), POLLIN, 0},
                     {parent_fd_.get(), POLLIN, 0},  // ignored by poll while -1
                     {recheck_fd_.get(), POLLIN, 0}};
    int rc = ::poll(fds, 4, waiting_for_move ? MOVE_PAIR_WAIT_MS : -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      logger()->error("File observer stopped on a failed wait: {}", errno_text(errno));
      return;
    }
    if (fds[0].revents != 0) return;
    if (rc == 0) {
      std::lock_guard lock(lock_);
      drop_pending_moves();
      continue;
    }
    deliveries.clear();
    if (fds[1].revents != 0) read_events(deliveries);
    if (fds[2].revents != 0) read_parent_events(deliveries);
    if (fds[3].revents != 0) {
      uint64_t count = 0;
      if (::read(recheck_fd_.get(), &count, sizeof count) < 0 && errno != EAGAIN) {
        logger()->error("Could not read the recheck request: {}", errno_text(errno));
      }
      std::lock_guard lock(lock_);
      check_roots(deliveries);
    }
    deliver(deliveries);
  }
}

}  // namespace linux_desktop
}  // namespace pemberlux::platform
