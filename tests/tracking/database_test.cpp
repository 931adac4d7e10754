/*
 * Runs the session store against real SQLite files under a test home directory: first the free
 * functions that create, upgrade, fill and query the session_events table, then SqliteStore, which
 * keeps rows in memory or in a side file while the database cannot take them. The DatabaseTest
 * fixture supplies a settable clock, a capture of the log and a raw second connection that
 * prepares, damages or inspects the file behind the tested code. Expected log lines are part of
 * the contract here, so rewording a message breaks tests. The store has one fixed path per home,
 * so loops that need a new store for each case delete the file and set it up again themselves. Row
 * ids then restart at 1, and many expectations rely on that.
 */
#include "agent/tracking/database.h"
#include "agent/tracking/sqlite_store.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/support/iso_time.h"
#include "agent/support/log.h"
#include "agent/support/paths.h"
#include "tests/support/event_builder.h"
#include "tests/support/fake_clock.h"
#include "tests/support/newer_store.h"
#include "tests/support/statement_trace.h"
#include "tests/support/temp_home.h"

namespace pemberlux::tracking {

// Found by the test framework through the record's namespace.
void PrintTo(const SessionEvent& e, std::ostream* os) {
  *os << "{id=" << e.id.value_or(-1) << " " << e.project_name << " " << e.status << " "
      << support::to_iso(e.started_at) << " identity=" << e.identity.value_or("(none)") << "}";
}

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::EventBuilder;
using ::testing::IsEmpty;

// A literal that does not parse throws, so a typo in a test's time stops that test instead of
// comparing against some default instant.
support::Instant at(std::string_view iso) {
  auto t = support::parse_iso(iso);
  if (!t) throw std::invalid_argument(std::string(iso));
  return *t;
}

// Level and text are compared together through the defaulted equality, so a message logged at the
// wrong level fails a test just as wrong words do.
struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

void PrintTo(const LogLine& line, std::ostream* os) {
  *os << spdlog::level::to_string_view(line.level).data() << " \"" << line.text << '"';
}

// Records the database unit's messages as written, whatever the line layout.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Hands out a copy made under the base sink's mutex, because a test may log from a second thread
  // while the vector grows. The caller can then inspect the lines without holding the lock.
  std::vector<LogLine> lines() {
    std::lock_guard guard(mutex_);
    return lines_;
  }
  // Tests call this after their set-up steps, so that an exact ElementsAre on the log sees nothing
  // but the lines of the step under test.
  void clear() {
    std::lock_guard guard(mutex_);
    lines_.clear();
  }

 protected:
  // The base sink calls this with mutex_ already held. Locking it again here would deadlock, since
  // std::mutex is not recursive.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Lines of other loggers are dropped, which lets tests match the whole log exactly even when
    // other units write to it.
    if (std::string_view(msg.logger_name.data(), msg.logger_name.size()) != "database") return;
    // The message's name and payload are views that are valid only during this call, so the text
    // is copied into an owned string before it is stored.
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  // Nothing is buffered outside lines_, so a flush has no work to do.
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// Builds the expected line for an info message, so that exact log matches stay readable; debug()
// below does the same for its level.
LogLine info(std::string text) {
  return {spdlog::level::info, std::move(text)};
}
LogLine debug(std::string text) {
  return {spdlog::level::debug, std::move(text)};
}

// Base of the store tests. The sink is attached before the body and detached after it, so captured
// lines belong to one test. The static helpers touch the database file directly and bypass the
// code under test.
class DatabaseTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    support::add_sink(sink_);
    // Inserts, renames and marks report at debug level. At the info level their lines would not
    // arrive, and the expectations on them would fail.
    support::set_level(spdlog::level::debug);
  }
  void TearDown() override {
    // The level and the sink are process-wide settings, so both are put back here; otherwise the
    // next test in the same process would still write into this test's sink.
    support::set_level(spdlog::level::info);
    support::remove_sink(sink_);
  }

  std::vector<LogLine> logged() { return sink_->lines(); }

  // Opens a new, independent connection on each call and creates the file if it is missing, but
  // not its directory. Used as a temporary, as in raw().exec(...), it closes at the end of the
  // statement and leaves no lock behind.
  static SQLite::Database raw() {
    return SQLite::Database(testing::home_store(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  }

  // Reads one column as it lies in the file, without the decoding that the fetch functions do. The
  // column name is pasted into the SQL because an identifier cannot be bound as a parameter;
  // callers pass literals. A missing row throws, so it cannot be mistaken for an empty value.
  static std::string stored_text(long long id, const std::string& column) {
    auto db = raw();
    SQLite::Statement q(db, "SELECT " + column + " AS v FROM session_events WHERE id = ?");
    q.bind(1, static_cast<int64_t>(id));
    if (!q.executeStep()) throw std::runtime_error("no row");
    return q.getColumn("v").getString();
  }

  static SessionEvent event(std::string project, std::string status, std::string_view start) {
    return EventBuilder(std::move(project)).status(std::move(status)).started(start).build();
  }

  // Many rows at once, in one transaction: insert_event commits per row.
  static void fill(int count, const std::function<std::string(int)>& started_at) {
    // In an empty table row i gets id i + 1, which the callers use to predict ids. The week and
    // year are fixed at 10 and 2026 whatever start the callback returns, so these rows suit tests
    // that look at started_at, not at the week.
    auto db = raw();
    SQLite::Transaction tx(db);
    SQLite::Statement ins(db,
                          "INSERT INTO session_events (project_name, status, started_at, "
                          "week_number, year) VALUES ('p', 'paused', ?, 10, 2026)");
    for (int i = 0; i < count; ++i) {
      // The callback's string is a temporary that is gone before exec runs. This works because
      // SQLiteCpp copies a std::string when binding it.
      ins.bind(1, started_at(i));
      ins.exec();
      // A statement that has been stepped must be reset before it can take new bindings; without
      // this the second round would fail.
      ins.reset();
    }
    // The transaction object rolls back in its destructor unless it was committed, so leaving this
    // out would silently give an empty table.
    tx.commit();
  }

  // Time stands still at this instant until a test sets or advances it. "Today" is therefore 5
  // March 2026 in UTC by default, and most start times in the tests are chosen around that date.
  testing::TestClock clock_{at("2026-03-05T10:00:00Z")};
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

// Turns the starts into text with an explicit +00:00 offset and keeps the order of the rows, so a
// failed comparison shows readable times and ordering is checked as well.
std::vector<std::string> starts(const std::vector<SessionEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(support::to_iso(e.started_at));
  return out;
}

// A record without an id becomes -1, a value that SQLite does not hand out for these rows, so a
// missing id shows up as a mismatch instead of throwing.
std::vector<long long> ids(const std::vector<SessionEvent>& events) {
  std::vector<long long> out;
  for (const auto& e : events) out.push_back(e.id.value_or(-1));
  return out;
}

// ---- Focus score ----

TEST(DatabaseFocusScore, CombinesActiveTimeDepthAndSwitches) {
  struct Case {
    int active, deep, switches, focus;
  };
  // The expected scores follow from 65 points for 120 active minutes, pro rata and capped there,
  // plus 10 per deep session up to 25, minus 4 per switch up to 15, clamped at zero and truncated.
  // The first row gives 65 + 20 - 4 = 81, the second 24.375 + 10 = 34.375, so 34. In the sixth,
  // 17.5 becomes 17, which shows truncation and not rounding.
  const Case cases[] = {
      {120, 2, 1, 81},  // full base, two deep sessions, one switch
      {45, 1, 0, 34},   // 45/120 of the base is 24.375
      {10, 0, 2, 0},    // negative sum clamps to zero
      {500, 5, 0, 90},  // both caps: the best reachable score
      {0, 0, 0, 0},     // an empty day
      {60, 0, 10, 17},  // penalty capped at 15: 32.5 - 15
      {24, 0, 0, 13},   // 24/120*65 is exactly 13 in doubles; no off-by-one from truncation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(focus_score(c.active, c.deep, c.switches), c.focus)
        << c.active << " min, " << c.deep << " deep, " << c.switches << " switches";
  }
}

// ---- Table set-up and upgrade ----

struct ColumnInfo {
  std::string name, type;
  int notnull;
  // Holds the default as SQL text. A text column that defaults to the empty string therefore shows
  // two quote characters, while a column with no default reads back as an empty string here.
  std::string dflt;
  // The position of the column within the primary key, counted from 1, with 0 for columns outside
  // it.
  int pk;
  bool operator==(const ColumnInfo&) const = default;
};

void PrintTo(const ColumnInfo& c, std::ostream* os) {
  *os << c.name << ' ' << c.type << " notnull=" << c.notnull << " default=" << c.dflt
      << " pk=" << c.pk;
}

// Opens the file with SQLiteCpp's default flags, which are read-only, so a check can neither
// create a missing store nor change it. The rows come in the column order of the table.
std::vector<ColumnInfo> table_info() {
  SQLite::Database db(testing::home_store());
  SQLite::Statement q(db, "PRAGMA table_info(session_events)");
  std::vector<ColumnInfo> out;
  while (q.executeStep()) {
    out.push_back({q.getColumn("name").getString(), q.getColumn("type").getString(),
                   q.getColumn("notnull").getInt(), q.getColumn("dflt_value").getString(),
                   q.getColumn("pk").getInt()});
  }
  return out;
}

// SQLite keeps the text of the CREATE statement and rewrites it on ALTER TABLE, so equal text
// before and after a second start shows that no column was added or renamed.
std::string table_sql() {
  SQLite::Database db(testing::home_store());
  return db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'session_events'").getString();
}

// The order matters for a new database, which is compared element by element. Upgraded tables are
// compared as a set of names, because ALTER TABLE appends columns at the end and their order
// differs. A new column has to be entered here and in the migration lists of the old layouts
// below.
const std::vector<ColumnInfo> kCurrentLayout = {
    {"id", "INTEGER", 0, "", 1},
    {"project_name", "TEXT", 1, "", 0},
    {"status", "TEXT", 1, "", 0},
    {"started_at", "TEXT", 1, "", 0},
    {"week_number", "INTEGER", 1, "", 0},
    {"year", "INTEGER", 1, "", 0},
    {"hour_of_day", "INTEGER", 1, "0", 0},
    {"day_of_week", "INTEGER", 1, "0", 0},
    {"duration_minutes", "INTEGER", 0, "", 0},
    {"idle_minutes", "INTEGER", 1, "0", 0},
    {"active_minutes", "INTEGER", 0, "", 0},
    {"billable_minutes", "INTEGER", 0, "", 0},
    {"file_saves_count", "INTEGER", 1, "0", 0},
    {"files_modified", "TEXT", 1, "''", 0},
    {"primary_language", "TEXT", 0, "", 0},
    {"billable_amount", "REAL", 0, "", 0},
    {"agent_version", "TEXT", 0, "", 0},
    {"device_id", "TEXT", 0, "", 0},
    {"reached_deep_work", "INTEGER", 1, "0", 0},
    {"project_identity", "TEXT", 0, "", 0},
    {"synced", "INTEGER", 1, "0", 0},
    {"rejected_reason", "TEXT", 0, "", 0},
    {"upload_unknown", "INTEGER", 0, "", 0},
};

TEST_F(DatabaseTest, NewDatabaseGetsTheFullLayoutAndAStartAgainChangesNothing) {
  // A new table is created complete in one go, so the log holds the ready line alone and no
  // migration messages. The same single line is expected from the second start.
  init_db(testing::home_store());
  const std::string ready = "Database ready at " + testing::home_store().string();
  EXPECT_THAT(table_info(), ElementsAreArray(kCurrentLayout));
  EXPECT_THAT(logged(), ElementsAre(info(ready)));

  insert_event(testing::home_store(), event("api", "started", "2026-03-05T09:00:00Z"));
  const std::string sql_before = table_sql();
  sink_->clear();
  init_db(testing::home_store());
  EXPECT_EQ(table_sql(), sql_before);
  EXPECT_THAT(logged(), ElementsAre(info(ready)));
  EXPECT_EQ(fetch_unsynced_events(testing::home_store()).size(), 1u);
}

// One historical form of the table with the log its upgrade must produce. The label goes into the
// failure trace, because a loop runs all layouts in one test.
struct OldLayout {
  const char* label;
  const char* create_sql;
  // The names that the project and start columns have in this layout, so the test can insert rows
  // before the upgrade renames anything.
  const char* name_column;
  const char* time_column;
  // The expected messages in their exact order: renames first, then added columns in the order of
  // the current layout. The closing ready line is not included; the test appends it.
  std::vector<std::string> migration_log;
};

// Writes out one migration message per column. The argument order is the expected log order, so it
// must follow the order in which init_db adds the columns.
std::vector<std::string> added(std::initializer_list<const char*> columns) {
  std::vector<std::string> out;
  for (const char* c : columns) out.push_back(std::string("DB migration: added column ") + c);
  return out;
}

// Takes the first list by value and extends that copy, so the braces at the call sites can build
// the rename messages in place.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Shared by the upgrade test and the index test. Each entry lacks a different set of columns,
// which forces the upgrade to look at the columns actually present. The interrupted layout has
// project_name next to the old timestamp, so a single yes-or-no check for an old table would not
// be enough.
const OldLayout kOldLayouts[] = {
    {"original",
     "CREATE TABLE session_events (id INTEGER PRIMARY KEY AUTOINCREMENT, project TEXT NOT NULL, "
     "status TEXT NOT NULL, timestamp TEXT NOT NULL, week_number INTEGER NOT NULL, "
     "year INTEGER NOT NULL, duration_minutes INTEGER, synced INTEGER NOT NULL DEFAULT 0)",
     "project", "timestamp",
     concat({"DB migration: renamed project → project_name",
             "DB migration: renamed timestamp → started_at"},
            added({"hour_of_day", "day_of_week", "idle_minutes", "active_minutes",
                   "billable_minutes", "file_saves_count", "files_modified", "primary_language",
                   "billable_amount", "agent_version", "device_id", "reached_deep_work",
                   "project_identity", "rejected_reason", "upload_unknown"}))},
    // An upgrade that stopped after the first rename and three added columns.
    {"interrupted",
     "CREATE TABLE session_events (id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "project_name TEXT NOT NULL, status TEXT NOT NULL, timestamp TEXT NOT NULL, "
     "week_number INTEGER NOT NULL, year INTEGER NOT NULL, duration_minutes INTEGER, "
     "synced INTEGER NOT NULL DEFAULT 0, hour_of_day INTEGER NOT NULL DEFAULT 0, "
     "day_of_week INTEGER NOT NULL DEFAULT 0, idle_minutes INTEGER NOT NULL DEFAULT 0)",
     "project_name", "timestamp",
     concat({"DB migration: renamed timestamp → started_at"},
            added({"active_minutes", "billable_minutes", "file_saves_count", "files_modified",
                   "primary_language", "billable_amount", "agent_version", "device_id",
                   "reached_deep_work", "project_identity", "rejected_reason", "upload_unknown"}))},
    // The layout before the upload kept the backend's refusals.
    {"before refusals were kept",
     "CREATE TABLE session_events (id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "project_name TEXT NOT NULL, status TEXT NOT NULL, started_at TEXT NOT NULL, "
     "week_number INTEGER NOT NULL, year INTEGER NOT NULL, "
     "hour_of_day INTEGER NOT NULL DEFAULT 0, day_of_week INTEGER NOT NULL DEFAULT 0, "
     "duration_minutes INTEGER, idle_minutes INTEGER NOT NULL DEFAULT 0, active_minutes INTEGER, "
     "billable_minutes INTEGER, file_saves_count INTEGER NOT NULL DEFAULT 0, "
     "files_modified TEXT NOT NULL DEFAULT '', primary_language TEXT, billable_amount REAL, "
     "agent_version TEXT, device_id TEXT, reached_deep_work INTEGER NOT NULL DEFAULT 0, "
     "project_identity TEXT, synced INTEGER NOT NULL DEFAULT 0)",
     "project_name", "started_at", added({"rejected_reason", "upload_unknown"})},
};

// Starts from each old layout with one synced and one unsynced row, upgrades it, and then checks
// the log, the columns, the surviving data, a new insert and a second start, in that order.
TEST_F(DatabaseTest, OlderTablesAreUpgradedInPlaceKeepingTheirRows) {
  std::set<std::string> all_columns;
  for (const auto& c : kCurrentLayout) all_columns.insert(c.name);

  for (const auto& layout : kOldLayouts) {
    SCOPED_TRACE(layout.label);
    std::filesystem::remove(testing::home_store());
    // raw() creates the file but not the directory around it, and init_db has not run yet for this
    // home, so the data directory must be made first.
    testing::home_data().ensure();
    {
      // The inner block closes this connection before the upgrade begins. Row 1 is synced and has
      // a duration; row 2 is unsynced with a NULL duration, so it is the one that the upload
      // functions return later.
      auto db = raw();
      db.exec(layout.create_sql);
      db.exec(std::string("INSERT INTO session_events (") + layout.name_column + ", status, " +
              layout.time_column +
              ", week_number, year, duration_minutes, synced) VALUES "
              "('api', 'switched', '2025-11-03T08:00:00+00:00', 45, 2025, 95, 1), "
              "('web', 'paused', '2025-11-04T14:30:00.250000+00:00', 45, 2025, NULL, 0)");
    }
    // `pemberlux status` before the agent has upgraded the store.
    EXPECT_EQ(count_rejected_events(testing::home_store()).count, 0);
    // The count above runs against a table that may still lack rejected_reason, and it must answer
    // zero there instead of failing. Whatever it logs is discarded, because the next check matches
    // the log exactly.
    sink_->clear();
    init_db(testing::home_store());

    std::vector<LogLine> expected;
    for (const auto& m : layout.migration_log) expected.push_back(info(m));
    expected.push_back(info("Database ready at " + testing::home_store().string()));
    EXPECT_THAT(logged(), ElementsAreArray(expected));

    std::set<std::string> columns;
    for (const auto& c : table_info()) columns.insert(c.name);
    EXPECT_EQ(columns, all_columns);
    // An older agent may have been stopped in the middle of an insert: its
    // unsynced row is looked up once before it is sent again.
    EXPECT_EQ(fetch_upload_unknown(testing::home_store()), std::vector<long long>{2});

    // Old rows keep their data and read back with the added columns' defaults.
    const auto folders = fetch_folder_stats(testing::home_store(), {"api", "web"});
    ASSERT_EQ(folders.size(), 2u);
    // The time is returned as the stored text and not reformatted, so the old rows' strings must
    // come back character for character, fraction included.
    EXPECT_EQ(folders.at("api").last_at, "2025-11-03T08:00:00+00:00");
    EXPECT_EQ(folders.at("web").last_at, "2025-11-04T14:30:00.250000+00:00");
    // The one record that should come back from the upload query: row 2, with no durations and
    // with defaults in the added columns. Row 1 is synced and so does not appear.
    auto kept =
        EventBuilder("web").status("paused").started("2025-11-04T14:30:00.250000Z").id(2).build();
    kept.hour_of_day = 0;  // the old row was written without either
    kept.day_of_week = 0;
    EXPECT_THAT(fetch_unsynced_events(testing::home_store()), ElementsAre(kept));

    // The table now takes new rows, and another start has nothing left to do.
    EXPECT_EQ(insert_event(testing::home_store(), event("api", "started", "2026-03-05T09:00:00Z")),
              3);
    // After a complete upgrade one line is left to log, the ready message. A second line would
    // mean that some migration step runs again at each start.
    sink_->clear();
    init_db(testing::home_store());
    EXPECT_EQ(logged().size(), 1u);
  }
}

// Simulates a later version by adding columns this code does not list. They are added as mood and
// then energy, while the warning names energy first, so the message lists them alphabetically.
// Both allow NULL, and that is why the insert at the end still succeeds.
TEST_F(DatabaseTest, AStoreOfANewerVersionIsKeptAndSaidOutLoud) {
  init_db(testing::home_store());
  raw().exec("ALTER TABLE session_events ADD COLUMN mood TEXT");
  raw().exec("ALTER TABLE session_events ADD COLUMN energy INTEGER");
  sink_->clear();
  init_db(testing::home_store());
  EXPECT_THAT(logged(),
              ElementsAre(LogLine{spdlog::level::warn,
                                  "events.db has columns this version does not know (energy, "
                                  "mood) — a newer Pemberlux wrote it; they are left empty in "
                                  "new rows"},
                          info("Database ready at " + testing::home_store().string())));
  EXPECT_EQ(insert_event(testing::home_store(), event("api", "started", "2026-03-05T09:00:00Z")),
            1);
}

// ---- Writing and reading rows ----

TEST_F(DatabaseTest, RowsRoundTripThroughTheirStoredForm) {
  init_db(testing::home_store());

  // A record with nothing optional set. Its missing active time must be logged as None, while the
  // explicit zero of the third record is logged as 0.
  const auto minimal = event("api", "started", "2026-03-05T09:00:00Z");

  const auto full = EventBuilder("web")
                        .status("deep_work")
                        .started("2026-03-05T09:00:00.000123Z")
                        .duration(31)
                        .idle(2)
                        .active(29)
                        .billable(30)
                        .saves(14)
                        .files({"py", "ts"})
                        .language("py")
                        .amount(12.75)
                        .version("3.2.6")
                        .device("dev-1")
                        .deep_work()
                        .identity("github.com/acme/web")
                        .build();

  // An empty identity is a value of its own and must not turn into "no identity" on the way
  // through the table. The comparison of whole records at the end tells the two apart.
  const auto empty_identity = EventBuilder("notes")
                                  .status("paused")
                                  .started("2026-03-05T09:10:00.500000Z")
                                  .identity("")
                                  .active(0)
                                  .build();

  struct Case {
    const char* label;
    SessionEvent event;
    std::string started_at_text;
    std::string files_text;
    std::string log;
  };
  // The cases are listed in order of start, since the final check compares them with a query
  // sorted by started_at. As text, 09:00:00+00:00 sorts before 09:00:00.000123+00:00 because the
  // plus sign precedes the full stop in ASCII, so text order agrees with time order although the
  // fraction is left out when it is zero.
  const Case cases[] = {
      {"no microseconds, nothing optional", minimal, "2026-03-05T09:00:00+00:00", "",
       "project=api status=started active_min=None"},
      {"microseconds, every field", full, "2026-03-05T09:00:00.000123+00:00", "py,ts",
       "project=web status=deep_work active_min=29"},
      {"empty identity", empty_identity, "2026-03-05T09:10:00.500000+00:00", "",
       "project=notes status=paused active_min=0"},
  };

  std::vector<SessionEvent> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sink_->clear();
    const long long id = insert_event(testing::home_store(), c.event);
    EXPECT_EQ(stored_text(id, "started_at"), c.started_at_text);
    EXPECT_EQ(stored_text(id, "files_modified"), c.files_text);
    EXPECT_THAT(logged(),
                ElementsAre(debug("Inserted event id=" + std::to_string(id) + " " + c.log)));
    expected.push_back(c.event);
    // The insert returns the id without changing the caller's record, so the expected copy gets it
    // here before the comparison.
    expected.back().id = id;
  }
  EXPECT_EQ(stored_text(3, "project_identity"), "");
  EXPECT_THAT(fetch_unsynced_events(testing::home_store()), ElementsAreArray(expected));
}

TEST_F(DatabaseTest, StoredValuesAreDecodedLeniently) {
  init_db(testing::home_store());
  struct Case {
    const char* started_at;
    const char* files;
    int flag;
    std::string expected_start;
    std::vector<std::string> expected_files;
    bool expected_flag;
  };
  // The file list is split at commas and empty pieces are dropped, so ",py,,ts," gives py and ts,
  // and an empty text gives no files instead of one empty name. A flag of 2 reads as true, since
  // any nonzero value counts. A start with a blank instead of the T and without an offset is read
  // as UTC.
  const Case cases[] = {
      {"2026-03-05T08:00:00+00:00", ",py,,ts,", 2, "2026-03-05T08:00:00+00:00", {"py", "ts"}, true},
      {"2026-03-05 08:30:00", "", 0, "2026-03-05T08:30:00+00:00", {}, false},
      // Unparseable: the row is kept (the upload must still see it) at the epoch.
      {"yesterday-ish", "go", 1, "1970-01-01T00:00:00+00:00", {"go"}, true},
  };
  {
    auto db = raw();
    SQLite::Statement ins(db,
                          "INSERT INTO session_events (project_name, status, started_at, "
                          "week_number, year, files_modified, reached_deep_work, synced) "
                          "VALUES ('p', 'paused', ?, 10, 2026, ?, ?, ?)");
    for (const auto& c : cases) {
      ins.bind(1, c.started_at);
      ins.bind(2, c.files);
      // The same number goes into reached_deep_work and synced, so one expected flag covers the
      // decoding of both columns.
      ins.bind(3, c.flag);
      ins.bind(4, c.flag);
      ins.exec();
      ins.reset();
    }
  }
  const auto rows = fetch_sessions(
      testing::home_store(), clock_->now());  // synced rows included; "y..." sorts after digits
  ASSERT_EQ(rows.size(), std::size(cases));
  for (const auto& row : rows) {
    // Rows come back newest first, not in the order of insertion. The id leads back to the case,
    // because the first row inserted has id 1 and belongs to index 0.
    const auto& c = cases[*row.id - 1];
    SCOPED_TRACE(c.started_at);
    EXPECT_EQ(support::to_iso(row.started_at), c.expected_start);
    EXPECT_EQ(row.files_modified, c.expected_files);
    EXPECT_EQ(row.reached_deep_work, c.expected_flag);
    EXPECT_EQ(row.synced, c.expected_flag);
  }
  EXPECT_THAT(logged(), ::testing::Contains(
                            LogLine{spdlog::level::warn,
                                    "Row 3 has an unreadable started_at 'yesterday-ish'; read as "
                                    "1970-01-01T00:00:00+00:00"}));
}

TEST_F(DatabaseTest, FailuresReachTheCaller) {
  // No table yet: every operation fails with SQLite's error.
  EXPECT_THROW(insert_event(testing::home_store(), event("api", "started", "2026-03-05T09:00:00Z")),
               SQLite::Exception);
  EXPECT_THROW(fetch_today_stats(testing::home_store(), clock_->now()), SQLite::Exception);
  // The list must not be empty here: an empty one returns before the store is touched and would
  // not throw, as MarkingNothingTouchesNothing checks.
  EXPECT_THROW(mark_events_synced(testing::home_store(), {1}), SQLite::Exception);
}

TEST_F(DatabaseTest, AWriterWaitsForALockHeldBriefly) {
  init_db(testing::home_store());
  auto holder = raw();
  // An exclusive transaction keeps other connections from writing until the COMMIT below, which
  // gives the insert something real to wait for.
  holder.exec("BEGIN EXCLUSIVE");
  // The async launch policy is needed. With the default policy the call could be deferred, and
  // wait_for would then return deferred instead of timeout.
  auto insert = std::async(std::launch::async, [] {
    return insert_event(testing::home_store(), event("api", "started", "2026-03-05T09:00:00Z"));
  });
  // Without a busy time-out the insert would fail at once with "database is locked".
  EXPECT_EQ(insert.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  holder.exec("COMMIT");
  // The result is fetched after the lock is gone. Id 1 shows that the waiting insert went through
  // once, and an exception from the other thread would be rethrown here.
  EXPECT_EQ(insert.get(), 1);
}

// ---- Upload bookkeeping ----

TEST_F(DatabaseTest, MarkingSyncedCoversLongListsInOneTransaction) {
  init_db(testing::home_store());
  // Later ids start earlier, so the unsynced list comes back in reverse id order.
  fill(1200,
       [](int i) { return support::to_iso(at("2026-03-05T09:00:00Z") - std::chrono::seconds(i)); });

  // Long enough to show that the number of ids in one call is not limited to a few hundred, and
  // short of 1200, so some rows stay unsynced for the last check.
  std::vector<long long> first_1100;
  for (long long id = 1; id <= 1100; ++id) first_1100.push_back(id);

  // A row refused late in the list undoes the rows marked before it.
  raw().exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON session_events WHEN OLD.id = 1050 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  sink_->clear();
  // RAISE(ABORT) undoes just the statement it hits. That all 1200 rows are still unsynced
  // afterwards, including the ids before 1050, therefore depends on one transaction around the
  // whole call. The debug line must be missing too, since nothing was marked.
  EXPECT_THROW(mark_events_synced(testing::home_store(), first_1100), SQLite::Exception);
  EXPECT_EQ(fetch_unsynced_events(testing::home_store()).size(), 1200u);
  EXPECT_THAT(logged(), IsEmpty());

  raw().exec("DROP TRIGGER refuse");
  mark_events_synced(testing::home_store(), first_1100);
  EXPECT_THAT(logged(), ElementsAre(debug("Marked 1100 events as synced")));

  // Row i starts i seconds before nine, so id 1200 is the earliest. Sorted by start, the remaining
  // rows run from 1200 down to 1101.
  std::vector<long long> rest;
  for (long long id = 1200; id > 1100; --id) rest.push_back(id);
  EXPECT_EQ(ids(fetch_unsynced_events(testing::home_store())), rest);
}

TEST_F(DatabaseTest, MarkingNothingTouchesNothing) {
  // With nothing to mark the function returns before opening the database, so no file appears and
  // no line is logged.
  mark_events_synced(testing::home_store(), {});
  EXPECT_FALSE(std::filesystem::exists(testing::home_store()));
  EXPECT_THAT(logged(), IsEmpty());
}

// ---- Figures and queries ----

TEST_F(DatabaseTest, TodaysFiguresCountOnlyRowsOfSessionsStartedTodayInUtc) {
  // Local time lags UTC by 8 hours, so the local date is still yesterday.
  struct Retzset {
    // Declared before the ScopedEnv, so it is destroyed after it: TZ gets its old value back
    // first, and this tzset then makes the C library read it. In the reverse order the process
    // would stay on the test's zone.
    ~Retzset() { ::tzset(); }
  } retzset;
  testing::ScopedEnv tz("TZ", "PST8");
  ::tzset();
  // At UTC-8 this is 22:00 on 4 March, so code that took the local date would pick the wrong day.
  clock_->set(at("2026-03-05T06:00:00Z"));
  init_db(testing::home_store());
  // A table without rows must give zeros. SQL's SUM yields NULL over no rows, so this is a case of
  // its own.
  EXPECT_EQ(fetch_today_stats(testing::home_store(), clock_->now()), TodayStats{});

  struct Row {
    const char* status;
    const char* start;
    std::optional<int> active;
    bool deep;
  };
  // The day of a row is the day of its session's start, not of its writing. The first group
  // carries 75 active minutes and a switch that must not appear in the result. In the second, the
  // missing active time counts as zero.
  const Row rows[] = {
      // Began 23:30 UTC yesterday: none of its rows count, even those written after midnight.
      {"started", "2026-03-04T23:30:00Z", 0, false},
      {"deep_work", "2026-03-04T23:30:00Z", 30, true},
      {"switched", "2026-03-04T23:30:00Z", 45, true},
      // Today's first session: every row counts.
      {"started", "2026-03-05T00:01:00Z", std::nullopt, false},
      {"deep_work", "2026-03-05T00:01:00Z", 30, true},
      {"still_working", "2026-03-05T00:01:00Z", 31, true},
      {"switched", "2026-03-05T00:01:00Z", 35, true},
      // A short one: "hotfix" is no switch.
      {"started", "2026-03-05T01:00:00.500000Z", 0, false},
      {"hotfix", "2026-03-05T01:00:00.500000Z", 4, false},
  };
  for (const auto& r : rows) {
    insert_event(testing::home_store(), EventBuilder("api")
                                            .status(r.status)
                                            .started(r.start)
                                            .active(r.active)
                                            .deep_work(r.deep)
                                            .build());
  }

  TodayStats expected;
  expected.active_minutes = 30 + 31 + 35 + 0 + 4;
  // Deep minutes come from the statuses deep_work and still_working, so the 35 minutes of the
  // switched row are left out although its flag is set.
  expected.deep_minutes = 30 + 31;
  // Counts rows with the deep-work flag, whatever their status: deep_work, still_working and
  // switched of today's first session.
  expected.deep_sessions = 3;
  expected.switches = 1;
  expected.focus = 75;  // 100/120*65 = 54.17, + 25 depth (capped), - 4
  EXPECT_EQ(fetch_today_stats(testing::home_store(), clock_->now()), expected);
}

// The figures as the plain query over every row defines them: the reference
// that the indexed read and the kept figures must both equal.
TodayStats full_scan_figures(support::Instant now) {
  SQLite::Database db(testing::home_store());
  // Taking the first ten characters of started_at keeps SQLite from using the index on that
  // column, so this path is independent of the indexed read it judges. It compares text, so a
  // start written with a blank, or as a bare date, still falls on its day.
  SQLite::Statement q(db, R"sql(SELECT COALESCE(SUM(active_minutes), 0),
      COUNT(CASE WHEN status = 'switched' THEN 1 END),
      COUNT(CASE WHEN reached_deep_work = 1 THEN 1 END),
      COALESCE(SUM(CASE WHEN status IN ('deep_work', 'still_working') THEN active_minutes END), 0)
    FROM session_events WHERE substr(started_at, 1, 10) = ?)sql");
  // The date is bound as UTC text in the same form as the first ten characters of a stored start.
  q.bind(1, support::utc_date(now));
  q.executeStep();
  TodayStats s;
  s.active_minutes = q.getColumn(0).getInt();
  s.switches = q.getColumn(1).getInt();
  s.deep_sessions = q.getColumn(2).getInt();
  s.deep_minutes = q.getColumn(3).getInt();
  // The score is not stored anywhere; it is derived from the three sums above, so the comparison
  // of whole TodayStats values covers it as well.
  s.focus = focus_score(s.active_minutes, s.deep_sessions, s.switches);
  return s;
}

TEST_F(DatabaseTest, KeptFiguresEqualTheFullQueryThroughEveryKindOfChange) {
  // One step changes the store or the clock; after each, the kept figures
  // must equal the full query, and so must the indexed read.
  struct Step {
    const char* what;
    // Gets the clock as an argument, so a step can move time instead of writing; steps that touch
    // the store ignore it.
    std::function<void(testing::FakeClock&)> apply;
  };
  auto mine = [](const char* status, const char* start, int active, bool deep = false) {
    // Captures by value because the lambda runs long after mine() has returned. The pointers stay
    // valid since the callers pass string literals.
    return [=](testing::FakeClock&) {
      insert_event(
          testing::home_store(),
          EventBuilder("api").status(status).started(start).active(active).deep_work(deep).build());
    };
  };
  // Another agent process (or an older agent) writing on its own connection.
  auto other = [](const char* status, const char* start_text, int active) {
    return [=](testing::FakeClock&) {
      // Opens a connection of its own for a single row, so the kept figures must notice a change
      // they did not make. The start goes in as raw text, which allows forms that insert_event
      // would not write, and the deep-work flag stays at its default of 0.
      SQLite::Database db(testing::home_store(), SQLite::OPEN_READWRITE);
      SQLite::Statement ins(db,
                            "INSERT INTO session_events (project_name, status, started_at, "
                            "week_number, year, active_minutes) VALUES ('web', ?, ?, 10, 2026, ?)");
      ins.bind(1, status);
      ins.bind(2, start_text);
      ins.bind(3, active);
      ins.exec();
    };
  };
  // Each inner list runs on a store of its own. They cover a working day with a rename and marks,
  // the change of UTC day without any write, rows from another connection, and a store replaced
  // under the reader. In the third list the others' rows for today give 12 + 9 + 3 = 24 active
  // minutes, while the unreadable and tomorrow's rows add nothing.
  const std::vector<std::vector<Step>> sequences = {
      {
          {"yesterday's late session", mine("deep_work", "2026-03-04T23:30:00Z", 30, true)},
          {"today's start", mine("started", "2026-03-05T08:00:00Z", 0)},
          {"deep work", mine("deep_work", "2026-03-05T08:00:00Z", 30, true)},
          {"checkpoint", mine("still_working", "2026-03-05T08:00:00Z", 31, true)},
          {"switch", mine("switched", "2026-03-05T08:00:00Z", 40, true)},
          {"hotfix, no switch", mine("hotfix", "2026-03-05T09:00:00.500000Z", 4)},
          {"a minute passes", [](testing::FakeClock& c) { c.advance(std::chrono::minutes(1)); }},
          {"renamed and marked",
           [](testing::FakeClock&) {
             // Neither a new name nor a synced mark changes a figure, but both change the file, so
             // the kept values must come out the same after them.
             update_project_name(testing::home_store(), 2, "web", std::nullopt);
             mark_events_synced(testing::home_store(), {2, 3});
           }},
      },
      {
          {"late rows", mine("switched", "2026-03-05T23:50:00Z", 20)},
          {"to 23:59", [](testing::FakeClock& c) { c.set(at("2026-03-05T23:59:59Z")); }},
          {"past midnight UTC", [](testing::FakeClock& c) { c.set(at("2026-03-06T00:00:01Z")); }},
          {"the old session's rows", mine("paused", "2026-03-05T23:50:00Z", 25)},
          {"the new day's first", mine("started", "2026-03-06T00:00:01Z", 0)},
          {"a month end", [](testing::FakeClock& c) { c.set(at("2026-03-31T12:00:00Z")); }},
          {"on the 31st", mine("paused", "2026-03-31T11:00:00Z", 50)},
      },
      {
          {"ours", mine("started", "2026-03-05T08:00:00Z", 0)},
          {"another process's", other("switched", "2026-03-05T07:00:00+00:00", 12)},
          {"another's, other forms", other("still_working", "2026-03-05 07:30:00", 9)},
          {"another's, date only", other("deep_work", "2026-03-05", 3)},
          {"another's, unreadable", other("paused", "yesterday-ish", 8)},
          {"another's, tomorrow", other("paused", "2026-03-06T00:00:00+00:00", 8)},
          {"ours again", mine("paused", "2026-03-05T08:00:00Z", 33)},
      },
      {
          {"today", mine("switched", "2026-03-05T08:00:00Z", 20)},
          {"store deleted and made again",
           [](testing::FakeClock&) {
             // The object under test outlives the file it has read. Its figures must follow the
             // new file at the same path, so the 20 minutes and the switch of the deleted store
             // have to vanish.
             std::filesystem::remove(testing::home_store());
             init_db(testing::home_store());
           }},
          {"the new store's row", mine("paused", "2026-03-05T09:00:00Z", 5)},
      },
  };
  for (const auto& steps : sequences) {
    std::filesystem::remove(testing::home_store());
    init_db(testing::home_store());
    // The steps of an earlier list may have moved the clock to another day or month, so each list
    // begins again at the same instant.
    clock_->set(at("2026-03-05T10:00:00Z"));
    // One object serves the whole list, since carrying figures from step to step is what is being
    // tested. The read right below makes it keep the figures of an empty store first.
    TodayFigures kept{testing::home_store()};
    EXPECT_EQ(kept.get(clock_->now()), TodayStats{});
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      step.apply(*clock_);
      // Computed anew from the table after each step, so the test needs no hand-written numbers
      // and a new step can be added without working any out.
      const TodayStats want = full_scan_figures(clock_->now());
      EXPECT_EQ(kept.get(clock_->now()), want);
      EXPECT_EQ(kept.get(clock_->now()), want);  // and again, from what it kept
      EXPECT_EQ(fetch_today_stats(testing::home_store(), clock_->now()), want);
    }
  }
}

// Runs on upgraded stores, not on new ones, so it also shows that the upgrade creates the indexes.
// The second half plays an older program that knows nothing of them.
TEST_F(DatabaseTest, IndexesServeTheFiguresAndTheUploadAndOlderAgentsStillUseTheStore) {
  for (const auto& layout : kOldLayouts) {
    SCOPED_TRACE(layout.label);
    std::filesystem::remove(testing::home_store());
    testing::home_data().ensure();
    raw().exec(layout.create_sql);
    init_db(testing::home_store());
    auto db = raw();
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                            "name = 'session_events_started_at'")
                  .getInt(),
              1);
    // The figures and the weekly rows walk the index on started_at; the
    // upload's reads walk the unsynced rows only.
    const struct {
      // The text has the shape of the queries being served. The planner chooses by the terms of
      // the statement, so a changed WHERE or ORDER BY in the store has to be repeated here to keep
      // the check meaningful.
      const char* query;
      const char* index;
    } plans[] = {
        {"SELECT SUM(active_minutes) FROM session_events WHERE started_at >= '2026-03-05' AND "
         "started_at < '2026-03-06'",
         "INDEX session_events_started_at"},
        {"SELECT * FROM session_events WHERE started_at >= '2026-02-26' "
         "ORDER BY started_at DESC LIMIT 200",
         "INDEX session_events_started_at"},
        {"SELECT * FROM session_events WHERE synced = 0 ORDER BY started_at",
         "INDEX session_events_unsynced"},
        {"SELECT * FROM session_events WHERE synced = 0 AND rejected_reason IS NULL "
         "ORDER BY started_at",
         "INDEX session_events_unsynced"},
        {"SELECT COUNT(*) AS n FROM session_events WHERE synced = 0",
         "INDEX session_events_unsynced"},
    };
    for (const auto& p : plans) {
      SQLite::Statement plan(db, std::string("EXPLAIN QUERY PLAN ") + p.query);
      // A plan may have several steps, for instance an extra sort. They are joined into one
      // string, and the index name has to occur somewhere in it.
      std::string detail;
      while (plan.executeStep()) detail += plan.getColumn("detail").getString() + "; ";
      EXPECT_THAT(detail, ::testing::HasSubstr(p.index)) << p.query;
    }
    // An older agent's own steps on the upgraded store: its start (table
    // check, create if missing), its insert and its reads.
    // The indexes are the only things added beside the table.
    std::set<std::string> objects;
    // SQLite adds sqlite_sequence by itself for a table with AUTOINCREMENT, so it belongs in the
    // expected set beside the table and its indexes.
    SQLite::Statement names(db, "SELECT name FROM sqlite_master");
    while (names.executeStep()) objects.insert(names.getColumn(0).getString());
    EXPECT_EQ(objects, (std::set<std::string>{
                           "session_events", "sqlite_sequence", "session_events_started_at",
                           "session_events_unsynced", "session_events_project"}));
    // The table exists, so this does nothing, even though the column list differs from the real
    // one.
    db.exec(
        "CREATE TABLE IF NOT EXISTS session_events (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "project_name TEXT NOT NULL)");
    db.exec(
        "INSERT INTO session_events (project_name, status, started_at, week_number, year, "
        "active_minutes) VALUES ('old', 'switched', '2026-03-05T08:00:00+00:00', 10, 2026, 7)");
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM session_events WHERE "
                            "substr(started_at, 1, 10) = '2026-03-05'")
                  .getInt(),
              1);
    // The row above was written by plain SQL on the clock's current day, and the indexed read must
    // count it like one of its own.
    EXPECT_EQ(fetch_today_stats(testing::home_store(), clock_->now()).switches, 1);
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
  }
}

TEST_F(DatabaseTest, RecentSessionsAreTheLastSevenDaysNewestFirst) {
  // Puts the seven-day cutoff at 5 March, 10:00:00. The starts below lie one second before it,
  // exactly on it and one microsecond after it, and they are inserted out of order so that the
  // sorting is tested too.
  clock_->set(at("2026-03-12T10:00:00Z"));
  init_db(testing::home_store());
  for (const char* start :
       {"2026-03-05T09:59:59Z", "2026-03-08T12:00:00Z", "2026-03-05T10:00:00.000001Z",
        "2026-02-20T10:00:00Z", "2026-03-12T09:00:00Z", "2026-03-05T10:00:00Z"}) {
    insert_event(testing::home_store(), event("api", "paused", start));
  }
  const std::vector<std::string> within = {
      "2026-03-12T09:00:00+00:00", "2026-03-08T12:00:00+00:00", "2026-03-05T10:00:00.000001+00:00",
      "2026-03-05T10:00:00+00:00",  // exactly seven days old
  };
  struct Case {
    int limit;
    std::size_t count;
  };
  // The limit cuts from the old end: 2 gives the two newest rows. Zero gives no rows and does not
  // stand for "no limit".
  for (const auto& c : {Case{200, 4}, Case{2, 2}, Case{0, 0}}) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(starts(fetch_sessions(testing::home_store(), clock_->now(), c.limit)),
              std::vector<std::string>(within.begin(), within.begin() + c.count));
  }
}

TEST_F(DatabaseTest, EventsSinceACutoffComeInIdOrderAndUnsyncedRowsAreCounted) {
  init_db(testing::home_store());
  EXPECT_EQ(count_unsynced_events(testing::home_store()), 0);
  std::vector<long long> id;
  for (const char* start : {"2026-03-04T12:00:00Z", "2026-03-01T09:00:00Z", "2026-03-02T10:00:00Z",
                            "2026-03-02T10:00:00.000001Z", "2026-03-02T09:59:59Z"}) {
    // The positions in this vector name the rows later: 0 is 4 March, 1 is 1 March, 2 is the
    // cutoff itself, 3 a microsecond after it and 4 a second before it.
    id.push_back(insert_event(testing::home_store(), event("api", "paused", start)));
  }
  EXPECT_THAT(ids(fetch_events_since(testing::home_store(), at("2026-03-02T10:00:00Z"))),
              ElementsAre(id[0], id[2], id[3]));  // the cutoff itself is included
  EXPECT_THAT(fetch_events_since(testing::home_store(), at("2026-03-05T00:00:00Z")), IsEmpty());

  mark_events_synced(testing::home_store(), {id[1], id[3]});
  // Five rows less the two marked ones. One of the three left lies before the cutoff used above,
  // since this count knows no cutoff.
  EXPECT_EQ(count_unsynced_events(testing::home_store()), 3);
}

TEST_F(DatabaseTest, FolderStatsCountRowsAndKeepTheLatestStartAsStored) {
  init_db(testing::home_store());
  insert_event(testing::home_store(), event("api", "started", "2026-03-01T09:00:00Z"));
  // The latest start is inserted in the middle, so neither the first nor the last row of the
  // folder would give the right answer.
  insert_event(testing::home_store(), event("api", "paused", "2026-03-04T09:00:00.250000Z"));
  insert_event(testing::home_store(), event("api", "paused", "2026-03-02T09:00:00Z"));
  insert_event(testing::home_store(), event("web", "paused", "2026-03-03T09:00:00Z"));

  const auto stats = fetch_folder_stats(testing::home_store(), {"api", "web", "docs"});
  ASSERT_EQ(stats.size(), 2u);  // a folder without rows has none
  EXPECT_EQ(stats.at("api").count, 3);
  EXPECT_EQ(stats.at("api").last_at, "2026-03-04T09:00:00.250000+00:00");
  EXPECT_EQ(stats.at("web").count, 1);
  EXPECT_EQ(stats.at("web").last_at, "2026-03-03T09:00:00+00:00");
}

TEST_F(DatabaseTest, RenamingAPlaceholderSetsTheIdentityOnlyWhenGiven) {
  struct Case {
    const char* label;
    std::optional<std::string> identity;
    std::optional<std::string> expected_identity;
  };
  // An empty string replaces the stored identity, while nullopt leaves it alone. The two must stay
  // distinct all the way into the UPDATE statement.
  const Case cases[] = {
      {"identity given", "github.com/acme/api", "github.com/acme/api"},
      {"empty identity given", "", ""},
      {"no identity", std::nullopt, "placeholder-id"},
  };
  init_db(testing::home_store());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto placeholder = EventBuilder("Untitled")
                                 .status("started")
                                 .started("2026-03-05T09:00:00Z")
                                 .identity("placeholder-id")
                                 .build();
    const long long id = insert_event(testing::home_store(), placeholder);
    // An identical second row shows that the update goes by id and not by the old name, which both
    // rows share.
    const long long neighbour = insert_event(testing::home_store(), placeholder);
    sink_->clear();

    update_project_name(testing::home_store(), id, "api", c.identity);

    EXPECT_THAT(logged(),
                ElementsAre(debug("Updated row " + std::to_string(id) + " project_name → 'api'")));
    // The store is not emptied between cases, so rows of earlier rounds are in this list too. They
    // match neither id and are passed over.
    for (const auto& row : fetch_unsynced_events(testing::home_store())) {
      if (row.id == id) {
        EXPECT_EQ(row.project_name, "api");
        EXPECT_EQ(row.identity, c.expected_identity);
      } else if (row.id == neighbour) {
        EXPECT_EQ(row.project_name, "Untitled");
        EXPECT_EQ(row.identity, "placeholder-id");
      }
    }
  }
}

// ---- The store the engine writes: rows are never lost ----

namespace fs = std::filesystem;

// Searches for a part of the text at exactly this level. It suits messages that end in a path, a
// time or an error text which the test does not want to spell out.
bool contains_line(const std::vector<LogLine>& lines, spdlog::level::level_enum level,
                   std::string_view part) {
  return std::any_of(lines.begin(), lines.end(), [&](const LogLine& l) {
    return l.level == level && l.text.find(part) != std::string::npos;
  });
}

// Reduces each row to status and project, which is enough to check which rows arrived and in what
// order.
std::vector<std::string> stored(const std::vector<SessionEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.status + " " + e.project_name);
  return out;
}

// Breaks an open store in three ways and sends the same three writes and one rename through it.
// Either the rows queue up and go in after the mend, or the store repairs itself at once; both
// paths then meet in the same final checks.
TEST_F(DatabaseTest, RowsTheStoreCannotTakeWaitInOrderAndGoInOnceItTakesThemAgain) {
  struct Case {
    const char* label;
    std::function<std::function<void()>()> break_store;  // returns the mend
    bool waits;                                          // false: mended on the spot, nothing waits
  };
  const fs::path db = testing::home_store();
  const Case cases[] = {
      {"locked by another connection",
       [] {
         // The lock lives as long as this connection. The returned lambda shares ownership of it,
         // so the lock outlasts this function and ends with the COMMIT in mend.
         auto holder = std::make_shared<SQLite::Database>(raw());
         holder->exec("BEGIN EXCLUSIVE");
         return [holder] { holder->exec("COMMIT"); };
       },
       true},
      {"cannot be opened",
       [db] {
         // A directory in the place of the file makes opening fail, while the real database rests
         // beside it with its first row. The mend puts it back unchanged.
         fs::rename(db, db.string() + ".aside");
         fs::create_directory(db);
         return [db] {
           fs::remove(db);
           fs::rename(db.string() + ".aside", db);
         };
       },
       true},
      {"deleted",
       [db] {
         fs::remove(db);
         return [] {};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(db);
    double seconds = 0;
    // The store reads time through this callback, so the wait before a retry passes by raising the
    // variable and the test does not have to sleep.
    SqliteStore store(testing::home_store(), [&] { return seconds; });
    ASSERT_TRUE(store.open());
    store.insert_event(event("api", "started", "2026-03-05T08:00:00Z"));
    const auto mend = c.break_store();
    sink_->clear();

    const long long started = store.insert_event(
        EventBuilder("api").status("hotfix").started("2026-03-05T08:00:00Z").active(4).build());
    const long long next = store.insert_event(event("Untitled", "started", "2026-03-05T08:05:00Z"));
    // The id may be one of the negative ones, so the rename must reach a waiting row and travel
    // with it into the table later. The identity is checked at the end.
    store.update_project_name(next, "web", "id-web");  // a placeholder resolved
    store.insert_event(
        EventBuilder("web").status("switched").started("2026-03-05T08:05:00Z").active(3).build());
    if (c.waits) {
      EXPECT_LT(started, 0);
      EXPECT_LT(next, 0);
      EXPECT_TRUE(contains_line(logged(), spdlog::level::err, "The local store is unavailable"));
      EXPECT_THAT(logged(),
                  ::testing::Contains(
                      LogLine{spdlog::level::warn, "3 row(s) wait in memory for the local store"}));
      EXPECT_TRUE(store.health().unavailable);
      EXPECT_EQ(store.health().waiting, 3u);
      // Rows count as written once they are in, not while they wait.
      EXPECT_EQ(store.rows_written(), 1u);
      // Today's figures count the rows that wait.
      const TodayStats figures = store.fetch_today_stats(clock_->now());
      // 4 from the hotfix row and 3 from the switched row; the started rows carry no active time.
      // None of the three later rows is in the file at this point.
      EXPECT_EQ(figures.active_minutes, 7);
      EXPECT_EQ(figures.switches, 1);
      EXPECT_EQ(store.seconds_to_retry(), SqliteStore::FIRST_RETRY_SECONDS);
      // Not due: a retry touches nothing.
      store.retry();
      EXPECT_EQ(store.health().waiting, 3u);
      mend();
      // Moves time to exactly the moment when the retry falls due, which has to count as due.
      seconds += SqliteStore::FIRST_RETRY_SECONDS;
      store.retry();
      EXPECT_THAT(logged(), ::testing::Contains(LogLine{
                                spdlog::level::info,
                                "The local store is available again — 3 waiting row(s) written"}));
      // One row before the break and three from memory: each is counted once, when it reaches the
      // table.
      EXPECT_EQ(store.rows_written(), 4u);
    } else {
      EXPECT_GT(started, 0);
      EXPECT_TRUE(contains_line(logged(), spdlog::level::warn, "has lost its table"));
    }
    EXPECT_FALSE(store.health().unavailable);
    EXPECT_EQ(store.health().waiting, 0u);
    EXPECT_EQ(store.seconds_to_retry(), std::nullopt);
    const auto rows = fetch_events_since(testing::home_store(), support::Instant{});
    // The deleted file took the first row with it, so just the later three are expected there. In
    // the waiting cases that row survived and is put in front.
    std::vector<std::string> want = {"hotfix api", "started web", "switched web"};
    if (c.waits) want.insert(want.begin(), "started api");
    EXPECT_EQ(stored(rows), want);
    // The second row from the end is the session that began as Untitled; its new identity shows
    // that the rename was not lost.
    EXPECT_EQ(rows[rows.size() - 2].identity, "id-web");
    EXPECT_EQ(store.fetch_today_stats(clock_->now()),
              fetch_today_stats(testing::home_store(), clock_->now()));
    struct stat st {};
    ASSERT_EQ(::stat(db.c_str(), &st), 0);
    // The file must be readable and writable by its owner alone, also when it was created again
    // after the deletion.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(DatabaseTest, WaitingRowsAreTriedWithBackOffAndBounded) {
  double seconds = 0;
  SqliteStore store(testing::home_store(), [&] { return seconds; });
  ASSERT_TRUE(store.open());
  const fs::path db = testing::home_store();
  fs::rename(db, db.string() + ".aside");
  fs::create_directory(db);
  store.insert_event(event("api", "started", "2026-03-05T08:00:00Z"));
  // Each failed try doubles the wait, up to its cap.
  std::vector<double> waits;
  // The first failed insert sets a wait of 1 second. Each round moves the clock by the current
  // wait and fails again, so the waits double up to 16; 32 would exceed the cap, hence 30 twice.
  for (int i = 0; i < 7; ++i) {
    waits.push_back(*store.seconds_to_retry());
    seconds += waits.back();
    store.retry();
  }
  EXPECT_EQ(waits, (std::vector<double>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(store.health().unavailable, "unable to open database file");

  // The bound: the row beyond it is refused, the waiting ones are kept.
  for (std::size_t i = 1; i < SqliteStore::MAX_WAITING_ROWS; ++i) {
    // The loop starts at 1 because one row is waiting already, so it fills the queue exactly to
    // its limit without going over.
    store.insert_event(event("api", "still_working", "2026-03-05T08:00:00Z"));
  }
  // A full queue throws, so the caller learns that this row was not accepted. Dropping the oldest
  // row instead would lose one it had been told was kept.
  EXPECT_THROW(store.insert_event(event("api", "paused", "2026-03-05T08:00:00Z")),
               std::runtime_error);
  EXPECT_EQ(store.health().waiting, SqliteStore::MAX_WAITING_ROWS);

  // The end: one last try; what cannot go in is kept for the next start.
  sink_->clear();
  // With the store still blocked, close puts the queue into the waiting file and names that file
  // in an error line.
  store.close();
  EXPECT_TRUE(contains_line(logged(), spdlog::level::err,
                            "1000 row(s) could not be written to the local store — kept in " +
                                waiting_file(db).string()));
  fs::remove(db);
  fs::rename(db.string() + ".aside", db);
  // A second close after the mend finishes the job: all 1000 rows reach the table and the waiting
  // file is gone. Close must therefore tolerate being called again.
  store.close();
  EXPECT_EQ(fetch_events_since(testing::home_store(), support::Instant{}).size(),
            SqliteStore::MAX_WAITING_ROWS);
  EXPECT_FALSE(fs::exists(waiting_file(db)));
}

TEST_F(DatabaseTest, RowsAStoreNeverTookAreKeptAtTheStopAndGoInFirstAtTheNextStart) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> spoil;  // the store file as it is made unusable
    // True for a store that opens normally but refuses each insert. The failure then shows up at
    // the first row and not at open().
    bool opens = false;                          // it opens, and refuses every row
  };
  const Case cases[] = {
      {"folder", [](const fs::path& db) { fs::create_directory(db); }},
      {"fifo", [](const fs::path& db) { ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0); }},
      {"broken link",
       [](const fs::path& db) { fs::create_symlink(db.parent_path() / "gone" / "x.db", db); }},
      {"table of other columns",
       [](const fs::path& db) {
         SQLite::Database other(db, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
         other.exec("CREATE TABLE session_events (id INTEGER PRIMARY KEY, what TEXT)");
       }},
      {"newer store with a required column", testing::make_newer_store_with_a_required_column,
       true},
  };
  // Three runs follow for each way of spoiling the path: one fills the waiting file, the next adds
  // to it while the store is still out, and the last finds the path free and brings the rows in.
  const fs::path db = testing::home_store();
  const fs::path kept = waiting_file(db);
  auto row = [](const char* project, const char* status, const char* start, int active) {
    return EventBuilder(project)
        .status(status)
        .started(start)
        .active(active)
        .files({"py", "ts"})
        .identity(std::string("id-") + project)
        .build();
  };
  const std::vector<SessionEvent> first_run = {
      row("api", "started", "2026-03-05T08:00:00Z", 0),
      row("api", "switched", "2026-03-05T08:00:00Z", 4),
      row("web", "started", "2026-03-05T08:05:00Z", 0),
      row("web", "paused", "2026-03-05T08:05:00Z", 9),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the spoiled path together with any waiting file of the previous case. The directory
    // is made again because the spoil functions create their object inside it.
    fs::remove_all(testing::home_data().root());
    testing::home_data().ensure();
    c.spoil(db);

    // A run whose store never takes a row.
    {
      SqliteStore store(db);
      EXPECT_EQ(store.open(), c.opens);
      for (const auto& e : first_run) store.insert_event(e);
      EXPECT_EQ(store.health().waiting_file, kept);
      sink_->clear();
      store.close();
    }
    EXPECT_TRUE(contains_line(logged(), spdlog::level::err,
                              "4 row(s) could not be written to the local store — kept in " +
                                  kept.string() + "; the next start adds them to the store"));
    // The records carry no ids, since the table never assigned any, so they compare equal to the
    // ones built above, file list and identity included.
    EXPECT_EQ(read_waiting_file(kept), first_run);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The next run, the store still out: its rows go after the kept ones,
    // and the file still holds them all when it stops without a final row.
    {
      SqliteStore store(db);
      // False in each case, also for the store that did open in the first run: now there are kept
      // rows waiting that it will not take.
      EXPECT_FALSE(store.open());
      // The rows of the first run are loaded from the file into the queue at the start, ahead of
      // anything this run adds.
      EXPECT_EQ(store.health().waiting, 4u);
      store.insert_event(row("cli", "started", "2026-03-05T09:00:00Z", 0));
      store.close();
    }
    auto both_runs = first_run;
    both_runs.push_back(row("cli", "started", "2026-03-05T09:00:00Z", 0));
    EXPECT_EQ(read_waiting_file(kept), both_runs);

    // Mended: the kept rows go in first, in order, then the session the last
    // run left open is closed.
    fs::remove(db);
    sink_->clear();
    SqliteStore store(db);
    ASSERT_TRUE(store.open());
    // symlink_status does not follow links, so even a dangling link left under this name would
    // count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(kept)));
    EXPECT_EQ(store.health().waiting, 0u);
    const auto rows = fetch_events_since(db, support::Instant{});
    // Five rows come from the file. The sixth, "paused cli", is the close that the start writes,
    // because the newest session had no final row. The kept rows must go in before that search for
    // an open session, or the cli session would be missed.
    EXPECT_EQ(stored(rows), (std::vector<std::string>{"started api", "switched api", "started web",
                                                      "paused web", "started cli", "paused cli"}));
    for (std::size_t i = 0; i < both_runs.size(); ++i) {
      SessionEvent want = both_runs[i];
      // The table assigns the id, so it is taken over before comparing; the other fields must have
      // survived the trip through the file. The loop stops before the added closing row.
      want.id = rows[i].id;
      EXPECT_EQ(rows[i], want);
    }
    EXPECT_TRUE(contains_line(logged(), spdlog::level::info,
                              "5 row(s) kept in " + kept.string() + " by an earlier run"));
  }
}

TEST_F(DatabaseTest, AnUnreadableLineOfTheWaitingFileIsKeptAsideAndTheOthersGoIn) {
  const fs::path db = testing::home_store();
  testing::home_data().ensure();
  // One good line, one that is valid JSON with a number where the name belongs, and one that is
  // not JSON. The stream is a temporary and closes at the end of the statement, so the file is
  // complete before the store reads it.
  std::ofstream(waiting_file(db))
      << "{\"project_name\": \"api\", \"status\": \"paused\", "
         "\"started_at\": \"2026-03-05T08:00:00+00:00\", \"week_number\": 10, \"year\": 2026}\n"
         "{\"project_name\": 7}\nnot json\n";
  SqliteStore store(db);
  ASSERT_TRUE(store.open());
  EXPECT_EQ(stored(fetch_events_since(db, support::Instant{})),
            std::vector<std::string>{"paused api"});
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(testing::home_data().root())) {
    if (entry.path().filename().string().starts_with("events.db.waiting.unreadable-")) {
      aside.push_back(entry.path());
    }
  }
  // Both bad lines end up in a single file, whose name has a varying suffix; the directory is
  // searched by prefix for that reason.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_NE(testing::slurp(aside[0]).find("not json"), std::string::npos);
  EXPECT_TRUE(contains_line(logged(), spdlog::level::warn, "held 2 unreadable line(s)"));
  EXPECT_FALSE(fs::exists(waiting_file(db)));
}

// Damages a filled store before or after opening it, then writes one row. The damaged file must be
// kept byte for byte under a new name, and the row must land in a new, intact database.
TEST_F(DatabaseTest, ADamagedStoreIsMovedAsideAndAFreshOneGoesOn) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> damage;
    bool seen_by_a_write;  // while running, only a write that reads it finds it
  };
  auto overwrite = [](const fs::path& file, std::uintmax_t offset, std::size_t count) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(16);
    std::string bytes(count, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    // Opening for both input and output keeps the existing content. Output alone would truncate
    // the file, and each case would become an empty file.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  // Random bytes replace the file including its header, so opening it as a database fails. The
  // malformed page begins at byte 4096 and leaves the header whole, so that damage shows up only
  // when the content behind it is read.
  const Case cases[] = {
      {"random bytes",
       [&](const fs::path& f) {
         const auto size = fs::file_size(f);
         overwrite(f, 0, size);
       },
       true},
      {"truncated", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }, false},
      {"malformed page", [&](const fs::path& f) { overwrite(f, 4096, 100); }, false},
  };
  const fs::path db = testing::home_store();
  for (const bool at_start : {true, false}) {
    for (const auto& c : cases) {
      // Four combinations remain: all three kinds of damage at a start, and random bytes while
      // running. The other two could go unnoticed by a single insert, so they are not expected to
      // be found there.
      if (!at_start && !c.seen_by_a_write) continue;
      SCOPED_TRACE(std::string(c.label) + (at_start ? " at start" : " while running"));
      fs::remove_all(testing::home_data().root());
      init_db(testing::home_store());
      // Spreads the rows over 1 to 5 March and makes the file large enough that cutting it in
      // half, or writing at byte 4096, hits real content.
      fill(600, [](int i) { return "2026-03-0" + std::to_string(1 + i % 5) + "T09:00:00+00:00"; });
      SqliteStore store(testing::home_store());
      if (!at_start) {
        ASSERT_TRUE(store.open());
      }
      c.damage(db);
      // Read after the damage and before the store touches the file, as the reference for the copy
      // that is moved aside.
      const std::string damaged = testing::slurp(db);
      sink_->clear();
      if (at_start) {
        ASSERT_TRUE(store.open());
      }
      // In the running case this write is what uncovers the damage. It must still succeed, so the
      // row goes into the new database and is not lost with the old one.
      store.insert_event(event("api", "started", "2026-03-05T09:00:00Z"));

      std::vector<fs::path> aside;
      for (const auto& entry : fs::directory_iterator(testing::home_data().root())) {
        if (entry.path().filename().string().starts_with("events.db.corrupt-")) {
          aside.push_back(entry.path());
        }
      }
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(testing::slurp(aside[0]), damaged);  // kept as it was
      EXPECT_THAT(aside[0].filename().string(),
                  ::testing::MatchesRegex("events\\.db\\.corrupt-[0-9]{8}T[0-9]{6}Z"));
      EXPECT_TRUE(contains_line(logged(), spdlog::level::err, db.string() + " is damaged"));
      EXPECT_TRUE(
          contains_line(logged(), spdlog::level::err, "moved aside as " + aside[0].string()));
      EXPECT_EQ(stored(fetch_events_since(testing::home_store(), support::Instant{})),
                std::vector<std::string>{"started api"});
      EXPECT_EQ(raw().execAndGet("PRAGMA integrity_check").getString(), "ok");
      EXPECT_EQ(store.fetch_today_stats(clock_->now()), TodayStats{});
    }
  }
}

// Opens a SqliteStore on prepared histories and checks whether it appends one closing row, what
// that row contains, and that a further start appends none.
TEST_F(DatabaseTest, OnlyTheNewestSessionCanBeLeftOpenAndIsClosedOnceWithItsLastFigures) {
  init_db(testing::home_store());
  auto row = [](const char* project, const char* status, const char* start, int duration,
                int active) {
    return EventBuilder(project)
        .status(status)
        .started(start)
        .duration(duration)
        .active(active)
        .billable(active)
        .saves(duration + 1)
        .files({"py"})
        .language("py")
        .identity(std::string("id-") + project)
        .deep_work(duration >= 30)
        .build();
  };
  struct Case {
    const char* label;
    std::vector<SessionEvent> rows;
    // Empty when the newest session already ended with a switch or a pause, or when there are no
    // rows. In the fourth case an unfinished row with an earlier start sits among the others and
    // must be left alone.
    std::optional<std::size_t> closed;  // the index of the row the close repeats
  };
  // Older sessions without a final row are history (rows of other agents,
  // rows each with its own start): a start never closes them.
  const Case cases[] = {
      {"open at its start",
       {row("api", "paused", "2026-03-01T09:00:00Z", 20, 15),
        row("web", "deep_work", "2026-03-02T09:00:00Z", 31, 28),
        row("ui", "started", "2026-03-04T09:00:00Z", 0, 0)},
       2},
      {"open at a checkpoint",
       {row("db", "started", "2026-03-03T09:40:00Z", 0, 0),
        row("db", "still_working", "2026-03-03T09:40:00Z", 60, 52)},
       1},
      {"open at its deep-work row, uploaded",
       {row("web", "started", "2026-03-02T09:00:00Z", 0, 0),
        row("web", "deep_work", "2026-03-02T09:00:00Z", 31, 28)},
       1},
      {"closed by a switch",
       {row("cli", "started", "2026-03-03T09:00:00Z", 0, 0),
        row("cli", "still_working", "2026-03-03T08:00:00Z", 90, 80),
        row("cli", "switched", "2026-03-03T09:00:00Z", 40, 30)},
       std::nullopt},
      {"paused", {row("api", "paused", "2026-03-01T09:00:00Z", 20, 15)}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(testing::home_store());
    init_db(testing::home_store());
    for (const auto& e : c.rows) insert_event(testing::home_store(), e);
    // The last row uploaded: a close still goes up.
    if (!c.rows.empty()) {
      // The ids start at 1 in the new table, so the number of rows is also the id of the last one.
      // Marking it synced shows that the closing copy does not inherit that flag, which would keep
      // it from being uploaded.
      mark_events_synced(testing::home_store(), {static_cast<long long>(c.rows.size())});
    }
    const auto before = fetch_events_since(testing::home_store(), support::Instant{});
    sink_->clear();

    // The last argument is the version of the running agent. The closing row must carry it instead
    // of the version of the row it repeats.
    SqliteStore first(testing::home_store(), {}, {}, "9.9.9");
    ASSERT_TRUE(first.open());
    const auto after = fetch_events_since(testing::home_store(), support::Instant{});
    ASSERT_EQ(after.size(), before.size() + (c.closed ? 1 : 0));
    const auto lines = logged();
    const auto closes = std::count_if(lines.begin(), lines.end(), [](const LogLine& l) {
      return l.text.starts_with("Closed a session left open");
    });
    EXPECT_EQ(closes, c.closed ? 1 : 0);
    if (std::string_view(c.label) == "open at a checkpoint") {
      EXPECT_THAT(lines, ::testing::Contains(
                             info("Closed a session left open by an earlier run: project=db "
                                  "started=2026-03-03T09:40:00+00:00 duration=60min (its last row "
                                  "was still_working)")));
    }
    if (c.closed) {
      // The closing row repeats the last row of the open session, with its start, duration, counts
      // and identity. Status, id, synced flag and version are the four differences, so a new field
      // of the record is covered without a change here.
      SessionEvent want = before[*c.closed];
      want.status = "paused";
      want.id = after.back().id;
      want.synced = false;
      want.agent_version = "9.9.9";
      EXPECT_EQ(after.back(), want);
    }

    // Closed once: the next start finds nothing open.
    sink_->clear();
    SqliteStore second(testing::home_store());
    ASSERT_TRUE(second.open());
    EXPECT_EQ(fetch_events_since(testing::home_store(), support::Instant{}).size(), after.size());
    EXPECT_FALSE(contains_line(logged(), spdlog::level::info, "Closed a session"));
  }
}

// ---- What runs per save, cycle, status, start or window open ----

TEST_F(DatabaseTest, EveryFrequentQueryIsServedByAnIndex) {
  init_db(testing::home_store());
  fill(300, [](int i) {
    return "2026-0" + std::to_string(1 + i % 3) + "-0" + std::to_string(1 + i % 5) +
           "T09:00:00+00:00";
  });
  const long long id =
      insert_event(testing::home_store(), event("api", "started", "2026-03-05T09:00:00Z"));
  // Gives the queries on refused rows something to find. It happens before the trace begins, so
  // the update itself is not recorded here.
  mark_event_rejected(testing::home_store(), 5, "bad");

  // Records the SQL run from here on. The calls below stand for what the program does regularly,
  // so a new frequent query needs a call here to have its plan checked.
  testing::StatementTrace trace;
  const auto store = testing::home_store();
  // Start-up, as the agent opens its store.
  {
    SqliteStore start(store);
    ASSERT_TRUE(start.open());
    // A save that writes a row, a rename and the figures it shows.
    const long long row = start.insert_event(event("api", "still_working", "2026-03-05T09:00:00Z"));
    start.update_project_name(row, "web", "id-web");
    start.fetch_today_stats(clock_->now());
    start.close();
  }
  // `status` without the agent, and with it.
  fetch_today_stats(store, clock_->now());
  count_unsynced_events(store);
  count_rejected_events(store);
  // The upload's cycle.
  fetch_unsynced_events(store);
  fetch_unsynced_events(store, /*include_rejected=*/true);
  fetch_upload_unknown(store);
  mark_upload_unknown(store, {id}, true);
  fetch_synced_events_started_at(store, {"2026-03-05T09:00:00+00:00"});
  mark_events_synced(store, {id});
  // The start block above has added rows after id, so id + 1 exists and is not the row just marked
  // as synced.
  mark_event_rejected(store, id + 1, "bad");
  fetch_sessions(store, clock_->now());
  // The settings window.
  fetch_folder_stats(store, {"api", "p"});
  // A report.
  fetch_events_since(store, clock_->now() - std::chrono::hours(24 * 7));
  // Stopped before the plans are asked for, so that the test's own queries do not end up among the
  // recorded ones.
  trace.stop();

  // A pass over the table, or over an index of every row, grows with the
  // history; only the index of unsynced rows may be walked whole.
  auto db = raw();
  std::vector<std::string> statements;
  for (const auto& sql : trace.statements()) {
    if (sql.starts_with("SELECT") || sql.starts_with("UPDATE") || sql.starts_with("DELETE") ||
        sql.starts_with("INSERT")) {
      statements.push_back(sql);
    }
  }
  const auto plans = testing::query_plans(db, statements);
  for (const auto& [sql, steps] : plans) {
    for (const auto& step : steps) {
      // SQLite reports SCAN when it walks a whole table or index and SEARCH when it jumps to the
      // matching part. A scan of the started_at index would thus be caught too, although it does
      // use an index.
      if (!step.starts_with("SCAN session_events")) continue;
      EXPECT_NE(step.find("USING INDEX session_events_unsynced"), std::string::npos)
          << step << "\n  in: " << sql;
    }
  }
  // The trace saw the queries.
  EXPECT_TRUE(std::any_of(plans.begin(), plans.end(), [](const auto& plan) {
    return plan.first.find("rejected_reason IS NOT NULL") != std::string::npos;
  }));
}

// The rename of a row that has been uploaded is refused with an info line and no error, while the
// row still held locally is renamed as usual.
TEST_F(DatabaseTest, AnUploadedRowIsNeverRenamed) {
  init_db(testing::home_store());
  const long long uploaded =
      insert_event(testing::home_store(), event("Untitled", "started", "2026-03-05T09:00:00Z"));
  const long long local =
      insert_event(testing::home_store(), event("Untitled", "started", "2026-03-05T10:00:00Z"));
  mark_events_synced(testing::home_store(), {uploaded});
  sink_->clear();
  SqliteStore store(testing::home_store());
  store.update_project_name(uploaded, "api", "id-api");
  store.update_project_name(local, "api", "id-api");
  // The rows come in id order, so index 0 is the uploaded one and index 1 the local one.
  const auto rows = fetch_events_since(testing::home_store(), support::Instant{});
  EXPECT_EQ(rows[0].project_name, "Untitled");
  EXPECT_EQ(rows[1].project_name, "api");
  EXPECT_THAT(logged(),
              ElementsAre(info("Row 1 is uploaded already — it keeps its name; later rows carry "
                               "'api'"),
                          debug("Updated row 2 project_name → 'api'")));
}

}  // namespace
}  // namespace pemberlux::tracking
