/*
 * Checks the report figures and the CSV export against a real SQLite store in a temporary home.
 * Most tests write rows through row() or a seeding helper, then read them back with figures() or
 * fetch_sessions() and compare whole values. The store comes into being with the first write,
 * which the test of a missing store relies on. Expected days and hours are worked out by hand from
 * UTC starts, so the time zone set by the fixture is part of each expectation.
 */
#include "agent/tracking/report_data.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/support/iso_time.h"
#include "agent/support/json_text.h"
#include "agent/support/process.h"
#include "agent/tracking/database.h"
#include "tests/support/event_builder.h"
#include "tests/support/report_fixture.h"
#include "tests/support/statement_trace.h"
#include "tests/support/temp_home.h"

namespace pemberlux::tracking {
namespace {

using support::ordered_json;
using testing::EventBuilder;
using ::testing::HasSubstr;

// Throws with the offending text, so a mistyped time in a test names itself instead of reading an
// empty optional.
support::Instant at(std::string_view iso) {
  auto t = support::parse_iso(iso);
  if (!t) throw std::invalid_argument(std::string(iso));
  return *t;
}

// The text must be one that parse_date accepts, since the result is dereferenced unchecked.
// Rejected forms are tested through parse_date itself.
Date date(std::string_view text) {
  return *parse_date(text);
}

// The store's times are UTC; the report's days are those of Berlin (UTC+1,
// +2 from 29 March), so a UTC date and a local one differ around midnight.
class ReportTest : public testing::HomeTest {
 protected:
  // TZ is already set here, because tz_ is built with the fixture. The C library need not notice a
  // changed variable until tzset is called.
  void SetUp() override { ::tzset(); }
  void TearDown() override {
    // The override has to end before tzset, which would otherwise read Berlin again and leave it
    // to the next test.
    tz_.reset();
    ::tzset();
  }
  // Rows given the same project and start are states of one session; a different start makes
  // another session. init_db runs each time, so a test needs no set-up call before its first row.
  void row(const std::string& project, const std::string& status, std::string_view start,
           int duration, int active, bool deep = false, std::vector<std::string> files = {}) {
    tracking::init_db(testing::home_store());
    auto b = EventBuilder(project).status(status).started(start).duration(duration).active(active);
    b.deep_work(deep).files(files);
    if (!files.empty()) b.language(files.front());
    tracking::insert_event(testing::home_store(), b.build());
  }
  ordered_json figures(std::string_view first, std::string_view last) {
    return window_figures(testing::home_store(), Range{date(first), date(last)}, date(last));
  }

  // An optional, so that TearDown can end the override by hand, ahead of the other members'
  // destruction.
  std::optional<testing::ScopedEnv> tz_{std::in_place, "TZ", "Europe/Berlin"};
};

TEST_F(ReportTest, DatesAndLocalTimes) {
  EXPECT_EQ(date_text(date("2026-03-05")), "2026-03-05");
  // A day that does not exist, a missing zero, a two-digit year, trailing text, nothing and
  // letters: the parser wants the exact shape and a real calendar day.
  for (const char* bad : {"2026-02-30", "2026-3-05", "26-03-05", "2026-03-05T", "", "yyyy-mm-dd"}) {
    EXPECT_FALSE(parse_date(bad).has_value()) << bad;
  }
  EXPECT_EQ(local_iso(at("2026-03-05T23:30:00Z")), "2026-03-06T00:30:00+01:00");
  EXPECT_EQ(local_iso(at("2026-07-01T12:00:00.5Z")), "2026-07-01T14:00:00+02:00");
  EXPECT_EQ(date_text(local_date(at("2026-03-05T23:30:00Z"))), "2026-03-06");
  EXPECT_EQ(local_midnight(date("2026-03-06")), at("2026-03-05T23:00:00Z"));
  // The clocks go forward on 29 March: that day has 23 hours.
  const Range spring{date("2026-03-28"), date("2026-03-30")};
  EXPECT_EQ(spring.days(), 3);
  // end() is the midnight after the last day, so both end days count in full: 24 + 23 + 24 = 71
  // hours.
  EXPECT_EQ(spring.end() - spring.begin(), std::chrono::hours(71));
}

TEST_F(ReportTest, EachSessionCountsOnceByItsNewestRow) {
  // Three states of one session: same project, same start. The row written last wins, so api
  // brings 45 active minutes, not 28 + 45.
  row("api", "started", "2026-03-05T09:00:00Z", 0, 0, false, {".PY", "ts", "py"});
  row("api", "deep_work", "2026-03-05T09:00:00Z", 30, 28, true, {".PY", "ts", "py"});
  row("api", "paused", "2026-03-05T09:00:00Z", 50, 45, true, {".PY", "ts", "py"});
  row("web", "switched", "2026-03-05T11:00:00Z", 20, 18);
  const auto sessions =
      fetch_sessions(testing::home_store(), at("2026-03-05T00:00:00Z"), at("2026-03-06T00:00:00Z"));
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].project, "api");
  EXPECT_EQ(sessions[0].status, "paused");
  EXPECT_EQ(sessions[0].active_minutes, 45);
  EXPECT_EQ(sessions[0].billable_minutes, 50);  // none stored: the duration, as the upload bills
  EXPECT_TRUE(sessions[0].deep_work);
  // ".PY", "ts" and "py" become two languages: the dot goes, case is lowered and the repeat is
  // dropped.
  EXPECT_EQ(sessions[0].languages, (std::vector<std::string>{"py", "ts"}));
  EXPECT_EQ(sessions[0].primary_language, "py");
  EXPECT_EQ(sessions[1].status, "switched");

  const auto doc = figures("2026-03-05", "2026-03-05");
  // 45 minutes from api's last row and 18 from web.
  EXPECT_EQ(doc["totals"]["active"], 63);
  EXPECT_EQ(doc["totals"]["sessions"], 2);
  EXPECT_EQ(doc["totals"]["deep_sessions"], 1);
  EXPECT_EQ(doc["totals"]["switches"], 1);
  EXPECT_EQ(doc["projects"][0]["name"], "api");
  EXPECT_EQ(doc["projects"][0]["sessions"], 1);
  // 63 active minutes, one deep session, one switch: 34 + 10 - 4.
  EXPECT_EQ(doc["days"][0]["focus"], 40);
  EXPECT_EQ(doc["languages"][0], (ordered_json{{"name", "py"}, {"minutes", 45}, {"sessions", 1}}));
  // The active minutes all go to the primary language. A second language is listed with its
  // session but no minutes, so the language minutes do not exceed the time worked.
  EXPECT_EQ(doc["languages"][1], (ordered_json{{"name", "ts"}, {"minutes", 0}, {"sessions", 1}}));
  // One day: per hour, 10:00 and 11:00 local hold api's 45 minutes.
  EXPECT_EQ(doc["hours"][10][0].get<double>() + doc["hours"][11][0].get<double>(), 45.0);
  EXPECT_EQ(doc["peak"]["weekday"], 3);  // Thursday
}

// A session's time falls on the local days and hours of its wall time.
TEST_F(ReportTest, TimeFallsOnLocalDaysAndHours) {
  // 23:30 to 00:30 local, 60 active minutes.
  row("late", "paused", "2026-03-05T22:30:00Z", 60, 60, true);
  // 00:30 local on the 7th, though the 6th in UTC.
  row("early", "switched", "2026-03-06T23:30:00Z", 10, 10);
  // One range per entry, with a total for each of its days. The late session's 60 minutes split at
  // local midnight into 30 and 30, so a range that begins on the 6th sees just the second half.
  struct Case {
    const char* first;
    const char* last;
    std::vector<double> day_totals;
    int sessions;
    int deep;
  } cases[] = {
      {"2026-03-05", "2026-03-07", {30, 30, 10}, 2, 1},
      {"2026-03-06", "2026-03-06", {30}, 1, 1},  // counted on its first day in the range
      {"2026-03-07", "2026-03-07", {10}, 1, 0},
      {"2026-03-08", "2026-03-09", {0, 0}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " to " + c.last);
    const auto doc = figures(c.first, c.last);
    std::vector<double> totals;
    for (const auto& d : doc["days"]) totals.push_back(d["total"].get<double>());
    EXPECT_EQ(totals, c.day_totals);
    EXPECT_EQ(doc["totals"]["sessions"], c.sessions);
    EXPECT_EQ(doc["totals"]["deep_sessions"], c.deep);
    EXPECT_EQ(doc["empty"], c.sessions == 0);
  }
  const auto doc = figures("2026-03-05", "2026-03-07");
  // Thursday 23:00 and Friday 00:00 hold the late session; Saturday 00:00 the early one.
  EXPECT_EQ(doc["heatmap"][3][23], 30.0);
  EXPECT_EQ(doc["heatmap"][4][0], 30.0);
  EXPECT_EQ(doc["heatmap"][5][0], 10.0);
  EXPECT_EQ(doc["days"][2]["switches"], 1);
  // Nothing began on the 6th, but its half hour counts.
  EXPECT_EQ(doc["days"][1]["sessions"], 0);
  // The 16 comes from thirty active minutes alone: the deep session counts on the 5th, where it
  // began, and the switch on the 7th.
  EXPECT_EQ(doc["days"][1]["focus"], 16);
}

TEST_F(ReportTest, AMonthOfWork) {
  const Date last = date("2026-03-10");
  testing::seed_report_month(testing::home_store(), last);
  const auto month = figures("2026-02-09", "2026-03-10");
  ASSERT_EQ(month["days"].size(), 30u);
  EXPECT_FALSE(month["empty"].get<bool>());
  // The empty day.
  EXPECT_EQ(month["days"][18]["date"], "2026-02-27");
  EXPECT_EQ(month["days"][18]["total"], 0.0);
  // A day without work has no focus score at all, which keeps it apart from a day that scored low.
  EXPECT_TRUE(month["days"][18]["focus"].is_null());

  std::set<std::string> names;
  std::set<int> colours;
  double shares = 0;
  long long project_active = 0;
  for (const auto& p : month["projects"]) {
    names.insert(p["name"].get<std::string>());
    colours.insert(p["color"].get<int>());
    shares += p["share"].get<double>();
    project_active += p["active"].get<long long>();
    // The comparison works both ways: billing-service must have an amount and the other projects
    // must not.
    EXPECT_EQ(p["amount"].is_null(), p["name"] != "billing-service") << p["name"];
  }
  EXPECT_EQ(names, std::set<std::string>(testing::report_projects().begin(),
                                         testing::report_projects().end()));
  // Five projects and five different values, so no two share a colour.
  EXPECT_EQ(colours.size(), 5u);
  EXPECT_NEAR(shares, 1.0, 0.01);
  // The days add up to the projects' time, and the projects to the total.
  double day_sum = 0;
  for (const auto& d : month["days"]) day_sum += d["total"].get<double>();
  EXPECT_NEAR(day_sum, month["totals"]["active"].get<double>(), 2.0);
  EXPECT_NEAR(static_cast<double>(project_active), month["totals"]["active"].get<double>(), 3.0);
  // The late session crosses into the small hours of 7 March, a Saturday.
  EXPECT_EQ(month["days"][26]["date"], "2026-03-07");
  EXPECT_GT(month["heatmap"][5][0].get<double>(), 0.0);

  // A project keeps its colour in any range.
  std::map<std::string, int> colour_of;
  // The month is the reference. The shorter ranges below lie inside it, so the projects they show
  // have an entry here; a missing name would silently read as colour 0.
  for (const auto& p : month["projects"]) colour_of[p["name"]] = p["color"];
  for (const auto& [first, last_day] :
       {std::pair{"2026-03-04", "2026-03-10"}, std::pair{"2026-02-16", "2026-02-22"},
        std::pair{"2026-03-10", "2026-03-10"}}) {
    // Each range ranks the projects by its own figures, so a colour handed out by position in the
    // list would differ here.
    const auto week = figures(first, last_day);
    for (const auto& p : week["projects"]) {
      EXPECT_EQ(p["color"], colour_of[p["name"]]) << p["name"] << " " << first;
    }
  }
}

TEST_F(ReportTest, NoStoreIsAnEmptyReportAndStaysMissing) {
  const auto doc = figures("2026-03-01", "2026-03-07");
  EXPECT_TRUE(doc["empty"].get<bool>());
  EXPECT_EQ(doc["days"].size(), 7u);
  EXPECT_TRUE(doc["peak"].is_null());
  EXPECT_TRUE(doc["totals"]["amount"].is_null());
  EXPECT_TRUE(fetch_sessions(testing::home_store(), {}, at("2030-01-01T00:00:00Z")).empty());
  // Reading must not create the file: the figures and the session list above came from a store
  // that is still absent.
  EXPECT_FALSE(std::filesystem::exists(testing::home_store()));
}

TEST_F(ReportTest, EveryReadIsServedByAnIndex) {
  testing::seed_report_month(testing::home_store(), date("2026-03-10"));
  // Tracing starts after the seeding, so the inserts are not among the statements whose plans are
  // checked.
  testing::StatementTrace trace;
  figures("2026-02-09", "2026-03-10");
  fetch_sessions(testing::home_store(), at("2026-03-01T00:00:00Z"), at("2026-03-08T00:00:00Z"));
  trace.stop();
  const auto statements = trace.statements();
  ASSERT_FALSE(statements.empty());
  SQLite::Database db(testing::home_store(), SQLite::OPEN_READONLY);
  for (const auto& [sql, plan] : testing::query_plans(db, statements)) {
    std::string steps;
    for (const auto& step : plan) steps += step + "; ";
    EXPECT_THAT(steps,
                ::testing::AnyOf(HasSubstr("USING INDEX"), HasSubstr("USING COVERING INDEX")))
        << sql;
    // The semicolon matters. A step that walks the table through an index reads "SCAN
    // session_events USING INDEX ..." and is allowed; the bare table name followed by the
    // separator added above is a full scan.
    EXPECT_THAT(steps, ::testing::Not(::testing::HasSubstr("SCAN session_events;"))) << sql;
  }
}

// ---- CSV, read back by Python's csv module ----

TEST_F(ReportTest, CsvFieldsSurviveASpreadsheetReader) {
  // What goes in and what Python reads back. They differ in two cases: text that begins with =, +,
  // -, @ or a tab gains an apostrophe, so that a spreadsheet does not run it as a formula, and a
  // byte that is not UTF-8 becomes the replacement character.
  struct Case {
    std::string project;
    std::string read_back;
  } cases[] = {
      {"plain", "plain"},
      {"a,b", "a,b"},
      {"say \"hi\"", "say \"hi\""},
      {"two\nlines", "two\nlines"},
      {"cr\r\nlf", "cr\r\nlf"},
      {"=HYPERLINK(\"http://127.0.0.1/\")", "'=HYPERLINK(\"http://127.0.0.1/\")"},
      {"+1", "'+1"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tTab", "'\tTab"},
      {" padded ", " padded "},
      {"semi;colon", "semi;colon"},
      {"Zürich ☕ <script>", "Zürich ☕ <script>"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"", ""},
  };
  std::vector<Session> sessions;
  for (const auto& c : cases) {
    Session s;
    s.project = c.project;
    s.started_at = at("2026-03-05T08:00:00Z");
    s.duration_minutes = 95;
    s.active_minutes = 80;
    s.billable_minutes = 90;
    s.status = "paused";
    // The first session alone has an amount, which lets the row check below see two decimals.
    if (sessions.empty()) s.amount = 142.5;
    sessions.push_back(s);
  }
  const auto file = home_.path() / "sessions.csv";
  {
    // Binary mode keeps the line ends as written, since CRLF is part of what is checked.
    std::ofstream out(file, std::ios::binary);
    write_sessions_csv(out, sessions);
  }
  // newline='' leaves line ends to the csv module, so a CRLF inside a quoted field comes back
  // unchanged.
  const auto result =
      support::run_process({"python3", "-c",
                            "import csv, json, sys\n"
                            "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                            "    print(json.dumps(list(csv.reader(f))))\n",
                            file.string()});
  ASSERT_TRUE(result.ok()) << result.error << result.err;
  const auto rows = ordered_json::parse(result.out);
  ASSERT_EQ(rows.size(), std::size(cases) + 1);
  EXPECT_EQ(rows[0], ordered_json::parse(R"(["project", "start", "end", "active_minutes",
      "billable_minutes", "amount", "status"])"));
  // 08:00 UTC is 09:00 in Berlin. The end is the start plus the 95 minutes of duration, not the 80
  // active or 90 billable ones: 10:35.
  EXPECT_EQ(rows[1], ordered_json::parse(R"(["plain", "2026-03-05T09:00:00+01:00",
      "2026-03-05T10:35:00+01:00", "80", "90", "142.50", "paused"])"));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(rows[i + 1][0], cases[i].read_back) << cases[i].project;
    EXPECT_EQ(rows[i + 1].size(), 7u) << cases[i].project;
  }
  // CRLF ends each record.
  EXPECT_THAT(testing::slurp(file), HasSubstr("status\r\nplain,"));
}

}  // namespace
}  // namespace pemberlux::tracking
