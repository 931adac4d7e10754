#include "agent/platform/linux/inotify_observer.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace pemberlux::platform::linux_impl {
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

}  // namespace
}  // namespace pemberlux::platform::linux_impl
