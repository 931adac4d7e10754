#pragma once

// What the store's files share: the connection, the local columns, the row
// codec and the repair of a damaged or deleted store. Not for other units:
// they go through database.h and sqlite_store.h.

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "agent/support/json_text.h"
#include "agent/tracking/database.h"

namespace pemberlux::tracking::detail {

inline constexpr int BUSY_TIMEOUT_MS = 5000;

// The backend's reason for refusing a row, set by the upload; NULL for
// every other row. Not part of the session record: never uploaded, never
// written by the engine, and ignored by older agents (they read by name).
inline constexpr const char* REJECTED_COLUMN = "rejected_reason";
inline constexpr const char* REJECTED_COLUMN_SQL = "TEXT";
// 1 while the row was sent in an insert whose reply has not come (or never
// came); NULL otherwise. Local like rejected_reason: it survives a restart,
// so only rows whose outcome is really unknown are looked up.
inline constexpr const char* UPLOAD_UNKNOWN_COLUMN = "upload_unknown";
inline constexpr const char* UPLOAD_UNKNOWN_COLUMN_SQL = "INTEGER";

// A connection to the store file (made private when missing); throws
// SQLite::Exception for a store that is not a regular file.
SQLite::Database connect(const std::filesystem::path& store);

// Runs `body` on a fresh connection inside one transaction: committed when it
// returns, rolled back when it throws. Writers take the write lock up front so
// that the busy time-out applies instead of a deadlock error on lock upgrade.
template <typename Body>
auto in_transaction(const std::filesystem::path& store, SQLite::TransactionBehavior behavior,
                    Body&& body) {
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

std::set<std::string> existing_columns(SQLite::Database& db);

// The row codec (row_codec.cpp).
// "?,?,?" for `count` placeholders.
std::string placeholders(std::size_t count);
// A stored column as valid UTF-8.
std::string text_of(const SQLite::Column& column);
std::vector<SessionEvent> decode_rows(SQLite::Statement& query);
// Inserts the rows in order inside the caller's transaction.
std::vector<long long> insert_with(SQLite::Database& db, std::span<const SessionEvent> events);
// Inserts the rows in order in one transaction: all go in or none.
std::vector<long long> insert_rows(const std::filesystem::path& store,
                                   std::span<const SessionEvent> events);
// A row as one JSON object of its columns, and back.
support::ordered_json row_json(const SessionEvent& e);
// Throws on a value of the wrong type; a column missing keeps its default.
SessionEvent row_from_json(const support::ordered_json& row);

// Keeping the store (store_repair.cpp).
// "<file><tag><UTC time>" beside `file`, never one that exists.
std::filesystem::path stamped_beside(const std::filesystem::path& file, const std::string& tag);
// Moves a store SQLite cannot read aside. A store it cannot open at all
// (locked, unreadable) is not judged: that failure reaches the caller.
void check_store(const std::filesystem::path& store);
// After a step on the store failed with `e`: a damaged store is moved aside,
// a store that lost its table is noted. True when a fresh store may take the
// step again; false when the failure is not the store's damage.
bool replace_broken_store(const std::filesystem::path& store, const SQLite::Exception& e);
// Closes the session an earlier run left open with a final "paused" row.
void close_left_open_sessions(const std::filesystem::path& store, const std::string& agent_version);

}  // namespace pemberlux::tracking::detail
