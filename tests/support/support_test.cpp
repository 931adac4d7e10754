#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/support/atomic_file.h"
#include "agent/support/clock.h"
#include "agent/support/iso_time.h"
#include "agent/support/json_text.h"
#include "agent/support/memory.h"
#include "agent/support/paths.h"
#include "agent/support/process.h"
#include "agent/support/text.h"
#include "agent/support/unique_fd.h"
#include "tests/support/captured_log.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace pemberlux::support {
namespace {

using namespace std::chrono;
using testing::HomeTest;
namespace fs = std::filesystem;
using testing::slurp;

Instant at(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         microseconds{us};
}

// The descriptors this process holds open.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(IsoTime, WritesFractionOnlyWhenNotZeroAndReadsBothForms) {
  struct Case {
    Instant t;
    const char* text;
  } cases[] = {
      {at(2026, 3, 4, 5, 6, 7), "2026-03-04T05:06:07+00:00"},
      {at(2026, 3, 4, 5, 6, 7, 123), "2026-03-04T05:06:07.000123+00:00"},
      {at(1999, 12, 31, 23, 59, 59, 999999), "1999-12-31T23:59:59.999999+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_iso(c.t), c.text);
    EXPECT_EQ(parse_iso(c.text), c.t) << c.text;
  }
}

TEST(IsoTime, ParsesOtherOffsetsAndRejectsMalformedText) {
  EXPECT_EQ(parse_iso("2026-03-04T07:06:07+02:00"), at(2026, 3, 4, 5, 6, 7));
  EXPECT_EQ(parse_iso("2026-03-04T05:06:07Z"), at(2026, 3, 4, 5, 6, 7));
  EXPECT_EQ(parse_iso("2026-03-04T05:06:07"), at(2026, 3, 4, 5, 6, 7));
  EXPECT_EQ(parse_iso("2026-03-04 05:06:07.5+00:00"), at(2026, 3, 4, 5, 6, 7, 500000));
  for (const char* bad :
       {"", "2026-03-04", "2026-02-30T00:00:00+00:00", "2026-03-04T25:00:00",
        "2026-03-04T05:06:07+00:00junk", "2026-03-04T05:06:07.+00:00", "yesterday"}) {
    EXPECT_FALSE(parse_iso(bad)) << bad;
  }
}

TEST(IsoTime, WeekBelongsToTheYearOfItsThursday) {
  struct Case {
    Instant t;
    int year, week, weekday;
  } cases[] = {
      {at(2026, 1, 1), 2026, 1, 3},    // Thursday
      {at(2027, 1, 1), 2026, 53, 4},   // Friday, last week of 2026
      {at(2027, 1, 4), 2027, 1, 0},    // Monday
      {at(2024, 12, 30), 2025, 1, 0},  // Monday of week 1 of 2025
      {at(2021, 1, 3, 23, 59), 2020, 53, 6}, {at(2026, 12, 15, 11), 2026, 51, 1},
  };
  for (const auto& c : cases) {
    IsoWeek w = iso_week(c.t);
    EXPECT_EQ(w.year, c.year) << to_iso(c.t);
    EXPECT_EQ(w.week, c.week) << to_iso(c.t);
    EXPECT_EQ(utc_weekday(c.t), c.weekday) << to_iso(c.t);
  }
  EXPECT_EQ(utc_hour(at(2026, 1, 1, 23, 30)), 23);
  EXPECT_EQ(utc_date(at(2026, 1, 1, 23, 30)), "2026-01-01");
}

TEST(JsonText, IndentedFormEscapesNonAsciiAndKeepsOrder) {
  auto value =
      ordered_json::parse(R"({"z": 1, "a": "caf\u00e9 \u2014 \ud83d\ude00", "m": [1, 2.5]})");
  EXPECT_EQ(dump_indented(value),
            "{\n  \"z\": 1,\n  \"a\": \"caf\\u00e9 \\u2014 \\ud83d\\ude00\",\n  \"m\": [\n    1,\n"
            "    2.5\n  ]\n}");
}

TEST(JsonText, OneLineFormHasBlanksAfterSeparators) {
  auto value = ordered_json::parse(R"({"b": [1, {"c": null}], "a": "é", "e": {}, "f": []})");
  EXPECT_EQ(dump_one_line(value), R"({"b": [1, {"c": null}], "a": "\u00e9", "e": {}, "f": []})");
}

TEST(JsonText, ParseRejectsInvalidJsonAndInvalidUtf8) {
  EXPECT_TRUE(parse_json(R"({"a": 1})"));
  EXPECT_FALSE(parse_json("{"));
  EXPECT_FALSE(parse_json("\"\xff\""));
}

class AtomicFileTest : public HomeTest {};

TEST_F(AtomicFileTest, ReplacesWholeAndLeavesNoTemporaryFile) {
  auto path = home_.path() / "f.json";
  write_file_atomic(path, "first");
  write_file_atomic(path, "second");
  EXPECT_EQ(slurp(path), "second");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home_.path()))
    ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(AtomicFileTest, LeavesNoDescriptorOpen) {
  const size_t before = open_descriptors();
  write_file_atomic(home_.path() / "f", "x");
  EXPECT_THROW(write_file_atomic(home_.path() / "missing" / "f", "x"), std::system_error);
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(AtomicFileTest, FilesAreTheUsersAloneWhateverTheUmask) {
  auto secret = home_.path() / "secret";
  auto plain = home_.path() / "plain";
  ::umask(0);  // even with a permissive umask every file stays private
  write_file_atomic(secret, "token", 0600);
  write_file_atomic(plain, "x");
  ::chmod(plain.c_str(), 0644);  // loose from before: narrowed by the next write
  write_file_atomic(plain, "y");
  ::umask(022);
  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(plain.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A data file of the wrong kind never stalls or floods its reader, and the
// log names the file and why it was passed over.
TEST_F(AtomicFileTest, ReadsOnlySmallRegularFiles) {
  const auto dir = home_.path();
  std::filesystem::create_directories(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "fifo", dir / "link-to-fifo");
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  { std::ofstream(dir / "huge") << std::string(MAX_DATA_FILE_BYTES + 1, 'x'); }
  { std::ofstream(dir / "limit") << std::string(MAX_DATA_FILE_BYTES, 'x'); }
  { std::ofstream(dir / "empty"); }
  struct Case {
    const char* name;
    std::optional<size_t> size;  // nothing: refused
    const char* why;             // the WARNING's reason; "": no line
  } cases[] = {
      {"missing", std::nullopt, ""},
      {"empty", 0, ""},
      {"limit", MAX_DATA_FILE_BYTES, ""},
      {"folder", std::nullopt, "a folder, not a file"},
      {"fifo", std::nullopt, "not a regular file"},
      {"link-to-fifo", std::nullopt, "not a regular file"},
      {"zero", std::nullopt, "not a regular file"},
      {"huge", std::nullopt, "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log;
    auto text = read_file(dir / c.name);
    EXPECT_EQ(text ? std::optional(text->size()) : std::nullopt, c.size);
    const std::string line = "Ignoring " + (dir / c.name).string() + ": " + c.why;
    EXPECT_EQ(log.count("main", spdlog::level::warn, line), *c.why ? 1u : 0u) << log.text();
  }
}

TEST_F(AtomicFileTest, FailureReachesTheCaller) {
  EXPECT_THROW(write_file_atomic(home_.path() / "missing" / "f", "x"), std::system_error);
  EXPECT_FALSE(read_file(home_.path() / "missing" / "f"));
}

class PathsTest : public HomeTest {};

TEST_F(PathsTest, DataFolderFollowsHomeAndIsPrivate) {
  const DataDir dir = DataDir::of_home();
  EXPECT_EQ(dir.root(), home_.path() / ".pemberlux");
  EXPECT_EQ(dir.store(), home_.path() / ".pemberlux" / "events.db");
  dir.ensure();
  struct stat st {};
  ASSERT_EQ(::stat(dir.root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing folder is left as it is.
  ::chmod(dir.root().c_str(), 0750);
  dir.ensure();
  ASSERT_EQ(::stat(dir.root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// A folder others may read, and files of it they may read or write, are
// narrowed and reported; the store is made private before SQLite makes it.
TEST_F(PathsTest, SecuringNarrowsALooseDataFolderAndItsFiles) {
  const DataDir dir = testing::home_data();
  dir.ensure();
  ::chmod(dir.root().c_str(), 0755);
  { std::ofstream(dir.root() / "agent.log") << "x"; }
  { std::ofstream(dir.root() / ".env") << "x"; }
  { std::ofstream(dir.root() / "settings.json") << "x"; }
  ::chmod((dir.root() / "agent.log").c_str(), 0666);
  ::chmod((dir.root() / ".env").c_str(), 0640);
  ::chmod((dir.root() / "settings.json").c_str(), 0600);
  const mode_t old = ::umask(0);
  Narrowed narrowed = dir.secure();
  ::umask(old);
  EXPECT_TRUE(narrowed.folder);
  std::sort(narrowed.files.begin(), narrowed.files.end());
  EXPECT_EQ(narrowed.files, (std::vector<std::string>{".env", "agent.log"}));
  for (const auto& entry : std::filesystem::directory_iterator(dir.root())) {
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
  }
  EXPECT_TRUE(std::filesystem::exists(dir.store()));
  // Nothing left to narrow: nothing reported.
  narrowed = dir.secure();
  EXPECT_FALSE(narrowed.folder);
  EXPECT_TRUE(narrowed.files.empty());
}

// A URL opener is started and left alone: not our child, in a session of its
// own, still running after the call returned.
TEST_F(PathsTest, DetachedProgramIsNeitherWaitedForNorOurs) {
  const auto note = home_.path() / "note";
  const auto stop = home_.path() / "stop";
  const auto script = home_.path() / "opener";
  {
    std::ofstream(script) << "#!/bin/sh\necho \"$$ $PPID $1\" > \"" << note.string()
                          << ".part\"\nmv \"" << note.string() << ".part\" \"" << note.string()
                          << "\"\nwhile [ ! -e \"" << stop.string()
                          << "\" ]; do sleep 0.05; done\n";
  }
  ::chmod(script.c_str(), 0755);
  ASSERT_TRUE(start_detached({script.string(), "https://example.com/x"}));
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(note); }));
  long pid = 0, ppid = 0;
  std::string arg;
  std::istringstream(slurp(note)) >> pid >> ppid >> arg;
  EXPECT_EQ(arg, "https://example.com/x");
  EXPECT_NE(ppid, static_cast<long>(::getpid()));
  EXPECT_NE(::getsid(static_cast<pid_t>(pid)), ::getsid(0));  // a session of its own
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);           // still running
  { std::ofstream(stop) << ""; }
  std::string why;
  EXPECT_FALSE(start_detached({"pemberlux-no-such-program"}, &why));
  EXPECT_EQ(why, "pemberlux-no-such-program: No such file or directory");
}

TEST(Process, CapturesOutputAndExitCodeWithoutAShell) {
  auto r = run_process({"sh", "-c", "printf out; printf err >&2; exit 3"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_FALSE(r.ok());

  // Arguments are passed as they are: nothing is interpreted by a shell.
  auto echo = run_process({"printf", "%s", "$(touch /tmp/never) ; `x` 'q'"});
  EXPECT_TRUE(echo.ok());
  EXPECT_EQ(echo.out, "$(touch /tmp/never) ; `x` 'q'");
}

TEST(Process, FeedsInputAndRunsInTheGivenFolder) {
  std::string big(200000, 'x');
  auto r = run_process({"wc", "-c"}, {.input = big});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(std::stoi(r.out), 200000);
  auto pwd = run_process({"pwd"}, {.cwd = std::filesystem::path("/tmp")});
  EXPECT_EQ(pwd.out, "/tmp\n");
}

TEST(Process, TimeOutKillsTheChildAndItsGroup) {
  auto start = steady_clock::now();
  auto r = run_process({"sh", "-c", "sleep 30 & sleep 30"}, {.timeout = milliseconds(300)});
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(steady_clock::now() - start, seconds(10));
}

TEST(Process, MissingProgramIsReportedNotThrown) {
  auto r = run_process({"pemberlux-no-such-program"});
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.error.empty());
  EXPECT_FALSE(run_process({}).started);
}

TEST(Process, LeavesNoDescriptorOpenWhateverTheEnd) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    ProcessOptions options;
  } cases[] = {
      {"exits", {"sh", "-c", "echo out; echo err >&2"}, {}},
      {"reads input", {"cat"}, {.input = std::string(100000, 'x')}},
      {"times out", {"sleep", "30"}, {.timeout = milliseconds(100)}},
      {"never starts", {"pemberlux-no-such-program"}, {}},
  };
  for (const auto& c : cases) {
    const size_t before = open_descriptors();
    run_process(c.argv, c.options);
    EXPECT_EQ(open_descriptors(), before) << c.what;
  }
}

// The lowest free descriptor after `skip` others: what the next socket pair
// hands out as its second end when `skip` is 1.
int next_free_descriptor(int skip) {
  std::vector<UniqueFd> taken;
  for (int i = 0; i <= skip; ++i) taken.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return taken.back().get();
}

// A helper on a socket gets its end on the agreed descriptor (also when the
// socket pair put it there already), nothing on its input, and signals as
// from a shell although this thread blocks one and the process ignores
// SIGPIPE, as the agent does.
TEST(Process, SocketChildGetsItsEndOnTheKnownDescriptor) {
  const std::string script =
      "read word <&$0; "
      "echo \"$word $(readlink /proc/self/fd/0) $(awk '/^SigBlk|^SigIgn/{print $2}' "
      "/proc/self/status | tr '\\n' ' ')\" >&$0";
  struct Case {
    const char* what;
    int child_fd;
  } cases[] = {
      {"a descriptor of its own", 9},
      {"where the socket pair puts it", next_free_descriptor(1)},
  };
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = open_descriptors();
    SocketChild child = start_with_socket(
        {"/bin/sh", "-c", script.c_str(), std::to_string(c.child_fd)}, c.child_fd);
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(::write(child.socket.get(), "ping\n", 5), 5);
    std::string said;
    char buf[256];
    ssize_t n;
    while ((n = ::read(child.socket.get(), buf, sizeof buf)) > 0) said.append(buf, size_t(n));
    std::istringstream fields(said);
    std::string word, input, blocked, ignored;
    fields >> word >> input >> blocked >> ignored;
    EXPECT_EQ(word, "ping") << said;
    EXPECT_EQ(input, "/dev/null");
    EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u) << said;
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << said;
    child.socket.reset();
    EXPECT_EQ(reap_child(child.pid, seconds(10)), "exit status 0");
    EXPECT_EQ(open_descriptors(), before);
  }
  ::signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  // A program that cannot run says why and leaves nothing open.
  const size_t before = open_descriptors();
  try {
    start_with_socket({"/nonexistent/helper"}, 3);
    ADD_FAILURE() << "started";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  EXPECT_EQ(open_descriptors(), before);
}

// Whether every write end of the pipe whose read end is `read_fd` is closed.
bool writer_closed(int read_fd) {
  pollfd p{read_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

TEST(UniqueFd, ClosesWhatItOwnsOnceAndNothingElse) {
  struct Case {
    const char* what;
    // Given the owner of a pipe's write end; returns an owner kept while the
    // pipe is looked at.
    std::function<UniqueFd(UniqueFd)> act;
    bool closed;
  } cases[] = {
      {"dropped", [](UniqueFd) { return UniqueFd(); }, true},
      {"reset",
       [](UniqueFd fd) {
         fd.reset();
         return fd;
       },
       true},
      {"reset to another",
       [](UniqueFd fd) {
         fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
         return fd;
       },
       true},
      {"reset to its own",
       [](UniqueFd fd) {
         fd.reset(fd.get());
         return fd;
       },
       false},
      {"released", [](UniqueFd fd) { return UniqueFd(fd.release()); }, false},
      {"moved out",
       [](UniqueFd fd) {
         UniqueFd other(std::move(fd));
         return other;
       },
       false},
      {"move-assigned out",
       [](UniqueFd fd) {
         UniqueFd other;
         other = std::move(fd);
         return other;
       },
       false},
      {"replaced by a move",
       [](UniqueFd fd) {
         fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
         return fd;
       },
       true},
      {"moved onto itself",
       [](UniqueFd fd) {
         UniqueFd& same = fd;
         fd = std::move(same);
         return fd;
       },
       false},
  };
  for (const auto& c : cases) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const UniqueFd reader(ends[0]);
    UniqueFd kept = c.act(UniqueFd(ends[1]));
    EXPECT_EQ(writer_closed(reader.get()), c.closed) << c.what;
    kept.reset();
    EXPECT_TRUE(writer_closed(reader.get())) << c.what << ": left open";
  }
}

TEST(UniqueFd, TellsWhetherItHoldsADescriptor) {
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  const int raw = fd.release();
  EXPECT_FALSE(fd);
  EXPECT_EQ(fd.get(), -1);
  fd.reset(raw);
  EXPECT_TRUE(fd);
  EXPECT_EQ(fd.get(), raw);
}

// Callers report a failure after its descriptor went: closing must not
// overwrite the errno they are about to read.
TEST(UniqueFd, ClosingKeepsErrno) {
  UniqueFd fd(INT_MAX);  // never open: closing it fails with EBADF
  errno = ENOENT;
  fd.reset();
  EXPECT_EQ(errno, ENOENT);
}

TEST(Text, ToLowerChangesAsciiLettersOnly) {
  struct Case {
    std::string_view text;
    std::string_view lower;
  } cases[] = {
      {"", ""},
      {"MiXeD-123_Z", "mixed-123_z"},
      {"@[`{", "@[`{"},                  // the neighbours of A-Z and a-z
      {"\xC3\x84PFEL", "\xC3\x84pfel"},  // "ÄPFEL": UTF-8 bytes stay
      {"HTTPS://Host", "https://host"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
}

// The file watcher filters on a name's path suffix (`first`); the session
// counts the extension with every leading dot part of the name (`all`) and
// without its dot. Names of both callers' cases.
TEST(Text, ExtensionUnderBothLeadingDotRules) {
  struct Case {
    std::string_view name;
    std::string_view as_suffix;  // LeadingDots::first
    std::string_view as_name;    // LeadingDots::all
  } cases[] = {
      {"main.ts", ".ts", ".ts"},
      {"Main.TS", ".ts", ".ts"},
      {"App.TSX", ".tsx", ".tsx"},
      {"a.test.JS", ".js", ".js"},
      {"archive.tar.gz", ".gz", ".gz"},
      {"local.env", ".env", ".env"},
      {"api.dockerfile", ".dockerfile", ".dockerfile"},
      {".eslintrc.json", ".json", ".json"},
      {"x.ts~", ".ts~", ".ts~"},
      {"x.ts___jb_tmp___", ".ts___jb_tmp___", ".ts___jb_tmp___"},
      {"notes.M\xC3\x84RZ", ".m\xC3\x84rz", ".m\xC3\x84rz"},
      {"", "", ""},
      {"Makefile", "", ""},
      {"Dockerfile", "", ""},
      {"name.", "", ""},
      {".env", "", ""},
      {".", "", ""},
      {"..", "", ""},
      {"...", "", ""},
      // Where the rules part: a second leading dot starts a suffix, not an extension.
      {"..env", ".env", ""},
      {"...ts", ".ts", ""},
      {"..a.ts", ".ts", ".ts"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extension(c.name), c.as_suffix) << c.name;
    EXPECT_EQ(extension(c.name, LeadingDots::first), c.as_suffix) << c.name;
    EXPECT_EQ(extension(c.name, LeadingDots::all), c.as_name) << c.name;
  }
}

TEST(StopFlag, WaitEndsWhenAnotherThreadSetsIt) {
  StopFlag flag;
  EXPECT_FALSE(flag.wait_for(0.01));
  std::thread setter([&] { flag.set(); });
  EXPECT_TRUE(flag.wait_for(30));
  setter.join();
  EXPECT_TRUE(flag.is_set());
}

// Rss of the mapping that holds `at`, in kB, from /proc/self/smaps.
long resident_kb(const void* at) {
  const auto address = reinterpret_cast<std::uintptr_t>(at);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    const auto dash = line.find('-');
    if (dash != std::string::npos && line.find_first_not_of("0123456789abcdef") == dash) {
      const auto start = std::stoull(line.substr(0, dash), nullptr, 16);
      const auto end = std::stoull(line.substr(dash + 1), nullptr, 16);
      inside = address >= start && address < end;
    } else if (inside && line.starts_with("Rss:")) {
      return std::stol(line.substr(4));
    }
  }
  return -1;
}

// Clean file pages go back; a page written to (a private copy) never does,
// even once it is made read-only as relocations are; no byte changes.
TEST_F(HomeTest, ReleasedFilePagesAreOnlyCleanOnesAndNoByteChanges) {
  constexpr std::size_t kSize = 1u << 20;
  const auto file = home_.path() / "pages.bin";
  std::string pattern(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) pattern[i] = static_cast<char>('a' + i % 26);
  { std::ofstream(file, std::ios::binary) << pattern; }
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::fsync(fd.get()), 0);  // clean pages: written back already

  struct Case {
    const char* name;
    bool written;
    bool read_only_after;
    bool released;
  };
  const Case cases[] = {
      {"read-only file pages", false, false, true},
      {"a private copy written to", true, false, false},
      {"written, then made read-only", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int prot = c.written ? PROT_READ | PROT_WRITE : PROT_READ;
    auto* p = static_cast<char*>(::mmap(nullptr, kSize, prot, MAP_PRIVATE, fd.get(), 0));
    ASSERT_NE(p, MAP_FAILED);
    long sum = 0;
    for (std::size_t i = 0; i < kSize; i += 4096) sum += p[i];
    EXPECT_GT(sum, 0);
    if (c.written) {
      for (std::size_t i = 0; i < kSize; i += 8192) p[i] = '#';
    }
    if (c.read_only_after) {
      ASSERT_EQ(::mprotect(p, kSize, PROT_READ), 0);
    }
    const long before = resident_kb(p);
    EXPECT_EQ(before, static_cast<long>(kSize / 1024));
    if (release_idle_memory() == 0) {
      ::munmap(p, kSize);
      GTEST_SKIP() << "this kernel cannot page out (MADV_PAGEOUT)";
    }
    const long after = resident_kb(p);
    if (c.released) {
      EXPECT_LT(after, before / 4);
    } else {
      EXPECT_EQ(after, before);
    }
    for (std::size_t i = 0; i < kSize; ++i) {
      const char want = c.written && i % 8192 == 0 ? '#' : pattern[i];
      if (p[i] != want) {
        ADD_FAILURE() << "byte " << i << " changed";
        break;
      }
    }
    ::munmap(p, kSize);
  }
}

// Pages of a mapping that are in the page cache.
std::size_t cached_pages(const void* at, std::size_t size) {
  std::vector<unsigned char> in((size + 4095) / 4096);
  if (::mincore(const_cast<void*>(at), size, in.data()) != 0) return 0;
  return static_cast<std::size_t>(
      std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
}

// What a process maps is listed once each, a removed file not at all; a file
// let out of the page cache is read back in without a page of it touched,
// and what is no regular file is passed over.
TEST_F(HomeTest, MappedFilesAreListedAndReadAheadBringsThemBack) {
  constexpr std::size_t kSize = 1u << 20;
  const auto file = home_.path() / "ahead.bin";
  const auto gone = home_.path() / "gone.bin";
  for (const auto& f : {file, gone}) std::ofstream(f, std::ios::binary) << std::string(kSize, 'p');
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  const UniqueFd gone_fd(::open(gone.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd && gone_fd);
  void* twice[2];
  for (auto& p : twice) {
    p = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    ASSERT_NE(p, MAP_FAILED);
  }
  void* removed = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE, gone_fd.get(), 0);
  ASSERT_NE(removed, MAP_FAILED);
  fs::remove(gone);

  const auto files = mapped_files(::getpid());
  EXPECT_EQ(std::count(files.begin(), files.end(), file.string()), 1);
  EXPECT_EQ(std::count_if(files.begin(), files.end(),
                          [&](const std::string& f) { return f.starts_with(gone.string()); }),
            0);
  EXPECT_TRUE(mapped_files(INT_MAX).empty());

  // Written back, then let go: clean pages nobody touched leave the cache.
  ASSERT_EQ(::fsync(fd.get()), 0);
  ASSERT_EQ(::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
  if (cached_pages(twice[0], kSize) > kSize / 4096 / 4) {
    GTEST_SKIP() << "this file system keeps the pages cached";
  }
  EXPECT_EQ(read_ahead({file.string(), "/dev/null", gone.string(), "/no/such/file"}), 1u);
  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {
    back = cached_pages(twice[0], kSize) == kSize / 4096;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(back) << cached_pages(twice[0], kSize) << " of " << kSize / 4096 << " pages";
  for (void* p : {twice[0], twice[1], removed}) ::munmap(p, kSize);
}

}  // namespace
}  // namespace pemberlux::support
