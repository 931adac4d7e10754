#include "agent/cloud/supabase_client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "agent/support/atomic_file.h"
#include "agent/support/clock.h"
#include "agent/support/json_text.h"
#include "agent/support/log.h"
#include "agent/support/paths.h"

namespace pemberlux::supabase_client {

using nlohmann::json;

namespace {

constexpr auto logger = log::unit_logger<"supabase_client">;

// A stored session this close to its expiry is renewed before use, so a
// request never goes out with a token that dies on the way.
constexpr long long kExpiryMarginSeconds = 10;

// Auth errors that mean the session or its refresh token is gone for good.
// The service answers a signed token it did not issue with validation_failed,
// and an empty one with {"error": "invalid_request"}: retrying either can
// never succeed.
constexpr std::array<std::string_view, 9> kRejectionCodes = {"refresh_token_not_found",
                                                             "refresh_token_already_used",
                                                             "session_not_found",
                                                             "session_expired",
                                                             "user_banned",
                                                             "user_not_found",
                                                             "invalid_grant",
                                                             "validation_failed",
                                                             "invalid_request"};

// The service says the session behind an access token is gone.
bool session_gone(const std::string& code) {
  return code == "session_not_found" || code == "user_not_found";
}

std::string excerpt(const std::string& text) {
  constexpr size_t kMax = 200;
  return text.size() <= kMax ? text : text.substr(0, kMax) + "…";
}

std::string member_text(const json& body, const char* name) {
  if (!body.is_object() || !body.contains(name)) return "";
  const json& v = body[name];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// The failure of a non-2xx auth reply. Only a 400/401/403 whose error code
// names the refresh token or the session is a rejection.
BackendError auth_failure(const support::HttpResponse& r) {
  const json body = json::parse(r.body, nullptr, false);
  if (!body.is_object()) {
    return BackendError("HTTP " + std::to_string(r.status) + ": reply is not JSON", r.status);
  }
  std::string code = member_text(body, "error_code");
  if (code.empty()) code = member_text(body, "error");
  // Clients that send X-Supabase-Api-Version get the code as `code`.
  if (code.empty() && body.contains("code") && body["code"].is_string()) {
    code = body["code"].get<std::string>();
  }
  std::string msg = member_text(body, "msg");
  if (msg.empty()) msg = member_text(body, "error_description");
  if (msg.empty()) msg = member_text(body, "message");
  const bool named =
      std::find(kRejectionCodes.begin(), kRejectionCodes.end(), code) != kRejectionCodes.end();
  const bool rejected = named && (r.status == 400 || r.status == 401 || r.status == 403);
  std::string text = "HTTP " + std::to_string(r.status);
  if (!code.empty()) text += " " + code;
  return BackendError(text + ": " + excerpt(msg), r.status, rejected, code);
}

// The column an insert named that the table lacks: PostgREST's schema cache
// ("Could not find the 'X' column of 'Y' ...") or Postgres itself
// ("column \"X\" of relation \"Y\" does not exist").
std::string missing_column(const std::string& code, const std::string& message) {
  char quote = 0;
  if (code == "PGRST204") quote = '\'';
  if (code == "42703") quote = '"';
  if (!quote) return "";
  const auto open = message.find(quote);
  if (open == std::string::npos) return "";
  const auto close = message.find(quote, open + 1);
  if (close == std::string::npos) return "";
  return message.substr(open + 1, close - open - 1);
}

// The failure of a non-2xx table or function reply.
BackendError rest_failure(const support::HttpResponse& r) {
  const json body = json::parse(r.body, nullptr, false);
  if (!body.is_object()) {
    return BackendError("HTTP " + std::to_string(r.status) + ": reply is not JSON", r.status);
  }
  std::string text = "HTTP " + std::to_string(r.status);
  const std::string code = member_text(body, "code");
  if (!code.empty()) text += " " + code;
  std::string msg = member_text(body, "message");
  if (msg.empty()) msg = member_text(body, "msg");
  if (msg.empty()) msg = member_text(body, "error");
  text += ": " + excerpt(msg);
  const std::string details = member_text(body, "details");
  if (!details.empty() && details != "null") text += " (" + excerpt(details) + ")";
  return BackendError(text, r.status, false, code, missing_column(code, msg));
}

std::optional<Session> parse_session(const json& j) {
  if (!j.is_object() || !j.contains("access_token") || !j["access_token"].is_string() ||
      !j.contains("refresh_token") || !j["refresh_token"].is_string()) {
    return std::nullopt;
  }
  Session s;
  s.access_token = j["access_token"].get<std::string>();
  s.refresh_token = j["refresh_token"].get<std::string>();
  if (j.contains("expires_at") && j["expires_at"].is_number()) {
    s.expires_at = j["expires_at"].get<long long>();
  }
  if (j.contains("user") && j["user"].is_object()) {
    const json& u = j["user"];
    if (u.contains("id") && u["id"].is_string()) s.user_id = u["id"].get<std::string>();
    if (u.contains("email") && u["email"].is_string()) s.email = u["email"].get<std::string>();
  }
  return s;
}

long long now_seconds(const support::Clock& clock) {
  return static_cast<long long>(clock.epoch_seconds());
}

std::string strip_blanks(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t') out.push_back(c);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- Client

Client::Client(Options options)
    : options_(std::move(options)), http_(support::user_agent(options_.agent_version)) {
  while (!options_.url.empty() && options_.url.back() == '/') options_.url.pop_back();
  if (options_.url.empty()) throw std::invalid_argument("SUPABASE_URL is empty");
  if (options_.anon_key.empty()) throw std::invalid_argument("SUPABASE_ANON_KEY is empty");
  if (!support::url_allowed(options_.url)) {
    throw std::invalid_argument("SUPABASE_URL must be an https:// URL");
  }
  if (!options_.storage) throw std::invalid_argument("no session storage");
  if (!options_.clock) options_.clock = support::system_clock();
}

support::HttpResponse Client::send(support::HttpRequest request) {
  request.timeouts = options_.timeouts;
  request.headers.emplace_back("apikey", options_.anon_key);
  try {
    return http_.send(request);
  } catch (const support::HttpTransportError& e) {
    throw BackendError(e.what(), 0, false, {}, {}, e.request_sent());
  }
}

std::unique_ptr<detail::SessionFileLock> Client::lock_session_file() const {
  if (options_.session_lock_file.empty()) return nullptr;
  return std::make_unique<detail::SessionFileLock>(options_.session_lock_file);
}

std::optional<Session> Client::load_session() {
  auto text = options_.storage->get_item(SESSION_STORAGE_KEY);
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text, nullptr, false);
  return parse_session(parsed);
}

Session Client::store_session_reply(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  auto session = parse_session(j);
  if (!session) throw BackendError("auth reply holds no session");
  if (!j.contains("expires_at") && j.contains("expires_in") && j["expires_in"].is_number()) {
    j["expires_at"] = now_seconds(*options_.clock) + j["expires_in"].get<long long>();
    session->expires_at = j["expires_at"].get<long long>();
  }
  options_.storage->set_item(SESSION_STORAGE_KEY, j.dump());
  return *session;
}

Session Client::refresh_with(const std::string& refresh_token) {
  support::HttpRequest req;
  req.method = "POST";
  req.url = options_.url + "/auth/v1/token?grant_type=refresh_token";
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + options_.anon_key}};
  req.body = json{{"refresh_token", refresh_token}}.dump();
  const auto r = send(std::move(req));
  if (!r.ok()) throw auth_failure(r);
  return store_session_reply(r.body);
}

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
  if (!r.ok()) throw auth_failure(r);
  const json j = json::parse(r.body, nullptr, false);
  if (!j.is_object())
    throw BackendError("HTTP " + std::to_string(r.status) + ": reply is not JSON", r.status);
  SignInResult result;
  if (j.contains("user") && j["user"].is_object() && j["user"].contains("id") &&
      j["user"]["id"].is_string()) {
    result.user_id = j["user"]["id"].get<std::string>();
  }
  if (parse_session(j)) result.session = store_session_reply(r.body);
  return result;
}

std::optional<Session> Client::get_session() {
  auto s = load_session();
  if (!s) return std::nullopt;
  if (!s->expires_at || *s->expires_at > now_seconds(*options_.clock) + kExpiryMarginSeconds)
    return s;
  std::lock_guard<std::mutex> g(refresh_mutex_);
  const auto file_lock = lock_session_file();
  return current_session_locked();
}

std::optional<Session> Client::current_session_locked() {
  // Another thread or process may have renewed it (or signed in) meanwhile.
  auto s = load_session();
  if (!s) return std::nullopt;
  if (s->expires_at && *s->expires_at > now_seconds(*options_.clock) + kExpiryMarginSeconds)
    return s;
  return refresh_with(s->refresh_token);
}

Session Client::refresh_session() {
  std::lock_guard<std::mutex> g(refresh_mutex_);
  const auto file_lock = lock_session_file();
  auto s = load_session();
  if (!s) throw BackendError("no stored session to refresh");
  return refresh_with(s->refresh_token);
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
        auto e = auth_failure(r);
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

std::string Client::bearer_token() {
  auto s = get_session();
  return s ? s->access_token : options_.anon_key;
}

std::optional<nlohmann::ordered_json> Client::select_one(
    const std::string& table, const std::string& columns,
    const std::vector<std::pair<std::string, std::string>>& filters) {
  std::string url = options_.url + "/rest/v1/" + support::url_encode(table) +
                    "?select=" + support::url_encode(strip_blanks(columns));
  for (const auto& [column, value] : filters) {
    url += "&" + support::url_encode(column) + "=eq." + support::url_encode(value);
  }
  url += "&limit=1";
  support::HttpRequest req;
  req.url = std::move(url);
  req.headers = {{"Authorization", "Bearer " + bearer_token()}, {"Accept", "application/json"}};
  const auto r = send(std::move(req));
  if (!r.ok()) throw rest_failure(r);
  const auto rows = nlohmann::ordered_json::parse(r.body, nullptr, false);
  if (!rows.is_array())
    throw BackendError("HTTP " + std::to_string(r.status) + ": reply is not a JSON array",
                       r.status);
  if (rows.empty()) return std::nullopt;
  if (!rows[0].is_object()) throw BackendError("row is not a JSON object", r.status);
  return rows[0];
}

nlohmann::ordered_json Client::select_all(
    const std::string& table, const std::string& columns,
    const std::vector<std::pair<std::string, std::string>>& filters) {
  std::string url = options_.url + "/rest/v1/" + support::url_encode(table) +
                    "?select=" + support::url_encode(strip_blanks(columns));
  for (const auto& [column, op] : filters) {
    url += "&" + support::url_encode(column) + "=" + support::url_encode(op);
  }
  support::HttpRequest req;
  req.url = std::move(url);
  req.headers = {{"Authorization", "Bearer " + bearer_token()}, {"Accept", "application/json"}};
  const auto r = send(std::move(req));
  if (!r.ok()) throw rest_failure(r);
  auto rows = nlohmann::ordered_json::parse(r.body, nullptr, false);
  if (!rows.is_array())
    throw BackendError("HTTP " + std::to_string(r.status) + ": reply is not a JSON array",
                       r.status);
  return rows;
}

void Client::insert(const std::string& table, const nlohmann::ordered_json& rows) {
  support::HttpRequest req;
  req.method = "POST";
  req.url = options_.url + "/rest/v1/" + support::url_encode(table);
  req.headers = {{"Authorization", "Bearer " + bearer_token()},
                 {"Content-Type", "application/json"},
                 {"Prefer", "return=minimal"}};
  req.body = rows.dump();
  req.send_once = true;
  const auto r = send(std::move(req));
  if (r.status == 201) return;
  // A 4xx is the table's refusal: nothing was stored.
  if (r.status >= 400 && r.status < 500) throw rest_failure(r);
  const BackendError e = r.ok() ? BackendError("HTTP " + std::to_string(r.status) +
                                                   ": not the reply to an insert (201 expected)",
                                               r.status)
                                : rest_failure(r);
  throw BackendError(e.what(), e.status(), false, e.code(), e.missing_column(), true);
}

std::string Client::invoke(const std::string& function, const nlohmann::ordered_json& body) {
  support::HttpRequest req;
  req.method = "POST";
  req.url = options_.url + "/functions/v1/" + support::url_encode(function);
  req.headers = {{"Authorization", "Bearer " + bearer_token()},
                 {"Content-Type", "application/json"}};
  req.body = body.dump();
  const auto r = send(std::move(req));
  if (!r.ok()) throw rest_failure(r);
  return r.body;
}

// ---------------------------------------------------------------- storage

namespace detail {

std::filesystem::path session_lock_path(const std::filesystem::path& session_file) {
  return session_file.parent_path() / (session_file.filename().string() + ".lock");
}

SessionFileLock::SessionFileLock(const std::filesystem::path& lock_file,
                                 std::chrono::milliseconds wait) {
  // The session file itself is replaced by a rename on every write, so the
  // lock lives on a file of its own that is never replaced.
  support::ensure_private_dir(lock_file.parent_path());
  fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    throw BackendError("cannot open " + lock_file.filename().string() + ": " +
                       std::strerror(errno));
  }
  // Bounded: a holder that hangs (stopped, not killed) must not hold this
  // process for ever; its request has a time-out well under the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd_);
      fd_ = -1;
      throw BackendError(err == EWOULDBLOCK
                             ? "the stored session is held by another Pemberlux process"
                             : "cannot lock " + lock_file.filename().string() + ": " +
                                   std::strerror(err));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SessionFileLock::~SessionFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

namespace {
support::ordered_json read_items(const std::filesystem::path& path) {
  auto text = support::read_file(path);
  if (!text) return support::ordered_json::object();
  auto parsed = support::parse_json(*text);
  // Valid JSON that is not an object counts as empty too: the next write
  // replaces it.
  if (!parsed || !parsed->is_object()) return support::ordered_json::object();
  return *parsed;
}

void write_items(const std::filesystem::path& path, const support::ordered_json& items) {
  support::ensure_private_dir(path.parent_path());
  support::write_file_atomic(path, support::dump_one_line(items), 0600);
}
}  // namespace

std::optional<std::string> FileStorage::get_item(const std::string& key) {
  const auto items = read_items(path_);
  auto it = items.find(key);
  if (it == items.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void FileStorage::set_item(const std::string& key, const std::string& value) {
  auto items = read_items(path_);
  items[key] = value;
  write_items(path_, items);
}

void FileStorage::remove_item(const std::string& key) {
  auto items = read_items(path_);
  if (!items.contains(key)) return;
  items.erase(key);
  write_items(path_, items);
}

}  // namespace detail

// ---------------------------------------------------------------- Backend

Backend::Options Backend::from_settings(const platform::Settings& settings,
                                        const support::DataDir& dir) {
  Options options;
  options.url = settings.supabase_url;
  options.anon_key = settings.supabase_anon_key;
  options.agent_version = settings.agent_version;
  options.session_file = dir.file("session.json");
  return options;
}

Backend::Backend(Options options) : options_(std::move(options)) {}

std::shared_ptr<Client> Backend::client() {
  std::lock_guard<std::mutex> g(client_lock_);
  if (!client_) {
    Client::Options options;
    options.url = options_.url;
    options.anon_key = options_.anon_key;
    options.storage = std::make_shared<detail::FileStorage>(options_.session_file);
    options.timeouts = options_.timeouts;
    options.clock = options_.clock;
    options.session_lock_file = detail::session_lock_path(options_.session_file);
    options.agent_version = options_.agent_version;
    client_ = std::make_shared<Client>(std::move(options));
  }
  return client_;
}

void Backend::mark_session_dead(const std::function<void()>& on_session_dead) {
  if (session_dead_.exchange(true)) return;
  logger()->error("Supabase session is dead — sign-in required");
  if (!on_session_dead) return;
  try {
    on_session_dead();
  } catch (const std::exception& e) {
    logger()->debug("on_session_dead handler error: {}", e.what());
  } catch (...) {
    logger()->debug("on_session_dead handler error: {}", "unknown error");
  }
}

std::optional<std::string> Backend::current_user_id() {
  try {
    auto session = client()->get_session();
    if (session && session->user_id) return session->user_id;
  } catch (const std::exception& e) {
    logger()->error("Failed to read Supabase session: {}", e.what());
  }
  return std::nullopt;
}

bool Backend::is_signed_in() {
  return current_user_id().has_value();
}

bool Backend::is_session_dead() const {
  return session_dead_.load();
}

std::optional<Backend::Checked> Backend::checked() const {
  std::lock_guard<std::mutex> g(checked_lock_);
  return checked_;
}

bool Backend::ensure_session(const std::function<void()>& on_session_dead) {
  auto client = this->client();
  std::lock_guard<std::mutex> g(refresh_lock_);

  // Stamped before the read: a change made during it is read next time.
  const auto file = support::file_stamp(options_.session_file);
  if (auto c = checked(); c && c->file == file &&
                          static_cast<double>(c->valid_until) - client->clock().epoch_seconds() >
                              detail::REFRESH_MARGIN_SECONDS) {
    return true;
  }
  {
    std::lock_guard<std::mutex> c(checked_lock_);
    checked_.reset();
  }

  std::optional<Session> session;
  try {
    session = client->get_session();
  } catch (const BackendError& e) {
    if (e.rejected()) {
      logger()->error("get_session rejected (sign-in required): {}", e.what());
      mark_session_dead(on_session_dead);
    } else {
      logger()->error("get_session failed (will retry): {}", e.what());
    }
    return false;
  } catch (const std::exception& e) {
    logger()->error("get_session failed (will retry): {}", e.what());
    return false;
  }
  if (!session) return false;

  if (session->expires_at) {
    const double left = static_cast<double>(*session->expires_at) - client->clock().epoch_seconds();
    if (left > detail::REFRESH_MARGIN_SECONDS) {
      std::lock_guard<std::mutex> c(checked_lock_);
      checked_ = Checked{file, *session->expires_at};
      return true;
    }
  }

  try {
    client->refresh_session();
    logger()->info("Supabase session refreshed");
    return true;
  } catch (const BackendError& e) {
    if (e.rejected()) {
      logger()->error("Session refresh rejected (sign-in required): {}", e.what());
      mark_session_dead(on_session_dead);
    } else {
      logger()->error("Session refresh failed (will retry): {}", e.what());
    }
  } catch (const std::exception& e) {
    logger()->error("Session refresh failed (will retry): {}", e.what());
  }
  return false;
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

void Backend::clear_session_dead() {
  session_dead_ = false;
}

bool Backend::has_stored_session() const {
  if (auto c = checked(); c && c->file == support::file_stamp(options_.session_file)) return true;
  return detail::FileStorage(options_.session_file).get_item(SESSION_STORAGE_KEY).has_value();
}

namespace {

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
    Client::Options options;
    options.url = options_.url;
    options.anon_key = options_.anon_key;
    options.storage = storage;
    options.timeouts = timeouts;
    options.clock = options_.clock;
    options.agent_version = options_.agent_version;
    Client(std::move(options)).sign_out();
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

}  // namespace pemberlux::supabase_client
