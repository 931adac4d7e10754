#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/cloud/ai.h"
#include "agent/cloud/rates.h"
#include "agent/cloud/supabase_client.h"
#include "agent/support/clock.h"
#include "agent/support/paths.h"
#include "agent/tracking/database.h"

namespace pemberlux::cloud {

// The agent uploads waiting rows and asks for due insights this often.
inline constexpr int SYNC_INTERVAL_SECONDS = 60;

// What one process knows of its own uploads from one cycle to the next.
struct UploadState {
  // Rows sent in an insert whose outcome never became known (reply lost or
  // cut short, a time-out after sending): the backend may hold them.
  // Absent until the first cycle has read the store: then the rows the
  // store marks as sent without a known outcome (a predecessor killed while
  // waiting for its reply), and rows the backend refused before are offered
  // once more.
  std::optional<std::set<long long>> unconfirmed;
};

// Uploads every unsynced event of the store file `store`, each priced from the user's backend
// records (looked up once per project per cycle), in inserts of at most UPLOAD_CHUNK_ROWS rows,
// marking each insert's ids synced once the backend has answered 201. Unconfirmed rows are first
// looked for in the backend (started_at, status, project_identity, device_id; one range of
// started_at, so a constant number of requests); those found are
// marked synced, not sent again. An insert refused for its content is split until the refused row
// stands alone; that row stays local with the backend's reason. Agent thread; blocks for the
// network. Backend failures are logged and retried next cycle; a lookup without a definite answer
// ends the cycle before any insert; a failure to read the local store throws. True when the
// store held no row to send: until rows are written, another pass would find none either.
bool sync_events(cloud::Backend& backend, const std::filesystem::path& store,
                 const std::string& user_id, UploadState& state);

// Rows per insert request: keeps each request well inside the backend's body
// limit and time-out however long the agent was offline.
inline constexpr std::size_t UPLOAD_CHUNK_ROWS = 500;

// Stores one milestone insight in `insights`. Never throws.
void save_insight(cloud::Backend& backend, const cloud::Insight& insight,
                  const std::string& user_id);

// Posts a notification (title, body): the agent passes its notifications'
// `notify`; empty, the weekly summary is not shown.
using Notify = std::function<void(const std::string& title, const std::string& body)>;

// Asks the backend for the weekly summary and the peak-hour insight, each at
// most once per ISO week (UTC) of `now`, judged from the rows of `store`;
// what was asked is kept in the data folder `dir`. Agent thread; never
// throws. True when no kind is due and waiting: until rows are written or
// the week changes, another call would ask nothing.
bool maybe_generate_insights(cloud::Backend& backend, const std::filesystem::path& store,
                             const support::DataDir& dir, const std::string& user_id,
                             support::Instant now, const Notify& notify);

namespace detail {

using cloud::RateResolution;

// The upload row up to project_identity, with the event's own amount.
nlohmann::ordered_json event_to_row(const tracking::SessionEvent& event,
                                    const std::string& user_id);

// One row's price, as a RateBook of that one name gives it. Throws
// LookupUnreachable when a lookup got no reply.
RateResolution resolve_project_and_rate(cloud::Client& client, const std::string& user_id,
                                        const std::string& project_name,
                                        std::optional<int> billable_basis);

std::string week_key(support::Instant t);  // "2025-W03"
std::filesystem::path insight_state_path(const support::DataDir& dir);

std::optional<nlohmann::ordered_json> invoke_insight(cloud::Backend& backend,
                                                     tracking::InsightType type);
bool insight_handled(const std::optional<nlohmann::ordered_json>& result);
void notify_weekly(const nlohmann::ordered_json& insight, const Notify& notify);

}  // namespace detail

}  // namespace pemberlux::cloud
