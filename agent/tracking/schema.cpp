// The store file and its table: the connection, the layout, the upgrade of
// older stores and the indexes.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "agent/support/log.h"
#include "agent/support/paths.h"
#include "agent/support/unique_fd.h"
#include "agent/tracking/database.h"
#include "agent/tracking/session_columns.h"
#include "agent/tracking/store_sql.h"

namespace pemberlux::tracking {

namespace fs = std::filesystem;

namespace detail {

namespace {

constexpr auto logger = support::unit_logger<"database">;

// A store SQLite must not open: a FIFO or a device would block it or feed
// it endless bytes, a broken link would have it make a store elsewhere. A
// folder is left to SQLite, which refuses it.
void check_kind(const fs::path& store) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(store, ec))) return;
  const auto target = fs::status(store, ec);
  const char* fault = !fs::exists(target) ? "a broken link"
                      : fs::is_directory(target) || fs::is_regular_file(target)
                          ? nullptr
                          : "not a regular file";
  if (fault) throw SQLite::Exception(store.string() + " is " + fault, SQLITE_CANTOPEN);
}

}  // namespace

SQLite::Database connect(const fs::path& store) {
  support::ensure_private_dir(store.parent_path());
  check_kind(store);
  {
    // SQLite would create a missing store readable by others (and its
    // journal after it); O_EXCL leaves an existing one to SQLite.
    const support::UniqueFd created(
        ::open(store.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  }
  return SQLite::Database(store, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, BUSY_TIMEOUT_MS);
}

std::set<std::string> existing_columns(SQLite::Database& db) {
  std::set<std::string> names;
  SQLite::Statement query(db, "PRAGMA table_info(session_events)");
  while (query.executeStep()) names.insert(query.getColumn("name").getString());
  return names;
}

namespace {

std::string create_table_sql() {
  std::string sql =
      "CREATE TABLE IF NOT EXISTS session_events (\n    id INTEGER PRIMARY KEY AUTOINCREMENT";
  for (const auto& c : session_columns()) sql += fmt::format(",\n    {} {}", c.name, c.sql);
  sql += fmt::format(",\n    {} {}", REJECTED_COLUMN, REJECTED_COLUMN_SQL);
  sql += fmt::format(",\n    {} {}", UPLOAD_UNKNOWN_COLUMN, UPLOAD_UNKNOWN_COLUMN_SQL);
  return sql + "\n)";
}

// Each step commits on its own, so an interrupted upgrade keeps what it did
// and the next start checks and goes on from there.
void migrate_schema(SQLite::Database& db) {
  auto columns = existing_columns(db);
  if (columns.contains("project") && !columns.contains("project_name")) {
    db.exec("ALTER TABLE session_events RENAME COLUMN project TO project_name");
    logger()->info("DB migration: renamed project → project_name");
  }
  if (columns.contains("timestamp") && !columns.contains("started_at")) {
    db.exec("ALTER TABLE session_events RENAME COLUMN timestamp TO started_at");
    logger()->info("DB migration: renamed timestamp → started_at");
  }
  columns = existing_columns(db);
  for (const auto& column : session_columns()) {
    if (column.in_first_layout || columns.contains(std::string(column.name))) continue;
    db.exec(fmt::format("ALTER TABLE session_events ADD COLUMN {} {}", column.name, column.sql));
    logger()->info("DB migration: added column {}", column.name);
  }
  if (!columns.contains(REJECTED_COLUMN)) {
    db.exec(fmt::format("ALTER TABLE session_events ADD COLUMN {} {}", REJECTED_COLUMN,
                        REJECTED_COLUMN_SQL));
    logger()->info("DB migration: added column {}", REJECTED_COLUMN);
  }
  if (!columns.contains(UPLOAD_UNKNOWN_COLUMN)) {
    // An agent without the column cannot say how its last insert ended:
    // its unsynced rows are looked up once before they are sent.
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    db.exec(fmt::format("ALTER TABLE session_events ADD COLUMN {} {}", UPLOAD_UNKNOWN_COLUMN,
                        UPLOAD_UNKNOWN_COLUMN_SQL));
    db.exec(
        fmt::format("UPDATE session_events SET {} = 1 WHERE synced = 0", UPLOAD_UNKNOWN_COLUMN));
    tx.commit();
    logger()->info("DB migration: added column {}", UPLOAD_UNKNOWN_COLUMN);
  }
  // Columns of a newer version's store are kept, but not taken silently.
  columns = existing_columns(db);
  columns.erase("id");
  columns.erase(REJECTED_COLUMN);
  columns.erase(UPLOAD_UNKNOWN_COLUMN);
  for (const auto& column : session_columns()) columns.erase(std::string(column.name));
  if (!columns.empty()) {
    std::string names;
    for (const auto& name : columns) names += (names.empty() ? "" : ", ") + name;
    logger()->warn(
        "events.db has columns this version does not know ({}) — a newer Pemberlux wrote it; "
        "they are left empty in new rows",
        names);
  }
}

// Today's figures and the weekly rows select by started_at: without it,
// every read would cost a pass over the whole history. An index is invisible
// to older agents, which read and write the table as before.
constexpr const char* CREATE_STARTED_AT_INDEX =
    "CREATE INDEX IF NOT EXISTS session_events_started_at ON session_events (started_at)";
// The rows still to upload, oldest first: once a minute the upload reads
// them, and a partial index keeps that read to their number, not the
// history's.
// The settings page's count and last row of each folder it shows.
constexpr const char* CREATE_PROJECT_INDEX =
    "CREATE INDEX IF NOT EXISTS session_events_project ON session_events (project_name, "
    "started_at)";
constexpr const char* CREATE_UNSYNCED_INDEX =
    "CREATE INDEX IF NOT EXISTS session_events_unsynced ON session_events (started_at) "
    "WHERE synced = 0";

}  // namespace

}  // namespace detail

using namespace detail;

void init_db(const fs::path& store) {
  SQLite::Database db = connect(store);
  if (!existing_columns(db).empty()) migrate_schema(db);
  {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    db.exec(create_table_sql());
    db.exec(CREATE_STARTED_AT_INDEX);
    db.exec(CREATE_UNSYNCED_INDEX);
    db.exec(CREATE_PROJECT_INDEX);
    tx.commit();
  }
  logger()->info("Database ready at {}", store.string());
}

}  // namespace pemberlux::tracking
