#include "agent/cloud/sync.h"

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

bool backend_configured() {
  return !config::SUPABASE_URL.empty() && !config::SUPABASE_ANON_KEY.empty();
}

template <typename T>
ordered_json or_null(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// A rate as a number: numbers as they are, numeric text parsed whole.
double to_number(const ordered_json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    const size_t first = s.find_first_not_of(" \t\n\r\f\v");
    const size_t last = s.find_last_not_of(" \t\n\r\f\v");
    if (first != std::string::npos) {
      const std::string core = s.substr(first, last - first + 1);
      char* end = nullptr;
      const double d = std::strtod(core.c_str(), &end);
      if (end == core.c_str() + core.size()) return d;
    }
    throw std::invalid_argument("could not convert string to float: '" + s + "'");
  }
  throw std::invalid_argument("rate is not a number: " + v.dump());
}

bool is_zero_or_empty(const ordered_json& v) {
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get<std::string>().empty();
  return false;
}

// The lookup value of a JSON id: text as it is, anything else as JSON.
std::string filter_text(const ordered_json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

std::optional<ordered_json> default_rate(supabase_client::Client& client,
                                         const std::string& user_id) {
  auto row = client.select_one("profiles", "default_hourly_rate", {{"id", user_id}});
  if (!row || !row->contains("default_hourly_rate") || (*row)["default_hourly_rate"].is_null()) {
    return std::nullopt;
  }
  return (*row)["default_hourly_rate"];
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

double billable_amount(double basis_minutes, double rate) {
  const double product = basis_minutes / 60.0 * rate;
  // printf rounds the exact binary value, ties to even: what a decimal
  // rounding of the double must do.
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", product);
  return std::strtod(text, nullptr);
}

RateResolution resolve_project_and_rate(supabase_client::Client& client, const std::string& user_id,
                                        const std::string& project_name, std::optional<int> basis) {
  const bool has_basis = basis.has_value() && *basis != 0;
  try {
    auto project = client.select_one("projects", "id, client_id, is_billable",
                                     {{"user_id", user_id}, {"name", project_name}});
    if (!project) {
      std::optional<ordered_json> rate;
      try {
        rate = default_rate(client, user_id);
      } catch (const std::exception&) {
        rate.reset();
      }
      if (rate && !is_zero_or_empty(*rate) && has_basis) {
        return {nullptr, true, billable_amount(*basis, to_number(*rate))};
      }
      return {nullptr, false, std::nullopt};
    }

    if (!project->contains("id")) throw std::runtime_error("project row has no 'id'");
    RateResolution result{
        (*project)["id"],
        project->contains("is_billable") ? (*project)["is_billable"] : ordered_json(true),
        std::nullopt};
    const ordered_json client_id =
        project->contains("client_id") ? (*project)["client_id"] : nullptr;

    std::optional<double> rate;
    if (!client_id.is_null() && !(client_id.is_string() && client_id.get<std::string>().empty())) {
      try {
        auto row = client.select_one("clients", "hourly_rate", {{"id", filter_text(client_id)}});
        if (row && row->contains("hourly_rate") && !(*row)["hourly_rate"].is_null()) {
          rate = to_number((*row)["hourly_rate"]);
        }
      } catch (const std::exception&) {
        rate.reset();
      }
    }
    if (!rate) {
      try {
        auto value = default_rate(client, user_id);
        if (value) rate = to_number(*value);
      } catch (const std::exception&) {
        rate.reset();
      }
    }
    if (rate && has_basis) result.amount = billable_amount(*basis, *rate);
    return result;
  } catch (const std::exception& e) {
    logger()->error("Rate resolution failed for '{}': {}", project_name, e.what());
    return {nullptr, false, std::nullopt};
  }
}

std::string week_key(support::Instant t) {
  const auto w = support::iso_week(t);
  return fmt::format("{}-W{:02d}", w.year, w.week);
}

std::filesystem::path insight_state_path() {
  return support::data_dir() / "insight_state.json";
}

std::optional<ordered_json> invoke_insight(const std::string& kind) {
  try {
    const std::string reply =
        supabase_client::get_client()->invoke("generate-insight", ordered_json{{"type", kind}});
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

void sync_events(const std::string& user_id) {
  if (!backend_configured()) {
    logger()->warn("Supabase credentials not configured — skipping sync");
    return;
  }
  const auto events = database::fetch_unsynced_events();
  if (events.empty()) {
    logger()->debug("No unsynced events to push");
    return;
  }
  std::vector<long long> ids;
  for (const auto& e : events) {
    if (e.id) ids.push_back(*e.id);
  }

  try {
    auto client = supabase_client::get_client();
    ordered_json rows = ordered_json::array();
    for (const auto& e : events) {
      ordered_json row = detail::event_to_row(e, user_id);
      const std::optional<int> basis = e.billable_minutes ? e.billable_minutes : e.duration_minutes;
      const auto r = detail::resolve_project_and_rate(*client, user_id, e.project_name, basis);
      row["project_id"] = r.project_id;
      row["is_billable"] = r.is_billable;
      row["billable_amount"] = or_null(r.amount);
      rows.push_back(std::move(row));
    }
    try {
      client->insert("sessions", rows);
    } catch (const supabase_client::BackendError& e) {
      // An older table without the column takes the rows without it.
      if (e.missing_column() != "billable_minutes") throw;
      for (auto& row : rows) row.erase("billable_minutes");
      client->insert("sessions", rows);
      logger()->warn("Synced without billable_minutes — run add_billable_minutes.sql");
    }
    database::mark_events_synced(ids);
    logger()->info("Synced {} session events to Supabase", rows.size());
  } catch (const std::exception& e) {
    logger()->error("Supabase sync failed — will retry next cycle: {}", e.what());
  }
}

void save_insight(const ai::Insight& insight, const std::string& user_id) {
  if (!backend_configured()) {
    logger()->warn("Supabase credentials not configured — skipping insight save");
    return;
  }
  try {
    supabase_client::get_client()->insert(
        "insights",
        ordered_json{{"user_id", user_id}, {"type", insight.type}, {"content", insight.content}});
    logger()->info("Saved insight type={} to Supabase", insight.type);
  } catch (const std::exception& e) {
    logger()->error("Failed to save insight: {}", e.what());
  }
}

void maybe_generate_insights(const std::string& /*user_id*/, support::Instant now,
                             const Notify& notify) {
  if (!backend_configured()) return;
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
      auto result = detail::invoke_insight(std::string(config::INSIGHT_WEEKLY_SUMMARY));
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
      auto result = detail::invoke_insight(std::string(config::INSIGHT_PEAK_HOUR));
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
