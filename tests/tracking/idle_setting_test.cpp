/*
 * Checks how the idle window is read from and written to settings.json in the test's home data
 * folder. Reading takes minutes and yields seconds, falling back to 600 when there is no usable
 * number and pulling out-of-range values to 3 or 30 minutes. Writing applies the same limits,
 * returns the minutes actually stored and lets a failure escape as an exception. Expected log
 * lines are checked through a CapturedLog that must be alive before the call under test.
 */
#include "agent/tracking/idle_setting.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "agent/support/paths.h"
#include "tests/support/captured_log.h"
#include "tests/support/temp_home.h"

namespace pemberlux::tracking {
namespace {

using testing::HomeTest;
using testing::slurp;

// Replaces the file's whole content, creating the parent folder first because an ofstream does not
// create folders. Binary mode keeps the bytes as given, and the temporary stream closes at the end
// of its statement, so the text can be read back once this returns.
void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class IdleWindowTest : public HomeTest {};

size_t warnings(const testing::CapturedLog& log) {
  size_t n = 0;
  // The comparison adds 1 for a line at exactly warn level and 0 for other levels.
  for (const auto& line : log.lines()) n += line.level == spdlog::level::warn;
  return n;
}

// Fractions are dropped before the range check: 7.9 gives 7 * 60 = 420, and 30.5 counts as 30, so
// it gives 1800 with no warning. The warning still quotes the stored value, as with -7.9.
TEST_F(IdleWindowTest, ReadsStoredMinutes) {
  // The WARNING's end when the default stands in for the stored value.
  const std::string by_default = " — using the default idle window of 10 minutes";
  struct Case {
    const char* file;  // nullptr: no settings.json
    int seconds;
    std::string warning = "";  // the WARNING after "settings.json: "; "": no line
  } cases[] = {
      {nullptr, 600},
      {R"({"idle_timeout_minutes": 3})", 180},
      {R"({"idle_timeout_minutes": 30})", 1800},
      {R"({"idle_timeout_minutes": 1})", 180,
       "idle_timeout_minutes 1 is outside 3 to 30 minutes — using 3 minutes"},
      {R"({"idle_timeout_minutes": 45})", 1800,
       "idle_timeout_minutes 45 is outside 3 to 30 minutes — using 30 minutes"},
      {R"({"idle_timeout_minutes": 7.9})", 420},
      {R"({"idle_timeout_minutes": 30.5})", 1800},
      {R"({"idle_timeout_minutes": -5})", 180,
       "idle_timeout_minutes -5 is outside 3 to 30 minutes — using 3 minutes"},
      {R"({"idle_timeout_minutes": -7.9})", 180,
       "idle_timeout_minutes -7.9 is outside 3 to 30 minutes — using 3 minutes"},
      {R"({"idle_timeout_minutes": 1e300})", 1800,
       "idle_timeout_minutes 1e+300 is outside 3 to 30 minutes — using 30 minutes"},
      {R"({"idle_timeout_minutes": "12"})", 600,
       "idle_timeout_minutes is not a number but string" + by_default},
      {R"({"idle_timeout_minutes": true})", 600,
       "idle_timeout_minutes is not a number but boolean" + by_default},
      {R"({"idle_timeout_minutes": null})", 600,
       "idle_timeout_minutes is not a number but null" + by_default},
      {R"({"other": 5})", 600},
      {R"([12])", 600, "not a JSON object" + by_default},
      {"{not json", 600, "not valid JSON in UTF-8" + by_default},
      {"{\"idle_timeout_minutes\": \"\xff\"}", 600, "not valid JSON in UTF-8" + by_default},
      {"", 600, "not valid JSON in UTF-8" + by_default},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(no file)");
    // Clears the previous case's file, so the nullptr case really runs without one; removing a
    // missing file is not an error.
    std::filesystem::remove(testing::home_data().settings());
    // Tests the pointer, not the text: "" still writes an empty file, which must be reported as
    // invalid JSON, while a missing file stays silent.
    if (c.file) write(testing::home_data().settings(), c.file);
    testing::CapturedLog log;
    EXPECT_EQ(get_idle_timeout_seconds(testing::home_data()), c.seconds);
    EXPECT_EQ(get_idle_timeout_seconds(testing::home_data()),
              c.seconds);  // read on every tick: said once
    if (c.warning.empty()) {
      EXPECT_EQ(warnings(log), 0u) << log.text();
    } else {
      EXPECT_EQ(log.count(spdlog::level::warn, "settings.json: " + c.warning), 1u) << log.text();
    }
  }
}

TEST_F(IdleWindowTest, WriteClampsAndKeepsOtherKeysInOrder) {
  write(testing::home_data().settings(),
        "{\"theme\": \"dark\", \"idle_timeout_minutes\": 10, \"name\": \"Zoë\"}");
  testing::CapturedLog log;
  EXPECT_EQ(set_idle_timeout_minutes(testing::home_data(), 2), 3);
  EXPECT_TRUE(log.has(spdlog::level::warn,
                      "Idle timeout of 2 minutes is outside 3 to 30 minutes — storing 3 minutes"))
      << log.text();
  EXPECT_EQ(
      slurp(testing::home_data().settings()),
      "{\n  \"theme\": \"dark\",\n  \"idle_timeout_minutes\": 3,\n  \"name\": \"Zo\\u00eb\"\n}");
  EXPECT_EQ(set_idle_timeout_minutes(testing::home_data(), 31), 30);
  EXPECT_EQ(get_idle_timeout_seconds(testing::home_data()), 1800);
  EXPECT_EQ(set_idle_timeout_minutes(testing::home_data(), 12), 12);
  // One warning comes from storing 2 and one from 31; reading back the clamped 30 adds none.
  EXPECT_EQ(warnings(log), 2u) << log.text();  // 31, not 12
}

TEST_F(IdleWindowTest, WriteCreatesTheFolderAndReplacesAMalformedFile) {
  set_idle_timeout_minutes(testing::home_data(), 5);
  EXPECT_EQ(slurp(testing::home_data().settings()), "{\n  \"idle_timeout_minutes\": 5\n}");
  // Valid JSON, but an array has no keys to keep, so the next write starts from a fresh object.
  write(testing::home_data().settings(), "[1, 2]");
  set_idle_timeout_minutes(testing::home_data(), 4);
  EXPECT_EQ(slurp(testing::home_data().settings()), "{\n  \"idle_timeout_minutes\": 4\n}");
}

TEST_F(IdleWindowTest, FailedWriteReachesTheCaller) {
  // A directory at this path cannot be written as a file, which forces the failure without relying
  // on permissions.
  std::filesystem::create_directories(
      testing::home_data().settings());  // a folder in the file's place
  EXPECT_ANY_THROW(set_idle_timeout_minutes(testing::home_data(), 5));
}

}  // namespace
}  // namespace pemberlux::tracking
