#include "agent/platform/linux/inotify_observer.h"

#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace pemberlux::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;
using testing::ScratchDir;
using testing::wait_until;

struct Seen {
  std::string kind;
  std::string path;
  bool is_directory;
  bool operator==(const Seen&) const = default;
};
void PrintTo(const Seen& s, std::ostream* os) {
  *os << s.kind << " " << s.path << (s.is_directory ? " (dir)" : "");
}

class Recorder final : public FileSystemEventHandler {
 public:
  void on_created(const FileSystemEvent& e) override { add("created", e); }
  void on_modified(const FileSystemEvent& e) override { add("modified", e); }
  void on_deleted(const FileSystemEvent& e) override { add("deleted", e); }

  // Waits (up to 20 s) until `what` has been seen.
  bool wait_for(const Seen& what) {
    std::unique_lock lock(lock_);
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return std::find(seen_.begin(), seen_.end(), what) != seen_.end(); });
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(lock_);
    return seen_;
  }

 private:
  void add(const char* kind, const FileSystemEvent& e) {
    std::lock_guard lock(lock_);
    seen_.push_back({kind, e.src_path, e.is_directory});
    cv_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

void touch(const fs::path& p) {
  std::ofstream(p) << "x";
}

TEST(InotifyObserverTest, PathsBeginWithRootAsScheduled) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "real" / "sub");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  const std::string root = (dir.path() / "link").string() + "/";  // a link, with a trailing "/"
  auto recorder = std::make_shared<Recorder>();
  InotifyObserver observer;
  observer.schedule(recorder, root, {});
  observer.start();

  touch(dir.path() / "real" / "sub" / "a.ts");
  EXPECT_TRUE(recorder->wait_for({"modified", root + "sub/a.ts", false}));
  fs::create_directory(dir.path() / "real" / "new");
  EXPECT_TRUE(recorder->wait_for({"created", root + "new", true}));
  fs::remove(dir.path() / "real" / "new");
  EXPECT_TRUE(recorder->wait_for({"deleted", root + "new", true}));
  observer.stop();
  for (const auto& s : recorder->seen()) EXPECT_EQ(s.path.rfind(root, 0), 0u) << s.path;
}

TEST(InotifyObserverTest, WatchesFollowTheTree) {
  ScratchDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "a" / "b");
  fs::create_directories(root / "skip" / "inner");
  fs::create_directory_symlink(dir.path(), root / "loop");  // links are not followed
  auto recorder = std::make_shared<Recorder>();
  InotifyObserver observer;
  observer.schedule(recorder, root.string(), {.excluded_directory_names = {"skip"}});
  observer.start();
  EXPECT_EQ(observer.watch_count(), 3u);  // root, a, a/b

  // Moved out of the watched tree: its watches go once the move is known to
  // have no second half here.
  fs::rename(root / "a", dir.path() / "away");
  wait_until([&] { return observer.watch_count() == 1; }, std::chrono::seconds(10));
  EXPECT_EQ(observer.watch_count(), 1u);
  touch(dir.path() / "away" / "b" / "x.ts");

  fs::create_directories(root / "c" / "d");
  // Reported once its watch is in place, whether the scan of c or its own
  // creation event found it.
  EXPECT_TRUE(recorder->wait_for({"created", (root / "c" / "d").string(), true}));
  touch(root / "c" / "d" / "y.ts");
  EXPECT_TRUE(recorder->wait_for({"modified", (root / "c" / "d" / "y.ts").string(), false}));
  EXPECT_EQ(observer.watch_count(), 3u);  // root, c, c/d
  fs::remove_all(root / "c");
  EXPECT_TRUE(recorder->wait_for({"deleted", (root / "c").string(), true}));
  wait_until([&] { return observer.watch_count() == 1; }, std::chrono::seconds(10));
  EXPECT_EQ(observer.watch_count(), 1u);
  observer.stop();
  observer.stop();  // harmless again
  EXPECT_THAT(recorder->seen(),
              Not(Contains(::testing::Field(&Seen::path, ::testing::HasSubstr("x.ts")))));
}

// A folder inside another watched folder: one kernel watch serves both
// trees, each root hears the events below it, a directory renamed inside
// stays watched in both, and a watch goes with the last tree that holds it.
TEST(InotifyObserverTest, NestedRootsShareTheirWatches) {
  ScratchDir dir;
  const fs::path outer = dir.path() / "outer";
  const fs::path inner = outer / "inner";
  fs::create_directories(inner / "deep");
  auto outer_seen = std::make_shared<Recorder>();
  auto inner_seen = std::make_shared<Recorder>();
  InotifyObserver observer;
  observer.schedule(outer_seen, outer.string(), {});
  observer.schedule(inner_seen, inner.string(), {});
  observer.start();
  EXPECT_EQ(observer.watch_count(), 3u);  // outer, inner, deep: two of them shared
  EXPECT_EQ(observer.watched_paths().size(), 5u);

  fs::rename(inner / "deep", inner / "renamed");
  touch(inner / "renamed" / "x.ts");
  const Seen saved{"modified", (inner / "renamed" / "x.ts").string(), false};
  EXPECT_TRUE(outer_seen->wait_for(saved));
  EXPECT_TRUE(inner_seen->wait_for(saved));
  EXPECT_EQ(observer.watch_count(), 3u);

  fs::remove_all(inner / "renamed");
  const Seen gone{"deleted", (inner / "renamed").string(), true};
  EXPECT_TRUE(outer_seen->wait_for(gone));
  EXPECT_TRUE(inner_seen->wait_for(gone));
  wait_until([&] { return observer.watch_count() == 2; }, std::chrono::seconds(10));
  EXPECT_EQ(observer.watch_count(), 2u);
  EXPECT_EQ(observer.watched_paths().size(), 3u);
  observer.stop();
}

// Leaves (no subdirectory) sit beside folders with subdirectories at every
// depth; each directory gets its watch, also one that holds only files or a
// link to a directory, and a leaf that gains a subdirectory later.
TEST(InotifyObserverTest, EveryDirectoryOfAWideTreeIsWatched) {
  ScratchDir dir;
  const fs::path root = dir.path() / "root";
  std::vector<std::string> expected{root.string()};
  for (const char* rel : {"leaf", "files", "linked", "a", "a/leaf", "a/b", "a/b/c", "a/b/c/d",
                          "a/b/leaf1", "a/b/leaf2", "x", "x/y"}) {
    fs::create_directories(root / rel);
    expected.push_back((root / rel).string());
  }
  touch(root / "files" / "one.ts");
  touch(root / "a" / "b" / "c" / "d" / "two.ts");
  fs::create_directory_symlink(root / "a", root / "linked" / "to_a");  // not followed
  auto recorder = std::make_shared<Recorder>();
  InotifyObserver observer;
  observer.schedule(recorder, root.string(), {});
  observer.start();
  EXPECT_THAT(observer.watched_paths(), ::testing::UnorderedElementsAreArray(expected));

  fs::create_directory(root / "a" / "b" / "leaf1" / "later");
  EXPECT_TRUE(recorder->wait_for({"created", (root / "a/b/leaf1/later").string(), true}));
  touch(root / "a" / "b" / "leaf1" / "later" / "z.ts");
  EXPECT_TRUE(recorder->wait_for({"modified", (root / "a/b/leaf1/later/z.ts").string(), false}));
  touch(root / "a" / "b" / "c" / "d" / "two.ts");
  EXPECT_TRUE(recorder->wait_for({"modified", (root / "a/b/c/d/two.ts").string(), false}));
  observer.stop();
}

// A root whose folder goes is missing until it is back, however it comes:
// its nearest existing parent is watched and followed down; the files
// already in it are reported as created.
TEST(InotifyObserverTest, RootThatGoesIsWatchedAgainOnceItIsBack) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& top)> go;  // top: dir/a, above the root dir/a/b/root
    std::function<void(const fs::path& top)> come_back;
  } cases[] = {
      {"its tree made at once", [](const fs::path& top) { fs::remove_all(top); },
       [](const fs::path& top) {
         fs::create_directories(top / "b" / "root" / "src");
         touch(top / "b" / "root" / "src" / "kept.ts");
       }},
      {"one folder at a time", [](const fs::path& top) { fs::remove_all(top); },
       [](const fs::path& top) {
         fs::create_directory(top);
         fs::create_directory(top / "b");
         fs::create_directory(top / "b" / "root");
         fs::create_directory(top / "b" / "root" / "src");
         touch(top / "b" / "root" / "src" / "kept.ts");
       }},
      {"its parent goes after it",
       [](const fs::path& top) {
         fs::remove_all(top / "b" / "root");
         fs::remove_all(top);
       },
       [](const fs::path& top) {
         fs::create_directories(top / "b");
         fs::create_directories(top / "elsewhere" / "src");
         touch(top / "elsewhere" / "src" / "kept.ts");
         fs::rename(top / "elsewhere", top / "b" / "root");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path top = dir.path() / "a";
    const fs::path root = top / "b" / "root";
    fs::create_directories(root / "src");
    auto recorder = std::make_shared<Recorder>();
    InotifyObserver observer;
    observer.schedule(recorder, root.string(), {});
    observer.start();
    EXPECT_EQ(observer.watch_count(), 2u);
    EXPECT_TRUE(observer.health().missing.empty());

    c.go(top);
    ASSERT_TRUE(
        wait_until([&] { return !observer.health().missing.empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(observer.health().missing, std::vector<std::string>{root.string()});
    EXPECT_EQ(observer.watch_count(), 0u);

    c.come_back(top);
    EXPECT_TRUE(recorder->wait_for({"created", (root / "src" / "kept.ts").string(), false}));
    EXPECT_TRUE(observer.health().missing.empty());
    EXPECT_EQ(observer.watch_count(), 2u);
    touch(root / "src" / "kept.ts");
    EXPECT_TRUE(recorder->wait_for({"modified", (root / "src" / "kept.ts").string(), false}));
    observer.stop();
  }
}

// A file system mounted at a path.
class Mount {
 public:
  explicit Mount(const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=1m") != 0) error_ = errno;
  }
  ~Mount() { unmount(); }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  int error() const { return error_; }
  void unmount() {
    if (error_ == 0 && !unmounted_) unmounted_ = ::umount(at_.c_str()) == 0;
  }

 private:
  fs::path at_;
  int error_ = 0;
  bool unmounted_ = false;
};

// An unmounted disk: the root goes with it, and no event tells that it is
// back once the disk is mounted again; the next recheck finds it.
TEST(InotifyObserverTest, RootOnAnUnmountedDiskIsWatchedAgainAtTheRecheckAfterItsReturn) {
  for (const char* below : {"", "proj"}) {  // the mount point itself, a folder on the disk
    SCOPED_TRACE(std::string("root: mount point/") + below);
    ScratchDir dir;
    const fs::path disk = dir.path() / "disk";
    const fs::path root = disk / below;
    std::optional<Mount> first(disk);
    if (first->error() == EPERM) GTEST_SKIP() << "mounting needs privileges here";
    ASSERT_EQ(first->error(), 0) << std::strerror(first->error());
    fs::create_directories(root);
    auto recorder = std::make_shared<Recorder>();
    InotifyObserver observer;
    observer.schedule(recorder, root.string(), {});
    observer.start();

    first->unmount();
    if (*below != '\0') {
      ASSERT_TRUE(
          wait_until([&] { return !observer.health().missing.empty(); }, std::chrono::seconds(20)));
    }
    Mount second(disk);
    ASSERT_EQ(second.error(), 0);
    fs::create_directories(root);
    touch(root / "on_disk.ts");
    observer.recheck();
    EXPECT_TRUE(recorder->wait_for({"created", (root / "on_disk.ts").string(), false}));
    EXPECT_TRUE(observer.health().missing.empty());
    touch(root / "on_disk.ts");
    EXPECT_TRUE(recorder->wait_for({"modified", (root / "on_disk.ts").string(), false}));
    observer.stop();
  }
}

}  // namespace
}  // namespace pemberlux::platform::linux_desktop
