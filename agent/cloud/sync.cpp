#include "agent/cloud/sync.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "agent/runtime/config.h"
#include "agent/support/atomic_file.h"
#include "agent/support/iso_time.h"
#include "agent/support/json_text.h"
#include "agent/support/log.h"
#include "agent/support/paths.h"
#include "agent/tracking/session_columns.h"

namespace pemberlux::sync {

using support::ordered_json;

namespace {

constexpr auto logger = log::unit_logger<"sync">;

bool backend_configured(const supabase_client::Backend& backend) {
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

ordered_json load_state() {
  auto text = support::read_file(detail::insight_state_path());
  if (!text) return ordered_json::object();
  auto parsed = support::parse_json(*text);
  if (!parsed || !parsed->is_object()) return ordered_json::object();
  return *parsed;
}

}  // namespace

namespace detail {

ordered_json event_to_row(const database::SessionEvent& e, const std::string& user_id) {
  ordered_json row = ordered_json::object();
  row["user_id"] = user_id;
  for (const auto* column : database::upload_columns()) {
    row[std::string(column->name)] = database::upload_value(*column, e);
  }
  return row;
}

RateResolution resolve_project_and_rate(supabase_client::Client& client, const std::string& user_id,
                                        const std::string& project_name, std::optional<int> basis) {
  RateBook book(client, user_id);
  book.load({project_name});
  return book.resolve(project_name, basis);
}

std::string week_key(support::Instant t) {
  const auto w = support::iso_week(t);
  return fmt::format("{}-W{:02d}", w.year, w.week);
}

std::filesystem::path insight_state_path() {
  return support::data_dir() / "insight_state.json";
}

std::optional<ordered_json> invoke_insight(supabase_client::Backend& backend,
                                           const std::string& kind) {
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

void sync_events(supabase_client::Backend& backend, const std::string& user_id) {
  if (!backend_configured(backend)) {
    logger()->warn("Supabase credentials not configured — skipping sync");
    return;
  }
  const auto events = database::fetch_unsynced_events();
  if (events.empty()) {
    logger()->debug("No unsynced events to push");
    return;
  }
  try {
    auto client = backend.client();
    // Every lookup comes before the first insert: a backend out of reach
    // sends nothing, rather than rows without their price.
    RateBook book(*client, user_id);
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.project_name);
    book.load(names);
    std::vector<RateResolution> prices;
    prices.reserve(events.size());
    for (const auto& e : events) {
      const std::optional<int> basis = e.billable_minutes ? e.billable_minutes : e.duration_minutes;
      prices.push_back(book.resolve(e.project_name, basis));
    }

    // Each chunk goes in whole or not at all, and is marked once accepted.
    bool without_billable_minutes = false;
    for (std::size_t start = 0; start < events.size(); start += UPLOAD_CHUNK_ROWS) {
      const std::size_t end = std::min(events.size(), start + UPLOAD_CHUNK_ROWS);
      ordered_json rows = ordered_json::array();
      std::vector<long long> chunk_ids;
      for (std::size_t i = start; i < end; ++i) {
        ordered_json row = detail::event_to_row(events[i], user_id);
        row["project_id"] = prices[i].project_id;
        row["is_billable"] = prices[i].is_billable;
        row["billable_amount"] = or_null(prices[i].amount);
        if (without_billable_minutes) row.erase("billable_minutes");
        rows.push_back(std::move(row));
        if (events[i].id) chunk_ids.push_back(*events[i].id);
      }
      try {
        client->insert("sessions", rows);
      } catch (const supabase_client::BackendError& e) {
        // An older table without the column takes the rows without it.
        if (without_billable_minutes || e.missing_column() != "billable_minutes") throw;
        for (auto& row : rows) row.erase("billable_minutes");
        client->insert("sessions", rows);
        without_billable_minutes = true;
        logger()->warn("Synced without billable_minutes — run add_billable_minutes.sql");
      }
      database::mark_events_synced(chunk_ids);
      logger()->info("Synced {} session events to Supabase", rows.size());
    }
  } catch (const LookupUnreachable& e) {
    logger()->error("Supabase sync failed — will retry next cycle: rate lookup unanswered: {}",
                    e.what());
  } catch (const std::exception& e) {
    logger()->error("Supabase sync failed — will retry next cycle: {}", e.what());
  }
}

void save_insight(supabase_client::Backend& backend, const ai::Insight& insight,
                  const std::string& user_id) {
  if (!backend_configured(backend)) {
    logger()->warn("Supabase credentials not configured — skipping insight save");
    return;
  }
  try {
    backend.client()->insert(
        "insights",
        ordered_json{{"user_id", user_id}, {"type", insight.type}, {"content", insight.content}});
    logger()->info("Saved insight type={} to Supabase", insight.type);
  } catch (const std::exception& e) {
    logger()->error("Failed to save insight: {}", e.what());
  }
}

void maybe_generate_insights(supabase_client::Backend& backend, const std::string& /*user_id*/,
                             support::Instant now, const Notify& notify) {
  if (!backend_configured(backend)) return;
  const auto week = support::iso_week(now);
  const std::string key = detail::week_key(now);

  ordered_json state = load_state();
  bool changed = false;
  try {
    const auto recent = database::fetch_sessions(now, 200);
    size_t this_week = 0;
    for (const auto& e : recent) {
      if (e.week_number == week.week && e.year == week.year) ++this_week;
    }
    if (state.value("weekly_summary_week", ordered_json()) != key && this_week >= 3) {
      auto result = detail::invoke_insight(backend, std::string(config::INSIGHT_WEEKLY_SUMMARY));
      if (detail::insight_handled(result)) {
        if (result->contains("insight") && truthy((*result)["insight"])) {
          logger()->info("Weekly summary generated (server AI)");
          detail::notify_weekly((*result)["insight"], notify);
        }
        state["weekly_summary_week"] = key;
        changed = true;
      }
    }
    if (state.value("peak_hour_week", ordered_json()) != key && recent.size() >= 10) {
      auto result = detail::invoke_insight(backend, std::string(config::INSIGHT_PEAK_HOUR));
      if (detail::insight_handled(result)) {
        if (result->contains("insight") && truthy((*result)["insight"])) {
          logger()->info("Peak-hour insight generated (server AI)");
        }
        state["peak_hour_week"] = key;
        changed = true;
      }
    }
  } catch (const std::exception& e) {
    logger()->error("Insight generation failed: {}", e.what());
  }

  if (!changed) return;
  try {
    support::ensure_data_dir();
    support::write_file_atomic(detail::insight_state_path(), support::dump_indented(state));
  } catch (const std::exception& e) {
    // The kinds handled now are asked for again next cycle.
    logger()->error("Failed to write insight state: {}", e.what());
  }
}

}  // namespace pemberlux::sync
