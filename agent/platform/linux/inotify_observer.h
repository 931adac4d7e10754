#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/types.h>

#include "agent/platform/file_observer.h"
#include "agent/support/unique_fd.h"

namespace pemberlux::platform::linux_desktop {

// The file observer on inotify: one watch per directory (none in excluded
// directories), one dispatch thread, woken for stop through an eventfd.
//
// Event mapping: IN_CLOSE_WRITE of a file is a modification (one per save,
// not one per write); IN_CREATE a creation; IN_DELETE a deletion; a file
// IN_MOVED_TO is a modification of the target (an editor's atomic save);
// IN_MOVED_FROM of a file is nothing. A new directory gets its watch, then a
// scan that reports what is already in it as created; a renamed directory
// keeps its watches under the new path. Queue overflow and the watch limit are
// logged once each at WARNING and the observer goes on.
//
// A root that goes (deleted, moved away, its file system unmounted) is
// logged and its nearest existing parent is watched, on a second inotify
// instance, for the folders on the way back to it; once it is back it is
// watched again and scanned. recheck() looks at every root's folder on the
// dispatch thread, for what no event tells (a remount).
class InotifyObserver final : public FileObserver {
 public:
  InotifyObserver();
  ~InotifyObserver() override;
  InotifyObserver(const InotifyObserver&) = delete;
  InotifyObserver& operator=(const InotifyObserver&) = delete;

  void schedule(std::shared_ptr<FileSystemEventHandler> handler, const std::string& root,
                const WatchOptions& options) override;
  void start() override;
  void stop() override;
  void recheck() override;

  // The number of kernel watches held. Any thread.
  size_t watch_count() const;
  WatchHealth health() const override;
  // The paths of the watched directories, one per root that watches them.
  // Any thread.
  std::vector<std::string> watched_paths() const;

 private:
  struct Root;
  struct Node;
  // A directory's subdirectories, in name order. A sorted vector rather than
  // a map: a watched tree holds one node per directory, and a map's entry and
  // its copy of the name cost more than the node.
  class Children {
   public:
    Node* find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    Node* add(std::unique_ptr<Node> child);             // its name must be new here
    std::unique_ptr<Node> take(std::string_view name);  // null when absent
    auto begin() const { return nodes_.begin(); }
    auto end() const { return nodes_.end(); }

   private:
    std::vector<std::unique_ptr<Node>>::const_iterator lower_bound(std::string_view name) const;
    std::vector<std::unique_ptr<Node>> nodes_;
  };
  struct Node {
    Root* root = nullptr;
    Node* parent = nullptr;
    std::string name;  // the root's text for a root's top node
    int wd = -1;
    bool detached = false;  // between the two halves of a rename
    // The next node on the same watch (one directory in two roots).
    Node* same_wd = nullptr;
    Children children;
  };
  struct Root {
    std::string text;
    std::shared_ptr<FileSystemEventHandler> handler;
    bool recursive = true;
    std::unordered_set<std::string> excluded;
    std::unique_ptr<Node> top;
    // The folder watched, to tell it from another one in its place.
    dev_t dev = 0;
    ino_t ino = 0;
    bool missing = false;  // went away while watched
    int parent_wd = -1;    // while missing: the watch on its nearest parent
    std::string awaited;   // and the name of the next folder on the way
  };
  enum class Kind { created, modified, deleted };
  struct Delivery {
    Root* root;
    Kind kind;
    std::string path;
    bool is_directory;
  };

  void run();
  void read_events(std::vector<Delivery>& out);
  void read_parent_events(std::vector<Delivery>& out);
  void check_roots(std::vector<Delivery>& out);
  // The root's folder went: its tree goes, the wait for its return begins.
  void root_gone(Root* root, std::vector<Delivery>& out);
  // Watches the root again when its folder is there, else its nearest
  // existing parent for the next folder on the way to it.
  void await_root(Root* root, std::vector<Delivery>& out);
  bool watch_root(Root* root, std::vector<Delivery>* scan);
  void release_parent_watch(Root* root);
  void handle_event(int wd, uint32_t mask, uint32_t cookie, const std::string& name,
                    std::vector<Delivery>& out);
  void drop_pending_moves();
  void watch_gone(int wd, std::vector<Delivery>& out);
  void remove_child(Node* node, const std::string& name);
  void directory_moved_out(Node* node, const std::string& name, uint32_t cookie);
  void directory_moved_in(Node* node, const std::string& name, const std::string& path,
                          uint32_t cookie, std::vector<Delivery>& out);
  bool add_tree(Node* top, const std::string& top_path, std::vector<Delivery>* scan);
  // A new directory under `parent`: its node, watches and the scan of what is
  // already in it; the node goes again when it cannot be watched.
  void add_child_tree(Node* parent, const std::string& name, const std::string& path,
                      std::vector<Delivery>& scan);
  bool add_watch(Node* node, const std::string& path);
  void remove_subtree(Node* node);
  void forget_watch(int wd, Node* node);
  std::string path_of(const Node* node) const;
  // The nodes on one watch, copied: handling them may change the chain.
  static std::vector<Node*> nodes_of(Node* first);
  void deliver(const std::vector<Delivery>& deliveries);

  std::vector<std::unique_ptr<Root>> roots_;
  mutable std::mutex lock_;  // the trees and the watch table
  // Each watch's first node; the others follow through `same_wd`.
  std::unordered_map<int, Node*> by_wd_;
  // The roots waiting on each parent watch of parent_fd_.
  std::unordered_map<int, std::vector<Root*>> waiting_on_;
  // Directory nodes moved out of a watched folder, waiting for their
  // IN_MOVED_TO, by cookie.
  std::unordered_map<uint32_t, std::vector<std::unique_ptr<Node>>> pending_moves_;
  support::UniqueFd inotify_fd_;
  support::UniqueFd parent_fd_;  // watches on the parents of missing roots
  support::UniqueFd wake_fd_;
  support::UniqueFd recheck_fd_;  // recheck() asks the dispatch thread
  std::thread thread_;
  bool started_ = false;
  std::atomic<bool> limit_warned_{false};
  bool overflow_warned_ = false;
};

}  // namespace pemberlux::platform::linux_desktop
