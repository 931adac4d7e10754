// The row codec: a SessionEvent to and from the store's columns (SQLite
// statements) and the waiting file's JSON objects.
#include <SQLiteCpp/SQLiteCpp.h>

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/support/iso_time.h"
#include "agent/support/json_text.h"
#include "agent/support/log.h"
#include "agent/support/text.h"
#include "agent/tracking/database.h"
#include "agent/tracking/session_columns.h"
#include "agent/tracking/store_sql.h"

namespace pemberlux::tracking::detail {

namespace fs = std::filesystem;

namespace {

constexpr auto logger = support::unit_logger<"database">;

// The text form of a list in a store column, read back by split_files. An empty list gives an
// empty text.
std::string join_files(const std::vector<std::string>& files) {
  std::string joined;
  for (const auto& file : files) {
    if (!joined.empty()) joined += ',';
    joined += file;
  }
  return joined;
}

// Drops empty pieces, so "a,,b" gives a and b, and an empty text gives an empty list rather than
// one empty name.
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

// An empty value is bound as NULL explicitly. Resetting a statement keeps its bindings, so in a
// reused insert a skipped column would carry the value of the row before.
template <typename T>
void bind_optional(SQLite::Statement& stmt, int index, const std::optional<T>& value) {
  if (value) {
    stmt.bind(index, *value);
  } else {
    stmt.bind(index);
  }
}

// getInt turns NULL into 0, so the check is what keeps "unknown" apart from a real 0.
std::optional<int> optional_int(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getInt();
}

}  // namespace

// Text as valid UTF-8: rows written before file-system text was mended on
// its way in may hold other bytes, which no JSON encoder takes.
std::string text_of(const SQLite::Column& column) {
  return support::to_valid_utf8(column.getString());
}

namespace {

// Keeps NULL apart from an empty text, which text_of alone would not.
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

// The type of the member that `column.field` points to picks the stored form: a bool becomes 0 or
// 1, a list comma-joined text and an instant ISO text. std::visit must cover every alternative, so
// a new field type needs a branch here, in decode_column, in row_json and in row_from_json before
// the code compiles.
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

// The reverse of bind_column. `e.id` must already be set, because the branch for instants
// dereferences it to name the row in a warning.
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
  // Set before the loop, since decoding the start needs it.
  event.id = row.getColumn("id").getInt64();
  for (const auto& column : session_columns()) {
    // Columns are found by name, so their order in the SELECT does not matter, but the query has
    // to return "id" and every session column or the lookup throws.
    decode_column(row.getColumn(std::string(column.name).c_str()), column, event);
  }
  return event;
}

}  // namespace

// Steps the query to its end and keeps its row order. Parameters must be bound before the call.
std::vector<SessionEvent> decode_rows(SQLite::Statement& query) {
  std::vector<SessionEvent> events;
  while (query.executeStep()) events.push_back(decode_row(query));
  return events;
}

// 3 gives "?,?,?" and 0 gives an empty text. The reserve of two characters per placeholder covers
// the 2n - 1 needed.
std::string placeholders(std::size_t count) {
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ",?";
  return text;
}

namespace {

// Names and placeholders follow the order of session_columns(). insert_with binds by walking the
// same list, so value and column match by position alone.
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

}  // namespace

// Inserts the rows in order inside the caller's transaction.
std::vector<long long> insert_with(SQLite::Database& db, std::span<const SessionEvent> events) {
  // ids[i] belongs to events[i], which insert_rows relies on when it logs.
  std::vector<long long> ids;
  SQLite::Statement stmt(db, insert_sql());
  for (const auto& event : events) {
    int index = 0;
    // SQLite numbers parameters from 1, hence the increment before use.
    for (const auto& column : session_columns()) bind_column(stmt, ++index, column, event);
    stmt.exec();
    // Needed before the next event's values can be bound to the same statement.
    stmt.reset();
    // Read straight after each insert, because the connection remembers only the last row id.
    ids.push_back(static_cast<long long>(db.getLastInsertRowid()));
  }
  return ids;
}

// Inserts the rows in order in one transaction: all go in or none.
std::vector<long long> insert_rows(const fs::path& store, std::span<const SessionEvent> events) {
  // IMMEDIATE takes the write lock when the transaction begins, so a competing writer is met
  // before the first insert and not halfway through.
  const auto ids = in_transaction(store, SQLite::TransactionBehavior::IMMEDIATE,
                                  [&](SQLite::Database& db) { return insert_with(db, events); });
  // Reached only once the transaction call has returned, so a write that throws leaves no
  // "Inserted" lines in the log.
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& event = events[i];
    logger()->debug("Inserted event id={} project={} status={} active_min={}", ids[i],
                    event.project_name, event.status,
                    event.active_minutes ? std::to_string(*event.active_minutes) : "None");
  }
  return ids;
}

using support::ordered_json;

// Unlike the store columns, lists stay JSON arrays here and bools stay true or false. Keys come
// out in the order of session_columns(), since ordered_json keeps insertion order.
ordered_json row_json(const SessionEvent& e) {
  ordered_json row = ordered_json::object();
  auto optional = [](const auto& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  for (const auto& column : session_columns()) {
    // The lookup creates the key, and the visit then fills it through the reference. An empty
    // optional is written as null, so the key is present either way.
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
    // A missing key is accepted, but a null is taken only by the optional fields. For the others
    // get() throws on it.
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
              // Stricter than decode_started_at: an unreadable start throws here instead of
              // becoming the epoch.
              if (!at) throw std::invalid_argument("a start that is not a time");
              e.*f = *at;
            },
        },
        column.field);
  }
  // Set after the loop, so it overrides any "synced" value the object may have carried.
  e.synced = false;
  return e;
}

}  // namespace pemberlux::tracking::detail
