#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/support/clock.h"

namespace pemberlux::testing {

// One request as the backend received it.
struct RecordedRequest {
  std::string method;
  std::string path;                                // without the query
  std::string target;                              // path and raw query, as sent
  std::multimap<std::string, std::string> params;  // query, percent-decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer;  // "address:port" of the client's connection

  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
  std::optional<std::string> param(const std::string& name) const;
};

// A scripted misbehaviour of one route.
struct Fault {
  int status = 0;    // answer with this status and `body` instead of the route
  std::string body;  // sent as is (need not be JSON)
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // wait this long first, then go on
  bool stall = false;                  // hold the request until release_stalls() or the end
  bool close = false;                  // send the status line and headers, then drop the connection
  // Run the route first (its rows are stored, its tokens rotated), then
  // apply `close` or `delay` to the reply: the client never learns it worked.
  bool after_route = false;
  // An auth error rendered in the body format the request asked for:
  // `status` with this error code and `body` as the message.
  std::string auth_error_code;

  static Fault with_status(int status, std::string body,
                           std::string content_type = "application/json");
  static Fault not_json(int status = 200);
  static Fault stalled();
  static Fault closed();
  static Fault delayed(std::chrono::milliseconds delay);
  // Serve the request normally: a step of a per-request script.
  static Fault pass();
  // The route runs (rows stored), then the connection drops before the reply.
  static Fault stored_then_closed();
  // The route runs (rows stored), then the reply waits `delay`.
  static Fault stored_then_slow(std::chrono::milliseconds delay);
  static Fault auth_error(int status, std::string error_code, std::string message);
  // What the auth service answers when refreshes of one session pile up, and
  // when a client refreshes too often.
  static Fault refresh_conflict();
  static Fault rate_limited();
  // A seed's {"status", "body", "close", "stall", "delay_ms", "after_route",
  // "auth_error_code"}.
  static Fault from_json(const nlohmann::json& j);
};

// How the auth service stops honouring a user's sessions.
enum class SessionEnd {
  signed_out,  // logout: sessions and their refresh tokens are deleted
  expired,     // past the session time-box: refreshes answer session_expired
  orphaned,    // the session row is gone, its refresh tokens remain: session_not_found
};

// An HTTP server on 127.0.0.1 that speaks what the agent uses of the hosted
// backend (auth, tables, edge function), the Messages API and a static file
// host. Tokens are HS256 JWTs whose times come from the given clock, so a test
// that hands it a fake clock decides when they expire. Every method may be
// called from the test thread while requests run.
class TestBackend {
 public:
  // `seed`: {"users": [{"id", "email", "password", "banned"}], "projects": [...],
  // "clients": [...], "profiles": [...], "sessions": [...], "insights": [...]
  // (rows are typed and checked like inserts, ids are UUIDs),
  // "columns": {"<table>": [...]}, "column_types": {"<table>": {"<column>": "text"}},
  // "token_lifetime_seconds": n,
  // "refresh_token_reuse_interval_seconds": n (10 as the hosted service; 0 is
  // strict), "session_timebox_seconds": n, "session_inactivity_timeout_seconds": n,
  // "api_key": "...", "jwt_secret": "...", "publishable_key": "sb_publishable_...",
  // "models": [...] (the Messages API's known models),
  // "functions": {"<type>": {"status": n, "body": <json>}},
  // "faults": [{"method", "path", "times", ...Fault::from_json}]}. Port 0
  // picks a free port.
  explicit TestBackend(const nlohmann::json& seed = nlohmann::json::object(), int port = 0,
                       std::shared_ptr<const support::Clock> clock = support::system_clock());
  ~TestBackend();
  TestBackend(const TestBackend&) = delete;
  TestBackend& operator=(const TestBackend&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  int port() const;
  std::string anon_key() const;         // the legacy JWT key
  std::string publishable_key() const;  // the newer sb_publishable_ key; either is accepted
  std::string api_key() const;          // the Messages API key it accepts

  // Blocks until stop() (the standalone program).
  void wait();
  void stop();

  // ---- auth ----
  std::string add_user(const std::string& email, const std::string& password,
                       std::optional<std::string> id = std::nullopt);
  void set_token_lifetime(std::chrono::seconds lifetime);
  // Revokes every session of the user: their refresh tokens stop working.
  void revoke_sessions(const std::string& user_id);
  void end_sessions(const std::string& user_id, SessionEnd how);
  void ban_user(const std::string& user_id);
  // A signed access token for the user, expiring at `exp` (epoch seconds).
  std::string make_access_token(const std::string& user_id, long long exp) const;

  // ---- tables ----
  void set_columns(const std::string& table, const std::vector<std::string>& columns);
  // Typed and checked as an insert would be, without row-level security;
  // throws std::invalid_argument with the service's error body.
  void add_row(const std::string& table, nlohmann::json row);
  nlohmann::json rows(const std::string& table) const;

  // ---- edge function generate-insight: the reply for one type ----
  void script_insight(const std::string& type, int status, const std::string& body);

  // ---- Messages API ----
  void set_api_key(const std::string& key);
  void set_messages_text(const std::string& text);
  void set_messages_content(nlohmann::json content_blocks);

  // ---- static files (the update host) ----
  void serve_file(const std::string& path, std::string body,
                  std::string content_type = "application/octet-stream");

  // ---- faults: the first matching fault applies; `times` < 0 is forever ----
  void add_fault(const std::string& method, const std::string& path_prefix, Fault fault,
                 int times = -1);
  void clear_faults();
  void release_stalls();

  // ---- what was received ----
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& method,
                                        const std::string& path_prefix) const;
  std::size_t count(const std::string& method, const std::string& path_prefix) const;
  std::size_t connection_count() const;  // distinct client connections seen
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The seed used by tests that need nothing special: one user with a project,
// a client and a profile (tests/data/backend_seed.json holds the same).
nlohmann::json default_seed();
// The typed columns of the hosted tables, which the backend's migrations must
// create alike: {"<table>": [{"name", "type" (as Postgres names it),
// "not_null", "default" (its SQL or null), "one_of", "min", "max",
// "references" (the table the column's key points to, paired with the
// owner)}]}.
nlohmann::json table_schema();
// The columns of the backend's `sessions` table unless a seed says otherwise.
std::vector<std::string> default_session_columns();

}  // namespace pemberlux::testing
