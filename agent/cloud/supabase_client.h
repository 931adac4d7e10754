#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/cloud/backend_error.h"
#include "agent/cloud/session_file.h"
#include "agent/platform/settings.h"
#include "agent/support/clock.h"
#include "agent/support/file_stamp.h"
#include "agent/support/http_client.h"
#include "agent/support/paths.h"

namespace pemberlux::cloud {

// The persisted auth session.
struct Session {
  std::string access_token;
  std::string refresh_token;
  std::optional<long long> expires_at;  // epoch seconds
  std::optional<std::string> user_id;
  std::string email;
};

struct SignInResult {
  std::optional<Session> session;
  std::optional<std::string> user_id;
};

// The hosted backend: auth, tables under row-level security, edge functions.
// Any thread; every call blocks for its request and throws BackendError on
// failure. The client never refreshes on its own in the background: a stored
// session is refreshed only when it has expired on reading it, or when asked.
class Client {
 public:
  struct Options {
    std::string url;
    std::string anon_key;
    std::shared_ptr<Storage> storage;
    support::HttpTimeouts timeouts;
    std::shared_ptr<const support::Clock> clock;  // empty: the machine's
    // Locked (flock) around every read-refresh-write of the stored session,
    // so that no other process's sign-in or refresh falls in between; empty:
    // no file lock.
    std::filesystem::path session_lock_file;
    // Named in the User-Agent; empty: the version built.
    std::string agent_version;
  };
  // Throws std::invalid_argument for an empty key or a URL that is not
  // https:// (plain http:// is allowed to loopback only).
  explicit Client(Options options);

  SignInResult sign_in_with_password(const std::string& email, const std::string& password);
  // The stored session, refreshed first when it has expired; nothing when
  // none is stored.
  std::optional<Session> get_session();
  // Renews the stored session; the rotated session is stored before it is
  // returned.
  Session refresh_session();
  // Revokes the session at the service (failures other than a refused token
  // reach the caller) and always drops it from the storage.
  void sign_out();

  // At most one row: `columns` as "a, b, c", equality filters in order.
  std::optional<nlohmann::ordered_json> select_one(
      const std::string& table, const std::string& columns,
      const std::vector<std::pair<std::string, std::string>>& filters);
  // Every row: `columns` as "a, b, c", each filter a column and a PostgREST
  // operator with its value ("eq.x", "in.(\"a\",\"b\")"), in order.
  nlohmann::ordered_json select_all(
      const std::string& table, const std::string& columns,
      const std::vector<std::pair<std::string, std::string>>& filters);
  // One request for all `rows` (a JSON array or object). Succeeds only on
  // the documented reply, 201; a 4xx is a refusal, anything else (and a
  // transport failure after sending) throws with outcome_unknown().
  void insert(const std::string& table, const nlohmann::ordered_json& rows);
  // Calls an edge function with a JSON body; the reply's bytes.
  std::string invoke(const std::string& function, const nlohmann::ordered_json& body);

  // The clock that says when the session expires.
  const support::Clock& clock() const { return *options_.clock; }

 private:
  std::optional<Session> load_session();
  // The stored session, renewed when it is about to expire; the caller holds
  // the session locks.
  std::optional<Session> current_session_locked();
  Session store_session_reply(const std::string& body);
  Session refresh_with(const std::string& refresh_token);
  std::string bearer_token();
  support::HttpResponse send(support::HttpRequest request);
  // The session file's lock, or nothing when none is configured.
  std::unique_ptr<detail::SessionFileLock> lock_session_file() const;

  Options options_;
  support::HttpClient http_;
  std::mutex refresh_mutex_;
};

// The user's account at the hosted backend: one client, built on first use
// from the options (again after a failed build), whether the service has
// refused the session, and the session refresh serialised across threads.
// Any thread. Start-up builds one from the settings; tests build their own.
class Backend {
 public:
  struct Options {
    std::string url;
    std::string anon_key;
    // Where the session is kept (session.json in the data folder).
    std::filesystem::path session_file;
    support::HttpTimeouts timeouts;
    std::shared_ptr<const support::Clock> clock;  // empty: the machine's
    // Named in the User-Agent; empty: the version built.
    std::string agent_version;
  };
  // The settings' backend URL, key and version, and the data folder's
  // session file.
  static Options from_settings(const platform::Settings& settings, const support::DataDir& dir);

  explicit Backend(Options options);

  // Throws (std::invalid_argument) when the client cannot be built from the
  // options; the next call tries again.
  std::shared_ptr<Client> client();
  // The signed-in user's id from the stored session (refreshed when expired),
  // or nothing; failures are logged.
  std::optional<std::string> current_user_id();
  bool is_signed_in();
  bool is_session_dead() const;
  // True when a valid session is available afterwards; refreshes it when it
  // expires within 300 s or has no known expiry. Serialised across threads,
  // the network wait included. `on_session_dead` runs once, when this call
  // finds the session refused (its failures are logged). Blocks; only a
  // failure to build the client throws.
  bool ensure_session(const std::function<void()>& on_session_dead = {});
  // The user id, or nothing when the service refused the e-mail or password
  // (logged). Clears the dead flag on success. Any other failure (network,
  // time-out, 5xx, a reply that is not JSON) is logged and reaches the caller.
  std::optional<std::string> sign_in(const std::string& email, const std::string& password);
  // Ends the dead state after a sign-in made by another process.
  void clear_session_dead();
  // True when a session is stored (valid or not); reads the session file only.
  bool has_stored_session() const;
  // Signs out at the service (errors ignored) and removes the stored session.
  void sign_out();
  // Removes the stored session from the session file at once, waiting for
  // its lock at most `lock_wait` (then removing it all the same); the
  // session's item, to revoke, or nothing when none was stored.
  std::optional<std::string> take_stored_session(
      std::chrono::milliseconds lock_wait = std::chrono::seconds(45));
  // Ends a session taken out of the file at the service, within `timeouts`
  // per request; a refresh it needs first is kept in memory only. Why the
  // service could not be told, or nothing when it was.
  std::optional<std::string> revoke(const std::string& session_item,
                                    const support::HttpTimeouts& timeouts);
  // Marks the session refused; `on_session_dead` runs on the first mark only.
  void mark_session_dead(const std::function<void()>& on_session_dead = {});

  const Options& options() const { return options_; }

 private:
  // A client of this account's service keeping its session in `storage`.
  Client::Options client_options(std::shared_ptr<Storage> storage,
                                 const support::HttpTimeouts& timeouts) const;

  Options options_;
  std::mutex client_lock_;  // guards client_
  std::shared_ptr<Client> client_;
  std::mutex refresh_lock_;
  std::atomic<bool> session_dead_{false};
  // The session file as it was when a session valid until `valid_until`
  // was last read from it: while the file stays so and that time is far,
  // the periodic check reads nothing.
  struct Checked {
    support::FileStamp file;
    std::int64_t valid_until = 0;
  };
  mutable std::mutex checked_lock_;
  std::optional<Checked> checked_;  // under checked_lock_
  std::optional<Checked> checked() const;
};

namespace detail {

inline constexpr int REFRESH_MARGIN_SECONDS = 300;

// The session in an auth reply or a stored item; nothing when it holds none.
std::optional<Session> parse_session(const nlohmann::json& j);

}  // namespace detail

}  // namespace pemberlux::cloud
