/*
 * Keeps the session rows in SQLite and derives the figures shown from them. The operations run
 * through in_transaction, DEFERRED for reads and IMMEDIATE for writes, so that a writer takes the
 * write lock before its first statement. Around an upload, upload_unknown marks rows whose outcome
 * is open, and synced or rejected_reason then records the answer; the fetches select on these
 * three columns. The day's figures come from compute_today, run either in a transaction of its own
 * or on the connection that TodayFigures keeps open behind its mutex.
 */
#include "agent/tracking/database.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "agent/support/iso_time.h"
#include "agent/support/log.h"
#include "agent/support/text.h"
#include "agent/tracking/store_sql.h"
#include "agent/tracking/timings.h"

namespace pemberlux::tracking {

namespace fs = std::filesystem;

using namespace detail;

namespace {

// Well under SQLite's smallest placeholder limit (999 before 3.32).
constexpr std::size_t MARK_CHUNK_SIZE = 500;

constexpr auto logger = support::unit_logger<"database">;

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

long long insert_event(const fs::path& store, const SessionEvent& event) {
  // The batch insert does the work: the event is passed in place as a span of one, and the first
  // result belongs to it.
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
    // The list is cut into pieces that fit the placeholder limit: 1200 texts give starts 0, 500
    // and 1000 with 500, 500 and 200 placeholders. All pieces are read inside one transaction and
    // so see the same state of the store.
    for (std::size_t start = 0; start < started_at.size(); start += MARK_CHUNK_SIZE) {
      const std::size_t count = std::min(MARK_CHUNK_SIZE, started_at.size() - start);
      SQLite::Statement query(db,
                              "SELECT * FROM session_events WHERE synced != 0 AND started_at IN (" +
                                  placeholders(count) + ") ORDER BY id");
      for (std::size_t i = 0; i < count; ++i) {
        // SQLite numbers its parameters from 1, while the vector counts from 0.
        query.bind(static_cast<int>(i + 1), started_at[start + i]);
      }
      auto rows = decode_rows(query);
      events.insert(events.end(), rows.begin(), rows.end());
    }
    return events;
  });
}

// Leaves synced at 0, so the row still counts in count_unsynced_events and is found by
// count_rejected_events. An id without a row changes nothing and raises no error.
void mark_event_rejected(const fs::path& store, long long id, const std::string& reason) {
  in_transaction(store, SQLite::TransactionBehavior::IMMEDIATE, [&](SQLite::Database& db) {
    SQLite::Statement stmt(db, "UPDATE session_events SET rejected_reason = ? WHERE id = ?");
    // The reason comes from outside the agent and is made valid UTF-8 before it is stored as text.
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
    // The newest reason is the one with the greatest started_at, and among equal starts the one
    // with the greatest id. Both queries use the same condition, so a count above zero comes with
    // a reason.
    SQLite::Statement query(db,
                            "SELECT COUNT(*) AS n, (SELECT rejected_reason FROM session_events "
                            "WHERE synced = 0 AND rejected_reason IS NOT NULL "
                            "ORDER BY started_at DESC, id DESC LIMIT 1) AS reason "
                            "FROM session_events WHERE synced = 0 AND rejected_reason IS NOT NULL");
    // An aggregate without GROUP BY gives one row even when nothing matches, so the result of the
    // step needs no test. The count is then 0 and the reason NULL, which leaves the string empty.
    query.executeStep();
    rejected.count = query.getColumn("n").getInt64();
    if (!query.getColumn("reason").isNull()) rejected.reason = text_of(query.getColumn("reason"));
    return rejected;
  });
}

// The transaction encloses all the pieces: a failure in a later one rolls back the earlier ones
// too, and no part of the list stays marked. An empty list returns before the store is opened.
void mark_events_synced(const fs::path& store, const std::vector<long long>& ids) {
  if (ids.empty()) return;
  in_transaction(store, SQLite::TransactionBehavior::IMMEDIATE, [&](SQLite::Database& db) {
    for (std::size_t start = 0; start < ids.size(); start += MARK_CHUNK_SIZE) {
      const std::size_t count = std::min(MARK_CHUNK_SIZE, ids.size() - start);
      // Both columns change in one statement, so no row is left synced with its upload outcome
      // still open.
      SQLite::Statement stmt(
          db, "UPDATE session_events SET synced = 1, upload_unknown = NULL WHERE id IN (" +
                  placeholders(count) + ")");
      for (std::size_t i = 0; i < count; ++i) {
        stmt.bind(static_cast<int>(i + 1), static_cast<int64_t>(ids[start + i]));
      }
      stmt.exec();
    }
  });
  // This is the number of ids passed in, not of rows changed; an id that is repeated or has no row
  // is counted as well.
  logger()->debug("Marked {} events as synced", ids.size());
}

void mark_upload_unknown(const fs::path& store, const std::vector<long long>& ids, bool unknown) {
  if (ids.empty()) return;
  in_transaction(store, SQLite::TransactionBehavior::IMMEDIATE, [&](SQLite::Database& db) {
    for (std::size_t start = 0; start < ids.size(); start += MARK_CHUNK_SIZE) {
      const std::size_t count = std::min(MARK_CHUNK_SIZE, ids.size() - start);
      // The mark is cleared with NULL, not 0, because fetch_upload_unknown tests for IS NOT NULL
      // and would still list a row holding 0. Only this fixed word and the placeholders are
      // formatted into the SQL; the ids are bound.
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

// Active time earns up to 65 points, reached at 120 minutes; deep sessions earn 10 each up to 25,
// so the third adds only 5; switches cost 4 each up to 15. The highest score is therefore 90. For
// 90 minutes, 2 deep sessions and 3 switches: 48.75 + 20 - 12 = 56.75, which is cut to 56.
int focus_score(int total_active, int deep_sessions, int switches) {
  const double base = total_active == 0 ? 0.0 : std::min(65.0, total_active / 120.0 * 65.0);
  const double depth = std::min(25.0, deep_sessions * 10.0);
  const double penalty = std::min(15.0, switches * 4.0);
  const double focus = std::trunc(base + depth - penalty);
  // The lower bound matters on a day with switches but little else: no minutes and 2 switches give
  // -8, which becomes 0.
  return static_cast<int>(std::clamp(focus, 0.0, 100.0));
}

namespace {

// The figures of the UTC date `today` ("YYYY-MM-DD"). The range on the stored
// text selects exactly the rows whose first ten characters are that date,
// and lets SQLite walk the index instead of the table.
TodayStats compute_today(SQLite::Database& db, const std::string& today,
                         const std::string& tomorrow) {
  // A CASE without ELSE is NULL for the other rows, and COUNT and SUM skip NULL. SUM over no
  // values is NULL itself, hence the COALESCE to 0 for a day without rows. Deep sessions are
  // counted by the reached_deep_work flag whatever the status, whereas deep minutes are chosen by
  // status.
  SQLite::Statement query(db, R"sql(SELECT
      COALESCE(SUM(active_minutes), 0) AS total_active,
      COUNT(CASE WHEN status = :switched THEN 1 END) AS switches,
      COUNT(CASE WHEN reached_deep_work = 1 THEN 1 END) AS deep_sessions,
      COALESCE(SUM(CASE WHEN status IN (:deep_work, :still_working)
                        THEN active_minutes END), 0) AS deep_minutes
    FROM session_events
    WHERE started_at >= :today AND started_at < :tomorrow)sql");
  // Binding a std::string makes SQLite keep its own copy, so the temporary may end with this line.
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
  // A UTC day has 24 hours with no clock changes, so adding one day lands on the next date at any
  // hour: 23:30 on 28 February of a leap year gives 29 February.
  return support::utc_date(now + std::chrono::days(1));
}

}  // namespace

TodayStats fetch_today_stats(const fs::path& store, support::Instant now) {
  // Both bounds come from the same instant and are fixed before the store is opened, so a midnight
  // that passes meanwhile cannot mix two days.
  const std::string today = support::utc_date(now);
  const std::string tomorrow = next_utc_date(now);
  return in_transaction(store, SQLite::TransactionBehavior::DEFERRED,
                        [&](SQLite::Database& db) { return compute_today(db, today, tomorrow); });
}

// A connection kept open together with the figures last read through it. Device and inode identify
// the file it was opened on, since the path alone would not show that the file was replaced.
struct TodayFigures::Reader {
  SQLite::Database db;
  dev_t device;
  ino_t inode;
  bool known = false;  // `stats` hold the figures of `date` at `version`
  std::string date;
  long long version = 0;
  TodayStats stats;

  // Without OPEN_CREATE, opening fails if the file has vanished since the stat, instead of leaving
  // a new empty store behind.
  Reader(const fs::path& store, const struct stat& st)
      : db(store, SQLite::OPEN_READWRITE, BUSY_TIMEOUT_MS), device(st.st_dev), inode(st.st_ino) {}
};

TodayFigures::TodayFigures(fs::path store) : store_(std::move(store)) {}
// Defined here because destroying the unique_ptr needs the complete Reader, which the header only
// declares.
TodayFigures::~TodayFigures() = default;

TodayStats TodayFigures::get(support::Instant now) {
  const std::string today = support::utc_date(now);
  // Held through the file check, the query and the copy of the result: callers share one
  // connection and one set of figures, and a second caller waits and then usually finds them
  // ready.
  std::lock_guard guard(lock_);
  struct stat st {};
  if (::stat(store_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Gone or no store: the fresh connection reports why, as the plain read does.
    reader_.reset();
    return fetch_today_stats(store_, now);
  }
  // A store deleted and made again is another file: read that one.
  if (!reader_ || reader_->device != st.st_dev || reader_->inode != st.st_ino) {
    // The old connection is closed before the new one is opened. If opening throws, no reader is
    // left and the next call tries again.
    reader_.reset();
    reader_ = std::make_unique<Reader>(store_, st);
  }
  try {
    // Changes whenever another connection has committed, ours included.
    const long long version = reader_->db.execAndGet("PRAGMA data_version").getInt64();
    // The version is read before the figures. A commit that falls between the two gives newer
    // figures under the older version, which costs one extra read next time; the other order could
    // keep outdated figures. Versions compare only within one connection, so the stored one goes
    // away with its Reader.
    if (!reader_->known || version != reader_->version || today != reader_->date) {
      reader_->known = false;
      // A single SELECT is its own read transaction, and its statement ends inside compute_today,
      // so the open connection holds no read lock between calls.
      reader_->stats = compute_today(reader_->db, today, next_utc_date(now));
      reader_->date = today;
      reader_->version = version;
      reader_->known = true;
    }
    return reader_->stats;
  } catch (...) {
    // After a failure the connection and its figures are dropped, so the next call starts with a
    // new one.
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
      // The aggregate yields a row even for a name with no events, with a count of 0 and a NULL
      // last_at. Such a name is left out of the map.
      if (const int count = query.getColumn("count").getInt(); count > 0) {
        stats[name] = FolderStat{count, query.getColumn("last_at").getString()};
      }
      // The statement is prepared once for all names, and SQLite refuses a new binding on one that
      // has been stepped but not reset.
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
    // SQLite reads a negative LIMIT as no limit at all.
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

// Rows with a rejected_reason are counted too, so the number can exceed what fetch_unsynced_events
// returns by default.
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
        // The test for synced = 0 is part of the UPDATE, so the check and the change are one step
        // and no upload mark can come between them.
        SQLite::Statement stmt(db, identity ? "UPDATE session_events SET project_name = ?, "
                                              "project_identity = ? WHERE id = ? AND synced = 0"
                                            : "UPDATE session_events SET project_name = ? "
                                              "WHERE id = ? AND synced = 0");
        // The position of the id depends on the statement chosen: with an identity the order is
        // name 1, identity 2, id 3; without one it is name 1, id 2.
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

}  // namespace pemberlux::tracking
