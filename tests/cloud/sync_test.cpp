/*
 * Exercises the upload of locally stored session events and the weekly insight requests against a
 * fake backend, a temporary store and a settable clock. Most tests write rows, run one cycle and
 * then compare three things: the requests the backend received, the rows it holds and what the
 * store still lists as unsynced. Cycles share an upload state that stands for the memory of a
 * running process; replacing it with an empty one plays a restart. Insight tests build on the same
 * setup and add a state file and captured notifications. Pure helpers for amounts, week keys and
 * replies are tested without the fixture.
 */
#include "agent/cloud/sync.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/runtime/cli_output.h"
#include "agent/support/atomic_file.h"
#include "agent/support/json_text.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/event_builder.h"

namespace pemberlux::testing {
namespace {

using cloud::detail::RateResolution;
using nlohmann::json;
using support::ordered_json;
using namespace std::chrono_literals;

// The id expected whenever the project named "api" in the default seed is found. A lookup that
// finds no project yields a null id instead, so this value also tells the two outcomes apart.
constexpr const char* kProjectId = "d1000000-0000-4000-a000-000000000001";

// ------------------------------------------------------------ amounts

TEST(BillableAmount, RoundsTheExactDoubleTiesToEven) {
  // Minutes are divided by 60 and multiplied by an hourly rate, so 20 minutes at 50 is 16.666...,
  // expected as 16.67.
  struct Case {
    double minutes, rate, amount;
  };
  // 15 minutes at 12.5 is exactly 3.125 and goes down to the even 3.12, while 45 minutes gives
  // exactly 9.375 and goes up to the even 9.38. 90 minutes at 33.33 only looks like a tie: the
  // nearest double to 49.995 lies just below it, so the result is 49.99 and not 50.0. The same
  // holds for 0.015, which ends as 0.01.
  for (const Case c :
       {Case{45, 80, 60.0}, Case{20, 50, 16.67}, Case{15, 12.5, 3.12}, Case{45, 12.5, 9.38},
        Case{90, 33.33, 49.99}, Case{9, 0.1, 0.01}, Case{40, 75, 50.0}}) {
    EXPECT_EQ(cloud::detail::billable_amount(c.minutes, c.rate), c.amount)
        << c.minutes << " at " << c.rate;
  }
}

// ------------------------------------------------------------ fixture

class SyncTest : public BackendTest {
 protected:
  // The store needs its tables before any test inserts a row. It is created once per test and
  // outlives use_seed(), which replaces only the backend, so tests that loop over cases must leave
  // no unsynced rows behind or count on them.
  SyncTest() { tracking::init_db(home_store()); }
  // Runs after each test of this fixture and of those derived from it, while the base class's log
  // is still alive, so no test has to ask for the check itself.
  ~SyncTest() override { expect_no_secrets_logged(); }

  // One upload cycle of a process that has uploaded before.
  // True when the store held nothing to send.
  bool upload() { return cloud::sync_events(*account_, home_store(), kUserId, uploads_); }

  // Replaces the backend with one built from `seed`, signed in.
  void use_seed(const json& seed, support::HttpTimeouts timeouts = short_timeouts()) {
    // The state describes rows sent to the backend that is about to go. Carried over, it could
    // hold back rows or ask the new backend about inserts it never saw.
    uploads_ = settled();
    account_.reset();  // drops the old connection first
    backend_ = std::make_unique<TestBackend>(seed, 0, clock_.get());
    auto options = backend_options();
    options.timeouts = timeouts;
    account_ = std::make_shared<cloud::Backend>(options);
    sign_in();
    // Signing in may itself talk to the backend. Clearing afterwards lets a test count requests
    // from zero, which the checks for an empty request list rely on.
    backend_->clear_requests();
  }
  static support::HttpTimeouts short_timeouts() {
    // Short enough that a stalled reply does not hold up the run, and below the 2500 ms of the
    // slow-reply case, which must run into this limit. Tests with large inserts pass a longer one.
    support::HttpTimeouts t;
    t.total = 1500ms;
    return t;
  }

  // A paused row an hour old with every column the upload sends filled.
  EventBuilder event(const std::string& project, std::optional<int> billable,
                     std::optional<int> duration = 60) {
    // The amount of 999 is a marker: no rate and duration used here produce it, so finding it in
    // an upload would show that the stored amount was sent and not a freshly computed one. Callers
    // override single columns on the returned builder.
    return EventBuilder(project)
        .started(clock_->now() - 1h)
        .duration(duration)
        .active(duration)
        .billable(billable)
        .idle(2)
        .saves(7)
        .files({".py", ".ts"})
        .language(".py")
        .amount(999.0)
        .version("3.2.6")
        .device("dev-1")
        .identity("github.com/me/" + project);
  }
  // Returns the row's local id, which tests use to name rows in the log, to compare what is left
  // unsynced, and to mark rows as synced by hand.
  static long long store(const EventBuilder& e) {
    return tracking::insert_event(home_store(), e.build());
  }

  // Kept across calls of upload(), as a process keeps it between cycles. An empty set here means
  // that nothing is open; a default-constructed state means that the process does not know yet and
  // has to learn it from the store.
  cloud::UploadState uploads_ = settled();

  // A process's state once a cycle has left nothing unconfirmed.
  static cloud::UploadState settled() { return {std::set<long long>{}}; }

  // Holds one entry for each insert the backend received, refused ones included, so its size
  // counts attempts and not successes. Parsing into ordered_json keeps the members in the order
  // they were sent, which the column-order check depends on.
  std::vector<ordered_json> uploaded_batches() {
    std::vector<ordered_json> out;
    for (const auto& r : backend_->requests("POST", "/rest/v1/sessions")) {
      out.push_back(ordered_json::parse(r.body));
    }
    return out;
  }
};

// ------------------------------------------------------------ rate resolution

TEST_F(SyncTest, RateResolution) {
  // Each case edits a copy of the default seed, then resolves one project name with one number of
  // minutes. The expected value lists the project id, the billable flag and the amount. Faults are
  // a separate member because they can be added only once the backend built from that seed exists.
  struct Case {
    const char* name;
    std::function<void(json&)> seed;  // changes to the default seed
    std::string project;
    std::optional<int> basis;
    RateResolution want;
    std::function<void(TestBackend&)> faults = nullptr;
  };
  // Text rates and ids come from a dashboard whose column is text.
  auto profile_rate = [](json rate) {
    return [rate](json& s) {
      s["profiles"][0]["default_hourly_rate"] = rate;
      if (rate.is_string()) s["column_types"]["profiles"]["default_hourly_rate"] = "text";
    };
  };
  // A client's rate goes before the profile's. Null or unreadable text falls back to the profile's
  // 75, so 40 minutes give 50.0, but a zero is a rate of its own and gives 0.0 without falling
  // back.
  auto client_rate = [](json rate) {
    return [rate](json& s) {
      s["clients"][0]["hourly_rate"] = rate;
      if (rate.is_string()) s["column_types"]["clients"]["hourly_rate"] = "text";
    };
  };
  // Sets one member of the first seeded project. The key is captured as a pointer, which is fine
  // for the string literals passed here because they live as long as the program.
  auto project_member = [](const char* key, json value) {
    return [key, value](json& s) {
      s["projects"][0][key] = value;
      if (value.is_string()) s["column_types"]["projects"][key] = "text";
    };
  };
  auto nothing = [](json&) {};
  // A missing project and a found one treat the same rate differently. Without a project, a zero,
  // empty or absent rate leaves the row not billable and without an amount. With a project, the
  // project's own flag is kept, null included, and a zero rate gives an amount of 0.0. A project
  // marked not billable still gets its amount: 45 minutes at 80 is 60.0 with the flag false.
  const Case cases[] = {
      {"no project, default rate 75, 40 minutes", nothing, "other", 40, {nullptr, true, 50.0}},
      {"no project, rate as text", profile_rate("75"), "other", 40, {nullptr, true, 50.0}},
      {"no project, zero rate", profile_rate(0), "other", 40, {nullptr, false, std::nullopt}},
      {"no project, empty text rate",
       profile_rate(""),
       "other",
       40,
       {nullptr, false, std::nullopt}},
      {"no project, null rate", profile_rate(nullptr), "other", 40, {nullptr, false, std::nullopt}},
      {"no project, no basis", nothing, "other", std::nullopt, {nullptr, false, std::nullopt}},
      {"no project, zero basis", nothing, "other", 0, {nullptr, false, std::nullopt}},
      {"no project, no profile row",
       [](json& s) { s["profiles"] = json::array(); },
       "other",
       40,
       {nullptr, false, std::nullopt}},
      {"no project, rate not a number",
       profile_rate("lots"),
       "other",
       40,
       {nullptr, false, std::nullopt}},
      {"no project, profile lookup refused",
       nothing,
       "other",
       40,
       {nullptr, false, std::nullopt},
       [](TestBackend& b) {
         // A 403 is a definite refusal, so the row is treated as if there were no rate and the
         // call returns normally. Dropped connections and server errors are handled differently,
         // as the test on lookups without a definite answer shows.
         b.add_fault("GET", "/rest/v1/profiles",
                     Fault::with_status(403, R"({"code":"42501","message":"denied"})"));
       }},
      {"project with client rate", nothing, "api", 45, {kProjectId, true, 60.0}},
      {"project, client rate as text", client_rate("80.0"), "api", 45, {kProjectId, true, 60.0}},
      {"project, client without rate", client_rate(nullptr), "api", 40, {kProjectId, true, 50.0}},
      {"project, client lookup refused",
       nothing,
       "api",
       40,
       {kProjectId, true, 50.0},
       [](TestBackend& b) {
         // The refused client lookup costs only the client's rate. The project id and flag stay,
         // and the amount comes from the profile: 40 minutes at 75 is 50.0.
         b.add_fault("GET", "/rest/v1/clients",
                     Fault::with_status(404, R"({"code":"PGRST205","message":"no table"})"));
       }},
      {"project, client rate not a number",
       client_rate("n/a"),
       "api",
       40,
       {kProjectId, true, 50.0}},
      {"project, no client",
       project_member("client_id", nullptr),
       "api",
       40,
       {kProjectId, true, 50.0}},
      {"project, empty client id",
       project_member("client_id", ""),
       "api",
       40,
       {kProjectId, true, 50.0}},
      {"project, zero client rate", client_rate(0), "api", 40, {kProjectId, true, 0.0}},
      {"project, zero default rate",
       [](json& s) {
         // The client's rate has to be removed first, or its 80 would be used and the zero in the
         // profile would never be reached.
         s["clients"][0]["hourly_rate"] = nullptr;
         s["profiles"][0]["default_hourly_rate"] = 0;
       },
       "api",
       40,
       {kProjectId, true, 0.0}},
      {"project, no rate anywhere",
       [](json& s) {
         // With neither a client rate nor a profile row the amount is unknown and stays null,
         // unlike the 0.0 of a zero rate. The project's id and flag are still filled in.
         s["clients"][0]["hourly_rate"] = nullptr;
         s["profiles"] = json::array();
       },
       "api",
       40,
       {kProjectId, true, std::nullopt}},
      {"project, not billable",
       project_member("is_billable", false),
       "api",
       45,
       {kProjectId, false, 60.0}},
      {"project, billable null stays null",
       project_member("is_billable", nullptr),
       "api",
       45,
       {kProjectId, nullptr, 60.0}},
      {"project, no basis", nothing, "api", std::nullopt, {kProjectId, true, std::nullopt}},
      {"project lookup refused",
       nothing,
       "api",
       45,
       {nullptr, false, std::nullopt},
       [](TestBackend& b) {
         // When the project itself cannot be looked up, the profile's rate is not tried either:
         // the seed still holds 75, yet no amount is expected. Otherwise a client's project could
         // be priced at the wrong rate.
         b.add_fault("GET", "/rest/v1/projects",
                     Fault::with_status(400, R"({"code":"PGRST100","message":"bad filter"})"));
       }},
  };
  // The order matters: use_seed() replaces both the backend and the account, so faults are added
  // to the new backend and the client is taken from the new account. Replacing the backend also
  // drops the faults of the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json seed = default_seed();
    c.seed(seed);
    use_seed(seed);
    if (c.faults) c.faults(*backend_);
    auto client = account_->client();
    EXPECT_EQ(cloud::detail::resolve_project_and_rate(*client, kUserId, c.project, c.basis),
              c.want);
  }
  // Checked after the loop because the log gathers the messages of all cases. Both failures are
  // logged under the project's name although the caller gets an ordinary result.
  EXPECT_TRUE(log_.contains(
      "Rate resolution failed for 'other': could not convert string to float: 'lots'"));
  EXPECT_TRUE(log_.contains("Rate resolution failed for 'api': HTTP 400 PGRST100: bad filter"));
}

TEST_F(SyncTest, LookupValuesFindNamesWithAnyCharacters) {
  use_seed(default_seed());
  auto client = account_->client();
  int n = 0;
  // These characters carry meaning in a URL query or in the backend's filter syntax. An unescaped
  // "&" would end the parameter, "%20" would be decoded to a space, and a comma, parenthesis or
  // quote could break a list of values. "eq.foo" looks like a filter operator with its value.
  for (const std::string name :
       {"a&b", "x,y", "f(x)", "it's \"quoted\"", "café ☕", "a=b+c%20d", "eq.foo"}) {
    SCOPED_TRACE(name);
    const std::string id = "e1000000-0000-4000-a000-00000000000" + std::to_string(++n);
    backend_->add_row("projects", {{"id", id},
                                   {"user_id", kUserId},
                                   {"name", name},
                                   {"client_id", nullptr},
                                   {"is_billable", true}});
    // Getting back the id of the row just added shows that the name arrived unchanged. A mangled
    // name would match nothing and give a null id.
    const auto r = cloud::detail::resolve_project_and_rate(*client, kUserId, name, 60);
    EXPECT_EQ(r.project_id, id);
  }
}

// ------------------------------------------------------------ upload

TEST_F(SyncTest, EmptyStoreMakesNoRequest) {
  // With no rows to price there is nothing to look up either, so the whole cycle has to pass
  // without touching the network.
  use_seed(default_seed());
  EXPECT_TRUE(upload());
  EXPECT_TRUE(backend_->requests().empty());
  EXPECT_TRUE(log_.contains("No unsynced events to push"));
}

TEST_F(SyncTest, MissingSettingsSkipTheUpload) {
  store(event("api", 45));
  auto options = backend_options();
  // One missing setting is enough to skip the cycle. The row must stay unsynced so that it goes
  // out once the settings are there.
  options.anon_key.clear();
  cloud::Backend unconfigured(options);
  cloud::sync_events(unconfigured, home_store(), kUserId, uploads_);
  EXPECT_TRUE(log_.contains("Supabase credentials not configured — skipping sync"));
  EXPECT_EQ(tracking::fetch_unsynced_events(home_store()).size(), 1u);
  EXPECT_TRUE(backend_->requests().empty());
}

TEST_F(SyncTest, UploadsOneBatchOfPricedRowsAndMarksThem) {
  use_seed(default_seed());
  // A session that has just begun: zero minutes and a name that no project has. It checks that
  // absent optional columns are sent as explicit nulls, which keeps the members of all rows in a
  // batch the same.
  const auto started = event("new-thing", 0, 0)
                           .status("started")
                           .language(std::nullopt)
                           .device(std::nullopt)
                           .identity(std::nullopt);
  store(event("api", 45));
  store(started);
  store(event("api", std::nullopt, 20));  // priced on its duration

  EXPECT_FALSE(upload());  // rows went: the next pass looks again

  const auto batches = uploaded_batches();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 3u);
  const ordered_json& first = batches[0][0];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // Compares names and order together, so adding, dropping or moving a column in the upload fails
  // here and has to be a deliberate change.
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id",
                                            "project_name",
                                            "status",
                                            "started_at",
                                            "duration_minutes",
                                            "idle_minutes",
                                            "active_minutes",
                                            "billable_minutes",
                                            "file_saves_count",
                                            "files_modified",
                                            "primary_language",
                                            "week_number",
                                            "year",
                                            "hour_of_day",
                                            "day_of_week",
                                            "billable_amount",
                                            "agent_version",
                                            "device_id",
                                            "project_identity",
                                            "project_id",
                                            "is_billable"}));
  EXPECT_EQ(first["user_id"], kUserId);
  EXPECT_EQ(first["started_at"], "2025-12-31T23:00:00+00:00");
  EXPECT_EQ(first["files_modified"], ordered_json::parse(R"([".py", ".ts"])"));
  EXPECT_EQ(first["billable_amount"], 60.0);  // not the stored 999
  EXPECT_EQ(first["project_id"], kProjectId);
  EXPECT_EQ(first["is_billable"], true);
  const ordered_json& second = batches[0][1];
  // Zero billable minutes count as a value and are not replaced by the duration. With a basis of
  // zero and no project, the row gets no amount and is not billable.
  EXPECT_EQ(second["billable_amount"], nullptr);
  EXPECT_EQ(second["is_billable"], false);
  EXPECT_EQ(second["project_id"], nullptr);
  EXPECT_EQ(second["primary_language"], nullptr);
  // The row has no billable minutes, so its 20 minutes of duration are priced at the client's 80:
  // 26.666... becomes 26.67. The stored column itself is not what decides the amount.
  EXPECT_EQ(batches[0][2]["billable_amount"], 26.67);
  EXPECT_EQ(backend_->requests("POST", "/rest/v1/sessions")[0].header("Prefer"), "return=minimal");

  EXPECT_TRUE(tracking::fetch_unsynced_events(home_store()).empty());
  EXPECT_TRUE(log_.contains("Synced 3 session events to Supabase"));
  EXPECT_EQ(backend_->rows("sessions").size(), 3u);

  backend_->clear_requests();
  EXPECT_TRUE(upload());  // nothing left
  EXPECT_TRUE(backend_->requests().empty());
}

TEST_F(SyncTest, TableWithoutBillableMinutesGetsExactlyOneFallbackInsert) {
  json seed = default_seed();
  std::vector<std::string> columns;
  // Builds the table of a backend that lacks the column. The first insert then fails with an
  // unknown column, and the second goes out without that member.
  for (const auto& col : default_session_columns()) {
    if (col != "billable_minutes") columns.push_back(col);
  }
  seed["columns"]["sessions"] = columns;
  use_seed(seed);
  store(event("api", 45));
  upload();
  const auto batches = uploaded_batches();
  // Exactly two: one refused attempt and one fallback. The rows count as uploaded after the
  // fallback, so the next cycle does not send them again.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_TRUE(batches[0][0].contains("billable_minutes"));
  EXPECT_FALSE(batches[1][0].contains("billable_minutes"));
  EXPECT_TRUE(log_.contains("Synced without billable_minutes — run add_billable_minutes.sql"));
  EXPECT_TRUE(tracking::fetch_unsynced_events(home_store()).empty());
}

TEST_F(SyncTest, FailedInsertsLeaveEveryRowUnsynced) {
  struct Case {
    const char* name;
    std::vector<std::string> drop_columns;
    std::optional<Fault> fault;
    size_t inserts;
    const char* logged;
  };
  // How a failure is handled depends on its kind. A missing billable_minutes column allows one
  // retry without it, here refused again because device_id is missing too. A constraint violation
  // concerns single rows, so each is tried alone: one insert for the pair and two more make three.
  // A 503 or a lost connection says nothing about the rows and ends the cycle after one insert.
  const Case cases[] = {
      {"fallback fails too",
       {"billable_minutes", "device_id"},
       std::nullopt,
       2,
       "Supabase sync failed — will retry next cycle: HTTP 400 PGRST204: Could not find the "
       "'device_id' column of "
       "'sessions' in the schema cache"},
      {"a refusal that only mentions the column is no missing column",
       {},
       Fault::with_status(
           400,
           R"({"code":"23514","message":"new row violates check constraint \"billable_minutes_check\""})"),
       3,  // no fallback: the pair, then each row alone, both refused and kept
       "rejected by the backend — kept locally: HTTP 400 23514: new row violates check "
       "constraint \"billable_minutes_check\""},
      {"server error",
       {},
       Fault::with_status(503, R"({"message":"billing down"})"),
       1,
       "Supabase sync failed — will retry next cycle: HTTP 503: billing down"},
      {"closed connection",
       {},
       Fault::closed(),
       1,
       "Supabase sync failed — will retry next cycle: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json seed = default_seed();
    std::vector<std::string> columns;
    for (const auto& col : default_session_columns()) {
      if (std::find(c.drop_columns.begin(), c.drop_columns.end(), col) == c.drop_columns.end())
        columns.push_back(col);
    }
    seed["columns"]["sessions"] = columns;
    use_seed(seed);
    if (c.fault) backend_->add_fault("POST", "/rest/v1/sessions", *c.fault);
    const long long a = store(event("api", 45));
    const long long b = store(event("api", 10));
    upload();
    EXPECT_EQ(backend_->count("POST", "/rest/v1/sessions"), c.inserts);
    EXPECT_TRUE(log_.contains(c.logged));
    // Rows refused on their own are hidden from the plain fetch. Asking for them as well lets one
    // check cover all cases: no row was lost or marked as uploaded.
    const auto left = tracking::fetch_unsynced_events(home_store(), /*include_rejected=*/true);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].id, a);
    EXPECT_EQ(left[1].id, b);
    // The store is shared by all cases, so the two rows are taken out by hand. Left in, they would
    // join the next case's batch and change its counts.
    tracking::mark_events_synced(home_store(), {a, b});
  }
}

// Looks up each row by itself first and uses the results as the reference for a bulk upload. The
// seed mixes shared clients, a client without a rate, text rates, a numeric client id, project
// names with commas, quotes and parentheses, and two projects of one name.
TEST_F(SyncTest, EachProjectIsLookedUpOncePerCycleAndPricedAsAloneItWouldBe) {
  json seed = default_seed();
  auto add_client = [&](const std::string& id, json rate) {
    seed["clients"].push_back(
        {{"id", id}, {"user_id", kUserId}, {"name", "client " + id}, {"hourly_rate", rate}});
  };
  auto add_project = [&](const std::string& id, const std::string& name, json client_id,
                         json billable = true) {
    seed["projects"].push_back({{"id", id},
                                {"user_id", kUserId},
                                {"name", name},
                                {"client_id", client_id},
                                {"is_billable", billable}});
  };
  add_client("c-shared", 120);
  add_client("c-no-rate", nullptr);
  add_client("c-text", "42.5");
  // Added by hand because add_client() takes only string ids. The project below refers to it by
  // the number 7, while the column types set further down make both sides text, so matching must
  // not depend on the JSON type.
  seed["clients"].push_back(
      {{"id", 7}, {"user_id", kUserId}, {"name", "client 7"}, {"hourly_rate", 33.33}});
  add_project("a1000000-0000-4000-8000-000000000001", "shared one", "c-shared");
  add_project("a1000000-0000-4000-8000-000000000002", "shared, two", "c-shared", false);
  add_project("a1000000-0000-4000-8000-000000000003", "no rate (client)", "c-no-rate");
  add_project("a1000000-0000-4000-8000-000000000004", "say \"hi\"", "c-text", nullptr);
  add_project("a1000000-0000-4000-8000-000000000005", "numeric client", 7);
  add_project("a1000000-0000-4000-8000-000000000006", "no client", nullptr);
  add_project("a1000000-0000-4000-8000-000000000007", "twice", "c-shared");
  add_project("a1000000-0000-4000-8000-000000000008", "twice", "c-text");
  // Ids and rates of every shape a dashboard may hold, as a table of text columns does.
  for (const char* column : {"id", "hourly_rate"}) seed["column_types"]["clients"][column] = "text";
  seed["column_types"]["projects"]["client_id"] = "text";
  use_seed(seed);

  std::vector<std::string> names = {
      "api",       "shared one", "shared, two", "no rate (client)", "say \"hi\"", "numeric client",
      "no client", "twice",      "unknown"};
  // Enough further unknown names that the lookups take more than one request.
  for (int i = 0; i < 60; ++i) names.push_back("extra-" + std::to_string(i));
  // The list has five entries and each name gets two rows, so the pairs shift from name to name:
  // "api" gets 45 and 90, "shared one" gets none and 0, "shared, two" gets 20 and 45.
  std::vector<std::optional<int>> bases = {45, 90, std::nullopt, 0, 20};
  int n = 0;
  for (const auto& name : names) {
    for (int k = 0; k < 2; ++k, ++n) store(event(name, bases[n % bases.size()], 30));
  }

  // Each row as a lookup of its own name gives it.
  auto client = account_->client();
  std::vector<RateResolution> alone;
  std::map<std::string, std::set<std::string>> ids_by_name;
  for (const auto& e : tracking::fetch_unsynced_events(home_store())) {
    // Tests whether the column is present, not whether it is above zero: a stored 0 stays 0, and
    // only a null falls back to the 30 minutes of duration.
    const auto basis = e.billable_minutes ? e.billable_minutes : e.duration_minutes;
    alone.push_back(
        cloud::detail::resolve_project_and_rate(*client, kUserId, e.project_name, basis));
    // Stored as JSON text, so a found id carries its quotes and a missing one reads as null. The
    // expected sets further down are written in the same form.
    ids_by_name[e.project_name].insert(alone.back().project_id.dump());
  }
  // The reference lookups above made many requests of their own. Without clearing them the exact
  // count of five at the end could not hold.
  backend_->clear_requests();

  upload();

  const auto batches = uploaded_batches();
  ASSERT_EQ(batches.size(), 1u);
  // The reference and the upload read the same rows from the store in the same order, so they can
  // be compared by index.
  ASSERT_EQ(batches[0].size(), alone.size());
  for (std::size_t i = 0; i < alone.size(); ++i) {
    const ordered_json& row = batches[0][i];
    SCOPED_TRACE(row["project_name"].get<std::string>());
    EXPECT_EQ(row["project_id"], alone[i].project_id);
    EXPECT_EQ(row["is_billable"], alone[i].is_billable);
    EXPECT_EQ(row["billable_amount"],
              alone[i].amount ? ordered_json(*alone[i].amount) : ordered_json(nullptr));
  }
  // The reference finds what the seed holds: of two projects of one name,
  // the first.
  EXPECT_EQ(ids_by_name["shared one"],
            std::set<std::string>{"\"a1000000-0000-4000-8000-000000000001\""});
  EXPECT_EQ(ids_by_name["twice"],
            std::set<std::string>{"\"a1000000-0000-4000-8000-000000000007\""});
  EXPECT_EQ(ids_by_name["unknown"], std::set<std::string>{"null"});

  // 69 names: two requests for projects, one for the clients, one for the
  // profile, one insert.
  EXPECT_EQ(backend_->count("GET", "/rest/v1/projects"), 2u);
  EXPECT_EQ(backend_->count("GET", "/rest/v1/clients"), 1u);
  EXPECT_EQ(backend_->count("GET", "/rest/v1/profiles"), 1u);
  EXPECT_EQ(backend_->requests().size(), 5u);
  EXPECT_TRUE(tracking::fetch_unsynced_events(home_store()).empty());
}

TEST_F(SyncTest, ALookupWithoutADefiniteAnswerEndsTheCycleBeforeAnyInsert) {
  struct Case {
    const char* name;
    const char* path;
    Fault fault;
  };
  // Each of the three lookups fails in ways that leave the rate unknown: no connection, no reply
  // in time, a 5xx, a 429, or a 200 whose body is not rows. Uploading anyway would fix a wrong or
  // empty amount in the backend for good, since uploaded rows are not sent again.
  const Case cases[] = {
      {"projects: connection dropped", "/rest/v1/projects", Fault::closed()},
      {"clients: no reply in time", "/rest/v1/clients", Fault::stalled()},
      {"profile: connection dropped", "/rest/v1/profiles", Fault::closed()},
      {"projects: service unavailable", "/rest/v1/projects",
       Fault::with_status(503, R"({"message":"down"})")},
      {"clients: gateway error, not JSON", "/rest/v1/clients", Fault::not_json(502)},
      {"profile: server error", "/rest/v1/profiles", Fault::with_status(500, "{}")},
      {"projects: too many requests", "/rest/v1/projects",
       Fault::with_status(429, R"({"message":"slow down"})")},
      {"clients: a 200 that is not rows", "/rest/v1/clients", Fault::not_json(200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_seed(default_seed());
    store(event("api", 45));
    // Without a row that has no project, the profile might not be needed at all, since "api" takes
    // its client's rate, and the faults on that path would never be met.
    store(event("elsewhere", 40));  // priced on the profile's rate
    backend_->add_fault("GET", c.path, c.fault);
    upload();
    // Lets go of a request the backend still holds after the client gave up on it, so that the
    // next cycle does not have to wait behind it.
    backend_->release_stalls();
    EXPECT_EQ(backend_->count("POST", "/rest/v1/sessions"), 0u);
    EXPECT_EQ(tracking::fetch_unsynced_events(home_store()).size(), 2u);
    EXPECT_TRUE(log_.contains("Supabase sync failed — will retry next cycle: rate lookup failed"));

    // The next cycle prices both rows in full.
    backend_->clear_faults();
    upload();
    const auto batches = uploaded_batches();
    ASSERT_EQ(batches.size(), 1u);
    // 45 minutes at the client's 80 and 40 minutes at the profile's 75. The failed cycle sent no
    // insert, so the single batch seen here is the one from the second cycle.
    EXPECT_EQ(batches[0][0]["billable_amount"], 60.0);
    EXPECT_EQ(batches[0][1]["billable_amount"], 50.0);
    EXPECT_TRUE(tracking::fetch_unsynced_events(home_store()).empty());
  }
}

TEST_F(SyncTest, LongBacklogsGoInFixedChunksEachAcceptedWholeOrNotAtAll) {
  // A time-out would make an insert's outcome unknown: 500 rows take their
  // time in a sanitizer build on a busy machine.
  support::HttpTimeouts patient;
  patient.total = 20s;
  use_seed(default_seed(), patient);
  // Two full chunks and a rest. With chunks of 500 rows this is 1007, which takes three inserts.
  const std::size_t total = 2 * cloud::UPLOAD_CHUNK_ROWS + 7;
  for (std::size_t i = 0; i < total; ++i) {
    // Start times one second apart give each row a time of its own, so later checks can tell which
    // rows went out and whether one is held twice.
    store(event("api", 45).started(clock_->now() - 2h + std::chrono::seconds(i)));
  }
  // The first insert goes through; the second is refused.
  backend_->add_fault("POST", "/rest/v1/sessions", Fault::delayed(0ms), 1);
  backend_->add_fault("POST", "/rest/v1/sessions",
                      Fault::with_status(503, R"({"message":"busy"})"));
  upload();
  // The refused chunk ends the cycle, and the last 7 rows are not tried. The first chunk stays
  // marked as uploaded, which leaves 507 rows beginning with the one 500 seconds after the
  // earliest.
  EXPECT_EQ(backend_->count("POST", "/rest/v1/sessions"), 2u);
  EXPECT_EQ(backend_->rows("sessions").size(), cloud::UPLOAD_CHUNK_ROWS);
  const auto left = tracking::fetch_unsynced_events(home_store());
  ASSERT_EQ(left.size(), total - cloud::UPLOAD_CHUNK_ROWS);
  EXPECT_EQ(left.front().started_at,
            clock_->now() - 2h + std::chrono::seconds(cloud::UPLOAD_CHUNK_ROWS));
  EXPECT_TRUE(log_.contains("Synced 500 session events to Supabase"));
  EXPECT_TRUE(log_.contains("Supabase sync failed — will retry next cycle: HTTP 503: busy"));

  backend_->clear_faults();
  backend_->clear_requests();
  upload();
  std::vector<std::size_t> sizes;
  for (const auto& b : uploaded_batches()) sizes.push_back(b.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{cloud::UPLOAD_CHUNK_ROWS, 7}));
  EXPECT_TRUE(tracking::fetch_unsynced_events(home_store()).empty());
  // Every row once, none twice.
  std::set<std::string> starts;
  for (const auto& row : backend_->rows("sessions")) starts.insert(row["started_at"]);
  EXPECT_EQ(starts.size(), total);
  EXPECT_EQ(backend_->rows("sessions").size(), total);
}

TEST_F(SyncTest, AnInsertWithoutItsDocumentedReplyIsCheckedBeforeItsRowsGoAgain) {
  // Whether the backend kept the rows and whether the client can know it are separate questions. A
  // garbled 200 stored nothing here but still has to be checked, while a clear refusal or a
  // refused connection proves that nothing was stored.
  struct Case {
    const char* name;
    std::optional<Fault> fault;  // on the first insert; nullopt: nothing listens
    bool stored;                 // the backend kept the rows all the same
    bool checked;                // the next cycle asks before sending
    bool new_process = false;    // the next cycle is the first of a new process
  };
  const Case cases[] = {
      {"reply lost after storing", Fault::stored_then_closed(), true, true},
      {"reply past the time-out after storing", Fault::stored_then_slow(2500ms), true, true},
      {"a 200 that is not the insert's reply", Fault::with_status(200, "garbage"), false, true},
      {"reply cut short", Fault::closed(), false, true},
      {"server error", Fault::with_status(503, R"({"message":"busy"})"), false, true},
      {"killed during the insert, after storing", Fault::stored_then_closed(), true, true, true},
      {"refused for the request: no check",
       Fault::with_status(400, R"({"code":"PGRST204","message":"Could not find the 'x' column"})"),
       false, false},
      {"connection refused: no check", std::nullopt, false, false},
      {"refused, then a new process: its outcome was known, no check",
       Fault::with_status(400, R"({"code":"PGRST204","message":"Could not find the 'x' column"})"),
       false, false, true},
      {"cut short, then a new process: checked", Fault::closed(), false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->advance(std::chrono::days(1));  // rows of their own in the one store
    use_seed(default_seed());
    const auto start = clock_->now() - 1h;
    // A checkpoint row uploaded before: its twin below shares its key.
    store(event("api", 30).status("still_working").started(start));
    upload();
    ASSERT_EQ(backend_->rows("sessions").size(), 1u);

    store(event("api", 60).status("still_working").started(start));
    store(event("web", 10).started(start + 5min));
    backend_->clear_requests();
    if (c.fault) {
      backend_->add_fault("POST", "/rest/v1/sessions", *c.fault, 1);
      upload();
    } else {
      auto options = backend_options();
      options.url = "http://127.0.0.1:9";  // discard: nothing listens
      cloud::Backend nowhere(options);
      // Uses the same upload state as the other cases, so it also shows that a connection that was
      // never made leaves nothing to confirm.
      cloud::sync_events(nowhere, home_store(), kUserId, uploads_);
    }
    backend_->release_stalls();
    EXPECT_EQ(tracking::fetch_unsynced_events(home_store()).size(), 2u);
    EXPECT_TRUE(log_.contains("Supabase sync failed — will retry next cycle"));
    // Makes sure the fault did what the case claims before the recovery is judged: the first row
    // alone, or that row and the two new ones.
    ASSERT_EQ(backend_->rows("sessions").size(), c.stored ? 3u : 1u);

    // A row written since goes out with the next cycle as usual.
    store(event("web", 20).started(start + 10min));
    // Forgets what the process knew. Whether the next cycle asks now depends on what was written
    // to the store: an insert cut short is checked, and one that was clearly refused is not.
    if (c.new_process) uploads_ = {};
    backend_->clear_requests();
    // The log runs on through all cases, so only the difference to this count belongs to the cycle
    // that follows.
    const auto found_before = log_.count_containing("2 session events were already in Supabase");
    upload();
    EXPECT_EQ(backend_->count("GET", "/rest/v1/sessions"), c.checked ? 1u : 0u);
    const auto batches = uploaded_batches();
    ASSERT_EQ(batches.size(), 1u);
    std::multiset<std::string> sent;
    for (const auto& row : batches[0]) {
      sent.insert(row["project_name"].get<std::string>() + " " + row["status"].get<std::string>());
    }
    // If the backend had kept the two rows, only the one written afterwards is sent. Otherwise all
    // three go in one batch. Multisets are used because two of them read the same.
    const std::multiset<std::string> want =
        c.stored ? std::multiset<std::string>{"web paused"}
                 : std::multiset<std::string>{"api still_working", "web paused", "web paused"};
    EXPECT_EQ(sent, want);
    EXPECT_TRUE(tracking::fetch_unsynced_events(home_store()).empty());
    // Every row once: the twin's key twice, as two rows were written.
    std::multiset<std::string> held;
    for (const auto& row : backend_->rows("sessions")) {
      held.insert(row["status"].get<std::string>() + " " +
                  std::to_string(row["billable_minutes"].get<int>()));
    }
    // The final proof for each case: four rows written, four held. A row sent twice would show up
    // twice, and one wrongly taken as uploaded would be missing.
    EXPECT_EQ(held, (std::multiset<std::string>{"still_working 30", "still_working 60", "paused 10",
                                                "paused 20"}));
    EXPECT_EQ(log_.count_containing("2 session events were already in Supabase") - found_before,
              c.stored ? 1u : 0u);
  }
}

TEST_F(SyncTest, ANewProcessAsksOnlyAboutRowsWhoseUploadHadNoAnswer) {
  use_seed(default_seed());
  // The first cycle of a new process on an empty store. It must settle the state without a
  // request, so that the row stored next goes out directly.
  uploads_ = {};
  upload();
  store(event("api", 45));
  upload();
  EXPECT_EQ(backend_->count("GET", "/rest/v1/sessions"), 0u);
  EXPECT_EQ(backend_->rows("sessions").size(), 1u);

  // Rows written while offline were never sent: a new process just sends them.
  for (int i = 0; i < 120; ++i)
    store(event("api", 45).started(clock_->now() - 1h + std::chrono::seconds(i)));
  uploads_ = {};
  backend_->clear_requests();
  upload();
  // The first of these 120 rows shares project, status and start with the row uploaded before, yet
  // nothing is asked. Having no record of an unanswered insert is what decides, not the key, and
  // all 121 rows end up held.
  EXPECT_EQ(backend_->count("GET", "/rest/v1/sessions"), 0u);
  EXPECT_EQ(backend_->rows("sessions").size(), 121u);
}

TEST_F(SyncTest, ALostReplyOfAFullInsertIsCheckedInOneRequestByTheNextProcess) {
  use_seed(default_seed());
  const auto start = clock_->now() - 10h;
  // One minute apart, 500 rows span a little over eight hours, so all of them lie before the
  // current time, which is ten hours after the first.
  for (std::size_t i = 0; i < cloud::UPLOAD_CHUNK_ROWS; ++i) {
    store(event("api", 45).started(start + std::chrono::minutes(i)));
  }
  backend_->add_fault("POST", "/rest/v1/sessions", Fault::stored_then_closed(), 1);
  upload();
  ASSERT_EQ(backend_->rows("sessions").size(), cloud::UPLOAD_CHUNK_ROWS);
  // The client saw only a lost reply, so it may not mark the rows, although the backend holds them
  // all.
  ASSERT_EQ(tracking::count_unsynced_events(home_store()),
            static_cast<long long>(cloud::UPLOAD_CHUNK_ROWS));

  // The process ends; the next one learns from the store what to ask.
  uploads_ = {};
  backend_->clear_requests();
  upload();
  // One question has to cover the full chunk. Asking for each row would take 500 requests at every
  // restart after a lost reply.
  EXPECT_EQ(backend_->count("GET", "/rest/v1/sessions"), 1u);
  EXPECT_EQ(backend_->count("POST", "/rest/v1/sessions"), 0u);
  EXPECT_EQ(tracking::count_unsynced_events(home_store()), 0);
  EXPECT_EQ(backend_->rows("sessions").size(), cloud::UPLOAD_CHUNK_ROWS);
  // Once confirmed, the rows are no longer recorded as open. If they were, each later process
  // would ask about them again.
  EXPECT_TRUE(tracking::fetch_upload_unknown(home_store()).empty());
}

TEST_F(SyncTest, RowsTheBackendRefusesStandAloneStayLocalAndTheRestUpload) {
  use_seed(default_seed());
  const auto start = clock_->now() - 3h;
  std::vector<long long> ids;
  std::set<long long> refused;
  // Two of nine otherwise equal rows are ones the backend refuses. The other seven must not be
  // held back by them.
  for (int i = 0; i < 9; ++i) {
    auto row = event("api", 30).started(start + std::chrono::minutes(i));
    if (i == 2) row.status("running");  // an older agent's status: the CHECK refuses it
    if (i == 6) row.idle(-5);           // a negative count
    ids.push_back(store(row));
    if (i == 2 || i == 6) refused.insert(ids.back());
  }
  // An older agent's row with a Latin-1 name: mended on reading, it goes out.
  store(event("caf\xe9", 30).started(start + 20min));

  upload();
  const auto held = backend_->rows("sessions");
  // The seven good rows and the one with the mended name. Its lone byte 0xE9 is not valid UTF-8
  // and arrives as the replacement character U+FFFD, the bytes EF BF BD.
  ASSERT_EQ(held.size(), 8u);
  std::set<std::string> names;
  for (const auto& row : held) names.insert(row["project_name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"api", "caf\xEF\xBF\xBD"}));
  std::set<long long> left;
  for (const auto& e : tracking::fetch_unsynced_events(home_store(), true)) left.insert(*e.id);
  EXPECT_EQ(left, refused);
  // The two refused rows are still in the store, as the fetch above shows, but the plain fetch
  // skips them so that they do not take part in ordinary cycles.
  EXPECT_TRUE(tracking::fetch_unsynced_events(home_store()).empty());
  const auto rejected = tracking::count_rejected_events(home_store());
  EXPECT_EQ(rejected.count, 2);
  EXPECT_NE(rejected.reason.find("HTTP 400 23514"), std::string::npos) << rejected.reason;
  EXPECT_TRUE(log_.contains(fmt::format(
      "Session event {} rejected by the backend — kept locally: HTTP 400 23514", ids[2])));

  // Not offered again while this process runs.
  backend_->clear_requests();
  upload();
  upload();
  EXPECT_TRUE(backend_->requests().empty());

  // The status counts them with the backend's reason.
  const auto status = runtime::offline_status(home_data(), "3.2.6", clock_->now());
  EXPECT_EQ(status["rejected"], 2);
  const std::string text = runtime::render_status_text(status);
  EXPECT_NE(text.find("2 rows rejected by the backend: HTTP 400 23514"), std::string::npos) << text;

  // A new process offers them once more; still refused, nothing doubled.
  uploads_ = {};
  upload();
  EXPECT_EQ(backend_->count("POST", "/rest/v1/sessions"), 3u);  // the pair, then each alone
  EXPECT_EQ(backend_->rows("sessions").size(), 8u);
  EXPECT_EQ(tracking::count_rejected_events(home_store()).count, 2);
  EXPECT_EQ(tracking::count_unsynced_events(home_store()), 2);
}

// ------------------------------------------------------------ insights

TEST(InsightWeekKey, UsesTheIsoYear) {
  auto at = [](int y, unsigned m, unsigned d) {
    return support::Instant(std::chrono::sys_days(std::chrono::year(y) / m / d));
  };
  // 30 December 2024 is a Monday and opens the first ISO week of 2025, while 1 January 2021 is a
  // Friday and still belongs to week 53 of 2020. Using the calendar year would give keys of weeks
  // that are a year off.
  EXPECT_EQ(cloud::detail::week_key(at(2024, 12, 30)), "2025-W01");
  EXPECT_EQ(cloud::detail::week_key(at(2021, 1, 1)), "2020-W53");
  EXPECT_EQ(cloud::detail::week_key(at(2025, 1, 15)), "2025-W03");
}

TEST(InsightHandled, Table) {
  struct Case {
    const char* reply;  // nullptr: the call failed
    bool handled;
  };
  // An error member counts only if it holds something: "boom" and 1 leave the insight due, while
  // an empty string, false, 0 and null are read as no error. Of the reasons for skipping, only
  // not_enough_data leaves it due, since more rows may arrive during the week.
  for (const Case c :
       {Case{nullptr, false}, Case{"{}", true}, Case{R"({"insight":"x"})", true},
        Case{R"({"error":"boom"})", false}, Case{R"({"error":1})", false},
        Case{R"({"error":""})", true}, Case{R"({"error":false})", true},
        Case{R"({"error":0})", true}, Case{R"({"error":null})", true},
        Case{R"({"skipped":"not_enough_data"})", false}, Case{R"({"skipped":"disabled"})", true}}) {
    SCOPED_TRACE(c.reply ? c.reply : "nothing");
    std::optional<ordered_json> result;
    if (c.reply) result = ordered_json::parse(c.reply);
    EXPECT_EQ(cloud::detail::insight_handled(result), c.handled);
  }
}

TEST(InsightNotify, FirstSentenceWithAFullStop) {
  std::vector<std::pair<std::string, std::string>> posted;
  cloud::Notify notify = [&](const std::string& t, const std::string& b) {
    posted.emplace_back(t, b);
  };
  // Only the first sentence is posted, and a missing full stop is added. A dot ends a sentence
  // only when no further text follows it directly, so "12.5" and "1.2.3" stay whole.
  cloud::detail::notify_weekly("You coded 12.5 hours this week. Great.", notify);
  cloud::detail::notify_weekly("No full stop here", notify);
  cloud::detail::notify_weekly(42, notify);  // not text: logged at DEBUG only
  cloud::detail::notify_weekly("Version 1.2.3 shipped.", notify);
  ASSERT_EQ(posted.size(), 3u);
  // A decimal point does not end the sentence.
  EXPECT_EQ(posted[0], (std::pair<std::string, std::string>{"Weekly Summary",
                                                            "You coded 12.5 hours this week."}));
  EXPECT_EQ(posted[1].second, "No full stop here.");
  EXPECT_EQ(posted[2].second, "Version 1.2.3 shipped.");
}

class InsightTest : public SyncTest {
 protected:
  // Unlike the upload tests, each insight test starts from the default seed, signed in and with an
  // empty request list. Tests here need not call use_seed() themselves.
  InsightTest() { use_seed(default_seed()); }
  // True when no kind is left due: the agent asks again only once rows are
  // written or the week changes.
  bool maybe_generate_insights() {
    return cloud::maybe_generate_insights(
        *account_, home_store(), home_data(), kUserId, clock_->now(),
        [this](const std::string& t, const std::string& b) { posted_.emplace_back(t, b); });
  }

  // The clock starts at midnight on Thursday, 1 January 2026, and the ISO week began on Monday, 29
  // December. Rows one hour apart going back from now therefore stay in this week for up to 72
  // rows.
  void store_events(int this_week, int last_week = 0) {
    for (int i = 0; i < this_week; ++i)
      store(event("api", 10, 10).started(clock_->now() - std::chrono::hours(i + 1)));
    for (int i = 0; i < last_week; ++i) {
      // 2025-12-28: week 52
      store(event("api", 10, 10).started(clock_->now() - std::chrono::hours(80 + i)));
    }
  }
  // All kinds of insight go to one address and differ only in the body, so the requests have to be
  // parsed to tell them apart.
  size_t asked(const std::string& type) {
    size_t n = 0;
    for (const auto& r : backend_->requests("POST", "/functions/v1/generate-insight")) {
      if (json::parse(r.body)["type"] == type) ++n;
    }
    return n;
  }
  // Gives a null value when there is no file. Looking for a member in it is then simply false, so
  // callers need no separate check.
  json state() {
    auto text = support::read_file(home_.data_dir() / "insight_state.json");
    return text ? json::parse(*text) : json();
  }

  std::vector<std::pair<std::string, std::string>> posted_;
};

TEST_F(InsightTest, WeeklySummaryDueFromThreeEventsOfThisWeek) {
  backend_->script_insight("weekly_summary", 200,
                           R"({"insight":"You coded 12.5 hours this week."})");
  // Two rows of this week are one short of three, although seven are stored in all: last week's
  // five do not count towards the summary. Nothing is due, so the result is true and no state file
  // is written.
  store_events(2, 5);
  EXPECT_TRUE(maybe_generate_insights());
  EXPECT_EQ(asked("weekly_summary"), 0u);
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / "insight_state.json"));

  store_events(1);
  EXPECT_TRUE(maybe_generate_insights());
  EXPECT_EQ(asked("weekly_summary"), 1u);
  EXPECT_EQ(asked("peak_hour"), 0u);  // 8 recent events
  EXPECT_EQ(posted_, (decltype(posted_){{"Weekly Summary", "You coded 12.5 hours this week."}}));
  EXPECT_TRUE(log_.contains("Weekly summary generated (server AI)"));
  EXPECT_EQ(state(), (json{{"weekly_summary_week", "2026-W01"}}));
  // Compares the raw bytes: two spaces of indent and no newline at the end. The parsed comparison
  // above would accept a different layout.
  EXPECT_EQ(slurp(home_.data_dir() / "insight_state.json"),
            "{\n  \"weekly_summary_week\": \"2026-W01\"\n}");

  EXPECT_TRUE(maybe_generate_insights());  // done for this week
  EXPECT_EQ(asked("weekly_summary"), 1u);

  // Moves to 5 January. The recorded week no longer matches, but the rows now belong to the week
  // before, so the count starts again from zero and nothing is asked.
  clock_->advance(std::chrono::days(4));  // Monday: a new week, but no events of it
  maybe_generate_insights();
  EXPECT_EQ(asked("weekly_summary"), 1u);
}

TEST_F(InsightTest, PeakHourDueFromTenRecentEventsAndNeverNotified) {
  backend_->script_insight("weekly_summary", 200, R"({"skipped":"not_enough_data"})");
  backend_->script_insight("peak_hour", 200, R"({"insight":"Mornings."})");
  // Unlike the summary, the peak hour counts rows of earlier weeks: 3 and 7 make the ten it needs,
  // while the 3 alone are enough for the summary.
  store_events(3, 7);
  EXPECT_FALSE(maybe_generate_insights());  // the summary is still due
  EXPECT_EQ(asked("peak_hour"), 1u);
  EXPECT_TRUE(log_.contains("Peak-hour insight generated (server AI)"));
  EXPECT_TRUE(posted_.empty());
  // Only the kind that was handled is recorded. The summary was skipped for lack of data, so its
  // week must not appear, or it would not be asked again in this week.
  EXPECT_EQ(state(), (json{{"peak_hour_week", "2026-W01"}}));

  maybe_generate_insights();  // the summary is asked again, the peak hour is not
  EXPECT_EQ(asked("weekly_summary"), 2u);
  EXPECT_EQ(asked("peak_hour"), 1u);
}

TEST_F(InsightTest, RepliesThatCountAsHandled) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool recorded;
  };
  const Case cases[] = {
      {"skipped other", 200, R"({"skipped":"disabled"})", true},
      {"empty object", 200, "{}", true},
      {"array", 200, "[1,2]", true},
      {"handled without insight", 200, R"({"insight":""})", true},
      {"error member", 200, R"({"error":"model overloaded"})", false},
      {"not enough data", 200, R"({"skipped":"not_enough_data"})", false},
      {"not JSON", 200, "<html>", false},
      {"server error", 500, R"({"error":"boom"})", false},
  };
  // Three rows make only the summary due and keep the peak hour out, so the returned value depends
  // on the summary's reply alone.
  store_events(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the week recorded by an earlier case. With it in place the summary would count as
    // done and the scripted reply would never be fetched.
    std::filesystem::remove(home_.data_dir() / "insight_state.json");
    backend_->script_insight("weekly_summary", c.status, c.body);
    EXPECT_EQ(maybe_generate_insights(), c.recorded);
    EXPECT_EQ(state().contains("weekly_summary_week"), c.recorded);
  }
  // None of the replies carries a usable text, not even those recorded as handled. Recording a
  // week and posting a notification are separate steps.
  EXPECT_TRUE(posted_.empty());
  EXPECT_TRUE(log_.contains("generate-insight call failed (weekly_summary): "));
}

TEST_F(InsightTest, StateFileKeepsOtherMembersAndReplacesInvalidJson) {
  backend_->script_insight("weekly_summary", 200, "{}");
  store_events(3);
  std::filesystem::create_directories(home_.data_dir());
  // The recorded week is an old one, so the summary is due again. The temporary stream closes at
  // the end of the statement, and the text is on disk before the next call reads it.
  std::ofstream(home_.data_dir() / "insight_state.json")
      << R"({"note": "mine", "weekly_summary_week": "2025-W50"})";
  maybe_generate_insights();
  EXPECT_EQ(slurp(home_.data_dir() / "insight_state.json"),
            "{\n  \"note\": \"mine\",\n  \"weekly_summary_week\": \"2026-W01\"\n}");

  // Unreadable state counts as no state, so the summary is asked for again although it was done a
  // moment ago. The file is then written anew, and the note is gone with the broken content.
  std::ofstream(home_.data_dir() / "insight_state.json") << "{not json";
  maybe_generate_insights();
  EXPECT_EQ(state(), (json{{"weekly_summary_week", "2026-W01"}}));
}

TEST_F(InsightTest, StoreFailureAsksNothing) {
  store_events(3);
  std::filesystem::remove(home_.data_dir() / "events.db");
  // A directory in place of the database makes opening it fail. Without a count of rows nothing
  // may be requested, and the false result keeps the insights due.
  std::filesystem::create_directories(home_.data_dir() / "events.db");  // unopenable
  EXPECT_FALSE(maybe_generate_insights());
  EXPECT_EQ(backend_->count("POST", "/functions/"), 0u);
  EXPECT_TRUE(log_.contains("Insight generation failed: "));
}

TEST_F(InsightTest, SaveInsightInsertsOneRow) {
  // The type goes out by name, as "deep_work", and not as the number of the enumerator.
  cloud::save_insight(*account_, {cloud::InsightType::deep_work, "Nice focus."}, kUserId);
  const auto rows = backend_->rows("insights");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["user_id"], kUserId);
  EXPECT_EQ(rows[0]["type"], "deep_work");
  EXPECT_EQ(rows[0]["content"], "Nice focus.");
  EXPECT_TRUE(log_.contains("Saved insight type=deep_work to Supabase"));

  // Refused by row-level security, and by the column's type.
  cloud::save_insight(*account_, {cloud::InsightType::deep_work, "x"},
                      "0b0e0c0d-1a2b-4c3d-8e4f-5a6b7c8d9e0f");
  EXPECT_TRUE(log_.contains("Failed to save insight: HTTP 403 42501"));
  cloud::save_insight(*account_, {cloud::InsightType::deep_work, "x"}, "someone-else");
  EXPECT_TRUE(
      log_.contains("Failed to save insight: HTTP 400 22P02: invalid input syntax for type uuid: "
                    "\"someone-else\""));
  auto options = backend_options();
  // An empty address is noticed before any request is made, so the message speaks of settings and
  // not of a failed connection.
  options.url.clear();
  cloud::Backend unconfigured(options);
  cloud::save_insight(unconfigured, {cloud::InsightType::deep_work, "x"}, kUserId);
  EXPECT_TRUE(log_.contains("Supabase credentials not configured — skipping insight save"));
  EXPECT_EQ(backend_->rows("insights").size(), 1u);
}

}  // namespace
}  // namespace pemberlux::testing
