#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/cloud/ai.h"
#include "agent/cloud/supabase_client.h"
#include "agent/support/clock.h"
#include "agent/tracking/database.h"

namespace pemberlux::sync {

// Uploads every unsynced event in one insert, each priced from the user's
// backend records, then marks the uploaded ids synced. Agent thread; blocks
// for the network. Backend failures are logged and retried next cycle; a
// failure to read the local store throws.
void sync_events(supabase_client::Backend& backend, const std::string& user_id);

// Stores one milestone insight in `insights`. Never throws.
void save_insight(supabase_client::Backend& backend, const ai::Insight& insight,
                  const std::string& user_id);

// Posts a notification (title, body): the agent passes its notifications'
// `notify`; empty, the weekly summary is not shown.
using Notify = std::function<void(const std::string& title, const std::string& body)>;

// Asks the backend for the weekly summary and the peak-hour insight, each at
// most once per ISO week (UTC) of `now`. Agent thread; never throws.
void maybe_generate_insights(supabase_client::Backend& backend, const std::string& user_id,
                             support::Instant now, const Notify& notify);

namespace detail {

struct RateResolution {
  nlohmann::ordered_json project_id;   // the backend project's id, or null
  nlohmann::ordered_json is_billable;  // true, false or null
  std::optional<double> amount;

  bool operator==(const RateResolution&) const = default;
};

// The upload row up to project_identity, with the event's own amount.
nlohmann::ordered_json event_to_row(const database::SessionEvent& event,
                                    const std::string& user_id);

RateResolution resolve_project_and_rate(supabase_client::Client& client, const std::string& user_id,
                                        const std::string& project_name,
                                        std::optional<int> billable_basis);

// basis ÷ 60 × rate in double precision, rounded to two decimals by the
// exact double value, ties to even.
double billable_amount(double basis_minutes, double rate);

std::string week_key(support::Instant t);  // "2025-W03"
std::filesystem::path insight_state_path();

std::optional<nlohmann::ordered_json> invoke_insight(supabase_client::Backend& backend,
                                                     const std::string& kind);
bool insight_handled(const std::optional<nlohmann::ordered_json>& result);
void notify_weekly(const nlohmann::ordered_json& insight, const Notify& notify);

}  // namespace detail

}  // namespace pemberlux::sync
