#include "agent/cloud/sync.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>

#include <fmt/format.h>

#include "agent/support/atomic_file.h"
#include "agent/support/iso_time.h"
#include "agent/support/json_text.h"
#include "agent/support/log.h"
#include "agent/support/paths.h"
#include "agent/tracking/session_columns.h"

namespace pemberlux::cloud {

using support::ordered_json;

namespace {

constexpr auto logger = support::unit_logger<"sync">;

bool backend_configured(const cloud::Backend& backend) {
  return !backend.options().url.empty() && !backend.options().anon_key.empty();
}

template <typename T>
ordered_json or_null(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

bool truthy(const ordered_json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

ordered_json load_state(const support::DataDir& dir) {
  auto text = support::read_file(detail::insight_state_path(dir));
  if (!text) return ordered_json::object();
  auto parsed = support::parse_json(*text);
  if (!parsed || !parsed->is_object()) return ordered_json::object();
  return *parsed;
}

}  // namespace

namespace detail {

ordered_json event_to_row(const tracking::SessionEvent& e, const std::string& user_id) {
  ordered_json row = ordered_json::object();
  row["user_id"] = user_id;
  for (const auto* column : tracking::upload_columns()) {
    row[std::string(column->name)] = tracking::upload_value(*column, e);
  }
  return row;
}

RateResolution resolve_project_and_rate(cloud::Client& client, const std::string& user_id,
                                        const std::string& project_name, std::optional<int> basis) {
  RateBook book(client, user_id);
  book.load({project_name});
  return book.resolve(project_name, basis);
}

std::string week_key(support::Instant t) {
  const auto w = support::iso_week(t);
  return fmt::format("{}-W{:02d}", w.year, w.week);
}

std::filesystem::path insight_state_path(const support::DataDir& dir) {
  return dir.file("insight_state.json");
}

std::optional<ordered_json> invoke_insight(cloud::Backend& backend, tracking::InsightType type) {
  const std::string_view kind = tracking::insight_type_text(type);
  try {
    const std::string reply =
        backend.client()->invoke("generate-insight", ordered_json{{"type", kind}});
    auto parsed = support::parse_json(reply);
    if (!parsed) throw std::runtime_error("reply is not valid JSON");
    if (!parsed->is_object()) return ordered_json::object();
    return *parsed;
  } catch (const std::exception& e) {
    logger()->error("generate-insight call failed ({}): {}", kind, e.what());
    return std::nullopt;
  }
}

bool insight_handled(const std::optional<ordered_json>& result) {
  if (!result) return false;
  if (result->contains("error") && truthy((*result)["error"])) return false;
  if (result->contains("skipped") && (*result)["skipped"] == "not_enough_data") return false;
  return true;
}

void notify_weekly(const ordered_json& insight, const Notify& notify) {
  try {
    if (!insight.is_string())
      throw std::invalid_argument(std::string("insight is not text but ") + insight.type_name());
    const std::string text = insight.get<std::string>();
    // A sentence ends at a full stop followed by white space or the end,
    // never at a decimal point ("12.5 hours").
    size_t stop = text.find('.');
    while (stop != std::string::npos && stop + 1 < text.size() &&
           !std::isspace(static_cast<unsigned char>(text[stop + 1]))) {
      stop = text.find('.', stop + 1);
    }
    const std::string body = text.substr(0, stop) + ".";
    if (notify) notify("Weekly Summary", body);
  } catch (const std::exception& e) {
    logger()->debug("Weekly notification failed: {}", e.what());
  }
}

}  // namespace detail

namespace {

using cloud::BackendError;

// Rows per page of the check: the hosted service's default maximum.
constexpr std::size_t CHECK_PAGE_ROWS = 1000;

// The table refused the rows for what they hold (a value of the wrong type,
// a constraint, a missing project, a body too large): a smaller batch may go
// in. Refusals of the request as a whole (auth, an unknown column or table,
// a malformed request) are not.
bool refused_for_content(const BackendError& e) {
  const long s = e.status();
  if (s != 400 && s != 409 && s != 413 && s != 422) return false;
  return e.code().rfind("PGRST", 0) != 0 && e.code().rfind("42", 0) != 0;
}

// What identifies an uploaded row: its start instant, status, project
// identity and device, absent values told apart from empty ones.
std::string row_key(support::Instant started_at, const ordered_json& status,
                    const ordered_json& identity, const ordered_json& device) {
  auto part = [](const ordered_json& v) {
    return v.is_string() ? "s" + v.get<std::string>() : std::string("n");
  };
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(started_at.time_since_epoch()).count();
  ordered_json key = ordered_json::array({micros, part(status), part(identity), part(device)});
  return key.dump();
}

std::string row_key(const tracking::SessionEvent& e) {
  return row_key(e.started_at, e.status, or_null(e.identity), or_null(e.device_id));
}

// The ids of `rows` the backend already holds. A key the backend holds n
// times covers n rows of that key, less those the store knows as synced
// already (a session's checkpoint rows share one key).
std::vector<long long> already_stored(cloud::Client& client, const std::filesystem::path& store,
                                      const std::string& user_id,
                                      const std::vector<const tracking::SessionEvent*>& rows) {
  std::set<std::string> starts;
  for (const auto* e : rows) starts.insert(support::to_iso(e->started_at));
  const std::vector<std::string> values(starts.begin(), starts.end());

  // One range from the first start to the last: the rows unconfirmed are
  // one insert's, so the range holds about that many, and the request count
  // does not grow with theirs. Paged, as the service cuts long replies.
  std::map<std::string, long long> held;
  for (std::size_t offset = 0;; offset += CHECK_PAGE_ROWS) {
    const ordered_json found =
        client.select_all("sessions", "started_at, status, project_identity, device_id",
                          {{"user_id", "eq." + user_id},
                           {"started_at", "gte." + values.front()},
                           {"started_at", "lte." + values.back()},
                           {"order", "started_at.asc,id.asc"},
                           {"limit", std::to_string(CHECK_PAGE_ROWS)},
                           {"offset", std::to_string(offset)}});
    for (const auto& row : found) {
      if (!row.is_object() || !row.contains("started_at") || !row["started_at"].is_string())
        continue;
      const auto at = support::parse_iso(row["started_at"].get<std::string>());
      if (!at) continue;
      ++held[row_key(*at, row.value("status", ordered_json()),
                     row.value("project_identity", ordered_json()),
                     row.value("device_id", ordered_json()))];
    }
    if (found.size() < CHECK_PAGE_ROWS) break;
  }
  for (const auto& e : tracking::fetch_synced_events_started_at(store, values)) --held[row_key(e)];

  std::vector<long long> present;
  for (const auto* e : rows) {
    auto it = held.find(row_key(*e));
    if (it != held.end() && it->second > 0) {
      --it->second;
      present.push_back(*e->id);
    }
  }
  return present;
}

// One cycle's inserts: each accepted batch is marked synced at once.
class Inserts {
 public:
  Inserts(cloud::Client& client, const std::filesystem::path& store, UploadState& state)
      : client_(client), store_(store), state_(state) {}

  // Sends `rows` (with the ids of their events) in one insert; a refusal for
  // their content splits them in halves until the refused row stands alone.
  // Throws when the cycle must end.
  void send(std::span<ordered_json> rows, std::span<const long long> ids) {
    ordered_json batch = ordered_json::array();
    for (auto& row : rows) {
      if (without_billable_minutes_) row.erase("billable_minutes");
      batch.push_back(row);
    }
    const std::vector<long long> sent(ids.begin(), ids.end());
    // Marked before it goes: a process killed while waiting for the reply
    // leaves its successor the rows to ask about.
    tracking::mark_upload_unknown(store_, sent, true);
    try {
      client_.insert("sessions", batch);
    } catch (const BackendError& e) {
      if (e.outcome_unknown()) {
        // The backend may hold them: the next cycle asks before sending.
        state_.unconfirmed->insert(ids.begin(), ids.end());
        throw;
      }
      tracking::mark_upload_unknown(store_, sent, false);
      if (!without_billable_minutes_ && e.missing_column() == "billable_minutes") {
        // An older table without the column takes the rows without it.
        without_billable_minutes_ = true;
        send(rows, ids);
        return;
      }
      if (!refused_for_content(e)) throw;
      if (rows.size() == 1) {
        tracking::mark_event_rejected(store_, ids[0], e.what());
        logger()->warn("Session event {} rejected by the backend — kept locally: {}", ids[0],
                       e.what());
        return;
      }
      const std::size_t half = rows.size() / 2;
      send(rows.first(half), ids.first(half));
      send(rows.subspan(half), ids.subspan(half));
      return;
    }
    tracking::mark_events_synced(store_, std::vector<long long>(ids.begin(), ids.end()));
    if (without_billable_minutes_ && !fallback_told_) {
      fallback_told_ = true;
      logger()->warn("Synced without billable_minutes — run add_billable_minutes.sql");
    }
    logger()->info("Synced {} session events to Supabase", rows.size());
  }

 private:
  cloud::Client& client_;
  const std::filesystem::path& store_;
  UploadState& state_;
  bool without_billable_minutes_ = false;
  bool fallback_told_ = false;
};

}  // namespace

bool sync_events(cloud::Backend& backend, const std::filesystem::path& store,
                 const std::string& user_id, UploadState& state) {
  if (!backend_configured(backend)) {
    logger()->warn("Supabase credentials not configured — skipping sync");
    return false;
  }
  const bool first = !state.unconfirmed;
  auto events = tracking::fetch_unsynced_events(store, /*include_rejected=*/first);
  if (first) {
    // Only the rows an earlier process sent without learning the outcome.
    const auto unknown = tracking::fetch_upload_unknown(store);
    state.unconfirmed.emplace(unknown.begin(), unknown.end());
  }
  if (events.empty()) {
    logger()->debug("No unsynced events to push");
    return true;
  }
  try {
    auto client = backend.client();

    // Rows an earlier insert may have stored go out only when the backend
    // does not hold them.
    std::vector<const tracking::SessionEvent*> unconfirmed;
    for (const auto& e : events) {
      if (state.unconfirmed->contains(*e.id)) unconfirmed.push_back(&e);
    }
    if (!unconfirmed.empty()) {
      std::vector<long long> present;
      try {
        present = already_stored(*client, store, user_id, unconfirmed);
      } catch (const std::exception& e) {
        throw std::runtime_error(std::string("checking an unconfirmed upload: ") + e.what());
      }
      tracking::mark_events_synced(store, present);
      for (const auto* e : unconfirmed) state.unconfirmed->erase(*e->id);
      if (!present.empty()) {
        logger()->info("{} session events were already in Supabase — marked synced",
                       present.size());
        const std::set<long long> done(present.begin(), present.end());
        std::erase_if(events, [&](const auto& e) { return done.contains(*e.id); });
      }
      if (events.empty()) return false;
    }

    // Every lookup comes before the first insert: a backend out of reach
    // sends nothing, rather than rows without their price.
    RateBook book(*client, user_id);
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.project_name);
    book.load(names);
    std::vector<ordered_json> rows;
    std::vector<long long> ids;
    rows.reserve(events.size());
    for (const auto& e : events) {
      const std::optional<int> basis = e.billable_minutes ? e.billable_minutes : e.duration_minutes;
      const RateResolution price = book.resolve(e.project_name, basis);
      ordered_json row = detail::event_to_row(e, user_id);
      row["project_id"] = price.project_id;
      row["is_billable"] = price.is_billable;
      row["billable_amount"] = or_null(price.amount);
      rows.push_back(std::move(row));
      ids.push_back(*e.id);
    }

    // Each chunk goes in whole or not at all, and is marked once accepted.
    Inserts inserts(*client, store, state);
    for (std::size_t start = 0; start < rows.size(); start += UPLOAD_CHUNK_ROWS) {
      const std::size_t count = std::min(rows.size() - start, UPLOAD_CHUNK_ROWS);
      inserts.send(std::span(rows).subspan(start, count), std::span(ids).subspan(start, count));
    }
  } catch (const LookupUnreachable& e) {
    logger()->error("Supabase sync failed — will retry next cycle: rate lookup failed: {}",
                    e.what());
  } catch (const std::exception& e) {
    logger()->error("Supabase sync failed — will retry next cycle: {}", e.what());
  }
  return false;
}

void save_insight(cloud::Backend& backend, const cloud::Insight& insight,
                  const std::string& user_id) {
  if (!backend_configured(backend)) {
    logger()->warn("Supabase credentials not configured — skipping insight save");
    return;
  }
  try {
    backend.client()->insert("insights",
                             ordered_json{{"user_id", user_id},
                                          {"type", tracking::insight_type_text(insight.type)},
                                          {"content", insight.content}});
    logger()->info("Saved insight type={} to Supabase", tracking::insight_type_text(insight.type));
  } catch (const std::exception& e) {
    logger()->error("Failed to save insight: {}", e.what());
  }
}

bool maybe_generate_insights(cloud::Backend& backend, const std::filesystem::path& store,
                             const support::DataDir& dir, const std::string& /*user_id*/,
                             support::Instant now, const Notify& notify) {
  if (!backend_configured(backend)) return false;
  const auto week = support::iso_week(now);
  const std::string key = detail::week_key(now);

  ordered_json state = load_state(dir);
  // Both kinds handled this week: nothing to ask the store (once a minute).
  if (state.value("weekly_summary_week", ordered_json()) == key &&
      state.value("peak_hour_week", ordered_json()) == key) {
    return true;
  }
  bool changed = false;
  bool settled = true;  // no kind due and left unhandled
  try {
    const auto recent = tracking::fetch_sessions(store, now, 200);
    size_t this_week = 0;
    for (const auto& e : recent) {
      if (e.week_number == week.week && e.year == week.year) ++this_week;
    }
    if (state.value("weekly_summary_week", ordered_json()) != key && this_week >= 3) {
      auto result = detail::invoke_insight(backend, tracking::InsightType::weekly_summary);
      const bool handled = detail::insight_handled(result);
      settled = settled && handled;
      if (handled) {
        if (result->contains("insight") && truthy((*result)["insight"])) {
          logger()->info("Weekly summary generated (server AI)");
          detail::notify_weekly((*result)["insight"], notify);
        }
        state["weekly_summary_week"] = key;
        changed = true;
      }
    }
    if (state.value("peak_hour_week", ordered_json()) != key && recent.size() >= 10) {
      auto result = detail::invoke_insight(backend, tracking::InsightType::peak_hour);
      const bool handled = detail::insight_handled(result);
      settled = settled && handled;
      if (handled) {
        if (result->contains("insight") && truthy((*result)["insight"])) {
          logger()->info("Peak-hour insight generated (server AI)");
        }
        state["peak_hour_week"] = key;
        changed = true;
      }
    }
  } catch (const std::exception& e) {
    logger()->error("Insight generation failed: {}", e.what());
    settled = false;
  }

  if (!changed) return settled;
  try {
    dir.ensure();
    support::write_file_atomic(detail::insight_state_path(dir), support::dump_indented(state));
  } catch (const std::exception& e) {
    // The kinds handled now are asked for again next cycle.
    logger()->error("Failed to write insight state: {}", e.what());
    return false;
  }
  return settled;
}

}  // namespace pemberlux::cloud
