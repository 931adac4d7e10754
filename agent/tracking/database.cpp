#include "agent/tracking/database.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <set>
#include <string_view>
#include <type_traits>

#include "agent/runtime/config.h"
#include "agent/support/iso_time.h"
#include "agent/support/log.h"
#include "agent/support/paths.h"

namespace pemberlux::database {

namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;

// Well under SQLite's smallest placeholder limit (999 before 3.32).
constexpr std::size_t MARK_CHUNK_SIZE = 500;

constexpr std::string_view CREATE_TABLE_SQL = R"sql(CREATE TABLE IF NOT EXISTS session_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_name TEXT NOT NULL,
    status TEXT NOT NULL,
    started_at TEXT NOT NULL,
    week_number INTEGER NOT NULL,
    year INTEGER NOT NULL,
    hour_of_day INTEGER NOT NULL DEFAULT 0,
    day_of_week INTEGER NOT NULL DEFAULT 0,
    duration_minutes INTEGER,
    idle_minutes INTEGER NOT NULL DEFAULT 0,
    active_minutes INTEGER,
    billable_minutes INTEGER,
    file_saves_count INTEGER NOT NULL DEFAULT 0,
    files_modified TEXT NOT NULL DEFAULT '',
    primary_language TEXT,
    billable_amount REAL,
    agent_version TEXT,
    device_id TEXT,
    reached_deep_work INTEGER NOT NULL DEFAULT 0,
    project_identity TEXT,
    synced INTEGER NOT NULL DEFAULT 0
))sql";

struct AddedColumn {
  std::string_view name;
  std::string_view definition;
};

// Columns the older layout lacks, in the order they are added.
constexpr std::array<AddedColumn, 13> ADDED_COLUMNS = {{
    {"hour_of_day", "INTEGER NOT NULL DEFAULT 0"},
    {"day_of_week", "INTEGER NOT NULL DEFAULT 0"},
    {"idle_minutes", "INTEGER NOT NULL DEFAULT 0"},
    {"active_minutes", "INTEGER"},
    {"billable_minutes", "INTEGER"},
    {"file_saves_count", "INTEGER NOT NULL DEFAULT 0"},
    {"files_modified", "TEXT NOT NULL DEFAULT ''"},
    {"primary_language", "TEXT"},
    {"billable_amount", "REAL"},
    {"agent_version", "TEXT"},
    {"device_id", "TEXT"},
    {"reached_deep_work", "INTEGER NOT NULL DEFAULT 0"},
    {"project_identity", "TEXT"},
}};

constexpr std::string_view INSERT_SQL =
    "INSERT INTO session_events (project_name, status, started_at, week_number, year, "
    "hour_of_day, day_of_week, duration_minutes, idle_minutes, active_minutes, "
    "billable_minutes, file_saves_count, files_modified, primary_language, billable_amount, "
    "agent_version, device_id, reached_deep_work, project_identity, synced) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

log::Logger logger() {
  return log::get("database");
}

SQLite::Database connect() {
  support::ensure_data_dir();
  return SQLite::Database(support::db_path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                          BUSY_TIMEOUT_MS);
}

// Runs `body` on a fresh connection inside one transaction: committed when it
// returns, rolled back when it throws. Writers take the write lock up front so
// that the busy time-out applies instead of a deadlock error on lock upgrade.
template <typename Body>
auto in_transaction(SQLite::TransactionBehavior behavior, Body&& body) {
  SQLite::Database db = connect();
  SQLite::Transaction tx(db, behavior);
  if constexpr (std::is_void_v<decltype(body(db))>) {
    body(db);
    tx.commit();
  } else {
    auto result = body(db);
    tx.commit();
    return result;
  }
}

std::set<std::string> existing_columns(SQLite::Database& db) {
  std::set<std::string> names;
  SQLite::Statement query(db, "PRAGMA table_info(session_events)");
  while (query.executeStep()) names.insert(query.getColumn("name").getString());
  return names;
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
  for (const auto& column : ADDED_COLUMNS) {
    if (columns.contains(std::string(column.name))) continue;
    db.exec(
        fmt::format("ALTER TABLE session_events ADD COLUMN {} {}", column.name, column.definition));
    logger()->info("DB migration: added column {}", column.name);
  }
}

std::string join_files(const std::vector<std::string>& files) {
  std::string joined;
  for (const auto& file : files) {
    if (!joined.empty()) joined += ',';
    joined += file;
  }
  return joined;
}

std::vector<std::string> split_files(std::string_view text) {
  std::vector<std::string> files;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto piece = text.substr(0, comma);
    if (!piece.empty()) files.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return files;
}

template <typename T>
void bind_optional(SQLite::Statement& stmt, int index, const std::optional<T>& value) {
  if (value) {
    stmt.bind(index, *value);
  } else {
    stmt.bind(index);
  }
}

std::optional<int> optional_int(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getInt();
}

std::optional<std::string> optional_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

// A stored start that cannot be parsed keeps its row (the upload and the
// weekly figures must still see it) at the Unix epoch, with a warning that
// names the row so the text can be found and mended.
support::Instant decode_started_at(const SQLite::Column& column, long long id) {
  const std::string text = column.getString();
  if (auto instant = support::parse_iso(text)) return *instant;
  logger()->warn("Row {} has an unreadable started_at '{}'; read as {}", id, text,
                 support::to_iso(support::Instant{}));
  return support::Instant{};
}

SessionEvent decode_row(const SQLite::Statement& row) {
  SessionEvent event;
  const long long id = row.getColumn("id").getInt64();
  event.project_name = row.getColumn("project_name").getString();
  event.status = row.getColumn("status").getString();
  event.started_at = decode_started_at(row.getColumn("started_at"), id);
  event.week_number = row.getColumn("week_number").getInt();
  event.year = row.getColumn("year").getInt();
  event.hour_of_day = row.getColumn("hour_of_day").getInt();
  event.day_of_week = row.getColumn("day_of_week").getInt();
  event.duration_minutes = optional_int(row.getColumn("duration_minutes"));
  event.idle_minutes = row.getColumn("idle_minutes").getInt();
  event.active_minutes = optional_int(row.getColumn("active_minutes"));
  event.billable_minutes = optional_int(row.getColumn("billable_minutes"));
  event.file_saves_count = row.getColumn("file_saves_count").getInt();
  event.files_modified = split_files(row.getColumn("files_modified").getString());
  event.primary_language = optional_text(row.getColumn("primary_language"));
  if (const auto amount = row.getColumn("billable_amount"); !amount.isNull()) {
    event.billable_amount = amount.getDouble();
  }
  event.agent_version = optional_text(row.getColumn("agent_version"));
  event.device_id = optional_text(row.getColumn("device_id"));
  event.reached_deep_work = row.getColumn("reached_deep_work").getInt64() != 0;
  event.synced = row.getColumn("synced").getInt64() != 0;
  event.id = id;
  event.identity = optional_text(row.getColumn("project_identity"));
  return event;
}

std::vector<SessionEvent> decode_rows(SQLite::Statement& query) {
  std::vector<SessionEvent> events;
  while (query.executeStep()) events.push_back(decode_row(query));
  return events;
}

std::string placeholders(std::size_t count) {
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ",?";
  return text;
}

}  // namespace

void init_db() {
  SQLite::Database db = connect();
  if (!existing_columns(db).empty()) migrate_schema(db);
  {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    db.exec(std::string(CREATE_TABLE_SQL));
    tx.commit();
  }
  logger()->info("Database ready at {}", support::db_path().string());
}

long long insert_event(const SessionEvent& event) {
  const long long id =
      in_transaction(SQLite::TransactionBehavior::IMMEDIATE, [&](SQLite::Database& db) {
        SQLite::Statement stmt(db, std::string(INSERT_SQL));
        stmt.bind(1, event.project_name);
        stmt.bind(2, event.status);
        stmt.bind(3, support::to_iso(event.started_at));
        stmt.bind(4, event.week_number);
        stmt.bind(5, event.year);
        stmt.bind(6, event.hour_of_day);
        stmt.bind(7, event.day_of_week);
        bind_optional(stmt, 8, event.duration_minutes);
        stmt.bind(9, event.idle_minutes);
        bind_optional(stmt, 10, event.active_minutes);
        bind_optional(stmt, 11, event.billable_minutes);
        stmt.bind(12, event.file_saves_count);
        stmt.bind(13, join_files(event.files_modified));
        bind_optional(stmt, 14, event.primary_language);
        bind_optional(stmt, 15, event.billable_amount);
        bind_optional(stmt, 16, event.agent_version);
        bind_optional(stmt, 17, event.device_id);
        stmt.bind(18, event.reached_deep_work ? 1 : 0);
        bind_optional(stmt, 19, event.identity);
        stmt.bind(20, event.synced ? 1 : 0);
        stmt.exec();
        return static_cast<long long>(db.getLastInsertRowid());
      });
  logger()->debug("Inserted event id={} project={} status={} active_min={}", id, event.project_name,
                  event.status,
                  event.active_minutes ? std::to_string(*event.active_minutes) : "None");
  return id;
}

std::vector<SessionEvent> fetch_unsynced_events() {
  return in_transaction(SQLite::TransactionBehavior::DEFERRED, [](SQLite::Database& db) {
    SQLite::Statement query(db,
                            "SELECT * FROM session_events WHERE synced = 0 ORDER BY started_at");
    return decode_rows(query);
  });
}

void mark_events_synced(const std::vector<long long>& ids) {
  if (ids.empty()) return;
  in_transaction(SQLite::TransactionBehavior::IMMEDIATE, [&](SQLite::Database& db) {
    for (std::size_t start = 0; start < ids.size(); start += MARK_CHUNK_SIZE) {
      const std::size_t count = std::min(MARK_CHUNK_SIZE, ids.size() - start);
      SQLite::Statement stmt(
          db, "UPDATE session_events SET synced = 1 WHERE id IN (" + placeholders(count) + ")");
      for (std::size_t i = 0; i < count; ++i) {
        stmt.bind(static_cast<int>(i + 1), static_cast<int64_t>(ids[start + i]));
      }
      stmt.exec();
    }
  });
  logger()->debug("Marked {} events as synced", ids.size());
}

int focus_score(int total_active, int deep_sessions, int switches) {
  const double base = total_active == 0 ? 0.0 : std::min(65.0, total_active / 120.0 * 65.0);
  const double depth = std::min(25.0, deep_sessions * 10.0);
  const double penalty = std::min(15.0, switches * 4.0);
  const double focus = std::trunc(base + depth - penalty);
  return static_cast<int>(std::clamp(focus, 0.0, 100.0));
}

TodayStats fetch_today_stats() {
  const std::string today = support::utc_date(support::now());
  return in_transaction(SQLite::TransactionBehavior::DEFERRED, [&](SQLite::Database& db) {
    SQLite::Statement query(db, R"sql(SELECT
        COALESCE(SUM(active_minutes), 0) AS total_active,
        COUNT(CASE WHEN status = :switched THEN 1 END) AS switches,
        COUNT(CASE WHEN reached_deep_work = 1 THEN 1 END) AS deep_sessions,
        COALESCE(SUM(CASE WHEN status IN (:deep_work, :still_working)
                          THEN active_minutes END), 0) AS deep_minutes
      FROM session_events
      WHERE substr(started_at, 1, 10) = :today)sql");
    query.bind(":switched", std::string(config::STATUS_SWITCHED));
    query.bind(":deep_work", std::string(config::STATUS_DEEP_WORK));
    query.bind(":still_working", std::string(config::STATUS_STILL_WORKING));
    query.bind(":today", today);
    query.executeStep();
    TodayStats stats;
    stats.active_minutes = query.getColumn("total_active").getInt();
    stats.switches = query.getColumn("switches").getInt();
    stats.deep_sessions = query.getColumn("deep_sessions").getInt();
    stats.deep_minutes = query.getColumn("deep_minutes").getInt();
    stats.focus = focus_score(stats.active_minutes, stats.deep_sessions, stats.switches);
    return stats;
  });
}

std::map<std::string, FolderStat> fetch_folder_stats() {
  return in_transaction(SQLite::TransactionBehavior::DEFERRED, [](SQLite::Database& db) {
    SQLite::Statement query(db,
                            "SELECT project_name, COUNT(*) AS count, MAX(started_at) AS last_at "
                            "FROM session_events GROUP BY project_name");
    std::map<std::string, FolderStat> stats;
    while (query.executeStep()) {
      stats[query.getColumn("project_name").getString()] =
          FolderStat{query.getColumn("count").getInt(), query.getColumn("last_at").getString()};
    }
    return stats;
  });
}

std::vector<SessionEvent> fetch_sessions(int limit) {
  // Stored starts share one UTC text form, so text order is time order.
  const std::string cutoff = support::to_iso(support::now() - std::chrono::days(7));
  return in_transaction(SQLite::TransactionBehavior::DEFERRED, [&](SQLite::Database& db) {
    SQLite::Statement query(db,
                            "SELECT * FROM session_events WHERE started_at >= ? "
                            "ORDER BY started_at DESC LIMIT ?");
    query.bind(1, cutoff);
    query.bind(2, limit);
    return decode_rows(query);
  });
}

std::vector<SessionEvent> fetch_events_since(support::Instant cutoff) {
  const std::string cutoff_text = support::to_iso(cutoff);
  return in_transaction(SQLite::TransactionBehavior::DEFERRED, [&](SQLite::Database& db) {
    SQLite::Statement query(db, "SELECT * FROM session_events WHERE started_at >= ? ORDER BY id");
    query.bind(1, cutoff_text);
    return decode_rows(query);
  });
}

long long count_unsynced_events() {
  return in_transaction(SQLite::TransactionBehavior::DEFERRED, [](SQLite::Database& db) {
    SQLite::Statement query(db, "SELECT COUNT(*) AS n FROM session_events WHERE synced = 0");
    query.executeStep();
    return static_cast<long long>(query.getColumn("n").getInt64());
  });
}

void update_project_name(long long id, const std::string& name,
                         const std::optional<std::string>& identity) {
  in_transaction(SQLite::TransactionBehavior::IMMEDIATE, [&](SQLite::Database& db) {
    if (identity) {
      SQLite::Statement stmt(
          db, "UPDATE session_events SET project_name = ?, project_identity = ? WHERE id = ?");
      stmt.bind(1, name);
      stmt.bind(2, *identity);
      stmt.bind(3, static_cast<int64_t>(id));
      stmt.exec();
    } else {
      SQLite::Statement stmt(db, "UPDATE session_events SET project_name = ? WHERE id = ?");
      stmt.bind(1, name);
      stmt.bind(2, static_cast<int64_t>(id));
      stmt.exec();
    }
  });
  logger()->debug("Updated row {} project_name → '{}'", id, name);
}

}  // namespace pemberlux::database
