#include "tests/support/test_backend.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "agent/support/clock.h"
#include "agent/support/text.h"
#include "tests/support/child_process.h"

namespace pemberlux::testing {

using nlohmann::json;

namespace {

std::string b64url(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> b64url_decode(std::string in) {
  for (char& c : in) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  size_t pad = 0;
  while (in.size() % 4 != 0) {
    in.push_back('=');
    ++pad;
  }
  if (pad > 2) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string hmac_sha256(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string new_uuid() {
  std::string h = random_hex(16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3) +
         "-" + h.substr(20, 12);
}

json rest_error(const std::string& code, const std::string& message) {
  return json{{"code", code}, {"details", nullptr}, {"hint", nullptr}, {"message", message}};
}

json auth_error(int status, const std::string& error_code, const std::string& msg) {
  return json{{"code", status}, {"error_code", error_code}, {"msg", msg}};
}

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// The text PostgREST compares an eq. filter against.
std::optional<std::string> as_filter_text(const json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

// PostgREST's in.(a,"b,c","d\"e") list: values split at commas, a value in
// double quotes may hold commas and parentheses, a backslash escapes the next
// character. Nothing when the text is no such list.
std::optional<std::vector<std::string>> parse_in_list(const std::string& text) {
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') return std::nullopt;
  std::vector<std::string> out;
  const std::string body = text.substr(1, text.size() - 2);
  if (body.empty()) return out;
  std::size_t i = 0;
  while (i <= body.size()) {
    std::string value;
    if (i < body.size() && body[i] == '"') {
      ++i;
      for (;; ++i) {
        if (i >= body.size()) return std::nullopt;
        if (body[i] == '\\' && i + 1 < body.size()) {
          value += body[++i];
        } else if (body[i] == '"') {
          ++i;
          break;
        } else {
          value += body[i];
        }
      }
      if (i < body.size() && body[i] != ',') return std::nullopt;
    } else {
      const std::size_t comma = std::min(body.find(',', i), body.size());
      value = body.substr(i, comma - i);
      if (value.find_first_of("()\"") != std::string::npos) return std::nullopt;
      i = comma;
    }
    out.push_back(std::move(value));
    ++i;  // past the comma (or the end)
  }
  return out;
}

struct TableDef {
  std::vector<std::string> columns;
  std::string owner;  // the column row-level security compares with the token's sub
  json rows = json::array();
};

struct RefreshToken {
  std::string user_id;
  std::string session_id;
  std::string parent;
  bool revoked = false;
};

struct AuthSession {
  std::string user_id;
  std::string active;  // the newest refresh token
  bool revoked = false;
};

struct User {
  std::string id;
  std::string email;
  std::string password;
};

struct FaultEntry {
  std::string method;
  std::string prefix;
  Fault fault;
  int times;
};

struct Scripted {
  int status;
  std::string body;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  const std::string key = support::to_lower(name);
  for (const auto& [k, v] : headers) {
    if (support::to_lower(k) == key) return v;
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::param(const std::string& name) const {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

Fault Fault::with_status(int status, std::string body, std::string content_type) {
  Fault f;
  f.status = status;
  f.body = std::move(body);
  f.content_type = std::move(content_type);
  return f;
}
Fault Fault::not_json(int status) {
  return with_status(status, "<html><body>502 Bad Gateway</body></html>", "text/html");
}
Fault Fault::stalled() {
  Fault f;
  f.stall = true;
  return f;
}
Fault Fault::closed() {
  Fault f;
  f.close = true;
  return f;
}
Fault Fault::delayed(std::chrono::milliseconds delay) {
  Fault f;
  f.delay = delay;
  return f;
}

struct TestBackend::Impl {
  // Token expiry follows the same clock as the agent under test.
  std::shared_ptr<const support::Clock> clock;
  long long now_seconds() const { return static_cast<long long>(clock->epoch_seconds()); }

  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex lock;
  std::condition_variable stall_cv;
  long long stall_generation = 0;
  bool stopping = false;

  std::string jwt_secret;
  std::string anon_key;
  std::string api_key = "test-anthropic-key";
  long long token_lifetime = 3600;

  std::vector<User> users;
  std::map<std::string, RefreshToken> refresh_tokens;
  std::map<std::string, AuthSession> sessions;
  std::map<std::string, TableDef> tables;
  std::map<std::string, Scripted> insight_replies;
  json messages_content = json::array({{{"type", "text"}, {"text", "Nice focus."}}});
  std::map<std::string, std::pair<std::string, std::string>> files;  // path -> (body, type)
  std::vector<FaultEntry> faults;
  std::vector<RecordedRequest> recorded;
  std::set<std::string> peers;

  // ---- tokens (lock held) ----
  std::string sign(const json& claims) const {
    const std::string head = b64url(R"({"alg":"HS256","typ":"JWT"})");
    const std::string body = b64url(claims.dump());
    return head + "." + body + "." + b64url(hmac_sha256(jwt_secret, head + "." + body));
  }

  // The claims of a token signed here, or nothing when the signature fails.
  std::optional<json> verify(const std::string& token) const {
    const auto d1 = token.find('.');
    const auto d2 = token.rfind('.');
    if (d1 == std::string::npos || d1 == d2) return std::nullopt;
    const std::string signed_part = token.substr(0, d2);
    if (b64url(hmac_sha256(jwt_secret, signed_part)) != token.substr(d2 + 1)) return std::nullopt;
    auto payload = b64url_decode(token.substr(d1 + 1, d2 - d1 - 1));
    if (!payload) return std::nullopt;
    auto claims = json::parse(*payload, nullptr, false);
    if (!claims.is_object()) return std::nullopt;
    return claims;
  }

  const User* find_user_by_id(const std::string& id) const {
    for (const auto& u : users) {
      if (u.id == id) return &u;
    }
    return nullptr;
  }

  json user_json(const User& u) const {
    return json{{"id", u.id},
                {"aud", "authenticated"},
                {"role", "authenticated"},
                {"email", u.email},
                {"email_confirmed_at", "2025-01-01T00:00:00Z"},
                {"phone", ""},
                {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
                {"user_metadata", json::object()},
                {"created_at", "2025-01-01T00:00:00Z"},
                {"updated_at", "2025-01-01T00:00:00Z"}};
  }

  std::string access_token(const User& u, const std::string& session_id, long long exp) const {
    return sign(json{{"aud", "authenticated"},
                     {"exp", exp},
                     {"iat", now_seconds()},
                     {"sub", u.id},
                     {"email", u.email},
                     {"role", "authenticated"},
                     {"session_id", session_id}});
  }

  json session_reply(const User& u, const std::string& session_id, const std::string& refresh) {
    const long long exp = now_seconds() + token_lifetime;
    return json{{"access_token", access_token(u, session_id, exp)},
                {"token_type", "bearer"},
                {"expires_in", token_lifetime},
                {"expires_at", exp},
                {"refresh_token", refresh},
                {"user", user_json(u)}};
  }

  std::string new_refresh_token(const std::string& user_id, const std::string& session_id,
                                const std::string& parent) {
    std::string token = random_hex(8);
    refresh_tokens[token] = RefreshToken{user_id, session_id, parent, false};
    sessions[session_id].active = token;
    return token;
  }

  // ---- request plumbing ----
  bool check_apikey(const httplib::Request& req, httplib::Response& res) const {
    if (!req.has_header("apikey")) {
      reply(res, 401,
            {{"message", "No API key found in request"},
             {"hint", "No `apikey` request header or url param was found."}});
      return false;
    }
    if (req.get_header_value("apikey") != anon_key) {
      reply(res, 401,
            {{"message", "Invalid API key"},
             {"hint", "Double check your Supabase `anon` or `service_role` API key."}});
      return false;
    }
    return true;
  }

  static std::optional<std::string> bearer(const httplib::Request& req) {
    const std::string h = req.get_header_value("Authorization");
    if (h.size() > 7 && support::to_lower(h.substr(0, 7)) == "bearer ") return h.substr(7);
    return std::nullopt;
  }

  // ---- auth routes (lock held) ----
  void auth_token(const httplib::Request& req, httplib::Response& res) {
    if (!check_apikey(req, res)) return;
    const std::string grant = req.get_param_value("grant_type");
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      reply(res, 400, auth_error(400, "bad_json", "Could not parse request body as JSON"));
      return;
    }
    if (grant == "password") {
      const std::string email = body.value("email", "");
      const std::string password = body.value("password", "");
      for (const auto& u : users) {
        if (support::to_lower(u.email) == support::to_lower(email) && u.password == password &&
            !password.empty()) {
          const std::string sid = new_uuid();
          sessions[sid] = AuthSession{u.id, "", false};
          reply(res, 200, session_reply(u, sid, new_refresh_token(u.id, sid, "")));
          return;
        }
      }
      reply(res, 400, auth_error(400, "invalid_credentials", "Invalid login credentials"));
      return;
    }
    if (grant == "refresh_token") {
      const std::string token = body.value("refresh_token", "");
      auto it = refresh_tokens.find(token);
      if (it == refresh_tokens.end() || sessions[it->second.session_id].revoked) {
        reply(res, 400,
              auth_error(400, "refresh_token_not_found",
                         "Invalid Refresh Token: Refresh Token Not Found"));
        return;
      }
      RefreshToken& rt = it->second;
      AuthSession& session = sessions[rt.session_id];
      const User* user = find_user_by_id(rt.user_id);
      if (user == nullptr) {
        reply(res, 403, auth_error(403, "user_not_found", "User not found"));
        return;
      }
      if (rt.revoked) {
        // A client that lost the reply of its last refresh may retry with the
        // parent of the active token and gets the active one again.
        if (refresh_tokens[session.active].parent == token) {
          reply(res, 200, session_reply(*user, rt.session_id, session.active));
          return;
        }
        session.revoked = true;
        reply(res, 400,
              auth_error(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used"));
        return;
      }
      rt.revoked = true;
      const std::string sid = rt.session_id;
      reply(res, 200, session_reply(*user, sid, new_refresh_token(user->id, sid, token)));
      return;
    }
    reply(res, 400,
          auth_error(400, "validation_failed", "unsupported_grant_type: Unsupported grant type"));
  }

  // The claims of a valid, unexpired user token, or an error reply.
  std::optional<json> auth_claims(const httplib::Request& req, httplib::Response& res) const {
    auto token = bearer(req);
    auto claims = token ? verify(*token) : std::nullopt;
    if (!claims) {
      reply(res, 401,
            auth_error(401, "no_authorization", "This endpoint requires a valid Bearer token"));
      return std::nullopt;
    }
    if (claims->value("exp", 0LL) <= now_seconds()) {
      reply(res, 403,
            auth_error(403, "bad_jwt",
                       "invalid JWT: unable to parse or verify signature, token has invalid "
                       "claims: token is expired"));
      return std::nullopt;
    }
    if (!claims->contains("sub")) {
      reply(res, 403, auth_error(403, "bad_jwt", "invalid claim: missing sub claim"));
      return std::nullopt;
    }
    return claims;
  }

  void auth_user(const httplib::Request& req, httplib::Response& res) {
    if (!check_apikey(req, res)) return;
    auto claims = auth_claims(req, res);
    if (!claims) return;
    const User* u = find_user_by_id((*claims)["sub"].get<std::string>());
    if (u == nullptr) {
      reply(res, 403,
            auth_error(403, "user_not_found", "User from sub claim in JWT does not exist"));
      return;
    }
    reply(res, 200, user_json(*u));
  }

  void auth_logout(const httplib::Request& req, httplib::Response& res) {
    if (!check_apikey(req, res)) return;
    auto claims = auth_claims(req, res);
    if (!claims) return;
    const std::string scope = req.has_param("scope") ? req.get_param_value("scope") : "global";
    const std::string sub = (*claims)["sub"].get<std::string>();
    const std::string sid = claims->value("session_id", "");
    for (auto& [id, s] : sessions) {
      if (s.user_id != sub) continue;
      if ((scope == "local" && id == sid) || (scope == "others" && id != sid) ||
          scope == "global") {
        s.revoked = true;
      }
    }
    res.status = 204;
  }

  // ---- tables (lock held) ----
  struct Role {
    bool anon = true;
    std::string sub;
  };

  std::optional<Role> rest_role(const httplib::Request& req, httplib::Response& res) const {
    auto token = bearer(req);
    if (!token || *token == anon_key) return Role{};
    auto claims = verify(*token);
    if (!claims) {
      reply(res, 401, rest_error("PGRST301", "JWSError JWSInvalidSignature"));
      return std::nullopt;
    }
    if (claims->contains("exp") && (*claims)["exp"].is_number() &&
        (*claims)["exp"].get<long long>() <= now_seconds()) {
      reply(res, 401, rest_error("PGRST303", "JWT expired"));
      return std::nullopt;
    }
    if (claims->value("role", "") == "anon") return Role{};
    return Role{false, claims->value("sub", "")};
  }

  TableDef* rest_table(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.path.substr(std::string("/rest/v1/").size());
    auto it = tables.find(name);
    if (it == tables.end()) {
      reply(res, 404,
            rest_error("PGRST205",
                       "Could not find the table 'public." + name + "' in the schema cache"));
      return nullptr;
    }
    return &it->second;
  }

  static bool has_column(const TableDef& t, const std::string& c) {
    return std::find(t.columns.begin(), t.columns.end(), c) != t.columns.end();
  }

  static bool visible(const TableDef& t, const json& row, const Role& role) {
    if (role.anon) return false;
    return row.contains(t.owner) && row[t.owner].is_string() && row[t.owner] == role.sub;
  }

  void rest_select(const httplib::Request& req, httplib::Response& res) {
    if (!check_apikey(req, res)) return;
    auto role = rest_role(req, res);
    if (!role) return;
    TableDef* t = rest_table(req, res);
    if (t == nullptr) return;
    const std::string name = req.path.substr(std::string("/rest/v1/").size());

    std::vector<std::string> columns;
    const std::string select = req.has_param("select") ? req.get_param_value("select") : "*";
    size_t pos = 0;
    while (pos <= select.size()) {
      size_t comma = select.find(',', pos);
      if (comma == std::string::npos) comma = select.size();
      std::string col = select.substr(pos, comma - pos);
      col.erase(0, col.find_first_not_of(' '));
      col.erase(col.find_last_not_of(' ') + 1);
      if (col == "*") {
        columns.insert(columns.end(), t->columns.begin(), t->columns.end());
      } else if (!col.empty()) {
        if (!has_column(*t, col)) {
          reply(res, 400, rest_error("42703", "column " + name + "." + col + " does not exist"));
          return;
        }
        columns.push_back(col);
      }
      pos = comma + 1;
    }

    // A column and the texts it may equal: one for eq., a list for in.
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;
    std::optional<size_t> limit;
    for (const auto& [key, value] : req.params) {
      if (key == "select") continue;
      if (key == "limit") {
        limit = static_cast<size_t>(std::stoul(value));
        continue;
      }
      if (!has_column(*t, key)) {
        reply(res, 400, rest_error("42703", "column " + name + "." + key + " does not exist"));
        return;
      }
      std::optional<std::vector<std::string>> allowed;
      if (value.rfind("eq.", 0) == 0) {
        allowed = std::vector<std::string>{value.substr(3)};
      } else if (value.rfind("in.", 0) == 0) {
        allowed = parse_in_list(value.substr(3));
      }
      if (!allowed) {
        reply(res, 400, rest_error("PGRST100", "\"failed to parse filter (" + value + ")\""));
        return;
      }
      filters.emplace_back(key, std::move(*allowed));
    }

    json out = json::array();
    for (const auto& row : t->rows) {
      if (limit && out.size() >= *limit) break;
      if (!visible(*t, row, *role)) continue;
      bool match = true;
      for (const auto& [col, want] : filters) {
        auto have = row.contains(col) ? as_filter_text(row[col]) : std::nullopt;
        if (!have || std::find(want.begin(), want.end(), *have) == want.end()) match = false;
      }
      if (!match) continue;
      json picked = json::object();
      for (const auto& c : columns) picked[c] = row.contains(c) ? row[c] : json(nullptr);
      out.push_back(picked);
    }
    reply(res, 200, out);
  }

  void rest_insert(const httplib::Request& req, httplib::Response& res) {
    if (!check_apikey(req, res)) return;
    auto role = rest_role(req, res);
    if (!role) return;
    TableDef* t = rest_table(req, res);
    if (t == nullptr) return;
    const std::string name = req.path.substr(std::string("/rest/v1/").size());

    json body = json::parse(req.body, nullptr, false);
    if (body.is_object()) body = json::array({body});
    if (!body.is_array() || body.empty()) {
      reply(res, 400, rest_error("PGRST102", "Empty or invalid json"));
      return;
    }
    std::vector<std::string> keys;
    for (const auto& row : body) {
      if (!row.is_object()) {
        reply(res, 400, rest_error("PGRST102", "All object keys must match"));
        return;
      }
      std::vector<std::string> these;
      for (auto it = row.begin(); it != row.end(); ++it) these.push_back(it.key());
      std::sort(these.begin(), these.end());
      if (&row == &body[0]) {
        keys = these;
      } else if (these != keys) {
        reply(res, 400, rest_error("PGRST102", "All object keys must match"));
        return;
      }
    }
    for (const auto& k : keys) {
      if (!has_column(*t, k)) {
        reply(res, 400,
              rest_error("PGRST204", "Could not find the '" + k + "' column of '" + name +
                                         "' in the schema cache"));
        return;
      }
    }
    for (const auto& row : body) {
      if (!visible(*t, row, *role)) {
        reply(res, role->anon ? 401 : 403,
              rest_error("42501",
                         "new row violates row-level security policy for table \"" + name + "\""));
        return;
      }
    }
    json stored = json::array();
    for (const auto& row : body) {
      json full = json::object();
      for (const auto& c : t->columns) full[c] = row.contains(c) ? row[c] : json(nullptr);
      if (has_column(*t, "id") && full["id"].is_null()) full["id"] = new_uuid();
      t->rows.push_back(full);
      stored.push_back(full);
    }
    const std::string prefer = req.get_header_value("Prefer");
    if (prefer.find("return=representation") != std::string::npos) {
      reply(res, 201, stored);
    } else {
      res.status = 201;
    }
  }

  // ---- function and Messages API (lock held) ----
  void generate_insight(const httplib::Request& req, httplib::Response& res) {
    auto token = bearer(req);
    auto claims = token ? verify(*token) : std::nullopt;
    if (!claims || claims->value("exp", 0LL) <= now_seconds()) {
      reply(res, 401, {{"code", 401}, {"message", "Invalid JWT"}});
      return;
    }
    const json body = json::parse(req.body, nullptr, false);
    const std::string type = body.is_object() ? body.value("type", "") : "";
    auto it = insight_replies.find(type);
    if (it == insight_replies.end()) {
      reply(res, 200, {{"skipped", "not_enough_data"}});
      return;
    }
    res.status = it->second.status;
    res.set_content(it->second.body, "application/json");
  }

  void messages(const httplib::Request& req, httplib::Response& res) {
    auto error = [&](int status, const std::string& type, const std::string& message) {
      reply(res, status, {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
    };
    if (req.get_header_value("x-api-key") != api_key || api_key.empty()) {
      error(401, "authentication_error", "invalid x-api-key");
      return;
    }
    if (!req.has_header("anthropic-version")) {
      error(400, "invalid_request_error", "anthropic-version: header is required");
      return;
    }
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("model") || !body["model"].is_string() ||
        !body.contains("max_tokens") || !body["max_tokens"].is_number_integer() ||
        !body.contains("messages") || !body["messages"].is_array() || body["messages"].empty()) {
      error(400, "invalid_request_error", "model, max_tokens and messages are required");
      return;
    }
    reply(res, 200,
          {{"id", "msg_" + random_hex(12)},
           {"type", "message"},
           {"role", "assistant"},
           {"model", body["model"]},
           {"content", messages_content},
           {"stop_reason", "end_turn"},
           {"stop_sequence", nullptr},
           {"usage", {{"input_tokens", 42}, {"output_tokens", 12}}}});
  }

  // ---- dispatch ----
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::optional<Fault> fault;
    {
      std::lock_guard<std::mutex> g(lock);
      RecordedRequest r;
      r.method = req.method;
      r.path = req.path;
      r.target = req.target;
      for (const auto& p : req.params) r.params.insert(p);
      for (const auto& h : req.headers) r.headers.emplace_back(h.first, h.second);
      r.body = req.body;
      r.peer = req.remote_addr + ":" + std::to_string(req.remote_port);
      peers.insert(r.peer);
      recorded.push_back(std::move(r));
      for (auto it = faults.begin(); it != faults.end(); ++it) {
        if ((it->method.empty() || it->method == req.method) &&
            req.path.rfind(it->prefix, 0) == 0) {
          fault = it->fault;
          if (it->times > 0 && --it->times == 0) faults.erase(it);
          break;
        }
      }
    }
    if (fault) {
      // A slow answer keeps the request in flight while other callers arrive.
      if (fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
      if (fault->stall) {
        std::unique_lock<std::mutex> g(lock);
        const long long gen = stall_generation;
        stall_cv.wait_for(g, std::chrono::seconds(60),
                          [&] { return stopping || stall_generation != gen; });
        res.status = 503;
        return;
      }
      if (fault->close) {
        res.status = 200;
        res.set_content_provider(1024, "application/json",
                                 [](size_t, size_t, httplib::DataSink&) { return false; });
        return;
      }
      if (fault->status != 0) {
        res.status = fault->status;
        res.set_content(fault->body, fault->content_type);
        return;
      }
    }
    route(req, res);
  }

  void route(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(lock);
    const std::string& p = req.path;
    const bool post = req.method == "POST";
    const bool get = req.method == "GET";
    if (post && p == "/auth/v1/token") return auth_token(req, res);
    if (get && p == "/auth/v1/user") return auth_user(req, res);
    if (post && p == "/auth/v1/logout") return auth_logout(req, res);
    if (p.rfind("/rest/v1/", 0) == 0) {
      if (get) return rest_select(req, res);
      if (post) return rest_insert(req, res);
    }
    if (post && p == "/functions/v1/generate-insight") return generate_insight(req, res);
    if (post && p == "/v1/messages") return messages(req, res);
    if (get) {
      auto it = files.find(p);
      if (it != files.end()) {
        res.status = 200;
        res.set_content(it->second.first, it->second.second.c_str());
        return;
      }
    }
    reply(res, 404, {{"message", "no route " + req.method + " " + p}});
  }
};

TestBackend::TestBackend(const json& seed, int port, std::shared_ptr<const support::Clock> clock)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.clock = std::move(clock);
  m.jwt_secret = seed.value("jwt_secret", random_hex(32));
  m.anon_key =
      m.sign(json{{"iss", "supabase"}, {"role", "anon"}, {"iat", 1735689600}, {"exp", 4102444800}});
  m.api_key = seed.value("api_key", m.api_key);
  m.token_lifetime = seed.value("token_lifetime_seconds", 3600LL);

  m.tables["projects"] = {{"id", "user_id", "name", "client_id", "is_billable", "created_at"},
                          "user_id"};
  m.tables["clients"] = {{"id", "user_id", "name", "hourly_rate", "created_at"}, "user_id"};
  m.tables["profiles"] = {{"id", "email", "default_hourly_rate", "created_at"}, "id"};
  m.tables["sessions"] = {default_session_columns(), "user_id"};
  m.tables["insights"] = {{"id", "user_id", "type", "content", "created_at"}, "user_id"};

  if (seed.contains("columns")) {
    for (const auto& [table, cols] : seed["columns"].items()) {
      m.tables[table].columns = cols.get<std::vector<std::string>>();
    }
  }
  for (const auto& u : seed.value("users", json::array())) {
    m.users.push_back({u.value("id", new_uuid()), u.value("email", ""), u.value("password", "")});
  }
  for (const char* table : {"projects", "clients", "profiles", "sessions", "insights"}) {
    for (const auto& row : seed.value(table, json::array())) m.tables[table].rows.push_back(row);
  }
  const json functions = seed.value("functions", json::object());
  for (const auto& [type, script] : functions.items()) {
    m.insight_replies[type] = {script.value("status", 200),
                               script.value("body", json::object()).dump()};
  }

  m.server.set_keep_alive_max_count(1000000);
  m.server.set_tcp_nodelay(true);  // no Nagle + delayed-ACK stall per reply
  // Stopping waits for idle kept-alive connections: keep that wait short.
  m.server.set_keep_alive_timeout(2);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    try {
      impl_->handle(req, res);
    } catch (const std::exception& e) {
      reply(res, 500, {{"message", std::string("test backend: ") + e.what()}});
    }
  };
  m.server.Get(".*", handler);
  m.server.Post(".*", handler);
  m.server.Put(".*", handler);
  m.server.Patch(".*", handler);
  m.server.Delete(".*", handler);

  m.port = port == 0 ? m.server.bind_to_any_port("127.0.0.1")
                     : (m.server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (m.port <= 0) throw std::runtime_error("test backend: cannot listen on 127.0.0.1");
  m.thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs: wait for it. Every backend
  // test starts a server, so the wait is looked at often.
  wait_until([&] { return m.server.is_running(); }, std::chrono::seconds(5),
             std::chrono::milliseconds(1));
}

TestBackend::~TestBackend() {
  stop();
}

void TestBackend::stop() {
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->stopping = true;
  }
  impl_->stall_cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void TestBackend::wait() {
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string TestBackend::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}
int TestBackend::port() const {
  return impl_->port;
}
std::string TestBackend::anon_key() const {
  return impl_->anon_key;
}
std::string TestBackend::api_key() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->api_key;
}

std::string TestBackend::add_user(const std::string& email, const std::string& password,
                                  std::optional<std::string> id) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->users.push_back({id.value_or(new_uuid()), email, password});
  return impl_->users.back().id;
}

void TestBackend::set_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->token_lifetime = lifetime.count();
}

void TestBackend::revoke_sessions(const std::string& user_id) {
  std::lock_guard<std::mutex> g(impl_->lock);
  for (auto& [id, s] : impl_->sessions) {
    if (s.user_id == user_id) s.revoked = true;
  }
}

std::string TestBackend::make_access_token(const std::string& user_id, long long exp) const {
  std::lock_guard<std::mutex> g(impl_->lock);
  const User* u = impl_->find_user_by_id(user_id);
  if (u == nullptr) throw std::invalid_argument("no such user");
  return impl_->access_token(*u, new_uuid(), exp);
}

void TestBackend::set_columns(const std::string& table, const std::vector<std::string>& columns) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->tables[table].columns = columns;
}

void TestBackend::add_row(const std::string& table, json row) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->tables[table].rows.push_back(std::move(row));
}

json TestBackend::rows(const std::string& table) const {
  std::lock_guard<std::mutex> g(impl_->lock);
  auto it = impl_->tables.find(table);
  return it == impl_->tables.end() ? json::array() : it->second.rows;
}

void TestBackend::script_insight(const std::string& type, int status, const std::string& body) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->insight_replies[type] = {status, body};
}

void TestBackend::set_api_key(const std::string& key) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->api_key = key;
}

void TestBackend::set_messages_text(const std::string& text) {
  set_messages_content(json::array({{{"type", "text"}, {"text", text}}}));
}

void TestBackend::set_messages_content(json content_blocks) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->messages_content = std::move(content_blocks);
}

void TestBackend::serve_file(const std::string& path, std::string body, std::string content_type) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->files[path] = {std::move(body), std::move(content_type)};
}

void TestBackend::add_fault(const std::string& method, const std::string& path_prefix, Fault fault,
                            int times) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->faults.push_back({method, path_prefix, std::move(fault), times});
}

void TestBackend::clear_faults() {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->faults.clear();
}

void TestBackend::release_stalls() {
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    ++impl_->stall_generation;
  }
  impl_->stall_cv.notify_all();
}

std::vector<RecordedRequest> TestBackend::requests() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->recorded;
}

std::vector<RecordedRequest> TestBackend::requests(const std::string& method,
                                                   const std::string& path_prefix) const {
  std::lock_guard<std::mutex> g(impl_->lock);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded) {
    if ((method.empty() || r.method == method) && r.path.rfind(path_prefix, 0) == 0)
      out.push_back(r);
  }
  return out;
}

std::size_t TestBackend::count(const std::string& method, const std::string& path_prefix) const {
  return requests(method, path_prefix).size();
}

std::size_t TestBackend::connection_count() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->peers.size();
}

void TestBackend::clear_requests() {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->recorded.clear();
  impl_->peers.clear();
}

std::vector<std::string> default_session_columns() {
  return {"id",
          "user_id",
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
          "is_billable",
          "created_at"};
}

json default_seed() {
  return json::parse(R"({
    "users": [
      {"id": "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e", "email": "dev@example.com", "password": "correct horse"}
    ],
    "clients": [
      {"id": "c1000000-0000-4000-a000-000000000001", "user_id": "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e",
       "name": "Acme", "hourly_rate": 80}
    ],
    "projects": [
      {"id": "p1000000-0000-4000-a000-000000000001", "user_id": "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e",
       "name": "api", "client_id": "c1000000-0000-4000-a000-000000000001", "is_billable": true}
    ],
    "profiles": [
      {"id": "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e", "email": "dev@example.com", "default_hourly_rate": 75}
    ]
  })");
}

}  // namespace pemberlux::testing
