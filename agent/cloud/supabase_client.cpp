/*
 * Sends the backend's auth, table and function requests and keeps the stored session fit for use.
 * A table or function request takes its bearer token from the stored session, which is renewed
 * first when it is near its expiry, and goes out through one send function that adds the key and
 * the time-outs. Code that renews takes refresh_mutex_ first and the session file's lock second,
 * then reads the storage again, since another holder may have replaced the tokens meanwhile. A
 * renewed session is written to the storage before anyone gets it.
 */
#include "agent/cloud/supabase_client.h"

#include <string>
#include <utility>

#include "agent/support/clock.h"
#include "agent/support/paths.h"

namespace pemberlux::cloud {

using nlohmann::json;

namespace {

// A stored session this close to its expiry is renewed before use, so a
// request never goes out with a token that dies on the way.
constexpr long long kExpiryMarginSeconds = 10;

long long now_seconds(const support::Clock& clock) {
  return static_cast<long long>(clock.epoch_seconds());
}

// Turns "a, b, c" into "a,b,c" for the select parameter. Spaces and tabs go wherever they stand,
// so a column name cannot contain one.
std::string strip_blanks(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t') out.push_back(c);
  }
  return out;
}

}  // namespace

// Both tokens must be strings, or there is no session; the other fields are optional and stay
// unset when missing or of another type. The discarded value that a non-throwing json::parse gives
// for bad text is no object, so callers may pass it on unchecked.
std::optional<Session> detail::parse_session(const json& j) {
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

// ---------------------------------------------------------------- Client

Client::Client(Options options)
    : options_(std::move(options)), http_(support::user_agent(options_.agent_version)) {
  while (!options_.url.empty() && options_.url.back() == '/') options_.url.pop_back();
  // Checked after the trailing slashes are cut, so a URL of slashes alone counts as empty too.
  if (options_.url.empty()) throw std::invalid_argument("SUPABASE_URL is empty");
  if (options_.anon_key.empty()) throw std::invalid_argument("SUPABASE_ANON_KEY is empty");
  if (!support::url_allowed(options_.url)) {
    throw std::invalid_argument("SUPABASE_URL must be an https:// URL");
  }
  if (!options_.storage) throw std::invalid_argument("no session storage");
  // The expiry checks and clock() dereference this pointer without a test.
  if (!options_.clock) options_.clock = support::system_clock();
}

// Throws for transport failures only: an HTTP error status comes back as a normal reply, so each
// caller has to check it. Time-outs set on the request are overwritten.
support::HttpResponse Client::send(support::HttpRequest request) {
  request.timeouts = options_.timeouts;
  request.headers.emplace_back("apikey", options_.anon_key);
  try {
    return http_.send(request);
  } catch (const support::HttpTransportError& e) {
    throw BackendError::transport(e.what(), e.request_sent());
  }
}

// The caller keeps the result alive until its write is done, because destroying it releases the
// lock.
std::unique_ptr<detail::SessionFileLock> Client::lock_session_file() const {
  if (options_.session_lock_file.empty()) return nullptr;
  return std::make_unique<detail::SessionFileLock>(options_.session_lock_file);
}

// A missing item, unreadable JSON and an item without both tokens all look the same to callers:
// nobody is signed in.
std::optional<Session> Client::load_session() {
  auto text = options_.storage->get_item(SESSION_STORAGE_KEY);
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text, nullptr, false);
  return detail::parse_session(parsed);
}

// Called with both session locks held, as it replaces the stored item.
Session Client::store_session_reply(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  auto session = detail::parse_session(j);
  if (!session) throw BackendError::transient("auth reply holds no session");
  // expires_in counts from the reply, so it means nothing once stored; it is made absolute here.
  // With the clock at 1000 and expires_in 3600, expires_at becomes 4600.
  if (!j.contains("expires_at") && j.contains("expires_in") && j["expires_in"].is_number()) {
    j["expires_at"] = now_seconds(*options_.clock) + j["expires_in"].get<long long>();
    session->expires_at = j["expires_at"].get<long long>();
  }
  options_.storage->set_item(SESSION_STORAGE_KEY, j.dump());
  return *session;
}

// Uses the anon key as bearer, since the access token may have expired. A refused renewal throws
// before the storage is touched, so the old item stays.
Session Client::refresh_with(const std::string& refresh_token) {
  support::HttpRequest req;
  req.method = "POST";
  req.url = options_.url + "/auth/v1/token?grant_type=refresh_token";
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + options_.anon_key}};
  req.body = json{{"refresh_token", refresh_token}}.dump();
  const auto r = send(std::move(req));
  if (!r.ok()) throw BackendError::auth_reply(r);
  return store_session_reply(r.body);
}

std::optional<Session> Client::get_session() {
  auto s = load_session();
  if (!s) return std::nullopt;
  // This first check takes no lock, so requests with a fresh token do not wait for a refresh
  // elsewhere. An expires_at of 4600 is good up to 4589 and renewed from 4590. An unknown expiry
  // passes as valid here.
  if (!s->expires_at || *s->expires_at > now_seconds(*options_.clock) + kExpiryMarginSeconds)
    return s;
  std::lock_guard<std::mutex> g(refresh_mutex_);
  const auto file_lock = lock_session_file();
  return current_session_locked();
}

// Takes no lock itself: refresh_mutex_ is not recursive, and sign_out calls this while holding it.
std::optional<Session> Client::current_session_locked() {
  // Another thread or process may have renewed it (or signed in) meanwhile.
  auto s = load_session();
  if (!s) return std::nullopt;
  // Unlike in get_session, an unknown expiry leads to a renewal here.
  if (s->expires_at && *s->expires_at > now_seconds(*options_.clock) + kExpiryMarginSeconds)
    return s;
  return refresh_with(s->refresh_token);
}

// Renews whatever the expiry says. The refresh token is read under the locks, so it is the latest
// one stored.
Session Client::refresh_session() {
  std::lock_guard<std::mutex> g(refresh_mutex_);
  const auto file_lock = lock_session_file();
  auto s = load_session();
  if (!s) throw BackendError::transient("no stored session to refresh");
  return refresh_with(s->refresh_token);
}

// With no session the request goes out under the anon key, and row-level security decides what it
// may see. May block for a refresh and throw its failure.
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
  // No order is requested, so when several rows match, which one comes back is up to the service.
  url += "&limit=1";
  support::HttpRequest req;
  req.url = std::move(url);
  req.headers = {{"Authorization", "Bearer " + bearer_token()}, {"Accept", "application/json"}};
  const auto r = send(std::move(req));
  if (!r.ok()) throw BackendError::rest_reply(r);
  const auto rows = nlohmann::ordered_json::parse(r.body, nullptr, false);
  if (!rows.is_array()) throw BackendError::unexpected_reply(r.status, "reply is not a JSON array");
  if (rows.empty()) return std::nullopt;
  if (!rows[0].is_object())
    throw BackendError::unexpected_reply(r.status, "row is not a JSON object");
  return rows[0];
}

nlohmann::ordered_json Client::select_all(
    const std::string& table, const std::string& columns,
    const std::vector<std::pair<std::string, std::string>>& filters) {
  std::string url = options_.url + "/rest/v1/" + support::url_encode(table) +
                    "?select=" + support::url_encode(strip_blanks(columns));
  // Here the caller supplies the operator: "eq.x" is sent as given, whereas select_one puts "eq."
  // before a bare value.
  for (const auto& [column, op] : filters) {
    url += "&" + support::url_encode(column) + "=" + support::url_encode(op);
  }
  support::HttpRequest req;
  req.url = std::move(url);
  req.headers = {{"Authorization", "Bearer " + bearer_token()}, {"Accept", "application/json"}};
  const auto r = send(std::move(req));
  if (!r.ok()) throw BackendError::rest_reply(r);
  auto rows = nlohmann::ordered_json::parse(r.body, nullptr, false);
  if (!rows.is_array()) throw BackendError::unexpected_reply(r.status, "reply is not a JSON array");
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
  // An insert is not idempotent: repeating one that was already carried out could store the rows
  // twice.
  req.send_once = true;
  const auto r = send(std::move(req));
  if (r.status == 201) return;
  // A 4xx is the table's refusal: nothing was stored.
  if (r.status >= 400 && r.status < 500) throw BackendError::rest_reply(r);
  // A 200 ends up here as an unexpected reply and a 500 as a REST error. Either way the rows may
  // have been stored, so the error says the outcome is unknown.
  const BackendError e =
      r.ok() ? BackendError::unexpected_reply(r.status, "not the reply to an insert (201 expected)")
             : BackendError::rest_reply(r);
  throw e.with_outcome_unknown();
}

// Any success status will do, and the body is returned unparsed, so the caller checks its form.
std::string Client::invoke(const std::string& function, const nlohmann::ordered_json& body) {
  support::HttpRequest req;
  req.method = "POST";
  req.url = options_.url + "/functions/v1/" + support::url_encode(function);
  req.headers = {{"Authorization", "Bearer " + bearer_token()},
                 {"Content-Type", "application/json"}};
  req.body = body.dump();
  const auto r = send(std::move(req));
  if (!r.ok()) throw BackendError::rest_reply(r);
  return r.body;
}

}  // namespace pemberlux::cloud
