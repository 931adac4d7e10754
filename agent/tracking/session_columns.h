#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/support/clock.h"
#include "agent/support/json_text.h"
#include "agent/tracking/database.h"

namespace pemberlux::tracking {

// The field of SessionEvent a column holds.
using SessionField =
    std::variant<std::string SessionEvent::*, std::optional<std::string> SessionEvent::*,
                 int SessionEvent::*, std::optional<int> SessionEvent::*,
                 std::optional<double> SessionEvent::*, bool SessionEvent::*,
                 std::vector<std::string> SessionEvent::*, support::Instant SessionEvent::*>;

// One column of session_events besides `id`. The local schema, the insert,
// the row decoding, the migration of older stores and the upload row are all
// read from this one table, so a column is added in one place.
struct SessionColumn {
  std::string_view name;
  std::string_view sql;  // type and constraints in the local store
  bool in_first_layout;  // false: older stores gain it by a migration, in table order
  int upload_position;   // its place in the upload row after user_id; 0: kept local
  SessionField field;
};

// In the order of the local table.
std::span<const SessionColumn> session_columns();
// The uploaded columns in the order of the upload row.
const std::vector<const SessionColumn*>& upload_columns();
// The column's value in the upload row: text, number, list or null; a time
// as its stored ISO text.
support::ordered_json upload_value(const SessionColumn& column, const SessionEvent& event);

// Calls the one overload of `f` that takes the column's field.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace pemberlux::tracking
