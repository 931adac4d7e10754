/*
 * Checks folder watching at three levels: the path filter and content fingerprint alone, one
 * root's handler fed hand-made events on the test's own thread, and a complete Watcher on real
 * inotify. In the last group, records arrive on another thread and pass through a mutex-guarded
 * Collector that the test thread waits on and copies from. These tests mostly do without sleeps:
 * they write a fresh sentinel file and wait for its records, which proves that earlier changes
 * were handled. The fixture must therefore start the watcher before the changes under test, settle
 * before checking or clearing, and stop it before state its callback uses is gone.
 */
#include "agent/projects/watcher.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/platform/linux/inotify_observer.h"
#include "agent/projects/file_rules.h"
#include "agent/support/process.h"
#include "agent/support/unique_fd.h"
#include "tests/support/captured_log.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace pemberlux::projects {
namespace {

namespace fs = std::filesystem;
using platform::FileSystemEvent;
using platform::linux_desktop::InotifyObserver;
using ::testing::AnyOf;
using testing::CapturedLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ScratchDir;
using testing::wait_until;

// Truncating keeps an existing file's identity, so overwriting is a change in place, while a
// missing target becomes a new file. The stream closes on return, so the write is complete before
// the caller's next step.
void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// ---- the filter and the fingerprint ----

TEST(FilterTest, SuffixAndIgnoredDirectories) {
  // A path must pass two checks: a tracked suffix, and no ignored directory below the root.
  // Build/out.js is kept, so .js is tracked and build/out.js fails on its directory alone.
  struct Case {
    std::string path;
    bool ignored;
  } cases[] = {
      {"/w/p/main.ts", false},
      {"/w/p/.env", true},    // the leading dot does not start a suffix
      {"/w/p/..env", false},  // but a second one does
      {"/w/p/local.env", false},
      {"/w/p/Dockerfile", true},
      {"/w/p/api.dockerfile", false},
      {"/w/p/Main.TS", false},  // suffix lower-cased
      {"/w/p/notes.", true},
      {"/w/p/archive.tar.gz", true},  // only the last suffix counts
      {"/w/p/x.ts~", true},
      {"/w/p/x.ts___jb_tmp___", true},
      {"/w/p/build/out.js", true},
      {"/w/p/Build/out.js", false},  // directory names compare with exact case
      {"/w/p/src/node_modules/pkg/index.js", true},
      {"/w/p/build.ts", false},  // only directories are ignored by name
      {"/w/p/.git/hooks/pre-commit.sh", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::should_ignore(c.path, "/w"), c.ignored) << c.path;
  }
  // Only the components below the watched root count: the user chose the
  // root, whatever its own path is called.
  struct RootCase {
    // Directories are judged relative to the root. Under /tmp/w, p/main.ts has only the directory
    // p and is kept, while p/tmp/main.ts has p and tmp and is ignored. A trailing slash on the
    // root changes nothing.
    std::string root;
    std::string path;
    bool ignored;
  } roots[] = {
      {"/home/build/code", "/home/build/code/api/main.py", false},
      {"/srv/temp", "/srv/temp/app/main.ts", false},
      {"/tmp/w", "/tmp/w/p/main.ts", false},
      {"/tmp/w/", "/tmp/w/p/main.ts", false},
      {"/tmp/w", "/tmp/w/p/tmp/main.ts", true},
      {"/home/build/code", "/home/build/code/api/build/main.py", true},
      {"/w", "/elsewhere/tmp/main.ts", true},  // outside the root: every component
  };
  for (const auto& c : roots) {
    EXPECT_EQ(detail::should_ignore(c.path, c.root), c.ignored) << c.root << " " << c.path;
  }
}

// At most 65,536 bytes enter the digest, and the length is not mixed in. So 70,000 a's, the same
// with a b at offset 68,000, and exactly 65,536 a's all give one fingerprint.
TEST(FileHashTest, Md5OfFirst64KiB) {
  ScratchDir dir;
  write(dir.path() / "hello", "hello\n");
  write(dir.path() / "empty", "");
  std::string big(70000, 'a');
  write(dir.path() / "big", big);
  big[68000] = 'b';  // after the first 65,536 bytes
  write(dir.path() / "big2", big);
  write(dir.path() / "exact", std::string(65536, 'a'));

  // Literal digests pin the algorithm and the lower-case hex form; comparing two calls with each
  // other would not.
  EXPECT_EQ(detail::file_hash((dir.path() / "hello").string()), "b1946ac92492d2347c6235b4d2611184");
  EXPECT_EQ(detail::file_hash((dir.path() / "empty").string()), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(detail::file_hash((dir.path() / "big").string()),
            detail::file_hash((dir.path() / "exact").string()));
  EXPECT_EQ(detail::file_hash((dir.path() / "big").string()),
            detail::file_hash((dir.path() / "big2").string()));
  EXPECT_EQ(detail::file_hash((dir.path() / "missing").string()), "");
  EXPECT_EQ(detail::file_hash(dir.path().string()), "");  // a folder cannot be read as a file
  // A blocking open of a FIFO for reading waits for a writer. Without one, a non-blocking open
  // succeeds and the read meets end of file at once, hence the digest of zero bytes below.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  // A FIFO without a writer must not block the caller.
  EXPECT_EQ(detail::file_hash((dir.path() / "pipe").string()), "d41d8cd98f00b204e9800998ecf8427e");
}

// ---- one root's handler, driven directly ----

class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest()
      : root_(dir_.path() / "proj"),
        handler_(root_, [this](const FileActivity& a) { got_.push_back(a); }) {
    fs::create_directories(root_);
  }
  std::string path(const std::string& name) const { return (root_ / name).string(); }
  // The event types reported by `action`.
  std::vector<std::string> types(const std::function<void()>& action) {
    // got_ needs no lock here: the handler calls back before on_modified and its siblings return,
    // so the records are complete once `action` ends.
    got_.clear();
    action();
    std::vector<std::string> out;
    for (const auto& a : got_) out.emplace_back(platform::file_event_text(a.event_type));
    return out;
  }
  // These three only tell the handler that something happened; they do not touch the disk. A test
  // can thus report a deletion while the file is still there. The false marks the path as a file,
  // not a directory.
  void modified(const std::string& p) { handler_.on_modified(FileSystemEvent{p, false}); }
  void created(const std::string& p) { handler_.on_created(FileSystemEvent{p, false}); }
  void deleted(const std::string& p) { handler_.on_deleted(FileSystemEvent{p, false}); }

  // Members are built in this order: root_ needs dir_, and handler_ needs root_ and a callback
  // that fills got_. Keep handler_ last, so that it is also destroyed first.
  ScratchDir dir_;
  fs::path root_;
  std::vector<FileActivity> got_;
  detail::ProjectHandler handler_;
};

// For a file lying directly in the root, project and identity are both the root folder's name.
TEST_F(HandlerTest, RecordCarriesPathProjectRootAndIdentity) {
  write(path("a.ts"), "1");
  modified(path("a.ts"));
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0].path, path("a.ts"));
  EXPECT_EQ(got_[0].project, "proj");
  EXPECT_EQ(got_[0].watched_root, root_);
  EXPECT_EQ(got_[0].event_type, platform::FileEvent::edit);
  EXPECT_EQ(got_[0].identity, "proj");
}

TEST_F(HandlerTest, EditSaveCreateDelete) {
  const std::string a = path("a.ts");
  write(a, "1");
  // With no fingerprint stored, a modification counts as an edit, and the new fingerprint is kept.
  // The next event finds the same content and is a save; changing "1" to "2" makes it an edit
  // again.
  EXPECT_THAT(types([&] { modified(a); }), ElementsAre("edit"));
  EXPECT_THAT(types([&] { modified(a); }), ElementsAre("save"));
  write(a, "2");
  EXPECT_THAT(types([&] { modified(a); }), ElementsAre("edit"));

  const std::string b = path("b.py");
  write(b, "x");
  EXPECT_THAT(types([&] { created(b); }), ElementsAre("create"));
  EXPECT_THAT(types([&] { modified(b); }), ElementsAre("save"));  // unchanged since creation

  // A deleted file's fingerprint is forgotten.
  EXPECT_THAT(types([&] { deleted(b); }), ElementsAre("delete"));
  // The file is still on disk with the same content, so only the lost fingerprint can turn this
  // from save into edit.
  EXPECT_THAT(types([&] { modified(b); }), ElementsAre("edit"));
}

TEST_F(HandlerTest, UnreadableFileIsEditAndKeepsStoredFingerprint) {
  const std::string a = path("a.go");
  write(a, "readable");
  EXPECT_THAT(types([&] { modified(a); }), ElementsAre("edit"));
  // Replaced by a link to nowhere: cannot be opened (even by root).
  fs::rename(a, path("saved"));
  fs::create_symlink(root_ / "nowhere", a);
  EXPECT_THAT(types([&] { modified(a); }), ElementsAre("edit"));
  // Asked twice on purpose: if the first failed read had been stored as a fingerprint, the second
  // would match it and come out as save.
  EXPECT_THAT(types([&] { modified(a); }), ElementsAre("edit"));
  fs::remove(a);
  fs::rename(path("saved"), a);
  // The original content is back, so save proves that the failed reads neither replaced nor erased
  // the first fingerprint.
  EXPECT_THAT(types([&] { modified(a); }), ElementsAre("save"));
}

TEST_F(HandlerTest, DroppedEvents) {
  write(path("src/x.ts"), "1");
  write(path("README"), "1");
  write(path("build/y.ts"), "1");
  write(dir_.path() / "elsewhere" / "z.ts", "1");
  // Four grounds for dropping an event: it concerns a directory, whatever the event type; the name
  // has no suffix; a folder on the way is ignored; or the path lies beside the root.
  EXPECT_THAT(types([&] {
                handler_.on_modified(FileSystemEvent{path("src"), true});  // a directory
                handler_.on_created(FileSystemEvent{path("src"), true});
                handler_.on_deleted(FileSystemEvent{path("src"), true});
                modified(path("README"));
                created(path("build/y.ts"));
                modified((dir_.path() / "elsewhere" / "z.ts").string());  // not under the root
              }),
              IsEmpty());
}

TEST_F(HandlerTest, FingerprintTableKeepsThousandNewest) {
  // All files hold the same content, so an edit further down can only mean that the entry was
  // dropped, not that the content differs.
  for (int i = 0; i < 1000; ++i) {
    write(path("f" + std::to_string(i) + ".ts"), "same");
    created(path("f" + std::to_string(i) + ".ts"));
  }
  // The table is full: storing f5 again first drops f0, the earliest.
  EXPECT_THAT(types([&] { modified(path("f5.ts")); }), ElementsAre("save"));
  EXPECT_THAT(types([&] { modified(path("f0.ts")); }), ElementsAre("edit"));
  // f0 came back as the newest; the 1001st path drops f1.
  write(path("f1000.ts"), "same");
  created(path("f1000.ts"));
  EXPECT_THAT(types([&] { modified(path("f1.ts")); }), ElementsAre("edit"));
  // f999 was the last of the first thousand stored, so it outlives the drops made so far.
  EXPECT_THAT(types([&] { modified(path("f999.ts")); }), ElementsAre("save"));
}

// ---- the whole watcher on real inotify ----

class Collector {
 public:
  // The callback keeps a pointer to this Collector, which must outlive the watcher that calls it.
  // It runs on the watcher's dispatch thread, hence the lock around got_.
  ActivityCallback callback() {
    return [this](const FileActivity& a) {
      std::lock_guard lock(lock_);
      got_.push_back(a);
      cv_.notify_all();
    };
  }
  // Waits (up to 20 s) for `count` records of `path`.
  bool wait_for(const fs::path& path, size_t count = 1) {
    std::unique_lock lock(lock_);
    // The condition is tested before the first wait, so records already in count too. Paths must
    // match exactly, more than `count` also satisfies it, and false means the time ran out.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      size_t n = 0;
      for (const auto& a : got_) {
        if (a.path == path) ++n;
      }
      return n >= count;
    });
  }
  // Gives a copy, so callers can walk it without the lock while new records keep coming in.
  std::vector<FileActivity> records() {
    std::lock_guard lock(lock_);
    return got_;
  }
  // Goes through records() and takes no lock itself: std::mutex is not recursive, so locking here
  // as well would deadlock.
  std::vector<std::string> types(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& a : records()) {
      if (a.path == path) out.emplace_back(platform::file_event_text(a.event_type));
    }
    return out;
  }
  // Call settle() first; otherwise a late record of an earlier change lands after the clearing and
  // is counted with the next step.
  void clear() {
    std::lock_guard lock(lock_);
    got_.clear();
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<FileActivity> got_;
};

class WatcherTest : public ::testing::Test {
 protected:
  // All this exists before start(). Files already there are not reported at start-up, so tests can
  // list the exact records of what they do afterwards.
  void SetUp() override {
    fs::create_directories(root_);
    write(root_ / "node_modules" / "pkg" / "index.js", "x");
    write(root_ / "build" / "out.js", "x");
    write(root_ / "src" / "app.ts", "v1");
  }
  void TearDown() override {
    if (watcher_) watcher_->stop();
  }
  // An empty `roots` means root_, so a watcher without folders cannot be made through this helper;
  // StartAndStopLines builds its own.
  void start(std::vector<fs::path> roots = {}, ActivityCallback callback = nullptr) {
    if (roots.empty()) roots = {root_};
    auto observer = std::make_unique<InotifyObserver>();
    // Borrowed: the watcher takes ownership below, so observer_ must not be used after finish().
    observer_ = observer.get();
    watcher_ = std::make_unique<Watcher>(
        std::move(roots), callback ? callback : collector_.callback(), std::move(observer));
    watcher_->start();
  }
  // Events arrive in order on one thread: once a fresh file's records (its
  // creation and the close of its write) are in, everything done before it
  // has been handled.
  void settle() {
    // The name has to be new each time, since only a new file gives both records waited for. The
    // counter is not reset between rounds.
    fs::path sentinel = root_ / ("sentinel" + std::to_string(sentinels_++) + ".md");
    write(sentinel, "s");
    // A failed ASSERT in a helper leaves only the helper: the test is marked failed, but its body
    // goes on after settle().
    ASSERT_TRUE(collector_.wait_for(sentinel, 2)) << "no record for " << sentinel;
  }
  // Ends the watcher before the test's own callback state goes.
  void finish() {
    // TearDown would be too late for callbacks that capture a test body's locals by reference,
    // because those are gone by then.
    watcher_->stop();
    watcher_.reset();
  }
  // Records other than the sentinels.
  std::vector<FileActivity> records() {
    std::vector<FileActivity> out;
    for (auto& a : collector_.records()) {
      // With position 0, rfind can match only at the start, so this tests for a prefix of the file
      // name.
      if (a.path.filename().string().rfind("sentinel", 0) != 0) out.push_back(a);
    }
    return out;
  }

  // watcher_ comes after collector_ and dir_, so it is destroyed before the objects its callback
  // and folders depend on.
  ScratchDir dir_;
  fs::path root_ = dir_.path() / "proj";
  Collector collector_;
  InotifyObserver* observer_ = nullptr;
  std::unique_ptr<Watcher> watcher_;
  int sentinels_ = 0;
};

// How editors save: in place, or through a temporary file renamed over the
// target, or by moving the old file away and writing a new one.
struct EditorCase {
  // Also becomes part of the test's name, for which GoogleTest accepts only letters, digits and
  // underscores.
  std::string name;
  std::function<void(const fs::path& target, const std::string& content)> save;
  // The target is a new file after the save: "create", then the close of
  // the write, which may come after the creation was already fingerprinted.
  bool recreates;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(const EditorCase& c, std::ostream* os) {
  *os << c.name;
}

class EditorSaveTest : public WatcherTest, public ::testing::WithParamInterface<EditorCase> {};

TEST_P(EditorSaveTest, SaveReachesCallbackAsEditThenSave) {
  const EditorCase& c = GetParam();
  const fs::path target = root_ / "src" / "app.ts";
  start();

  c.save(target, "v2");
  settle();
  if (c.recreates) {
    // The second type depends on timing. If the creation is handled while the file is still empty,
    // the close finds "v2" and gives edit; if "v2" was already written, the fingerprint matches
    // and it is save.
    EXPECT_THAT(collector_.types(target), ElementsAre("create", AnyOf("edit", "save")));
  } else {
    EXPECT_THAT(collector_.types(target), ElementsAre("edit"));
  }

  collector_.clear();
  // The same bytes again: a target that was not recreated now matches its stored fingerprint, so
  // the type changes from edit to save.
  c.save(target, "v2");
  settle();
  if (c.recreates) {
    // Moving the old target to its backup name adds no "delete" record.
    EXPECT_THAT(collector_.types(target), ElementsAre("create", AnyOf("edit", "save")));
  } else {
    EXPECT_THAT(collector_.types(target), ElementsAre("save"));
  }
  EXPECT_EQ(fs::exists(target), true);
  // Temporary and backup files never show.
  for (const auto& a : records()) {
    EXPECT_EQ(a.path, target) << "unexpected record for " << a.path;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Editors, EditorSaveTest,
    ::testing::Values(
        EditorCase{"in_place", [](const fs::path& t, const std::string& s) { write(t, s); }, false},
        EditorCase{"vim",
                   [](const fs::path& t, const std::string& s) {
                     fs::path probe = t.parent_path() / "4913";
                     write(probe, "");
                     fs::remove(probe);
                     fs::path backup = t.string() + "~";
                     fs::rename(t, backup);
                     // The target was just renamed away, so this creates a new file, which is why
                     // this case sets `recreates`.
                     write(t, s);
                     fs::remove(backup);
                   },
                   true},
        EditorCase{"jetbrains",
                   [](const fs::path& t, const std::string& s) {
                     fs::path tmp = t.string() + "___jb_tmp___";
                     fs::path old = t.string() + "___jb_old___";
                     write(tmp, s);
                     fs::rename(t, old);
                     // The temporary name has no tracked suffix, so this rename is the first sign
                     // of the new content. It counts as a change of the known target, not as a
                     // creation.
                     fs::rename(tmp, t);
                     fs::remove(old);
                   },
                   false},
        EditorCase{"gedit",
                   [](const fs::path& t, const std::string& s) {
                     fs::path tmp = t.parent_path() / ".goutputstream-Q1W2E3";
                     write(tmp, s);
                     fs::rename(tmp, t);
                   },
                   false}),
    [](const auto& info) { return info.param.name; });

TEST_F(WatcherTest, ChangeAfterFirst64KiBIsSave) {
  const fs::path big = root_ / "src" / "big.json";
  std::string content(70000, 'a');
  write(big, content);
  start();
  // The content is the same, yet this is reported as edit: the file was there before start() and
  // has no stored fingerprint.
  write(big, content);
  settle();
  // Change one byte past the fingerprinted part, in place.
  {
    // Without O_TRUNC the other bytes stay as they are. The block closes the descriptor before
    // settle(), so the record of this write comes ahead of the sentinel's.
    const support::UniqueFd fd(::open(big.c_str(), O_WRONLY));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::pwrite(fd.get(), "b", 1, 68000), 1);
  }
  settle();
  EXPECT_THAT(collector_.types(big), ElementsAre("edit", "save"));
}

TEST_F(WatcherTest, NewFolderTreeMadeAtOnceIsSeen) {
  start();
  // inotify watches single folders, not trees. One quick command can create b, c and f.ts before a
  // watch on a exists, so they must also be found by looking into the new folder.
  auto r =
      support::run_process({"sh", "-c", "mkdir -p a/b/c && echo x > a/b/c/f.ts"}, {.cwd = root_});
  ASSERT_TRUE(r.ok()) << r.err;
  const fs::path f = root_ / "a" / "b" / "c" / "f.ts";
  ASSERT_TRUE(collector_.wait_for(f));
  // And the new folders are watched from then on.
  settle();
  collector_.clear();
  write(f, "y\n");
  write(root_ / "a" / "b" / "g.ts", "z");
  settle();
  EXPECT_THAT(collector_.types(f), ElementsAre("edit"));
  // Only the creation is certain; whether edit or save follows it depends on timing.
  EXPECT_THAT(collector_.types(root_ / "a" / "b" / "g.ts"), ::testing::Contains("create"));
}

TEST_F(WatcherTest, IgnoredFoldersAreNeitherReportedNorWatched) {
  start();
  write(root_ / "node_modules" / "pkg" / "index.js", "changed");
  write(root_ / "build" / "out.js", "changed");
  write(root_ / "dist" / "new" / "bundle.js", "made after start");
  write(root_ / "src" / "node_modules" / "x" / "y.js", "made after start");
  fs::create_directories(root_ / "src" / "moved");
  write(root_ / "src" / "moved" / "z.ts", "z");
  settle();
  fs::rename(root_ / "src" / "moved", root_ / "src" / "target");  // renamed into an ignored name
  write(root_ / "src" / "target" / "z.ts", "changed");
  settle();

  for (const auto& a : records()) {
    // z.ts may be reported under its first folder, but not after that folder has taken an ignored
    // name.
    EXPECT_EQ(a.path, root_ / "src" / "moved" / "z.ts") << "unexpected record for " << a.path;
  }
  for (const auto& p : observer_->watched_paths()) {
    // Every component counts here, those above the root included, so the scratch folder itself
    // must not lie below an ignored name.
    for (const auto& part : fs::path(p)) {
      EXPECT_FALSE(projects::is_ignored_directory(part.string())) << p;
    }
  }
  std::set<std::string> watched;
  for (const auto& p : observer_->watched_paths()) watched.insert(p);
  // An exact match: src/moved had been watched, and its watch has to go once the folder is renamed
  // to target.
  EXPECT_EQ(watched, (std::set<std::string>{root_.string(), (root_ / "src").string()}));
}

TEST_F(WatcherTest, DeletionAndRenamedFolders) {
  write(root_ / "lib" / "deep" / "d.ts", "d");
  write(dir_.path() / "outside" / "pkg" / "m.ts", "m");
  start();

  fs::remove(root_ / "src" / "app.ts");
  fs::rename(root_ / "lib", root_ / "core");
  write(root_ / "core" / "deep" / "d.ts", "d2");
  // Moved in from outside: what it holds shows as created, and it is watched.
  fs::rename(dir_.path() / "outside" / "pkg", root_ / "pkg");
  settle();
  // The settle() above matters: "m" must be fingerprinted with the creation before "m2" is
  // written, or the creation could already see "m2" and no edit would follow.
  write(root_ / "pkg" / "m.ts", "m2");
  settle();

  EXPECT_THAT(collector_.types(root_ / "src" / "app.ts"), ElementsAre("delete"));
  // A rename inside the tree creates nothing: the file is simply known by its new path, and the
  // later write is its only record.
  EXPECT_THAT(collector_.types(root_ / "core" / "deep" / "d.ts"), ElementsAre("edit"));
  EXPECT_THAT(collector_.types(root_ / "pkg" / "m.ts"), ElementsAre("create", "edit"));
  for (const auto& a : records()) {
    EXPECT_EQ(a.path.string().find("/lib/"), std::string::npos) << a.path;
  }
}

TEST_F(WatcherTest, FolderMovedOutIsNoLongerReported) {
  write(root_ / "gone" / "g.ts", "g");
  start();
  fs::rename(root_ / "gone", dir_.path() / "away");
  // An inotify watch follows the folder, not its name. Unless it is removed on the move, this
  // write would still be reported, under the old path.
  write(dir_.path() / "away" / "g.ts", "g2");
  settle();
  EXPECT_THAT(records(), IsEmpty());
}

TEST_F(WatcherTest, NestedRootsGiveOneRecordEach) {
  const fs::path inner = root_ / "src";
  start({root_, inner});
  write(inner / "app.ts", "v2");
  ASSERT_TRUE(collector_.wait_for(inner / "app.ts"));
  settle();
  std::set<fs::path> roots;
  for (const auto& a : records()) {
    EXPECT_EQ(a.path, inner / "app.ts");
    roots.insert(a.watched_root);
  }
  // One write, two records. The count rules out duplicates and the set below names both roots, so
  // each root reported exactly once.
  EXPECT_EQ(records().size(), 2u);
  EXPECT_EQ(roots, (std::set<fs::path>{root_, inner}));
}

// A watched folder deleted and cloned again, or moved away and another put
// in its place: the agent says it is gone, then watches the new one, files
// already in it included, without a restart.
TEST_F(WatcherTest, RootGoneAndBackIsWatchedAgainWithItsFiles) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> go;
    std::function<fs::path(const fs::path& root)> come_back;  // gives a file it brought
  } cases[] = {
      {"deleted, then made again in place", [](const fs::path& root) { fs::remove_all(root); },
       [](const fs::path& root) {
         write(root / "src" / "main.ts", "v1");
         return root / "src" / "main.ts";
       }},
      {"moved away, then another moved in",
       [&](const fs::path& root) { fs::rename(root, dir_.path() / "away"); },
       [&](const fs::path& root) {
         // Built outside and moved in whole, so the file causes no event of its own and must be
         // found by searching the returned folder.
         write(dir_.path() / "clone" / "lib" / "util.ts", "v1");
         fs::rename(dir_.path() / "clone", root);
         return root / "lib" / "util.ts";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    start();
    const std::string gone =
        "Watched folder is gone: " + root_.string() + " — it is watched again once it is back";
    const std::string back = "Watched folder is back: " + root_.string() + " — watching it again";
    c.go(root_);
    ASSERT_TRUE(wait_until([&] { return log.count(spdlog::level::warn, gone) == 1; },
                           std::chrono::seconds(20)));
    EXPECT_EQ(watcher_->health().missing, std::vector<std::string>{root_.string()});

    const fs::path brought = c.come_back(root_);
    ASSERT_TRUE(collector_.wait_for(brought)) << "the file already there was not reported";
    EXPECT_EQ(collector_.types(brought).front(), "create");
    // Checked without waiting: the line has to be logged before the files found in the folder are
    // reported.
    EXPECT_EQ(log.count(spdlog::level::info, back), 1u);
    EXPECT_THAT(watcher_->health().missing, IsEmpty());
    write(brought, "v2");
    settle();
    EXPECT_EQ(collector_.types(brought).back(), "edit");
    EXPECT_EQ(records().back().watched_root, root_);

    // Each round starts a watcher of its own, and the folder just brought back serves as the next
    // round's root.
    finish();
    collector_.clear();
    fs::remove_all(dir_.path() / "away");
  }
}

TEST_F(WatcherTest, StartAndStopLines) {
  struct Case {
    std::vector<fs::path> roots;
    std::vector<std::string> warnings;
    std::string started;
  } cases[] = {
      {{}, {}, "File system observer started (0 folders)"},
      {{dir_.path() / "missing", root_},
       {"Watched folder does not exist, skipping: " + (dir_.path() / "missing").string()},
       "File system observer started (2 folders)"},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    Watcher w(
        c.roots, [](const FileActivity&) {}, std::make_unique<InotifyObserver>());
    w.start();
    for (const auto& warning : c.warnings) {
      EXPECT_EQ(log.count("watcher", spdlog::level::warn, warning), 1u);
    }
    EXPECT_EQ(log.count("watcher", spdlog::level::info, c.started), 1u);
    w.stop();
    // Stopping twice is allowed, and each call logs the line, hence the count of 2. The started
    // line likewise counts the skipped folder: two were given, one is missing.
    w.stop();
    EXPECT_EQ(log.count("watcher", spdlog::level::info, "File system observer stopped"), 2u);
  }
  CapturedLog log;
  Watcher w(
      {root_}, [](const FileActivity&) {}, std::make_unique<InotifyObserver>());
  w.start();
  EXPECT_EQ(log.count("watcher", spdlog::level::info, "Watching folder: " + root_.string()), 1u);
}

TEST_F(WatcherTest, FailingCallbackIsLoggedAndWatchingGoesOn) {
  CapturedLog log;
  bool failed = false;
  auto inner = collector_.callback();
  start({}, [&](const FileActivity& a) {
    if (!failed) {
      // Set before the throw, so only the first record fails. The flag is used on the dispatch
      // thread alone and needs no lock.
      failed = true;
      throw std::runtime_error("boom");
    }
    inner(a);
  });
  const fs::path first = root_ / "src" / "app.ts";
  write(first, "v2");
  settle();
  EXPECT_EQ(log.count("watcher", spdlog::level::err,
                      "Could not handle the file event for " + first.string() + ": boom"),
            1u);
  // The record whose callback threw is lost, not delivered again.
  EXPECT_THAT(collector_.types(first), IsEmpty());
  finish();
}

TEST_F(WatcherTest, QueueOverflowIsLoggedOnceAndWatchingGoesOn) {
  CapturedLog log;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blocked;
  bool first = true;
  auto inner = collector_.callback();
  start({}, [&](const FileActivity& a) {
    if (first) {
      first = false;
      blocked.set_value();
      released.wait();
    }
    inner(a);
  });
  write(root_ / "src" / "app.ts", "v2");
  // The flood may start only once the dispatch thread is held in the callback; otherwise it could
  // empty the queue as fast as it fills.
  blocked.get_future().wait();
  // Far more events than the kernel queues (max_queued_events is 16384 by
  // default) while the dispatch thread is held.
  for (int i = 0; i < 12000; ++i) {
    // Creating and closing each file gives at least two events, so 12,000 files make 24,000
    // against a queue of 16,384. The names have no suffix, so none of them reaches the callback.
    const support::UniqueFd fd(
        ::open((root_ / ("n" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_TRUE(fd);
  }
  release.set_value();
  // The overflow mark is the last event queued; once it is handled the queue
  // has room again and the next change is seen.
  wait_until([&] { return log.count_containing("File event queue overflowed") > 0; });
  settle();
  settle();
  EXPECT_EQ(log.count_containing("File event queue overflowed"), 1u);
  finish();
}

// Runs in a fresh copy of the test program (so it is single-threaded and may
// enter a user namespace of its own) with a watch limit of 4.
void watch_limit_child(const fs::path& root) {
  // Read before unshare: in the new namespace the id has no mapping yet, and getuid would return
  // the overflow id.
  const uid_t uid = ::getuid();
  // Each failing step has an exit code of its own, 10 to 13, which tells the parent where the
  // child stopped.
  if (::unshare(CLONE_NEWUSER) != 0) _exit(10);
  // Maps this user to id 0 inside the namespace, which allows the limit below to be set. The
  // temporary stream is flushed and closed at the end of the statement.
  std::ofstream(fs::path("/proc/self/uid_map")) << "0 " << uid << " 1";
  {
    std::ofstream limit("/proc/sys/user/max_inotify_watches");
    limit << "4";
    // The write happens only when the buffer is flushed, so the stream is closed before its state
    // is tested; a refused value would go unnoticed otherwise.
    limit.close();
    if (!limit) _exit(11);
  }
  CapturedLog log;
  Collector collector;
  Watcher w({root}, collector.callback(), std::make_unique<InotifyObserver>());
  w.start();
  // The root and the first folders are watched; the rest are not, said once.
  if (log.count_containing("Watch limit reached (fs.inotify.max_user_watches): ") != 1) _exit(12);
  write(root / "main.ts", "still watching");
  if (!collector.wait_for(root / "main.ts")) _exit(13);
  w.stop();
  _exit(0);
}

TEST_F(WatcherTest, WatchLimitIsLoggedOnceAndWatchingGoesOn) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer's own thread keeps the process out of a new user namespace";
#endif
  if (!support::run_process({"unshare", "-U", "-r", "true"}).ok()) {
    GTEST_SKIP() << "no user namespaces here: the watch limit cannot be lowered";
  }
  // With the root and src this makes ten folders to watch against a limit of four; node_modules
  // and build are ignored and do not count.
  for (int i = 0; i < 8; ++i) fs::create_directories(root_ / ("d" + std::to_string(i)));
  // This style runs the test again from its start in a new process, so the child also goes through
  // SetUp and makes the folders before it reaches EXPECT_EXIT.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(watch_limit_child(root_), ::testing::ExitedWithCode(0), "");
}

TEST(FileRules, TrackedExtensionsAndIgnoredFolders) {
  EXPECT_TRUE(projects::is_tracked_extension(".py"));
  // The lookup is case-sensitive and expects a lower-cased suffix. should_ignore does the
  // lowering, which is why Main.TS passes the filter.
  EXPECT_FALSE(projects::is_tracked_extension(".PY"));
  EXPECT_TRUE(projects::is_ignored_directory("node_modules"));
}

}  // namespace
}  // namespace pemberlux::projects
