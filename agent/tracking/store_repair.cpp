// Keeping the store: a damaged store moved aside, a deleted one noticed,
// and the session an earlier run left open closed.
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

#include "agent/support/iso_time.h"
#include "agent/support/log.h"
#include "agent/tracking/database.h"
#include "agent/tracking/store_sql.h"

namespace pemberlux::tracking::detail {

namespace fs = std::filesystem;

namespace {

constexpr auto logger = support::unit_logger<"database">;

// SQLite cannot read the file as a store: random bytes, a cut-off file, a
// malformed page.
bool is_damage(const SQLite::Exception& e) {
  const int code = e.getErrorCode() & 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// The file was deleted and SQLite made an empty one in its place: SQLite
// says only SQLITE_ERROR, so the schema tells whether the table is gone.
bool lost_table(const fs::path& store, const SQLite::Exception& e) {
  if ((e.getErrorCode() & 0xff) != SQLITE_ERROR) return false;
  try {
    return !connect(store).tableExists("session_events");
  } catch (const std::exception&) {
    return false;
  }
}

// Kept, never deleted: the rows in it may still be read by hand. Its
// journal goes with it, or SQLite would roll it into the fresh store.
void move_aside(const fs::path& db, const std::string& reason) {
  const fs::path aside = stamped_beside(db, ".corrupt-");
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

}  // namespace

// events.db.corrupt-20261216T015533Z beside the store, say.
fs::path stamped_beside(const fs::path& file, const std::string& tag) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = file.string() + tag + stamp;
  fs::path aside = base;
  for (int n = 2; fs::exists(fs::symlink_status(aside)); ++n)
    aside = base + "-" + std::to_string(n);
  return aside;
}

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

bool replace_broken_store(const fs::path& store, const SQLite::Exception& e) {
  if (is_damage(e)) {
    move_aside(store, e.what());
    return true;
  }
  if (lost_table(store, e)) {
    logger()->warn("{} has lost its table (deleted?) — making the store again", store.string());
    return true;
  }
  return false;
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

}  // namespace pemberlux::tracking::detail
