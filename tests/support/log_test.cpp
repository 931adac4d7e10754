/*
 * Checks log set-up and line format by writing through named loggers and reading the file back.
 * The tests call setup on the log path, log some lines, then split the file and compare. Nothing
 * flushes in between, so they count on a line being in the file once the logging call returns. The
 * level and the umask are process-wide, so a test that changes one directly puts it back.
 */
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/support/log.h"
#include "agent/support/paths.h"
#include "tests/support/temp_home.h"

namespace pemberlux::support {
namespace {

using testing::HomeTest;
using testing::ScopedEnv;
using testing::slurp;

class LogTest : public HomeTest {};

// The final newline adds no empty entry, so the size is the number of lines written; empty text
// gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(LogTest, WritesTheLineLayoutToAgentLog) {
  ScopedEnv level("PEMBERLUX_LOG_LEVEL", std::nullopt);
  setup(testing::home_data().log());
  get("database")->debug("dropped at the default threshold");
  get("database")->info("Database ready at {}", "/x/events.db");
  get("sync")->warn("Sync failed — will retry");
  failure(get("main"), spdlog::level::err, "Boom", std::runtime_error("disk full"));
  get("main")->critical("Unhandled");

  auto lines = lines_of(slurp(testing::home_data().log()));
  // Six calls give five lines: the debug one is dropped, and failure writes two, the message and
  // then the exception without a stamp.
  ASSERT_EQ(lines.size(), 5u) << slurp(testing::home_data().log());
  const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(stamp + "  INFO      database  Database ready at /x/events.db")));
  EXPECT_TRUE(
      std::regex_match(lines[1], std::regex(stamp + "  WARNING   sync  Sync failed — will retry")));
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(stamp + "  ERROR     main  Boom")));
  EXPECT_EQ(lines[3], "std::runtime_error: disk full");
  EXPECT_TRUE(std::regex_match(lines[4], std::regex(stamp + "  CRITICAL  main  Unhandled")));
}

// A value from a file, a remote or the backend cannot forge a line or steer
// the terminal: the formatter escapes it, and only it.
TEST_F(LogTest, ControlCharactersInValuesAreEscapedByTheFormatter) {
  setup(testing::home_data().log());
  // The NUL case passes its length, 8, because a plain literal would end at the NUL. A lone 0xe9
  // is not valid UTF-8 and comes out as a byte escape, whereas c2 9b decodes to U+009B and comes
  // out as a code point.
  struct Case {
    std::string value;
    std::string written;
  } cases[] = {
      {"api\n2026-01-01 00:00:00  INFO      main  forged",
       "api\\n2026-01-01 00:00:00  INFO      main  forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"latin1 caf\xe9", "latin1 caf\\xe9"},  // not UTF-8
      {"c1 \xc2\x9b", "c1 \\u009b"},          // a C1 control (CSI)
      {"d\xc3\xa9j\xc3\xa0 \xe2\x80\x94 \xf0\x9f\x99\x82",
       "d\xc3\xa9j\xc3\xa0 \xe2\x80\x94 \xf0\x9f\x99\x82"},  // kept
  };
  for (const auto& c : cases) get("watcher")->info("Project {}", c.value);
  failure(get("main"), spdlog::level::err, "Failed for a\nb",
          std::runtime_error("no such file: x\ny"));

  auto lines = lines_of(slurp(testing::home_data().log()));
  // Eight cases plus the two lines of the failure make ten; a newline let through would raise the
  // count.
  ASSERT_EQ(lines.size(), std::size(cases) + 2) << slurp(testing::home_data().log());
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The stamp takes 19 characters and two spaces follow, so the level starts at offset 21.
    EXPECT_EQ(lines[i].substr(21), "INFO      watcher  Project " + cases[i].written) << i;
  }
  EXPECT_EQ(lines[std::size(cases)].substr(21), "ERROR     main  Failed for a\\nb");
  EXPECT_EQ(lines.back(), "std::runtime_error: no such file: x\\ny");
}

// The log is the user's alone, also when it was there before with loose
// modes or the umask lets everything through.
TEST_F(LogTest, LogFileIsPrivateWhateverTheUmask) {
  testing::home_data().ensure();
  { std::ofstream(testing::home_data().log()) << "old\n"; }
  ::chmod(testing::home_data().log().c_str(), 0666);
  // With no umask bits to help, the 0600 below has to come from setup. The old mask returns before
  // the first ASSERT, which could leave the test early.
  const mode_t old = ::umask(0);
  setup(testing::home_data().log());
  ::umask(old);
  get("main")->info("x");
  struct stat st {};
  ASSERT_EQ(::stat(testing::home_data().log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Tightening the mode must keep the existing content.
  EXPECT_EQ(lines_of(slurp(testing::home_data().log())).front(), "old");
}

// A unit's accessor is taken before set-up (a static in its file) and must
// still write, under the unit's name, once the sinks exist.
TEST_F(LogTest, UnitLoggerIsTheUnitsOwnAndWritesAfterSetUp) {
  ScopedEnv level("PEMBERLUX_LOG_LEVEL", std::nullopt);
  const Logger& early = unit_logger<"presence">();
  EXPECT_EQ(early, get("presence"));
  // The same address each time, so callers can hold the reference.
  EXPECT_EQ(&unit_logger<"presence">(), &early);
  setup(testing::home_data().log());
  early->info("after set-up");
  auto lines = lines_of(slurp(testing::home_data().log()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("  INFO      presence  after set-up")) << lines[0];
}

TEST_F(LogTest, DebugThresholdFromEnvironmentAndFileIsAppended) {
  testing::home_data().ensure();
  { std::ofstream(testing::home_data().log()) << "earlier line\n"; }
  // Set before setup, so that the threshold is in force for the first line.
  ScopedEnv level("PEMBERLUX_LOG_LEVEL", "debug");
  setup(testing::home_data().log());
  get("watcher")->debug("seen");
  auto lines = lines_of(slurp(testing::home_data().log()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_NE(lines[1].find("  DEBUG     watcher  seen"), std::string::npos);
  // The threshold does not follow the variable when that is restored, so it is reset by hand.
  set_level(spdlog::level::info);
}

TEST_F(LogTest, LinesOfManyThreadsNeverMix) {
  setup(testing::home_data().log());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      auto logger = get("unit" + std::to_string(t));
      for (int i = 0; i < 200; ++i)
        logger->info("{}", std::string(300, static_cast<char>('a' + t)));
    });
  }
  // Every writer must finish before the file is read, or the count could fall short of 8 * 200 =
  // 1600.
  for (auto& th : threads) th.join();
  auto lines = lines_of(slurp(testing::home_data().log()));
  ASSERT_EQ(lines.size(), 1600u);
  // One letter and 299 repeats of it make the 300 written, so a line broken or mixed with another
  // thread's cannot match.
  const std::regex whole(R"(.{19}  INFO      unit(\d)  ([a-h])\2{299})");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 80);
    // Ties the name to the text: unit3 writes only 'd', and 'd' - 'a' is 3.
    EXPECT_EQ(m[1].str()[0] - '0', m[2].str()[0] - 'a');
  }
}

}  // namespace
}  // namespace pemberlux::support
