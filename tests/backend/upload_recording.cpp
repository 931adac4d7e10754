// Records what the agent sends its backend in real upload cycles and one
// insight save, through the test backend, so the backend tests can replay the
// very same requests on PostgreSQL. Prints one JSON object:
//   {"user_id", "email", "seed": the test backend's seed,
//    "schema": its typed tables, "requests": [{"method", "path", "params":
//    [[key, value]...], "prefer", "body"}], "stored": {"<table>": rows}}.
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/cloud/supabase_client.h"
#include "agent/cloud/sync.h"
#include "agent/tracking/database.h"
#include "tests/support/event_builder.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_backend.h"

namespace pemberlux::testing {
namespace {

using nlohmann::json;

constexpr const char* kUserId = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
constexpr const char* kEmail = "dev@example.com";
constexpr const char* kPassword = "correct horse";

// Rows of every shape the session engine writes: a project with a client,
// one without any backend record, one whose name needs quoting in a filter,
// nulls where the engine leaves values out, a start with microseconds.
void write_events(const std::filesystem::path& store) {
  tracking::insert_event(store, EventBuilder("api")
                                    .status("started")
                                    .started("2026-01-05T09:00:00.250000+00:00")
                                    .duration(0)
                                    .active(0)
                                    .billable(0)
                                    .files({})
                                    .version("1.4.0")
                                    .device("dev-laptop")
                                    .identity("github.com/acme/api")
                                    .build());
  tracking::insert_event(store, EventBuilder("api")
                                    .status("deep_work")
                                    .started("2026-01-05T09:00:00.250000+00:00")
                                    .duration(31)
                                    .active(29)
                                    .billable(30)
                                    .idle(1)
                                    .saves(12)
                                    .files({".py", ".ts"})
                                    .language(".py")
                                    .version("1.4.0")
                                    .device("dev-laptop")
                                    .identity("github.com/acme/api")
                                    .deep_work()
                                    .build());
  tracking::insert_event(store, EventBuilder("scratch")
                                    .status("switched")
                                    .started("2026-01-05T23:40:00+00:00")
                                    .duration(20)
                                    .active(18)
                                    .billable(std::nullopt)
                                    .saves(3)
                                    .files({".md"})
                                    .language(".md")
                                    .build());
  tracking::insert_event(store, EventBuilder("client \"beta\", v2")
                                    .status("hotfix")
                                    .started("2026-01-06T14:05:00+00:00")
                                    .duration(std::nullopt)
                                    .active(std::nullopt)
                                    .billable(std::nullopt)
                                    .files({".rs"})
                                    .device("dev-laptop")
                                    .identity("client-beta")
                                    .build());
}

json recorded(const TestBackend& backend) {
  json out = json::array();
  for (const auto& r : backend.requests()) {
    if (r.path.rfind("/rest/v1/", 0) != 0) continue;
    json params = json::array();
    for (const auto& [key, value] : r.params) params.push_back({key, value});
    out.push_back({{"method", r.method},
                   {"path", r.path},
                   {"params", params},
                   {"prefer", r.header("Prefer").value_or("")},
                   {"body", r.body.empty() ? json(nullptr) : json::parse(r.body)}});
  }
  return out;
}

int record() {
  TempHome home;
  const json seed = default_seed();
  TestBackend backend(seed);

  cloud::Backend::Options options;
  options.url = backend.url();
  options.anon_key = backend.anon_key();
  options.session_file = home_data().file("session.json");
  options.timeouts.connect = std::chrono::seconds(2);
  options.timeouts.total = std::chrono::seconds(5);
  cloud::Backend account(options);
  if (!account.sign_in(kEmail, kPassword)) throw std::runtime_error("sign-in failed");

  const auto store = home_store();
  tracking::init_db(store);
  write_events(store);
  backend.clear_requests();

  // A first cycle whose insert is stored but never answered, then the cycle
  // that asks which rows the backend already holds.
  cloud::UploadState state;
  backend.add_fault("POST", "/rest/v1/sessions", Fault::stored_then_closed(), 1);
  cloud::sync_events(account, store, kUserId, state);
  cloud::sync_events(account, store, kUserId, state);
  if (tracking::count_unsynced_events(store) != 0) throw std::runtime_error("rows left unsynced");

  // A later cycle that goes through at once.
  tracking::insert_event(store, EventBuilder("api")
                                    .status("paused")
                                    .started("2026-01-07T08:00:00+00:00")
                                    .duration(45)
                                    .active(44)
                                    .billable(45)
                                    .saves(5)
                                    .files({".py"})
                                    .language(".py")
                                    .version("1.4.0")
                                    .device("dev-laptop")
                                    .identity("github.com/acme/api")
                                    .build());
  cloud::sync_events(account, store, kUserId, state);
  if (tracking::count_unsynced_events(store) != 0) throw std::runtime_error("rows left unsynced");

  cloud::save_insight(
      account, cloud::Insight{cloud::InsightType::deep_work, "Thirty focused minutes on api."},
      kUserId);

  json out = {
      {"user_id", kUserId},
      {"email", kEmail},
      {"seed", seed},
      {"schema", table_schema()},
      {"requests", recorded(backend)},
      {"stored", {{"sessions", backend.rows("sessions")}, {"insights", backend.rows("insights")}}}};
  std::cout << out.dump(2) << "\n";
  return 0;
}

}  // namespace
}  // namespace pemberlux::testing

int main() {
  try {
    return pemberlux::testing::record();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "upload-recording: %s\n", e.what());
    return 1;
  }
}
