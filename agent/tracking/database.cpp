#include "agent/tracking/database.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <set>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "agent/support/atomic_file.h"
#include "agent/support/iso_time.h"
#include "agent/support/json_text.h"
#include "agent/support/log.h"
#include "agent/support/paths.h"
#include "agent/support/text.h"
#include "agent/support/unique_fd.h"
#include "agent/tracking/session_columns.h"
#include "agent/tracking/timings.h"

namespace pemberlux::database {

namespace fs = std::filesystem;

namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;

// Well under SQLite's smallest placeholder limit (999 before 3.32).
constexpr std::size_t MARK_CHUNK_SIZE = 500;

constexpr auto logger = log::unit_logger<"database">;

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

// Runs `body` on a fresh connection inside one transaction: committed when it
// returns, rolled back when it throws. Writers take the write lock up front so
// that the busy time-out applies instead of a deadlock error on lock upgrade.
template <typename Body>
auto in_transaction(const fs::path& store, SQLite::TransactionBehavior behavior, Body&& body) {
  SQLite::Database db = connect(store);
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
// The backend's reason for refusing a row, set by the upload; NULL for
// every other row. Not part of the session record: never uploaded, never
// written by the engine, and ignored by older agents (they read by name).
constexpr const char* REJECTED_COLUMN = "rejected_reason";
constexpr const char* REJECTED_COLUMN_SQL = "TEXT";
// 1 while the row was sent in an insert whose reply has not come (or never
// came); NULL otherwise. Local like rejected_reason: it survives a restart,
// so only rows whose outcome is really unknown are looked up.
constexpr const char* UPLOAD_UNKNOWN_COLUMN = "upload_unknown";
constexpr const char* UPLOAD_UNKNOWN_COLUMN_SQL = "INTEGER";

std::string create_table_sql() {
  std::string sql =
      "CREATE TABLE IF NOT EXISTS session_events (\n    id INTEGER PRIMARY KEY AUTOINCREMENT";
  for (const auto& c : session_columns()) sql += fmt::format(",\n    {} {}", c.name, c.sql);
  sql += fmt::format(",\n    {} {}", REJECTED_COLUMN, REJECTED_COLUMN_SQL);
  sql += fmt::format(",\n    {} {}", UPLOAD_UNKNOWN_COLUMN, UPLOAD_UNKNOWN_COLUMN_SQL);
  return sql + "\n)";
}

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

// Text as valid UTF-8: rows written before file-system text was mended on
// its way in may hold other bytes, which no JSON encoder takes.
std::string text_of(const SQLite::Column& column) {
  return support::to_valid_utf8(column.getString());
}

std::optional<std::string> optional_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return text_of(column);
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

using E = SessionEvent;

void bind_column(SQLite::Statement& stmt, int index, const SessionColumn& column,
                 const SessionEvent& e) {
  std::visit(Overloaded{
                 [&](std::string E::*f) { stmt.bind(index, e.*f); },
                 [&](std::optional<std::string> E::*f) { bind_optional(stmt, index, e.*f); },
                 [&](int E::*f) { stmt.bind(index, e.*f); },
                 [&](std::optional<int> E::*f) { bind_optional(stmt, index, e.*f); },
                 [&](std::optional<double> E::*f) { bind_optional(stmt, index, e.*f); },
                 [&](bool E::*f) { stmt.bind(index, e.*f ? 1 : 0); },
                 [&](std::vector<std::string> E::*f) { stmt.bind(index, join_files(e.*f)); },
                 [&](support::Instant E::*f) { stmt.bind(index, support::to_iso(e.*f)); },
             },
             column.field);
}

void decode_column(const SQLite::Column& value, const SessionColumn& column, SessionEvent& e) {
  std::visit(Overloaded{
                 [&](std::string E::*f) { e.*f = text_of(value); },
                 [&](std::optional<std::string> E::*f) { e.*f = optional_text(value); },
                 [&](int E::*f) { e.*f = value.getInt(); },
                 [&](std::optional<int> E::*f) { e.*f = optional_int(value); },
                 [&](std::optional<double> E::*f) {
                   e.*f = value.isNull() ? std::nullopt : std::optional(value.getDouble());
                 },
                 [&](bool E::*f) { e.*f = value.getInt64() != 0; },
                 [&](std::vector<std::string> E::*f) { e.*f = split_files(text_of(value)); },
                 [&](support::Instant E::*f) { e.*f = decode_started_at(value, *e.id); },
             },
             column.field);
}

SessionEvent decode_row(const SQLite::Statement& row) {
  SessionEvent event;
  event.id = row.getColumn("id").getInt64();
  for (const auto& column : session_columns()) {
    decode_column(row.getColumn(std::string(column.name).c_str()), column, event);
  }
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

const std::string& insert_sql() {
  // Built once: every milestone row is written with it.
  static const std::string sql = [] {
    std::string names;
    for (const auto& c : session_columns()) {
      if (!names.empty()) names += ", ";
      names += c.name;
    }
    return fmt::format("INSERT INTO session_events ({}) VALUES ({})", names,
                       placeholders(session_columns().size()));
  }();
  return sql;
}

// Inserts the rows in order inside the caller's transaction.
std::vector<long long> insert_with(SQLite::Database& db, std::span<const SessionEvent> events) {
  std::vector<long long> ids;
  SQLite::Statement stmt(db, insert_sql());
  for (const auto& event : events) {
    int index = 0;
    for (const auto& column : session_columns()) bind_column(stmt, ++index, column, event);
    stmt.exec();
    stmt.reset();
    ids.push_back(static_cast<long long>(db.getLastInsertRowid()));
  }
  return ids;
}

// Inserts the rows in order in one transaction: all go in or none.
std::vector<long long> insert_rows(const fs::path& store, std::span<const SessionEvent> events) {
  const auto ids = in_transaction(store, SQLite::TransactionBehavior::IMMEDIATE,
                                  [&](SQLite::Database& db) { return insert_with(db, events); });
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& event = events[i];
    logger()->debug("Inserted event id={} project={} status={} active_min={}", ids[i],
                    event.project_name, event.status,
                    event.active_minutes ? std::to_string(*event.active_minutes) : "None");
  }
  return ids;
}

}  // namespace

std::string_view status_text(SessionStatus status) {
  switch (status) {
    case SessionStatus::started:
      return tracking::STATUS_STARTED;
    case SessionStatus::still_working:
      return tracking::STATUS_STILL_WORKING;
    case SessionStatus::deep_work:
      return tracking::STATUS_DEEP_WORK;
    case SessionStatus::switched:
      return tracking::STATUS_SWITCHED;
    case SessionStatus::hotfix:
      return tracking::STATUS_HOTFIX;
    case SessionStatus::paused:
      return tracking::STATUS_PAUSED;
  }
  return tracking::STATUS_PAUSED;  // not reached: every value is listed
}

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

long long insert_event(const fs::path& store, const SessionEvent& event) {
  return insert_rows(store, std::span(&event, 1)).front();
}

std::vector<SessionEvent> fetch_unsynced_events(const fs::path& store, bool include_rejected) {
  return in_transaction(store, SQLite::TransactionBehavior::DEFERRED, [&](SQLite::Database& db) {
    SQLite::Statement query(db, include_rejected
                                    ? "SELECT * FROM session_events WHERE synced = 0 "
                                      "ORDER BY started_at"
                                    : "SELECT * FROM session_events WHERE synced = 0 "
                                      "AND rejected_reason IS NULL ORDER BY started_at");
    return decode_rows(query);
  });
}

std::vector<SessionEvent> fetch_synced_events_started_at(
    const fs::path& store, const std::vector<std::string>& started_at) {
  if (started_at.empty()) return {};
  return in_transaction(store, SQLite::TransactionBehavior::DEFERRED, [&](SQLite::Database& db) {
    std::vector<SessionEvent> events;
    for (std::size_t start = 0; start < started_at.size(); start += MARK_CHUNK_SIZE) {
      const std::size_t count = std::min(MARK_CHUNK_SIZE, started_at.size() - start);
      SQLite::Statement query(db,
                              "SELECT * FROM session_events WHERE synced != 0 AND started_at IN (" +
                                  placeholders(count) + ") ORDER BY id");
      for (std::size_t i = 0; i < count; ++i) {
        query.bind(static_cast<int>(i + 1), started_at[start + i]);
      }
      auto rows = decode_rows(query);
      events.insert(events.end(), rows.begin(), rows.end());
    }
    return events;
  });
}

void mark_event_rejected(const fs::path& store, long long id, const std::string& reason) {
  in_transaction(store, SQLite::TransactionBehavior::IMMEDIATE, [&](SQLite::Database& db) {
    SQLite::Statement stmt(db, "UPDATE session_events SET rejected_reason = ? WHERE id = ?");
    stmt.bind(1, support::to_valid_utf8(reason));
    stmt.bind(2, static_cast<int64_t>(id));
    stmt.exec();
  });
}

RejectedRows count_rejected_events(const fs::path& store) {
  return in_transaction(store, SQLite::TransactionBehavior::DEFERRED, [](SQLite::Database& db) {
    RejectedRows rejected;
    // A store this version has not opened yet has no such rows.
    if (!existing_columns(db).contains(REJECTED_COLUMN)) return rejected;
    SQLite::Statement query(db,
                            "SELECT COUNT(*) AS n, (SELECT rejected_reason FROM session_events "
                            "WHERE synced = 0 AND rejected_reason IS NOT NULL "
                            "ORDER BY started_at DESC, id DESC LIMIT 1) AS reason "
                            "FROM session_events WHERE synced = 0 AND rejected_reason IS NOT NULL");
    query.executeStep();
    rejected.count = query.getColumn("n").getInt64();
    if (!query.getColumn("reason").isNull()) rejected.reason = text_of(query.getColumn("reason"));
    return rejected;
  });
}

void mark_events_synced(const fs::path& store, const std::vector<long long>& ids) {
  if (ids.empty()) return;
  in_transaction(store, SQLite::TransactionBehavior::IMMEDIATE, [&](SQLite::Database& db) {
    for (std::size_t start = 0; start < ids.size(); start += MARK_CHUNK_SIZE) {
      const std::size_t count = std::min(MARK_CHUNK_SIZE, ids.size() - start);
      SQLite::Statement stmt(
          db, "UPDATE session_events SET synced = 1, upload_unknown = NULL WHERE id IN (" +
                  placeholders(count) + ")");
      for (std::size_t i = 0; i < count; ++i) {
        stmt.bind(static_cast<int>(i + 1), static_cast<int64_t>(ids[start + i]));
      }
      stmt.exec();
    }
  });
  logger()->debug("Marked {} events as synced", ids.size());
}

void mark_upload_unknown(const fs::path& store, const std::vector<long long>& ids, bool unknown) {
  if (ids.empty()) return;
  in_transaction(store, SQLite::TransactionBehavior::IMMEDIATE, [&](SQLite::Database& db) {
    for (std::size_t start = 0; start < ids.size(); start += MARK_CHUNK_SIZE) {
      const std::size_t count = std::min(MARK_CHUNK_SIZE, ids.size() - start);
      SQLite::Statement stmt(db, fmt::format("UPDATE session_events SET upload_unknown = {} "
                                             "WHERE id IN ({})",
                                             unknown ? "1" : "NULL", placeholders(count)));
      for (std::size_t i = 0; i < count; ++i) {
        stmt.bind(static_cast<int>(i + 1), static_cast<int64_t>(ids[start + i]));
      }
      stmt.exec();
    }
  });
}

std::vector<long long> fetch_upload_unknown(const fs::path& store) {
  return in_transaction(store, SQLite::TransactionBehavior::DEFERRED, [](SQLite::Database& db) {
    std::vector<long long> ids;
    SQLite::Statement query(db,
                            "SELECT id FROM session_events WHERE synced = 0 "
                            "AND upload_unknown IS NOT NULL ORDER BY started_at, id");
    while (query.executeStep()) ids.push_back(query.getColumn(0).getInt64());
    return ids;
  });
}

int focus_score(int total_active, int deep_sessions, int switches) {
  const double base = total_active == 0 ? 0.0 : std::min(65.0, total_active / 120.0 * 65.0);
  const double depth = std::min(25.0, deep_sessions * 10.0);
  const double penalty = std::min(15.0, switches * 4.0);
  const double focus = std::trunc(base + depth - penalty);
  return static_cast<int>(std::clamp(focus, 0.0, 100.0));
}

namespace {

// The figures of the UTC date `today` ("YYYY-MM-DD"). The range on the stored
// text selects exactly the rows whose first ten characters are that date,
// and lets SQLite walk the index instead of the table.
TodayStats compute_today(SQLite::Database& db, const std::string& today,
                         const std::string& tomorrow) {
  SQLite::Statement query(db, R"sql(SELECT
      COALESCE(SUM(active_minutes), 0) AS total_active,
      COUNT(CASE WHEN status = :switched THEN 1 END) AS switches,
      COUNT(CASE WHEN reached_deep_work = 1 THEN 1 END) AS deep_sessions,
      COALESCE(SUM(CASE WHEN status IN (:deep_work, :still_working)
                        THEN active_minutes END), 0) AS deep_minutes
    FROM session_events
    WHERE started_at >= :today AND started_at < :tomorrow)sql");
  query.bind(":switched", std::string(status_text(SessionStatus::switched)));
  query.bind(":deep_work", std::string(status_text(SessionStatus::deep_work)));
  query.bind(":still_working", std::string(status_text(SessionStatus::still_working)));
  query.bind(":today", today);
  query.bind(":tomorrow", tomorrow);
  query.executeStep();
  TodayStats stats;
  stats.active_minutes = query.getColumn("total_active").getInt();
  stats.switches = query.getColumn("switches").getInt();
  stats.deep_sessions = query.getColumn("deep_sessions").getInt();
  stats.deep_minutes = query.getColumn("deep_minutes").getInt();
  stats.focus = focus_score(stats.active_minutes, stats.deep_sessions, stats.switches);
  return stats;
}

std::string next_utc_date(support::Instant now) {
  return support::utc_date(now + std::chrono::days(1));
}

}  // namespace

TodayStats fetch_today_stats(const fs::path& store, support::Instant now) {
  const std::string today = support::utc_date(now);
  const std::string tomorrow = next_utc_date(now);
  return in_transaction(store, SQLite::TransactionBehavior::DEFERRED,
                        [&](SQLite::Database& db) { return compute_today(db, today, tomorrow); });
}

struct TodayFigures::Reader {
  SQLite::Database db;
  dev_t device;
  ino_t inode;
  bool known = false;  // `stats` hold the figures of `date` at `version`
  std::string date;
  long long version = 0;
  TodayStats stats;

  Reader(const fs::path& store, const struct stat& st)
      : db(store, SQLite::OPEN_READWRITE, BUSY_TIMEOUT_MS), device(st.st_dev), inode(st.st_ino) {}
};

TodayFigures::TodayFigures(fs::path store) : store_(std::move(store)) {}
TodayFigures::~TodayFigures() = default;

TodayStats TodayFigures::get(support::Instant now) {
  const std::string today = support::utc_date(now);
  std::lock_guard guard(lock_);
  struct stat st {};
  if (::stat(store_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Gone or no store: the fresh connection reports why, as the plain read does.
    reader_.reset();
    return fetch_today_stats(store_, now);
  }
  // A store deleted and made again is another file: read that one.
  if (!reader_ || reader_->device != st.st_dev || reader_->inode != st.st_ino) {
    reader_.reset();
    reader_ = std::make_unique<Reader>(store_, st);
  }
  try {
    // Changes whenever another connection has committed, ours included.
    const long long version = reader_->db.execAndGet("PRAGMA data_version").getInt64();
    if (!reader_->known || version != reader_->version || today != reader_->date) {
      reader_->known = false;
      reader_->stats = compute_today(reader_->db, today, next_utc_date(now));
      reader_->date = today;
      reader_->version = version;
      reader_->known = true;
    }
    return reader_->stats;
  } catch (...) {
    reader_.reset();
    throw;
  }
}

std::map<std::string, FolderStat> fetch_folder_stats(const fs::path& store,
                                                     const std::vector<std::string>& names) {
  return in_transaction(store, SQLite::TransactionBehavior::DEFERRED, [&](SQLite::Database& db) {
    // One name at a time: each is a range of the index on project_name.
    SQLite::Statement query(db,
                            "SELECT COUNT(*) AS count, MAX(started_at) AS last_at "
                            "FROM session_events WHERE project_name = ?");
    std::map<std::string, FolderStat> stats;
    for (const auto& name : names) {
      query.bind(1, name);
      query.executeStep();
      if (const int count = query.getColumn("count").getInt(); count > 0) {
        stats[name] = FolderStat{count, query.getColumn("last_at").getString()};
      }
      query.reset();
    }
    return stats;
  });
}

std::vector<SessionEvent> fetch_sessions(const fs::path& store, support::Instant now, int limit) {
  // Stored starts share one UTC text form, so text order is time order.
  const std::string cutoff = support::to_iso(now - std::chrono::days(7));
  return in_transaction(store, SQLite::TransactionBehavior::DEFERRED, [&](SQLite::Database& db) {
    SQLite::Statement query(db,
                            "SELECT * FROM session_events WHERE started_at >= ? "
                            "ORDER BY started_at DESC LIMIT ?");
    query.bind(1, cutoff);
    query.bind(2, limit);
    return decode_rows(query);
  });
}

std::vector<SessionEvent> fetch_events_since(const fs::path& store, support::Instant cutoff) {
  const std::string cutoff_text = support::to_iso(cutoff);
  return in_transaction(store, SQLite::TransactionBehavior::DEFERRED, [&](SQLite::Database& db) {
    // "+id": sorting the few rows found beats walking every id to find them.
    SQLite::Statement query(db, "SELECT * FROM session_events WHERE started_at >= ? ORDER BY +id");
    query.bind(1, cutoff_text);
    return decode_rows(query);
  });
}

long long count_unsynced_events(const fs::path& store) {
  return in_transaction(store, SQLite::TransactionBehavior::DEFERRED, [](SQLite::Database& db) {
    SQLite::Statement query(db, "SELECT COUNT(*) AS n FROM session_events WHERE synced = 0");
    query.executeStep();
    return static_cast<long long>(query.getColumn("n").getInt64());
  });
}

void update_project_name(const fs::path& store, long long id, const std::string& name,
                         const std::optional<std::string>& identity) {
  // An uploaded row is never changed again: the backend keeps what it got.
  const int changed =
      in_transaction(store, SQLite::TransactionBehavior::IMMEDIATE, [&](SQLite::Database& db) {
        SQLite::Statement stmt(db, identity ? "UPDATE session_events SET project_name = ?, "
                                              "project_identity = ? WHERE id = ? AND synced = 0"
                                            : "UPDATE session_events SET project_name = ? "
                                              "WHERE id = ? AND synced = 0");
        int index = 0;
        stmt.bind(++index, name);
        if (identity) stmt.bind(++index, *identity);
        stmt.bind(++index, static_cast<int64_t>(id));
        return stmt.exec();
      });
  if (changed == 0) {
    logger()->info("Row {} is uploaded already — it keeps its name; later rows carry '{}'", id,
                   name);
    return;
  }
  logger()->debug("Updated row {} project_name → '{}'", id, name);
}

// ---- Keeping the store ----

namespace {

// SQLite cannot read the file as a store: random bytes, a cut-off file, a
// malformed page.
bool is_damage(const SQLite::Exception& e) {
  const int code = e.getErrorCode() & 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// The file was deleted and SQLite made an empty one in its place.
bool is_missing_table(const SQLite::Exception& e) {
  return std::string_view(e.what()).starts_with("no such table");
}

// events.db.corrupt-20261216T015533Z beside the store; never one that exists.
fs::path aside_path(const fs::path& store) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = store.string() + ".corrupt-" + stamp;
  fs::path aside = base;
  for (int n = 2; fs::exists(fs::symlink_status(aside)); ++n)
    aside = base + "-" + std::to_string(n);
  return aside;
}

// Kept, never deleted: the rows in it may still be read by hand. Its
// journal goes with it, or SQLite would roll it into the fresh store.
void move_aside(const fs::path& db, const std::string& reason) {
  const fs::path aside = aside_path(db);
  fs::rename(db, aside);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const fs::path companion = db.string() + suffix;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(companion, ec))) {
      fs::rename(companion, aside.string() + suffix, ec);
    }
  }
  logger()->error("{} is damaged ({}) — moved aside as {}; a fresh store starts in its place",
                  db.string(), reason, aside.string());
}

// What is wrong with the store's structure, "" when nothing is; SQLite's
// own damage errors reach the caller. Reads the header, the schema and the
// first and last pages of the table and of each of its indexes — the pages
// every read and write of the agent goes through — so its cost stays the
// same however long the history. A page damaged deep inside the history is
// found by the first read or write that touches it, which moves the store
// aside before the row is written again into a fresh one.
std::string structure_fault(SQLite::Database& db, const fs::path& store) {
  db.execAndGet("SELECT COUNT(*) FROM sqlite_master");
  const std::int64_t pages = db.execAndGet("PRAGMA page_count").getInt64();
  const std::int64_t page_size = db.execAndGet("PRAGMA page_size").getInt64();
  struct stat st {};
  if (::stat(store.c_str(), &st) == 0 && st.st_size < pages * page_size) {
    return fmt::format("the file holds {} bytes of its {} pages of {} bytes", st.st_size, pages,
                       page_size);
  }
  const auto columns = existing_columns(db);
  if (columns.contains("started_at") && columns.contains("synced") &&
      columns.contains("project_name")) {
    // Each an index search (MIN and MAX walk one path down a b-tree).
    for (const char* probe : {
             "SELECT * FROM session_events WHERE id = (SELECT MIN(id) FROM session_events)",
             "SELECT * FROM session_events WHERE id = (SELECT MAX(id) FROM session_events)",
             "SELECT MIN(started_at) FROM session_events",
             "SELECT MAX(started_at) FROM session_events",
             "SELECT MIN(started_at) FROM session_events WHERE synced = 0",
             "SELECT MAX(started_at) FROM session_events WHERE synced = 0",
             "SELECT MIN(project_name) FROM session_events",
             "SELECT MAX(project_name) FROM session_events",
         }) {
      SQLite::Statement query(db, probe);
      while (query.executeStep()) {
        for (int i = 0; i < query.getColumnCount(); ++i) (void)query.getColumn(i).getString();
      }
    }
  }
  return "";
}

// Moves a store SQLite cannot read aside. A store it cannot open at all
// (locked, unreadable) is not judged: that failure reaches the caller.
void check_store(const fs::path& store) {
  std::string reason;
  try {
    SQLite::Database db = connect(store);
    reason = structure_fault(db, store);
    if (reason.empty()) return;
  } catch (const SQLite::Exception& e) {
    if (!is_damage(e)) throw;
    reason = e.what();
  }
  move_aside(store, reason);
}

// The engine runs one session at a time and ends each with a final row
// before the next starts, so only the newest session can have been left
// open — by a run that ended without its stop (a crash, kill -9, power
// loss). Its close repeats its last row's figures: no time is invented.
void close_left_open_sessions(const fs::path& store, const std::string& agent_version) {
  const auto closed =
      in_transaction(store, SQLite::TransactionBehavior::IMMEDIATE, [&](SQLite::Database& db) {
        SQLite::Statement query(db, R"sql(SELECT * FROM session_events
        WHERE id = (SELECT MAX(id) FROM session_events) AND status IN (?, ?, ?))sql");
        query.bind(1, std::string(status_text(SessionStatus::started)));
        query.bind(2, std::string(status_text(SessionStatus::still_working)));
        query.bind(3, std::string(status_text(SessionStatus::deep_work)));
        auto last_rows = decode_rows(query);
        std::vector<SessionEvent> closing;
        for (const auto& last : last_rows) {
          SessionEvent row = last;
          row.status = std::string(status_text(SessionStatus::paused));
          row.id.reset();
          row.synced = false;
          row.agent_version = agent_version;
          closing.push_back(std::move(row));
        }
        insert_with(db, closing);
        return last_rows;
      });
  for (const auto& last : closed) {
    logger()->info(
        "Closed a session left open by an earlier run: project={} started={} duration={}min "
        "(its last row was {})",
        last.project_name, support::to_iso(last.started_at), last.duration_minutes.value_or(0),
        last.status);
  }
}

using support::ordered_json;

ordered_json row_json(const SessionEvent& e) {
  ordered_json row = ordered_json::object();
  auto optional = [](const auto& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  for (const auto& column : session_columns()) {
    ordered_json& value = row[std::string(column.name)];
    std::visit(Overloaded{
                   [&](std::string E::*f) { value = e.*f; },
                   [&](std::optional<std::string> E::*f) { value = optional(e.*f); },
                   [&](int E::*f) { value = e.*f; },
                   [&](std::optional<int> E::*f) { value = optional(e.*f); },
                   [&](std::optional<double> E::*f) { value = optional(e.*f); },
                   [&](bool E::*f) { value = e.*f; },
                   [&](std::vector<std::string> E::*f) { value = e.*f; },
                   [&](support::Instant E::*f) { value = support::to_iso(e.*f); },
               },
               column.field);
  }
  return row;
}

// Throws on a value of the wrong type; a column missing keeps its default.
SessionEvent row_from_json(const ordered_json& row) {
  if (!row.is_object()) throw std::invalid_argument("not an object");
  SessionEvent e;
  for (const auto& column : session_columns()) {
    const auto it = row.find(std::string(column.name));
    if (it == row.end()) continue;
    const ordered_json& v = *it;
    std::visit(
        Overloaded{
            [&](std::string E::*f) { e.*f = v.get<std::string>(); },
            [&](std::optional<std::string> E::*f) {
              e.*f = v.is_null() ? std::nullopt : std::optional(v.get<std::string>());
            },
            [&](int E::*f) { e.*f = v.get<int>(); },
            [&](std::optional<int> E::*f) {
              e.*f = v.is_null() ? std::nullopt : std::optional(v.get<int>());
            },
            [&](std::optional<double> E::*f) {
              e.*f = v.is_null() ? std::nullopt : std::optional(v.get<double>());
            },
            [&](bool E::*f) { e.*f = v.get<bool>(); },
            [&](std::vector<std::string> E::*f) { e.*f = v.get<std::vector<std::string>>(); },
            [&](support::Instant E::*f) {
              const auto at = support::parse_iso(v.get<std::string>());
              if (!at) throw std::invalid_argument("a start that is not a time");
              e.*f = *at;
            },
        },
        column.field);
  }
  e.synced = false;
  return e;
}

// Beside `file`, never over one that exists: "<file>.unreadable-<UTC time>".
fs::path unreadable_path(const fs::path& file) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = file.string() + ".unreadable-" + stamp;
  fs::path aside = base;
  for (int n = 2; fs::exists(fs::symlink_status(aside)); ++n)
    aside = base + "-" + std::to_string(n);
  return aside;
}

// The retry of one step on the store: after a fresh store has taken the
// place of a damaged or deleted one, the step runs once more.
template <typename Prepare, typename Op>
auto repairing(const fs::path& store, Prepare&& prepare, Op&& op) {
  try {
    prepare();
    return op();
  } catch (const SQLite::Exception& e) {
    if (is_damage(e)) {
      move_aside(store, e.what());
    } else if (is_missing_table(e)) {
      logger()->warn("{} has lost its table (deleted?) — making the store again", store.string());
    } else {
      throw;
    }
  }
  prepare(true);
  return op();
}

}  // namespace

fs::path waiting_file(const fs::path& store) {
  return store.parent_path() / (store.filename().string() + ".waiting");
}

std::vector<SessionEvent> read_waiting_file(const fs::path& file, std::size_t* bad) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return {};
  // Up to a thousand rows of a few hundred bytes each, several runs over.
  auto text = support::read_file(file, std::size_t{64} << 20);
  if (!text) throw std::runtime_error("cannot read " + file.string());
  std::vector<SessionEvent> rows;
  std::size_t skipped = 0;
  for (std::string_view line : support::split_lines(*text)) {
    if (line.empty()) continue;
    try {
      auto parsed = support::parse_json(line);
      if (!parsed) throw std::invalid_argument("not JSON");
      rows.push_back(row_from_json(*parsed));
    } catch (const std::exception& e) {
      ++skipped;
      logger()->warn("Skipping a line of {} that is not a row: {}", file.string(), e.what());
    }
  }
  if (bad) *bad = skipped;
  return rows;
}

SqliteStore::SqliteStore(fs::path store, std::function<double()> seconds_now,
                         std::function<void()> on_unavailable, std::string agent_version)
    : store_(std::move(store)),
      seconds_now_(seconds_now ? std::move(seconds_now) : [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
      }),
      on_unavailable_(std::move(on_unavailable)),
      agent_version_(std::move(agent_version)),
      today_(store_) {}

void SqliteStore::prepare(bool again) {
  if (again) ready_ = false;
  if (ready_) return;
  check_store(store_);
  init_db(store_);
  ready_ = true;
}

std::vector<long long> SqliteStore::write(const std::vector<SessionEvent>& rows, bool earlier) {
  return repairing(
      store_, [&](bool again = false) { prepare(again); },
      [&]() -> std::vector<long long> {
        // An earlier run's rows go in first: its last session may close in them.
        if (!earlier && close_left_open_) {
          close_left_open_sessions(store_, agent_version_);
          close_left_open_ = false;
        }
        if (!rows.empty()) {
          auto ids = insert_rows(store_, rows);
          rows_written_ += ids.size();
          return ids;
        }
        // Nothing to write: a read shows whether the store answers.
        in_transaction(store_, SQLite::TransactionBehavior::DEFERRED, [](SQLite::Database& db) {
          db.execAndGet("SELECT COUNT(*) FROM session_events WHERE id = 0");
        });
        return {};
      });
}

void SqliteStore::failed(const std::string& reason) {
  if (!unavailable_) {
    logger()->error(
        "The local store is unavailable — tracking goes on, rows wait in memory and the store "
        "is tried again: {}",
        reason);
    backoff_ = FIRST_RETRY_SECONDS;
    if (on_unavailable_) on_unavailable_();
  } else {
    backoff_ = std::min(backoff_ * 2, LAST_RETRY_SECONDS);
  }
  unavailable_ = reason;
  retry_at_ = seconds_now_() + backoff_;
}

void SqliteStore::recovered(std::size_t written) {
  if (!unavailable_) return;
  unavailable_.reset();
  backoff_ = FIRST_RETRY_SECONDS;
  logger()->info("The local store is available again — {} waiting row(s) written", written);
}

bool SqliteStore::open() {
  {
    std::lock_guard guard(lock_);
    close_left_open_ = true;
    ready_ = false;
    take_earlier_rows();
    if (!unavailable_ && waiting_.empty()) {
      try {
        write({});
        return true;
      } catch (const std::exception& e) {
        failed(e.what());
        return false;
      }
    }
  }
  if (!write_waiting(true)) return false;
  std::lock_guard guard(lock_);
  if (close_left_open_) {
    try {
      write({});
    } catch (const std::exception& e) {
      failed(e.what());
      return false;
    }
  }
  return true;
}

void SqliteStore::take_earlier_rows() {
  if (earlier_taken_) return;
  earlier_taken_ = true;
  const fs::path file = waiting_file(store_);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return;
  std::vector<SessionEvent> rows;
  std::size_t bad = 0;
  try {
    rows = read_waiting_file(file, &bad);
  } catch (const std::exception& e) {
    bad = 1;
    logger()->error("{}", e.what());
  }
  if (bad > 0) {
    // Kept for a person to read; the rows that could be read go on.
    const fs::path aside = unreadable_path(file);
    fs::rename(file, aside, ec);
    logger()->warn("{} held {} unreadable line(s) — kept as {}", file.string(), bad,
                   aside.string());
  }
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    waiting_.push_front(Waiting{next_key_--, std::move(*it), true});
  }
  earlier_waiting_ = rows.size();
  kept_ = bad == 0 && !rows.empty();
  if (bad > 0) keep_waiting();
  if (!rows.empty()) {
    logger()->info("{} row(s) kept in {} by an earlier run go into the local store first",
                   rows.size(), file.string());
  }
}

void SqliteStore::keep_waiting() {
  const fs::path file = waiting_file(store_);
  try {
    if (waiting_.empty()) {
      if (kept_) fs::remove(file);
      kept_ = false;
      return;
    }
    std::string text;
    for (const auto& w : waiting_) text += row_json(w.event).dump() + '\n';
    support::ensure_private_dir(file.parent_path());
    support::write_file_atomic(file, text);
    kept_ = true;
    keep_failure_.reset();
  } catch (const std::exception& e) {
    kept_ = false;
    if (keep_failure_ != e.what()) {
      logger()->error("The rows that wait for the local store cannot be kept in {}: {}",
                      file.string(), e.what());
      keep_failure_ = e.what();
    }
  }
}

void SqliteStore::keep_new_waiting() {
  // The new row goes at the end: rewriting the whole file for each row would
  // cost the square of the queue's length.
  if (kept_) {
    try {
      support::append_file(waiting_file(store_), row_json(waiting_.back().event).dump() + '\n');
      return;
    } catch (const std::exception& e) {
      logger()->debug("Rewriting the waiting file whole: {}", e.what());
    }
  }
  keep_waiting();
}

long long SqliteStore::insert_event(const SessionEvent& event) {
  std::lock_guard guard(lock_);
  if (!unavailable_) {
    try {
      return write({event}).front();
    } catch (const std::exception& e) {
      failed(e.what());
    }
  }
  // The store is out: only retry() tries it, so no row jumps the queue.
  if (waiting_.size() - earlier_waiting_ >= MAX_WAITING_ROWS) {
    logger()->error("{} rows already wait for the local store — this {} row of {} is lost",
                    waiting_.size(), event.status, event.project_name);
    throw std::runtime_error("the local store is unavailable and " +
                             std::to_string(waiting_.size()) +
                             " rows wait already: " + unavailable_.value_or(""));
  }
  waiting_.push_back(Waiting{next_key_, event});
  logger()->warn("{} row(s) wait in memory for the local store", waiting_.size());
  keep_new_waiting();
  return next_key_--;
}

void SqliteStore::update_project_name(long long id, const std::string& name,
                                      const std::optional<std::string>& identity) {
  std::lock_guard guard(lock_);
  if (id < 0) {
    for (auto& w : waiting_) {
      if (w.key != id) continue;
      w.event.project_name = name;
      if (identity) w.event.identity = *identity;
      logger()->debug("Updated a waiting row project_name → '{}'", name);
      keep_waiting();
      return;
    }
    const auto it = written_keys_.find(id);
    if (it == written_keys_.end()) return;
    id = it->second;
  }
  try {
    database::update_project_name(store_, id, name, identity);
  } catch (const std::exception& e) {
    // Only a name: the session and its later rows carry the new one.
    logger()->warn("Row {} keeps its name — the store did not take '{}': {}", id, name, e.what());
  }
}

TodayStats SqliteStore::fetch_today_stats(support::Instant now) {
  std::lock_guard guard(lock_);
  const std::string today = support::utc_date(now);
  if (!unavailable_) {
    try {
      figures_ = repairing(
          store_, [&](bool again = false) { prepare(again); }, [&] { return today_.get(now); });
      figures_date_ = today;
    } catch (const std::exception& e) {
      failed(e.what());
    }
  }
  TodayStats stats = figures_date_ == today ? figures_ : TodayStats{};
  for (const auto& w : waiting_) {
    const SessionEvent& e = w.event;
    if (support::utc_date(e.started_at) != today) continue;
    const int active = e.active_minutes.value_or(0);
    stats.active_minutes += active;
    if (e.status == status_text(SessionStatus::switched)) ++stats.switches;
    if (e.reached_deep_work) ++stats.deep_sessions;
    if (e.status == status_text(SessionStatus::deep_work) ||
        e.status == status_text(SessionStatus::still_working)) {
      stats.deep_minutes += active;
    }
  }
  stats.focus = focus_score(stats.active_minutes, stats.deep_sessions, stats.switches);
  return stats;
}

void SqliteStore::note_failure(const std::string& reason) {
  std::lock_guard guard(lock_);
  failed(reason);
}

std::optional<double> SqliteStore::seconds_to_retry() const {
  std::lock_guard guard(lock_);
  if (!unavailable_) return std::nullopt;
  return std::max(0.0, retry_at_ - seconds_now_());
}

void SqliteStore::retry() {
  write_waiting(false);
}

bool SqliteStore::write_waiting(bool now) {
  std::vector<Waiting> batch;
  {
    std::lock_guard guard(lock_);
    if (writing_) return !unavailable_;
    if (!unavailable_ && waiting_.empty()) return true;
    if (unavailable_ && !now && seconds_now_() < retry_at_) return false;
    writing_ = true;
  }
  // The store is tried without the lock: a store that makes us wait holds
  // up neither the status nor today's figures. Rows that come meanwhile
  // wait behind these.
  std::size_t written = 0;
  try {
    for (;;) {
      {
        // An earlier run's rows alone, then this run's.
        std::lock_guard guard(lock_);
        batch.clear();
        for (const auto& w : waiting_) {
          if (w.earlier != waiting_.front().earlier) break;
          batch.push_back(w);
        }
      }
      const bool earlier = batch.front().earlier;
      std::vector<SessionEvent> rows;
      rows.reserve(batch.size());
      for (const auto& w : batch) rows.push_back(w.event);
      const auto ids = write(rows, earlier);
      std::vector<std::pair<long long, Waiting>> renamed;
      bool done = false;
      {
        std::lock_guard guard(lock_);
        for (std::size_t i = 0; i < batch.size(); ++i) {
          written_keys_[batch[i].key] = ids[i];
          // Renamed while it was being written.
          const Waiting& now_held = waiting_.front();
          if (now_held.event.project_name != batch[i].event.project_name ||
              now_held.event.identity != batch[i].event.identity) {
            renamed.emplace_back(ids[i], now_held);
          }
          waiting_.pop_front();
        }
        // Only the running session's first row is ever renamed.
        while (written_keys_.size() > MAX_WAITING_ROWS) {
          written_keys_.erase(std::prev(written_keys_.end()));
        }
        if (earlier) {
          earlier_waiting_ = 0;
          logger()->info("{} row(s) of an earlier run written to the local store", batch.size());
        } else {
          written += batch.size();
        }
        keep_waiting();
        if (waiting_.empty()) {
          recovered(written);
          writing_ = false;
          done = true;
        }
      }
      for (const auto& [id, w] : renamed) {
        database::update_project_name(store_, id, w.event.project_name, w.event.identity);
      }
      if (done) return true;
    }
  } catch (const std::exception& e) {
    std::lock_guard guard(lock_);
    writing_ = false;
    failed(e.what());
    return false;
  }
}

void SqliteStore::close() {
  if (write_waiting(true)) return;
  std::lock_guard guard(lock_);
  if (waiting_.empty()) return;
  if (!kept_) keep_waiting();
  if (kept_) {
    logger()->error(
        "{} row(s) could not be written to the local store — kept in {}; the next start adds "
        "them to the store: {}",
        waiting_.size(), waiting_file(store_).string(), unavailable_.value_or(""));
  } else {
    logger()->error("{} row(s) could not be written to the local store and are lost: {}",
                    waiting_.size(), unavailable_.value_or(""));
  }
}

SqliteStore::Health SqliteStore::health() const {
  std::lock_guard guard(lock_);
  return Health{unavailable_, waiting_.size(),
                kept_ ? std::optional(waiting_file(store_)) : std::nullopt};
}

}  // namespace pemberlux::database
