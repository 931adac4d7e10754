/*
 * Ties the fields of a session event to their columns in the local table and to their places in
 * the upload row. One constant array holds the table in local order; `session_columns` hands it
 * out as it stands, while `upload_columns` filters and sorts pointers into it. To build an upload
 * row, a caller walks that sorted list and passes each column with the event to `upload_value`,
 * which turns the field into JSON by its C++ type.
 */
#include "agent/tracking/session_columns.h"

#include <algorithm>
#include <array>

#include "agent/support/iso_time.h"

namespace pemberlux::tracking {

namespace {

using E = SessionEvent;

// The upload positions other than 0 run from 1 to 18 without a repeat, so the sort below has one
// possible result. The two orders differ: week_number is fourth here but eleventh in the upload
// row.
const std::array<SessionColumn, 20> COLUMNS = {{
    {"project_name", "TEXT NOT NULL", true, 1, &E::project_name},
    {"status", "TEXT NOT NULL", true, 2, &E::status},
    {"started_at", "TEXT NOT NULL", true, 3, &E::started_at},
    {"week_number", "INTEGER NOT NULL", true, 11, &E::week_number},
    {"year", "INTEGER NOT NULL", true, 12, &E::year},
    {"hour_of_day", "INTEGER NOT NULL DEFAULT 0", false, 13, &E::hour_of_day},
    {"day_of_week", "INTEGER NOT NULL DEFAULT 0", false, 14, &E::day_of_week},
    {"duration_minutes", "INTEGER", true, 4, &E::duration_minutes},
    {"idle_minutes", "INTEGER NOT NULL DEFAULT 0", false, 5, &E::idle_minutes},
    {"active_minutes", "INTEGER", false, 6, &E::active_minutes},
    {"billable_minutes", "INTEGER", false, 7, &E::billable_minutes},
    {"file_saves_count", "INTEGER NOT NULL DEFAULT 0", false, 8, &E::file_saves_count},
    {"files_modified", "TEXT NOT NULL DEFAULT ''", false, 9, &E::files_modified},
    {"primary_language", "TEXT", false, 10, &E::primary_language},
    {"billable_amount", "REAL", false, 15, &E::billable_amount},
    {"agent_version", "TEXT", false, 16, &E::agent_version},
    {"device_id", "TEXT", false, 17, &E::device_id},
    {"reached_deep_work", "INTEGER NOT NULL DEFAULT 0", false, 0, &E::reached_deep_work},
    {"project_identity", "TEXT", false, 18, &E::identity},
    {"synced", "INTEGER NOT NULL DEFAULT 0", true, 0, &E::synced},
}};

}  // namespace

std::span<const SessionColumn> session_columns() {
  return COLUMNS;
}

const std::vector<const SessionColumn*>& upload_columns() {
  // Built once: every uploaded row walks it.
  static const std::vector<const SessionColumn*> ordered = [] {
    std::vector<const SessionColumn*> out;
    for (const auto& c : COLUMNS) {
      // The pointers stay valid because COLUMNS is constant and lives until the program exits.
      if (c.upload_position > 0) out.push_back(&c);
    }
    std::sort(out.begin(), out.end(), [](const SessionColumn* a, const SessionColumn* b) {
      return a->upload_position < b->upload_position;
    });
    return out;
  }();
  return ordered;
}

support::ordered_json upload_value(const SessionColumn& column, const SessionEvent& e) {
  using support::ordered_json;
  // An unset optional becomes null, not 0: active_minutes of 25 gives 25, unset gives null.
  auto optional = [](const auto& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  // The lambda is chosen by the exact member pointer type, so a new alternative in SessionField
  // does not compile until it has one here.
  return std::visit(Overloaded{
                        [&](std::string E::*f) { return ordered_json(e.*f); },
                        [&](std::optional<std::string> E::*f) { return optional(e.*f); },
                        [&](int E::*f) { return ordered_json(e.*f); },
                        [&](std::optional<int> E::*f) { return optional(e.*f); },
                        [&](std::optional<double> E::*f) { return optional(e.*f); },
                        [&](bool E::*f) { return ordered_json(e.*f); },
                        [&](std::vector<std::string> E::*f) { return ordered_json(e.*f); },
                        [&](support::Instant E::*f) { return ordered_json(support::to_iso(e.*f)); },
                    },
                    column.field);
}

}  // namespace pemberlux::tracking
