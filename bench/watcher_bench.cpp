// Watch set-up on a large JS-monorepo-shaped tree, side by side with
// inotifywait and watchman, and a burst of saves through the whole watcher
// (inotify, filter, fingerprint, project detection, callback).
//
//   build/bench/bench/watcher_bench --benchmark_counters_tabular=true
//
// The tree lives in PEMBERLUX_SCRATCH, else /dev/shm (a path without an
// ignored folder name, so the watcher keeps its files).

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/platform/linux/inotify_observer.h"
#include "agent/projects/watcher.h"
#include "agent/support/process.h"
#include "agent/support/unique_fd.h"
#include "tests/support/scratch_dir.h"

// POSIX leaves this declaration to the program; Child hands it to posix_spawnp so that the tools
// inherit this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace pemberlux;
using Clock = std::chrono::steady_clock;

// The default end is evaluated at each call, so with one argument the result is the time up to
// now.
double seconds_since(Clock::time_point t0, Clock::time_point t1 = Clock::now()) {
  return std::chrono::duration<double>(t1 - t0).count();
}

// Opens, truncates, writes and closes within one call, since the descriptor closes on return. A
// caller therefore never holds a file open between two saves. Throws if the open or the write
// fails.
void write_file(const fs::path& p, std::string_view content) {
  const support::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd || ::write(fd.get(), content.data(), content.size()) < 0) {
    throw std::runtime_error("cannot write " + p.string());
  }
}

// ---- the tree ----

struct Tree {
  // Must stay ahead of root, whose initialiser takes its path from here.
  testing::ScratchDir scratch;
  fs::path root;
  // Counts the calls of dir(): 265 for the root, .git and packages, 3,240 inside the workspace
  // packages and 16,000 for the hoisted modules, 19,505 in all.
  int directories = 0;

  void dir(const fs::path& p, int files = 2) {
    fs::create_directories(p);
    ++directories;
    for (int i = 0; i < files; ++i) write_file(p / fmt::format("f{}.js", i), "x");
  }

  Tree() : root(scratch.path() / "monorepo") {
    dir(root);
    // .git: object fan-out and refs.
    dir(root / ".git", 3);
    for (int i = 0; i < 256; ++i) {
      // Two hex digits and the terminating null, from 00 to ff.
      char name[3];
      std::snprintf(name, sizeof name, "%02x", i);
      dir(root / ".git" / "objects" / name, 1);
    }
    for (const char* d :
         {"refs/heads", "refs/tags", "refs/remotes/origin", "hooks", "info", "logs/refs/heads"}) {
      dir(root / ".git" / d, 1);
    }
    // 40 workspace packages: sources, a build output and their own node_modules.
    dir(root / "packages", 0);
    // Each package makes 81 calls of dir(): itself, 30 for its ten source modules, 10 for dist and
    // 40 for its dependencies.
    for (int p = 0; p < 40; ++p) {
      fs::path pkg = root / "packages" / ("pkg" + std::to_string(p));
      dir(pkg, 2);
      for (int s = 0; s < 10; ++s) {
        fs::path src = pkg / "src" / ("module" + std::to_string(s));
        dir(src, 3);
        dir(src / "components", 3);
        dir(src / "__tests__", 2);
      }
      for (int s = 0; s < 10; ++s) dir(pkg / "dist" / ("chunk" + std::to_string(s)), 2);
      for (int s = 0; s < 40; ++s) dir(pkg / "node_modules" / ("dep" + std::to_string(s)), 2);
    }
    // The hoisted node_modules: 1,000 packages of 16 folders each.
    for (int m = 0; m < 1000; ++m) {
      fs::path mod = root / "node_modules" / ("module-" + std::to_string(m));
      dir(mod, 2);
      for (const char* d :
           {"lib", "lib/core", "lib/util", "lib/types", "dist", "dist/cjs", "dist/esm", "dist/umd",
            "src", "src/internal", "test", "docs", "node_modules", "node_modules/.bin", "esm"}) {
        dir(mod / d, 1);
      }
    }
  }
};

// Built on the first call and kept until the process ends, so the three set-up benchmarks measure
// the same tree. Each calls this before its loop, which keeps the building out of the times.
Tree& tree() {
  static Tree t;
  return t;
}

// Kernel inotify watches held by a process, from /proc/<pid>/fdinfo.
int count_watches(pid_t pid) {
  int n = 0;
  fs::path fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo";
  // With the error code a directory that cannot be opened, as when the process has gone, gives an
  // empty loop and a count of 0 instead of an exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fdinfo, ec)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      // The kernel prints one such line per watch in the entry of an inotify descriptor; other
      // descriptors have none.
      if (line.rfind("inotify wd:", 0) == 0) ++n;
    }
  }
  return n;
}

class NoHandler final : public platform::FileSystemEventHandler {};

void BM_WatchSetup_Pemberlux(benchmark::State& state) {
  Tree& t = tree();
  int watches = 0;
  for (auto _ : state) {
    auto observer = std::make_unique<platform::linux_desktop::InotifyObserver>();
    // Ownership moves into the watcher on the next line, so this pointer is kept to ask the
    // observer for its own count while the watcher still lives.
    auto* raw = observer.get();
    projects::Watcher w(
        {t.root}, [](const projects::FileActivity&) {}, std::move(observer));
    // Only start() is timed; building the watcher, counting and stopping stay outside.
    auto t0 = Clock::now();
    w.start();
    state.SetIterationTime(seconds_since(t0));
    watches = count_watches(::getpid());
    // The kernel's count covers this whole process, so it agrees with the observer's only while
    // nothing else here holds inotify watches.
    if (static_cast<size_t>(watches) != raw->watch_count()) state.SkipWithError("count mismatch");
    w.stop();
  }
  state.counters["directories"] = t.directories;
  state.counters["watches"] = watches;
}

// A child process with its standard error readable.
struct Child {
  // Stays -1 until a child runs, which is what the destructor tests before it sends a signal.
  pid_t pid = -1;
  support::UniqueFd err;
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child, apart from the copy that dup2 puts on
    // its standard error, which does not inherit the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    err.reset(fds[0]);
    // Closed at the end of the constructor. If this process kept it, the read in wait_for would
    // never see end of file after the child exits.
    const support::UniqueFd write_end(fds[1]);  // only the child keeps it open
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The pointers borrow from argv, which outlives the spawn call, and the list must end with a
    // null.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Looks the program up in PATH and returns the error number directly. The actions are
    // destroyed before the check, so they are freed on failure too.
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot run " + argv[0]);
  }
  // Reads standard error until `marker` shows.
  bool wait_for(std::string_view marker) {
    // Everything read so far is kept, so a marker split over two reads is still found. End of file
    // or a read error gives false.
    std::string seen;
    char buf[4096];
    while (seen.find(marker) == std::string::npos) {
      ssize_t n = ::read(err.get(), buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Waits for the exit after the signal, so no zombie is left and the next round starts with this
  // child's watches released.
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void BM_WatchSetup_Inotifywait(benchmark::State& state) {
  Tree& t = tree();
  int watches = 0;
  for (auto _ : state) {
    // Taken before the spawn, so the time includes the start of the process. The child lives to
    // the end of the round, which lets its watches be counted; stopping it is not timed.
    auto t0 = Clock::now();
    Child child({"inotifywait", "-r", "-m", t.root.string()});
    if (!child.wait_for("Watches established.")) {
      state.SkipWithError("inotifywait did not get ready");
      break;
    }
    state.SetIterationTime(seconds_since(t0));
    watches = count_watches(child.pid);
  }
  state.counters["directories"] = t.directories;
  state.counters["watches"] = watches;
}

void BM_WatchSetup_Watchman(benchmark::State& state) {
  Tree& t = tree();
  fs::path dir = t.scratch.path() / "watchman";
  fs::create_directories(dir);
  const std::string sock = (dir / "sock").string();
  int watches = 0;
  for (auto _ : state) {
    // A socket file left by the round before would end the wait below before the new server
    // listens.
    fs::remove(sock);
    Child server({"watchman", "--foreground", "--sockname=" + sock,
                  "--logfile=" + (dir / "log").string(), "--statefile=" + (dir / "state").string(),
                  "--pidfile=" + (dir / "pid").string(), "--no-save-state"});
    // Polls for at most 500 times 10 ms, about five seconds. The server's own start is thus not
    // part of the measured time.
    for (int i = 0; i < 500 && !fs::exists(sock); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Ready once the first query, which waits for the crawl, answers.
    auto t0 = Clock::now();
    auto watch = support::run_process(
        {"watchman", "--sockname=" + sock, "--no-spawn", "watch", t.root.string()},
        {.timeout = std::chrono::seconds(120)});
    // The expression false matches no file, so the answer carries no file list and its time is
    // that of the crawl. The sync timeout of 120,000 ms equals the limit on the client process.
    auto query = support::run_process(
        {"watchman", "--sockname=" + sock, "--no-spawn", "-j"},
        {.timeout = std::chrono::seconds(120),
         .input = "[\"query\", \"" + t.root.string() +
                  "\", {\"expression\": [\"false\"], \"sync_timeout\": 120000}]"});
    state.SetIterationTime(seconds_since(t0));
    if (!watch.ok() || !query.ok()) {
      state.SkipWithError(("watchman failed: " + watch.out + watch.err + query.err).c_str());
      break;
    }
    watches = count_watches(server.pid);
    support::run_process({"watchman", "--sockname=" + sock, "--no-spawn", "shutdown-server"});
  }
  state.counters["directories"] = t.directories;
  state.counters["watches"] = watches;
}

// With manual time the library uses what SetIterationTime was given, so teardown and counting
// inside the loops do not show in the results.
BENCHMARK(BM_WatchSetup_Pemberlux)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WatchSetup_Inotifywait)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WatchSetup_Watchman)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- saves ----

// 20 repositories with an "origin" remote, 10 tracked files each.
struct Repos {
  testing::ScratchDir scratch;
  fs::path root;
  std::vector<fs::path> files;

  // Leaves 200 paths in files, grouped by repository. The first contents are written here, before
  // a benchmark starts its watcher.
  Repos() : root(scratch.path() / "work") {
    for (int r = 0; r < 20; ++r) {
      fs::path repo = root / ("repo" + std::to_string(r));
      fs::create_directories(repo / "src");
      support::run_process({"git", "init", "-q", repo.string()});
      support::run_process({"git", "-C", repo.string(), "remote", "add", "origin",
                            "git@host:team/repo" + std::to_string(r) + ".git"});
      for (int f = 0; f < 10; ++f) {
        files.push_back(repo / "src" / ("file" + std::to_string(f) + ".ts"));
        write_file(files.back(), "start");
      }
    }
  }
};

// Counts records and remembers when each arrived.
struct Receiver {
  // Guards delivered and last, which the callback writes while the benchmark's thread reads them.
  std::mutex lock;
  std::condition_variable cv;
  size_t delivered = 0;
  Clock::time_point last;

  // The callback keeps a pointer to this object, so the receiver must outlive the watcher. The
  // benchmarks declare it first, so it is destroyed last.
  projects::ActivityCallback callback() {
    return [this](const projects::FileActivity&) {
      // Taken before the lock, so that waiting for the lock does not count as delivery time.
      auto now = Clock::now();
      std::lock_guard l(lock);
      ++delivered;
      last = now;
      cv.notify_all();
    };
  }
  // Counts from the last reset, returns at once if enough have come already, and gives false after
  // 60 seconds.
  bool wait_for(size_t count) {
    std::unique_lock l(lock);
    return cv.wait_for(l, std::chrono::seconds(60), [&] { return delivered >= count; });
  }
  void reset() {
    std::lock_guard l(lock);
    delivered = 0;
  }
};

void BM_SaveBurst(benchmark::State& state) {
  Repos repos;
  Receiver receiver;
  projects::Watcher w({repos.root}, receiver.callback(),
                      std::make_unique<platform::linux_desktop::InotifyObserver>());
  w.start();
  // Warm-up: one save per file, so that each repository's `git` has run.
  for (const auto& f : repos.files) write_file(f, "warm");
  if (!receiver.wait_for(repos.files.size())) state.SkipWithError("warm-up saves lost");

  constexpr size_t SAVES = 10000;
  size_t delivered = 0;
  double rate = 0;
  int round = 0;
  for (auto _ : state) {
    // Must come before the first write, or early records of this round would be lost from the
    // count.
    receiver.reset();
    ++round;
    auto t0 = Clock::now();
    // With 200 files each is saved 50 times a round: save 0 and save 200 hit the same one. Round
    // and index in the text make every save change the contents.
    for (size_t i = 0; i < SAVES; ++i) {
      // Round-robin, so no two consecutive events are alike (the kernel
      // merges those).
      write_file(repos.files[i % repos.files.size()],
                 "save " + std::to_string(round) + " " + std::to_string(i));
    }
    bool all = receiver.wait_for(SAVES);
    // Held to the end of the round, so that the count and the arrival time read below belong
    // together.
    std::lock_guard l(receiver.lock);
    delivered = receiver.delivered;
    // Ends at the arrival of the last record, not when this thread woke up.
    double elapsed = seconds_since(t0, receiver.last);
    state.SetIterationTime(elapsed);
    rate = static_cast<double>(delivered) / elapsed;
    if (!all) state.SkipWithError("saves lost");
  }
  w.stop();
  state.counters["saves"] = SAVES;
  state.counters["delivered"] = static_cast<double>(delivered);
  state.counters["events_per_s"] = rate;
}
BENCHMARK(BM_SaveBurst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SaveLatency(benchmark::State& state) {
  Repos repos;
  Receiver receiver;
  projects::Watcher w({repos.root}, receiver.callback(),
                      std::make_unique<platform::linux_desktop::InotifyObserver>());
  w.start();
  for (const auto& f : repos.files) write_file(f, "warm");
  receiver.wait_for(repos.files.size());

  std::vector<double> latencies;
  size_t i = 0;
  for (auto _ : state) {
    size_t before;
    {
      // Read before the write, so the wait for one more record cannot miss one that arrives at
      // once.
      std::lock_guard l(receiver.lock);
      before = receiver.delivered;
    }
    auto t0 = Clock::now();
    write_file(repos.files[i % repos.files.size()], "latency " + std::to_string(i));
    ++i;
    receiver.wait_for(before + 1);
    std::lock_guard l(receiver.lock);
    latencies.push_back(seconds_since(t0, receiver.last) * 1000.0);
    state.SetIterationTime(seconds_since(t0, receiver.last));
  }
  w.stop();
  // With 2,000 sorted samples the median is element 1000 and the 99th percentile element 1980.
  std::sort(latencies.begin(), latencies.end());
  state.counters["median_ms"] = latencies[latencies.size() / 2];
  state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
}
BENCHMARK(BM_SaveLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The handler alone (filter, fingerprint, detection, record), without inotify.
void BM_HandlerPipeline(benchmark::State& state) {
  Repos repos;
  size_t delivered = 0;
  // Called directly from the loop below, so the plain counter needs no lock.
  projects::detail::ProjectHandler handler(repos.root,
                                           [&](const projects::FileActivity&) { ++delivered; });
  size_t i = 0;
  for (auto _ : state) {
    handler.on_modified({repos.files[i++ % repos.files.size()].string(), false});
  }
  // Counts the records that came out and not the calls, so an event the handler drops does not
  // raise the rate.
  state.SetItemsProcessed(static_cast<int64_t>(delivered));
}
BENCHMARK(BM_HandlerPipeline);

}  // namespace
