#pragma once

#include <stdexcept>
#include <string>

#include "agent/support/http_client.h"

namespace pemberlux::cloud {

// A failed backend call. `rejected()` is true only when the authentication
// service refused the session or its refresh, so that signing in again is the
// only way on; every other failure (network, time-out, 5xx, a table or
// function error, a reply that is not JSON) is worth retrying. The text names
// the status and the service's error code and message, never a token. Built
// only through its kinds below.
class BackendError : public std::runtime_error {
 public:
  // No reply came. `sent`: the request went out first, so the backend may
  // have acted on it.
  static BackendError transport(const std::string& text, bool sent);
  // The authentication service's non-2xx reply; rejected only for a
  // 400/401/403 whose error code names the refresh token or the session.
  static BackendError auth_reply(const support::HttpResponse& reply);
  // A table's or function's non-2xx reply, with the column it refused as
  // unknown when it names one.
  static BackendError rest_reply(const support::HttpResponse& reply);
  // A reply that is not what the call expects: "HTTP <status>: <what>".
  static BackendError unexpected_reply(long status, const std::string& what);
  // A failure told by its text alone (no session stored, the session file's
  // lock): transient, no status.
  static BackendError transient(const std::string& text);
  // This failure, after a request that went out with no definite answer.
  BackendError with_outcome_unknown() const;

  // The HTTP status; 0 when no reply came.
  long status() const { return status_; }
  bool rejected() const { return rejected_; }
  // The service's error code ("PGRST204", "42501", "refresh_token_not_found"),
  // or "".
  const std::string& code() const { return code_; }
  // The column a table refused as unknown to it, or "".
  const std::string& missing_column() const { return missing_column_; }
  // The request went out but no definite answer came back (reply lost or
  // cut short, a time-out after sending, a reply that is neither the
  // documented success nor a refusal): the backend may have acted on it.
  bool outcome_unknown() const { return outcome_unknown_; }

 private:
  explicit BackendError(const std::string& text, long status = 0)
      : std::runtime_error(text), status_(status) {}

  long status_ = 0;
  bool rejected_ = false;
  std::string code_;
  std::string missing_column_;
  bool outcome_unknown_ = false;
};

}  // namespace pemberlux::cloud
