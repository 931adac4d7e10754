#include "agent/cloud/backend_error.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pemberlux::cloud {

using nlohmann::json;

namespace {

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

std::string excerpt(const std::string& text) {
  constexpr size_t kMax = 200;
  return text.size() <= kMax ? text : text.substr(0, kMax) + "…";
}

std::string member_text(const json& body, const char* name) {
  if (!body.is_object() || !body.contains(name)) return "";
  const json& v = body[name];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// The column an insert named that the table lacks: PostgREST's schema cache
// ("Could not find the 'X' column of 'Y' ...") or Postgres itself
// ("column \"X\" of relation \"Y\" does not exist").
std::string refused_column(const std::string& code, const std::string& message) {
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

}  // namespace

BackendError BackendError::transport(const std::string& text, bool sent) {
  BackendError e(text);
  e.outcome_unknown_ = sent;
  return e;
}

// The failure of a non-2xx auth reply. Only a 400/401/403 whose error code
// names the refresh token or the session is a rejection.
BackendError BackendError::auth_reply(const support::HttpResponse& r) {
  const json body = json::parse(r.body, nullptr, false);
  if (!body.is_object()) return unexpected_reply(r.status, "reply is not JSON");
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
  BackendError e(text + ": " + excerpt(msg), r.status);
  e.rejected_ = rejected;
  e.code_ = std::move(code);
  return e;
}

// The failure of a non-2xx table or function reply.
BackendError BackendError::rest_reply(const support::HttpResponse& r) {
  const json body = json::parse(r.body, nullptr, false);
  if (!body.is_object()) return unexpected_reply(r.status, "reply is not JSON");
  std::string text = "HTTP " + std::to_string(r.status);
  const std::string code = member_text(body, "code");
  if (!code.empty()) text += " " + code;
  std::string msg = member_text(body, "message");
  if (msg.empty()) msg = member_text(body, "msg");
  if (msg.empty()) msg = member_text(body, "error");
  text += ": " + excerpt(msg);
  const std::string details = member_text(body, "details");
  if (!details.empty() && details != "null") text += " (" + excerpt(details) + ")";
  BackendError e(text, r.status);
  e.missing_column_ = refused_column(code, msg);
  e.code_ = code;
  return e;
}

BackendError BackendError::unexpected_reply(long status, const std::string& what) {
  return BackendError("HTTP " + std::to_string(status) + ": " + what, status);
}

BackendError BackendError::transient(const std::string& text) {
  return BackendError(text);
}

BackendError BackendError::with_outcome_unknown() const {
  BackendError e = *this;
  e.outcome_unknown_ = true;
  return e;
}

}  // namespace pemberlux::cloud
