/*
 * Checks what the command line prints: session reports as table, JSON or CSV, status text and
 * templates, recent files, and the password prompt. Short Row literals become tracking events,
 * which go straight to summarize() or through CliStoreTest::insert() into the store in the test
 * home, where the report and offline status calls read them against the fixture's clock. The
 * status text cases start from one sample, running_status(), and change single keys. The terminal
 * cases fork a Child that answers through a pipe while the parent acts as the user, so the parent
 * must see the prompt before it types and must drain the pipe before it waits for the child.
 */
#include "agent/runtime/cli_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/support/iso_time.h"
#include "agent/support/paths.h"
#include "agent/support/unique_fd.h"
#include "tests/support/event_builder.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_home.h"

namespace pemberlux::runtime {

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to sit in
// the namespace of ProjectReport. Inside the unnamed namespace below, that lookup would miss it
// and the failure would not print these fields.
void PrintTo(const ProjectReport& r, std::ostream* os) {
  *os << "{" << r.project << " sessions=" << r.sessions << " active=" << r.active_minutes
      << " billable=" << r.billable_minutes << " total=" << r.total_minutes << "}";
}

namespace {

using support::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Turns a bad timestamp literal into an exception instead of an empty optional, so a typo in a
// case stops the test rather than shifting its time window.
support::Instant at(std::string_view iso) {
  auto t = support::parse_iso(iso);
  if (!t) throw std::invalid_argument(std::string(iso));
  return *t;
}

// One stored event in shorthand. The figures run duration, active, billable, while the expected
// ProjectReport values run sessions, active, billable, total: a last row ending in 45, 40, 42 is
// expected as 1, 40, 42, 45.
struct Row {
  long long id;
  const char* project;
  const char* status;
  const char* start;
  // An absent value is not the same as 0 here: with a duration of 25, an absent billable counts as
  // 25, but a billable of 0 stays 0.
  std::optional<int> duration, active, billable;
};

// Keeps the order given and passes absent figures on as absent, so the cases can test both the
// order and the fallbacks.
std::vector<tracking::SessionEvent> events(const std::vector<Row>& rows) {
  std::vector<tracking::SessionEvent> out;
  for (const auto& r : rows) {
    out.push_back(testing::EventBuilder(r.project)
                      .id(r.id)
                      .status(r.status)
                      .started(r.start)
                      .duration(r.duration)
                      .active(r.active)
                      .billable(r.billable)
                      .build());
  }
  return out;
}

constexpr auto none = std::nullopt;

// ---- summarize ----

TEST(CliSummarize, OneSessionPerStartAndProjectCountedByItsLastRow) {
  // The expected list is compared in order, so each case also fixes how the projects are sorted.
  struct Case {
    const char* label;
    std::vector<Row> rows;
    std::vector<ProjectReport> expected;
  };
  // The expected values follow from the rows. In the fallback case, billable is 25 (taken from the
  // duration) + 0 + 7 = 32, while active has no such fallback and gives 0 + 0 + 5 = 5. In the
  // ordering case, api and web both total 10, so the name decides and api comes first.
  const Case cases[] = {
      {"rows of one session: the last one counts",
       {{1, "api", "started", "2026-03-05T09:00:00Z", 0, 0, 0},
        {2, "api", "deep_work", "2026-03-05T09:00:00Z", 30, 28, 29},
        {3, "api", "paused", "2026-03-05T09:00:00Z", 45, 40, 42}},
       {{"api", 1, 40, 42, 45}}},
      {"the highest id wins whatever the order given",
       {{7, "api", "paused", "2026-03-05T09:00:00Z", 50, 45, 47},
        {5, "api", "started", "2026-03-05T09:00:00Z", 0, 0, 0},
        {6, "api", "still_working", "2026-03-05T09:00:00Z", 30, 30, 30}},
       {{"api", 1, 45, 47, 50}}},
      {"a renamed placeholder is one session; one left unrenamed stays apart",
       {{1, "api", "started", "2026-03-05T09:00:00Z", 0, 0, 0},  // renamed first row
        {2, "api", "paused", "2026-03-05T09:00:00Z", 20, 18, 19},
        {3, "Untitled", "started", "2026-03-05T11:00:00Z", 0, 0, 0},  // synced before rename
        {4, "web", "paused", "2026-03-05T11:00:00Z", 12, 10, 11}},
       {{"api", 1, 18, 19, 20}, {"web", 1, 10, 11, 12}, {"Untitled", 1, 0, 0, 0}}},
      {"billable falls back to the duration, absent figures to 0",
       {{1, "api", "paused", "2026-03-05T09:00:00Z", 25, none, none},
        {2, "api", "paused", "2026-03-05T10:00:00Z", none, none, none},
        {3, "api", "paused", "2026-03-05T11:00:00Z", none, 5, 7}},
       {{"api", 3, 5, 25 + 0 + 7, 25}}},
      {"largest total first, ties by name; same start in two projects is two sessions",
       {{1, "web", "paused", "2026-03-05T09:00:00Z", 10, 10, 10},
        {2, "api", "paused", "2026-03-05T09:00:00Z", 10, 10, 10},
        {3, "cli", "paused", "2026-03-04T09:00:00Z", 60, 50, 55},
        {4, "api", "paused", "2026-03-03T09:00:00Z", 0, 0, 0}},
       {{"cli", 1, 50, 55, 60}, {"api", 2, 10, 10, 10}, {"web", 1, 10, 10, 10}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(summarize(events(c.rows)), c.expected);
  }
}

// Seconds are cut off, not rounded: 59 gives 0m and 3599 gives 59m. Hours do not roll over into
// days, so 90000 seconds is 25h 00m, and a negative length shows as 0m.
TEST(CliDurationText, MinutesThenHoursWithTwoDigitMinutes) {
  const std::pair<long long, const char*> cases[] = {
      {0, "0m"},        {59, "0m"},       {720, "12m"},       {3599, "59m"},
      {3600, "1h 00m"}, {3900, "1h 05m"}, {90000, "25h 00m"}, {-30, "0m"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(duration_text(seconds), text) << seconds;
}

// ---- report on a real store ----

class CliStoreTest : public testing::HomeTest {
 protected:
  // Writes the rows one by one in the order listed. As the row with the highest id speaks for its
  // session, the final state of a session must come last in the list.
  void insert(const std::vector<Row>& rows) {
    tracking::init_db(testing::home_store());
    for (auto e : events(rows)) {
      // Drops the id from the literal, which is why store cases can write 0 in every row; the
      // order of insertion ranks the rows instead.
      e.id.reset();
      tracking::insert_event(testing::home_store(), e);
    }
  }

  // Exit code and both streams of one call, kept apart so a case can check that an error leaves
  // standard output empty.
  struct Run {
    int rc;
    std::string out, err;
  };
  // Runs the form of the command that counts days back from now. Passing the fixture's clock keeps
  // the window the same whenever the tests run.
  Run report(int days, bool json) {
    std::ostringstream out, err;
    const int rc = report_command(testing::home_store(), days, json, out, err, clock_->now());
    return {rc, out.str(), err.str()};
  }

  // Noon UTC, so a window of whole days starts at noon as well: one day back is 2026-03-09T12:00
  // and seven days back is 2026-03-03T12:00.
  testing::TestClock clock_{at("2026-03-10T12:00:00Z")};
};

TEST_F(CliStoreTest, ReportShowsTheLastDaysAsTableOrJson) {
  insert({{0, "api", "started", "2026-03-09T09:00:00Z", 0, 0, 0},
          {0, "api", "paused", "2026-03-09T09:00:00Z", 65, 60, 62},
          {0, "web", "paused", "2026-03-10T08:00:00Z", 15, 12, none},
          {0, "api", "paused", "2026-03-10T10:00:00Z", 5, 5, 5},
          {0, "old", "paused", "2026-03-02T10:00:00Z", 99, 99, 99}});  // eight days back

  // The two api sessions add up to 60 + 5 = 65 active, 62 + 5 = 67 billable and 65 + 5 = 70 total
  // minutes. The web row has no billable figure, so its duration of 15 is used. The started row
  // adds no session of its own.
  const auto text = report(7, false);
  EXPECT_EQ(text.rc, 0);
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out,
            "Last 7 day(s):\n"
            "Project  Sessions  Active  Billable   Total\n"
            "api             2  1h 05m    1h 07m  1h 10m\n"
            "web             1     12m       15m     15m\n"
            "Total           3  1h 17m    1h 22m  1h 25m\n");

  // The api session of 09:00 on the 9th now lies before the window, so api keeps only its 5
  // minutes and web moves ahead of it with 15.
  const auto json = report(1, true);  // since 2026-03-09T12:00
  EXPECT_EQ(json.rc, 0);
  EXPECT_EQ(ordered_json::parse(json.out), ordered_json::parse(R"({"days": 1, "projects": [
      {"project": "web", "sessions": 1, "active_minutes": 12, "billable_minutes": 15,
       "total_minutes": 15},
      {"project": "api", "sessions": 1, "active_minutes": 5, "billable_minutes": 5,
       "total_minutes": 5}],
      "total": {"sessions": 2, "active_minutes": 17, "billable_minutes": 20,
                "total_minutes": 20}})"));
}

TEST_F(CliStoreTest, ReportOfOldRowsWithNamesThatAreNotUtf8) {
  // Written before names were mended on their way in.
  insert({{0, "caf\xe9", "paused", "2026-03-10T09:00:00Z", 10, 10, 10},
          {0, "\xff\xfe", "paused", "2026-03-10T10:00:00Z", 5, 5, 5}});
  const auto json = report(1, true);
  ASSERT_EQ(json.rc, 0) << json.err;
  const auto doc = ordered_json::parse(json.out);
  // JSON text has to be valid UTF-8, so each byte that cannot be decoded becomes U+FFFD, which is
  // EF BF BD in UTF-8. One bad byte gives one such mark, and the two bad bytes of the next name
  // give two.
  EXPECT_EQ(doc["projects"][0]["project"], "caf\xEF\xBF\xBD");
  EXPECT_EQ(doc["projects"][1]["project"], "\xEF\xBF\xBD\xEF\xBF\xBD");
  // The table has to cope with the same names, though only its exit code is checked.
  EXPECT_EQ(report(1, false).rc, 0);
}

TEST_F(CliStoreTest, ReportWithNothingToShow) {
  // No store yet: nothing recorded, and reading creates no file.
  auto empty = report(3, false);
  EXPECT_EQ(empty.rc, 0);
  EXPECT_EQ(empty.out, "No sessions in the last 3 day(s).\n");
  EXPECT_FALSE(std::filesystem::exists(testing::home_store()));

  // Now the store exists but its one row is older than the window. JSON keeps its full shape with
  // an empty list and zero totals, so a reader needs no special case, whereas the table gives way
  // to a sentence.
  insert({{0, "old", "paused", "2026-03-01T10:00:00Z", 9, 9, 9}});
  empty = report(1, true);
  EXPECT_EQ(empty.rc, 0);
  EXPECT_EQ(ordered_json::parse(empty.out),
            ordered_json::parse(R"({"days": 1, "projects": [], "total": {"sessions": 0,
              "active_minutes": 0, "billable_minutes": 0, "total_minutes": 0}})"));
}

TEST_F(CliStoreTest, ReportRefusesBadDaysAndReportsAnUnreadableStore) {
  // The values just outside both ends of the range, plus a negative one. Exit code 2 marks bad
  // arguments, as opposed to 1 for a store that cannot be read.
  for (int days : {0, -1, 3651}) {
    const auto r = report(days, false);
    EXPECT_EQ(r.rc, 2) << days;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("--days must be between 1 and 3650"));
  }
  // The upper limit itself is accepted. This has to run before the folder below is created, while
  // a missing store still counts as an empty one.
  EXPECT_EQ(report(3650, false).rc, 0);

  // A directory at the store's path makes opening it fail whatever the user's rights are, which a
  // change of file permissions would not do for root.
  std::filesystem::create_directories(testing::home_store());  // a folder where the file belongs
  const auto broken = report(7, true);
  EXPECT_EQ(broken.rc, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_THAT(broken.err, HasSubstr("Cannot read the local store"));
}

// Berlin is at +01:00 on these dates, so 22:30Z on the 8th is 23:30 that day and 23:30Z on the 9th
// is 00:30 on the 10th. TZ alone is not enough: tzset() makes the C library read it again, both
// after setting it and after putting it back. The optional lets the override end before that
// second call.
TEST_F(CliStoreTest, ReportOfLocalDaysAsTableJsonOrCsv) {
  // Berlin's days: the first session is the 8th's, the second the 10th's.
  std::optional<testing::ScopedEnv> tz(std::in_place, "TZ", "Europe/Berlin");
  ::tzset();
  insert({{0, "api", "started", "2026-03-08T22:30:00Z", 0, 0, 0},
          {0, "api", "paused", "2026-03-08T22:30:00Z", 40, 35, 38},
          {0, "=cmd", "switched", "2026-03-09T23:30:00Z", 10, 8, none},
          {0, "web, \"beta\"", "paused", "2026-03-10T09:00:00Z", 20, 20, 20}});
  // Runs the form of the command that takes ReportOptions and returns only the output, after
  // checking that the call succeeded without a message.
  auto run = [&](ReportOptions options) {
    std::ostringstream out, err;
    const int rc = report_command(testing::home_store(), options, out, err, clock_->now());
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(rc, 0);
    return out.str();
  };
  EXPECT_EQ(run({.from = "2026-03-08", .to = "2026-03-09"}),
            "From 2026-03-08 to 2026-03-09:\n"
            "Project  Sessions  Active  Billable  Total\n"
            "api             1     35m       38m    40m\n"
            "Total           1     35m       38m    40m\n");
  // The first session runs 40 minutes from 23:30 on the 8th and so ends at 00:10 on the 9th, yet
  // the 9th stays empty: a session belongs to the local day it starts on and is not split at
  // midnight.
  EXPECT_EQ(ordered_json::parse(run({.from = "2026-03-09", .to = "2026-03-09", .json = true})),
            ordered_json::parse(R"({"from": "2026-03-09", "to": "2026-03-09", "days": 1,
              "projects": [], "total": {"sessions": 0, "active_minutes": 0,
              "billable_minutes": 0, "total_minutes": 0}})"));
  EXPECT_EQ(run({.from = "2026-03-01", .to = "2026-03-02"}),
            "No sessions from 2026-03-01 to 2026-03-02.\n");
  // Without an end date the range runs to the current local day, which is the 10th at the
  // fixture's noon UTC.
  EXPECT_EQ(run({.from = "2026-03-09"}), run({.from = "2026-03-09", .to = "2026-03-10"}));
  // To today; the formula is made text, the comma and quotes quoted.
  EXPECT_EQ(run({.from = "2026-03-10", .csv = true}),
            "project,start,end,active_minutes,billable_minutes,amount,status\r\n"
            "'=cmd,2026-03-10T00:30:00+01:00,2026-03-10T00:40:00+01:00,8,10,,switched\r\n"
            "\"web, \"\"beta\"\"\",2026-03-10T10:00:00+01:00,2026-03-10T10:20:00+01:00,20,20,,"
            "paused\r\n");
  // The last day: since 2026-03-09T12:00Z.
  EXPECT_THAT(run({.days = 1, .csv = true}), HasSubstr("'=cmd,"));
  EXPECT_THAT(run({.days = 1, .csv = true}), Not(HasSubstr("api,")));
  tz.reset();
  ::tzset();
}

TEST_F(CliStoreTest, ReportRefusesBadRanges) {
  // Fields not named keep their defaults, so each case breaks one rule. 2026-3-1 lacks the leading
  // zeros, while 2026-02-30 has the right form but is no real date.
  const struct {
    ReportOptions options;
    const char* error;
  } cases[] = {
      {{.from = "2026-3-1"}, "--from and --to take a date such as 2026-03-01 (got 2026-3-1)"},
      {{.from = "2026-03-01", .to = "2026-02-30"}, "(got 2026-02-30)"},
      {{.to = "2026-03-01"}, "--to needs --from"},
      {{.from = "2026-03-05", .to = "2026-03-01"}, "--from must be on or before --to"},
      {{.from = "2000-01-01", .to = "2026-03-01"}, "at most 3650 days apart"},
      {{.json = true, .csv = true}, "--json and --csv cannot be combined"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(report_command(testing::home_store(), c.options, out, err, clock_->now()), 2)
        << c.error;
    EXPECT_EQ(out.str(), "");
    EXPECT_THAT(err.str(), HasSubstr(c.error));
  }
  // Refused options leave no store file behind.
  EXPECT_FALSE(std::filesystem::exists(testing::home_store()));
}

// ---- status when no agent runs ----

TEST_F(CliStoreTest, OfflineStatusReadsTheStoreAndTheAccount) {
  // A home where nothing has been recorded: the status is still filled with zero figures and is
  // not an error, and asking for it creates no store.
  auto fresh = offline_status(testing::home_data(), "3.2.6", clock_->now());
  EXPECT_EQ(fresh["version"], "3.2.6");
  EXPECT_EQ(fresh["running"], false);
  EXPECT_EQ(fresh["state"], "not running");
  EXPECT_FALSE(fresh.contains("pid"));
  EXPECT_EQ(fresh["today"], today_json({}));
  EXPECT_EQ(fresh["unsynced"], 0);
  EXPECT_EQ(fresh["signed_in"], false);
  EXPECT_FALSE(fresh.contains("error"));
  EXPECT_FALSE(std::filesystem::exists(testing::home_store()));

  // Two rows of one session: today's figures take the last row only, giving 30 active minutes,
  // while unsynced counts rows and gives 2.
  insert({{0, "api", "started", "2026-03-10T09:00:00Z", 0, 0, 0},
          {0, "api", "paused", "2026-03-10T09:00:00Z", 40, 30, 35}});
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next call reads it.
  std::ofstream(testing::home_data().credentials()) << "USER_ID=u-1\nUSER_EMAIL=dev@example.com\n";
  auto filled = offline_status(testing::home_data(), "3.2.6", clock_->now());
  EXPECT_EQ(filled["today"]["active_minutes"], 30);
  EXPECT_EQ(filled["unsynced"], 2);
  EXPECT_EQ(filled["signed_in"], true);
  EXPECT_EQ(filled["email"], "dev@example.com");
  EXPECT_FALSE(filled.contains("error"));
}

// A failed read must not cost the user the rest of the status: the figures fall back to zero and
// the reason goes into the error key.
TEST_F(CliStoreTest, OfflineStatusSurvivesAnUnreadableStore) {
  std::filesystem::create_directories(testing::home_store());
  const auto status = offline_status(testing::home_data(), "3.2.6", clock_->now());
  EXPECT_EQ(status["today"], today_json({}));
  EXPECT_EQ(status["unsynced"], 0);
  EXPECT_THAT(status["error"].get<std::string>(), HasSubstr("local store"));
}

// ---- status text and format ----

// A recent file touched at local `hh`:`mm` today.
tracking::RecentFile touched(int hh, int mm, platform::FileEvent type, std::string name) {
  // Only the date is taken from the real clock; the hour and minute are overwritten below. The
  // results are shown as local time, so the expected texts hold in the machine's own time zone.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  local.tm_hour = hh;
  local.tm_min = mm;
  local.tm_sec = 0;
  // Lets mktime() work out whether daylight saving applies at the new time, since the flag copied
  // from now may be wrong for another hour of the same day.
  local.tm_isdst = -1;
  const auto t = std::chrono::system_clock::from_time_t(std::mktime(&local));
  // The system clock may tick finer than microseconds, and chrono does not drop precision without
  // an explicit cast.
  return {std::chrono::time_point_cast<std::chrono::microseconds>(t), std::move(type),
          std::move(name)};
}

// Sample reply of a running agent, with figures chosen to give distinct texts: 3900 s is 1h 05m,
// 3480 s is 58m, 3720 s is 1h 02m and 120 minutes is 2h 00m. It has no signals, missing_folders or
// error key, so cases about those add them.
ordered_json running_status() {
  tracking::TodayStats today;
  today.focus = 81;
  today.deep_minutes = 60;
  today.deep_sessions = 2;
  today.switches = 1;
  today.active_minutes = 120;
  return ordered_json{
      {"running", true},
      {"pid", 4242},
      {"version", "3.2.6"},
      {"state", "active"},
      {"paused_by_user", false},
      {"project", "api"},
      {"elapsed_seconds", 3900},
      {"active_seconds", 3480},
      {"billable_seconds", 3720},
      {"started", "09:41"},
      {"idle", false},
      {"recent_files", recent_files_json({touched(10, 45, platform::FileEvent::save, "main.py"),
                                          touched(10, 44, platform::FileEvent::edit, "app.ts")})},
      {"today", today_json(today)},
      {"unsynced", 3},
      {"signed_in", true},
      {"email", "dev@example.com"},
      {"watching", 2},
  };
}

TEST(CliStatusText, RunningAgentShowsTheSessionAndTheAccount) {
  const std::string text = render_status_text(running_status());
  // Looks for fragments rather than the whole text, so labels and spacing between them can change
  // without breaking this test.
  for (const char* fact :
       {"Pemberlux 3.2.6 — running (pid 4242), watching 2 folder(s)", "active — api",
        "1h 05m since 09:41", "58m · billable 1h 02m", "10:45  save    main.py",
        "10:44  edit    app.ts", "focus 81 · active 2h 00m · deep work 2 session(s), 1h 00m",
        "1 switch(es)", "3 row(s)", "dev@example.com"}) {
    EXPECT_THAT(text, HasSubstr(fact));
  }
  EXPECT_THAT(text, Not(HasSubstr("not signed in")));
}

TEST(CliStatusText, MissingFoldersAreNamedBesideTheFoldersWatched) {
  auto status = running_status();
  status["watching"] = 1;
  status["missing_folders"] = ordered_json::array({"/media/disk/code", "/home/dev/old"});
  const std::string text = render_status_text(status);
  // One string across three lines, so it also fixes that the missing folders follow the headline
  // directly and in the order given.
  EXPECT_THAT(text, HasSubstr("running (pid 4242), watching 1 folder(s)\n"
                              "Missing:   /media/disk/code — watched again once it is back\n"
                              "Missing:   /home/dev/old — watched again once it is back\n"));
  EXPECT_THAT(render_status_text(running_status()), Not(HasSubstr("Missing:")));
}

TEST(CliStatusText, SignalsSayWhereEachSignalComesFromAndWhatIsMissing) {
  runtime::Signals wayland;
  wayland.front_app = "wlroots";
  wayland.input_idle = "ext-idle-notify";
  wayland.notifications = "freedesktop notifications";
  wayland.tray = "registered";
  wayland.file_watches = 12;

  // Leaves the other sources at their defaults to show the fallbacks: the front app, input idle
  // and tray lines say none, while notifications say log. The text in front_app_fix is placed
  // after the word enable in the hint.
  runtime::Signals bare;
  bare.front_app_fix = "the GNOME Shell extension (run `pemberlux desktop-setup`)";
  bare.file_watches = 8192;
  bare.watch_limit_hit = true;

  const struct {
    runtime::Signals signals;
    std::vector<const char*> lines;
  } cases[] = {
      {wayland,
       {"Signals:\n", "  Front app:      wlroots\n", "  Input idle:     ext-idle-notify\n",
        "  Notifications:  freedesktop notifications\n", "  Tray:           registered\n",
        "  File watches:   12\n"}},
      {bare,
       {"  Front app:      none — saves in watched folders are counted; enable the GNOME Shell "
        "extension (run `pemberlux desktop-setup`) for editor-aware tracking\n",
        "  Input idle:     none\n", "  Notifications:  log\n", "  Tray:           none\n",
        "  File watches:   8192 — watch limit reached (raise fs.inotify.max_user_watches)\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signals.front_app);
    auto status = running_status();
    // Goes through to_json() as a real status would, so the keys written there and the keys read
    // by the renderer are tested together.
    status["signals"] = c.signals.to_json();
    const std::string text = render_status_text(status);
    for (const char* line : c.lines) EXPECT_THAT(text, HasSubstr(line));
  }
  // Without an agent there is nothing to say about signals.
  EXPECT_THAT(render_status_text(running_status()), Not(HasSubstr("Signals:")));
}

TEST(CliStatusText, NotRunningShowsTodayAndHowToSignIn) {
  auto status = running_status();
  // The right-hand side is built completely, with a copy of the old today figures, before it
  // replaces the status they come from.
  status = ordered_json{
      {"running", false},   {"version", "3.2.6"},           {"state", "not running"},
      {"project", ""},      {"today", status["today"]},     {"unsynced", 0},
      {"signed_in", false}, {"email", "stale@example.com"}, {"error", ".env: cannot read"}};
  const std::string text = render_status_text(status);
  EXPECT_THAT(text, HasSubstr("Pemberlux 3.2.6 — not running"));
  EXPECT_THAT(text, HasSubstr("focus 81"));
  EXPECT_THAT(text, HasSubstr("not signed in — run `pemberlux login` to upload"));
  EXPECT_THAT(text, HasSubstr(".env: cannot read"));
  // signed_in decides, not the presence of an email: an address left over in the status must not
  // appear while signed out.
  EXPECT_THAT(text, Not(HasSubstr("@example.com")));
  EXPECT_THAT(text, Not(HasSubstr("Elapsed")));
}

TEST(CliStatusText, OddRepliesFromAnAgentAreShownWithoutFailing) {
  // A reply that is no object, one with wrong types, and one with numbers beyond the usual integer
  // range. 1e300 fits no integer, the billable value is the largest unsigned 64-bit number, and
  // the active minutes would overflow a signed 64-bit integer when turned into seconds.
  const ordered_json odd[] = {
      ordered_json::array(),
      ordered_json{{"running", "yes"}, {"pid", "4242"}, {"today", 5}, {"recent_files", "x"}},
      ordered_json{{"running", true},
                   {"project", "api"},
                   {"elapsed_seconds", 1e300},
                   {"active_seconds", -1e300},
                   {"billable_seconds", 18446744073709551615ULL},
                   {"today", {{"active_minutes", 9223372036854775807LL}}}},
  };
  for (const auto& status : odd) {
    EXPECT_NO_THROW(render_status_text(status)) << status.dump();
    // Uses only known names, so an exception here could come only from the values and not from the
    // template.
    EXPECT_NO_THROW(render_format("{elapsed} {active} {billable} {today_active} {file}", status));
  }
}

TEST(CliRenderFormat, ReplacesNamesDerivedValuesAndBraces) {
  const auto status = running_status();
  // Doubled braces stand for one literal brace. The template {{{state}}} } reads as an opening
  // brace, the value, a closing brace, a space, and then a lone closing brace, which is kept as it
  // is.
  const std::pair<const char*, const char*> cases[] = {
      {"{project} {elapsed}", "api 1h 05m"},
      {"{active}/{billable} since {started}", "58m/1h 02m since 09:41"},
      {"{focus}% {today_active} {file}", "81% 2h 00m main.py"},
      {"{running} {pid} {unsynced}", "true 4242 3"},
      {"{{{state}}} }", "{active} }"},
      {"{error}", ""},  // only on a failed read
      {"", ""},
  };
  for (const auto& [tmpl, expected] : cases) EXPECT_EQ(render_format(tmpl, status), expected);

  ordered_json idle = offline_status(testing::home_data(), "3.2.6", support::system_clock()->now());
  // A known name without a value prints as nothing, but a duration still prints as 0m.
  EXPECT_EQ(render_format("[{file}|{pid}|{elapsed}]", idle), "[||0m]");
}

TEST(CliRenderFormat, UnknownNamesAndOpenBracesAreNamedInTheError) {
  const std::pair<const char*, const char*> cases[] = {
      {"{project} {nope}", "nope"},
      {"{}", "{}"},
      {"{project", "unclosed '{' at position 0"},
      {"x {{ {elapsed", "unclosed '{' at position 5"},
  };
  // Catches the exception by hand to check its message as well. Positions count from 0 in the raw
  // template: in the last case the doubled brace takes up 2 and 3, so the open one is at 5.
  for (const auto& [tmpl, named] : cases) {
    try {
      render_format(tmpl, running_status());
      ADD_FAILURE() << tmpl << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(named)) << tmpl;
    }
  }
}

TEST(CliRecentFiles, FiveNewestWithLocalTimes) {
  // The list is expected newest first and is cut after five entries, not sorted: the sixth is
  // dropped although its 23:59 is the latest time of all. Callers therefore have to pass the files
  // in order.
  const auto files = recent_files_json({touched(10, 50, platform::FileEvent::save, "a.py"),
                                        touched(10, 46, platform::FileEvent::edit, "odd|name.ts"),
                                        touched(10, 45, platform::FileEvent::create, "c.go"),
                                        touched(9, 4, platform::FileEvent::deletion, "d.rs"),
                                        touched(0, 0, platform::FileEvent::save, "e.c"),
                                        touched(23, 59, platform::FileEvent::save, "f.c")});
  EXPECT_EQ(files, ordered_json::parse(R"([
      {"time": "10:50", "type": "save", "file": "a.py"},
      {"time": "10:46", "type": "edit", "file": "odd|name.ts"},
      {"time": "10:45", "type": "create", "file": "c.go"},
      {"time": "09:04", "type": "delete", "file": "d.rs"},
      {"time": "00:00", "type": "save", "file": "e.c"}])"));
  EXPECT_EQ(recent_files_json({}), ordered_json::array());
}

TEST(CliStatusModel, RunningAndStoppedAgentsShareOneShape) {
  // Lists the keys in the order they are written, so the comparisons below fix the order as well
  // as the names.
  auto keys = [](const ordered_json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  };
  const std::vector<std::string> common = {"running",        "version",          "state",
                                           "paused_by_user", "project",          "elapsed_seconds",
                                           "active_seconds", "billable_seconds", "started",
                                           "idle",           "recent_files",     "today",
                                           "unsynced",       "rejected",         "signed_in",
                                           "email"};
  Status running;
  running.running = true;
  running.pid = 4242;
  running.watching = 2;
  running.signals = runtime::Signals{};
  std::vector<std::string> with_agent = common;
  // The process id goes right after the running flag, while the other keys of a live agent come at
  // the end.
  with_agent.insert(with_agent.begin() + 1, "pid");
  with_agent.push_back("watching");
  with_agent.push_back("signals");
  EXPECT_EQ(keys(running.to_json()), with_agent);
  EXPECT_EQ(keys(running.to_json()["signals"]),
            (std::vector<std::string>{"front_app", "input_idle", "notifications", "tray",
                                      "file_watches", "watch_limit_hit"}));

  // Neither pid, watching nor signals is set, so those keys are left out altogether instead of
  // being written as null.
  Status stopped;
  stopped.error = "local store: locked";
  std::vector<std::string> with_error = common;
  with_error.push_back("error");
  EXPECT_EQ(keys(stopped.to_json()), with_error);
  EXPECT_EQ(keys(Status{}.to_json()), common);
}

// ---- passwords ----

TEST(CliPassword, ReadsOneLineWithoutItsEnding) {
  // Only the line ending goes, be it LF or CRLF. Spaces are kept because they can be part of a
  // password, and input without a newline or with nothing at all is accepted.
  const std::pair<const char*, const char*> cases[] = {
      {"s3cret\nnext\n", "s3cret"}, {"s3cret\r\n", "s3cret"},
      {"no newline", "no newline"}, {"", ""},
      {"  spaced \n", "  spaced "},
  };
  for (const auto& [input, expected] : cases) {
    std::istringstream in(input);
    EXPECT_EQ(read_password_line(in), expected);
  }
}

// A child process in a new session, so without a controlling terminal; it
// reports through a pipe.
class Child {
 public:
  template <class Body>
  explicit Child(Body body) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read_fd_.reset(fds[0]);
    // The parent's copy closes when the constructor returns. If it stayed open, finish() would
    // never see the end of the pipe and would wait for ever.
    const support::UniqueFd write_fd(fds[1]);
    // The body runs on the child's copy of memory, so what it changes in captured variables does
    // not reach the parent. The pipe and the exit code are its ways back.
    pid_ = ::fork();
    if (pid_ == 0) {
      read_fd_.reset();
      ::setsid();
      // The child leaves through _exit() afterwards, so it never returns into the test runner and
      // does not flush output buffers inherited from the parent.
      body(write_fd.get());
      ::_exit(0);
    }
  }
  // What the child wrote, once it has ended; `exited_cleanly` tells how.
  std::string finish(bool* exited_cleanly) {
    std::string result;
    char buf[256];
    // Reads to the end of the pipe before waiting for the child. The other way round, a child with
    // more output than the pipe holds would block in write while the parent blocks in waitpid.
    for (ssize_t n; (n = ::read(read_fd_.get(), buf, sizeof buf)) > 0;) {
      result.append(buf, static_cast<std::size_t>(n));
    }
    read_fd_.reset();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    *exited_cleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
  }

 private:
  pid_t pid_ = -1;
  support::UniqueFd read_fd_;
};

// A short or failed write ends the process with code 3, which finish() reports as an exit that was
// not clean.
void write_text(int fd, const std::string& text) {
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(3);
}

TEST(CliPassword, NoTerminalGivesNothing) {
  // The new session has no controlling terminal to ask on, so the call must return no value rather
  // than wait or fall back to standard input.
  Child child([](int out) {
    write_text(out, read_password_from_terminal("Password: ") ? "value" : "nothing");
  });
  bool clean = false;
  EXPECT_EQ(child.finish(&clean), "nothing");
  EXPECT_TRUE(clean);
}

// Reads the terminal's output until `wanted` appears or it stays silent for
// ten seconds.
std::string read_until(int fd, std::string_view wanted, std::string& screen) {
  char buf[256];
  // The search covers all text gathered so far, so a match may span two reads, and text left from
  // an earlier call ends the wait at once.
  while (screen.find(wanted) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // The ten seconds start again with each piece of output; a timeout gives 0 and an error a
    // negative value, and both end the loop.
    if (::poll(&p, 1, 10'000) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    screen.append(buf, static_cast<std::size_t>(n));
  }
  return screen;
}

TEST(CliPassword, TerminalPromptReadsWithoutEchoAndRestoresTheTerminal) {
  // The parent holds the master side and plays the user at the keyboard. O_NOCTTY keeps the new
  // terminal from becoming the test program's own.
  support::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY));
  ASSERT_TRUE(master);
  // Both calls are needed before the other side of the terminal can be opened.
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  // Copied at once because ptsname() returns a pointer to static storage.
  const std::string slave_path = ::ptsname(master.get());

  Child child([&](int out) {
    // Closes only the child's copy of the master; the parent's stays open, so the terminal lives
    // on.
    master.reset();
    const int slave = ::open(slave_path.c_str(), O_RDWR);  // becomes the controlling tty
    if (slave < 0) ::_exit(2);
    const auto password = read_password_from_terminal("Password: ");
    // Reads the settings after the prompt has returned, to see whether echo was switched on again.
    termios after{};
    ::tcgetattr(slave, &after);
    write_text(out, (password ? "read:" + *password : std::string("nothing")) +
                        ((after.c_lflag & ECHO) ? " echo-on" : " echo-off"));
  });
  std::string screen;
  // Typing has to wait for the prompt: text that arrives while the terminal still echoes would
  // show up on the screen and fail the last check.
  read_until(master.get(), "Password: ", screen);
  write_text(master.get(), "s3cret\n");
  bool clean = false;
  const std::string result = child.finish(&clean);
  // Collects what followed the prompt, up to the line break after the password. An echoed password
  // would come before that break, so the check below would find it.
  read_until(master.get(), "\n", screen);
  master.reset();

  EXPECT_TRUE(clean);
  EXPECT_EQ(result, "read:s3cret echo-on");
  EXPECT_THAT(screen, HasSubstr("Password: "));
  EXPECT_THAT(screen, Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace pemberlux::runtime
