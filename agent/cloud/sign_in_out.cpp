// Signing in and out, for both the client (the service's requests) and the
// account (the stored session and its revoke): one sign-out, whoever asks.
#include <map>
#include <string>
#include <utility>

#include "agent/cloud/supabase_client.h"
#include "agent/support/log.h"

namespace pemberlux::cloud {

using nlohmann::json;

namespace {

constexpr auto logger = support::unit_logger<"supabase_client">;

// The service says the session behind an access token is gone.
bool session_gone(const std::string& code) {
  return code == "session_not_found" || code == "user_not_found";
}

// A session held for one revoke only: its refresh is never written back.
class MemoryStorage final : public Storage {
 public:
  std::optional<std::string> get_item(const std::string& key) override {
    const auto it = items_.find(key);
    return it == items_.end() ? std::nullopt : std::optional(it->second);
  }
  void set_item(const std::string& key, const std::string& value) override { items_[key] = value; }
  void remove_item(const std::string& key) override { items_.erase(key); }

 private:
  std::map<std::string, std::string> items_;
};

}  // namespace

SignInResult Client::sign_in_with_password(const std::string& email, const std::string& password) {
  support::HttpRequest req;
  req.method = "POST";
  req.url = options_.url + "/auth/v1/token?grant_type=password";
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + options_.anon_key}};
  req.body = json{{"email", email}, {"password", password}}.dump();
  // A refresh running in another process must not write its older session
  // over this one.
  std::lock_guard<std::mutex> g(refresh_mutex_);
  const auto file_lock = lock_session_file();
  const auto r = send(std::move(req));
  if (!r.ok()) throw BackendError::auth_reply(r);
  const json j = json::parse(r.body, nullptr, false);
  if (!j.is_object()) throw BackendError::unexpected_reply(r.status, "reply is not JSON");
  SignInResult result;
  if (j.contains("user") && j["user"].is_object() && j["user"].contains("id") &&
      j["user"]["id"].is_string()) {
    result.user_id = j["user"]["id"].get<std::string>();
  }
  if (detail::parse_session(j)) result.session = store_session_reply(r.body);
  return result;
}

void Client::sign_out() {
  std::lock_guard<std::mutex> g(refresh_mutex_);
  const auto file_lock = lock_session_file();
  auto s = load_session();
  if (!s) return;
  std::optional<BackendError> failure;
  try {
    // The service refuses an expired access token (403 bad_jwt) and the
    // session would live on: renew it first. A refused renewal means the
    // session is already gone there.
    s = current_session_locked();
  } catch (const BackendError& e) {
    if (e.rejected()) s.reset();
    // Otherwise try with the stored token all the same.
  }
  if (s) {
    try {
      support::HttpRequest req;
      req.method = "POST";
      req.url = options_.url + "/auth/v1/logout?scope=global";
      req.headers = {{"Authorization", "Bearer " + s->access_token}};
      const auto r = send(std::move(req));
      if (!r.ok() && r.status != 404) {
        auto e = BackendError::auth_reply(r);
        // A session the service no longer knows is as good as signed out.
        if (!session_gone(e.code())) failure = e;
      }
    } catch (const BackendError& e) {
      failure = e;
    }
  }
  options_.storage->remove_item(SESSION_STORAGE_KEY);
  if (failure) throw *failure;
}

std::optional<std::string> Backend::sign_in(const std::string& email, const std::string& password) {
  try {
    auto result = client()->sign_in_with_password(email, password);
    if (!result.session || !result.user_id) return std::nullopt;
    session_dead_ = false;
    logger()->info("Signed in to Supabase as {}", email);
    return result.user_id;
  } catch (const BackendError& e) {
    logger()->error("Sign-in failed: {}", e.what());
    // Only the service's own refusal means wrong credentials; an outage must
    // not be shown to the user as a wrong password.
    const long s = e.status();
    if (s != 400 && s != 401 && s != 403 && s != 422) throw;
  } catch (const std::exception& e) {
    logger()->error("Sign-in failed: {}", e.what());
    throw;
  }
  return std::nullopt;
}

std::optional<std::string> Backend::take_stored_session(std::chrono::milliseconds lock_wait) {
  std::unique_ptr<detail::SessionFileLock> lock;
  try {
    lock = std::make_unique<detail::SessionFileLock>(
        detail::session_lock_path(options_.session_file), lock_wait);
  } catch (const std::exception& e) {
    // Signing out must not wait for a holder that hangs: the removal is an
    // atomic replace, and a refresh that lands after it finds no user.
    logger()->warn("Removing the stored session without its lock: {}", e.what());
  }
  detail::FileStorage storage(options_.session_file);
  auto item = storage.get_item(SESSION_STORAGE_KEY);
  if (item) storage.remove_item(SESSION_STORAGE_KEY);
  {
    std::lock_guard<std::mutex> c(checked_lock_);
    checked_.reset();
  }
  return item;
}

std::optional<std::string> Backend::revoke(const std::string& session_item,
                                           const support::HttpTimeouts& timeouts) {
  try {
    auto storage = std::make_shared<MemoryStorage>();
    storage->set_item(SESSION_STORAGE_KEY, session_item);
    Client(client_options(storage, timeouts)).sign_out();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

void Backend::sign_out() {
  const auto item = take_stored_session();
  if (!item) return;
  if (const auto failure = revoke(*item, options_.timeouts)) {
    logger()->debug("Sign-out error (ignored): {}", *failure);
  }
}

}  // namespace pemberlux::cloud
