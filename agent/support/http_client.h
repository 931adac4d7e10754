#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pemberlux::support {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpTimeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds total{
      std::chrono::seconds(30)};  // zero: no limit on the whole transfer
  // Fails the transfer when no byte arrives for this long (downloads).
  std::optional<std::chrono::milliseconds> stalled;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  bool ok() const { return status >= 200 && status < 300; }
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http:// or https:// only
  HttpHeaders headers;
  std::string body;
  HttpTimeouts timeouts;
  bool follow_redirects = false;  // to https:// targets only
  // The request must never reach the server twice (an insert): when a
  // reused connection turns out dead after the body went out, send() fails
  // instead of sending it again on a fresh one.
  bool send_once = false;
  // When set, the body is handed over piece by piece instead of collected;
  // returning false aborts the transfer.
  std::function<bool(std::string_view)> on_data;
  // When set, called once with the final reply's status and headers before
  // its first body byte (never for an empty body); returning false aborts.
  // An exception from either callback leaves send() as it was thrown.
  std::function<bool(const HttpResponse& head)> on_head;
};

// A request that got no complete HTTP reply: no connection, a time-out, a
// connection closed mid-reply, a refused TLS certificate. The text is curl's
// description and never holds headers or bodies.
class HttpTransportError : public std::runtime_error {
 public:
  explicit HttpTransportError(const std::string& text, bool request_sent = false)
      : std::runtime_error(text), request_sent_(request_sent) {}
  // True when the request left this machine before the failure: the server
  // may have acted on it.
  bool request_sent() const { return request_sent_; }

 private:
  bool request_sent_;
};

// Where the transfers run: the network helper program (pemberlux-net), a
// process this client starts with its first request and lets go once it
// has been idle for a while, so that a resting agent maps no TLS stack.
struct HttpHelperOptions {
  // Empty: PEMBERLUX_NET_HELPER when set, else pemberlux-net beside the
  // running program or in <prefix>/lib/pemberlux.
  std::filesystem::path program;
  std::chrono::milliseconds idle{std::chrono::seconds(90)};
};

// One HTTP client per remote service. Requests from any thread run at the
// same time and share one connection cache (one helper), so a series of
// calls to the same host reuses one connection. TLS peer and host
// verification are always on. The request's callbacks run on the thread
// that sends it and must not send through the same client.
class HttpClient {
 public:
  explicit HttpClient(std::string user_agent, HttpHelperOptions helper = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Blocks until the reply is complete or a time-out hits. Any HTTP status is
  // a reply; throws HttpTransportError when no reply came (also when the
  // helper cannot be started or ends during the request).
  HttpResponse send(const HttpRequest& request);

  // The helper's process id while one runs (tests, diagnostics).
  std::optional<int> helper_pid() const;

 private:
  struct Link;
  struct State;
  static std::shared_ptr<Link> start_helper(const std::filesystem::path& configured,
                                            std::chrono::milliseconds idle);
  std::string user_agent_;
  HttpHelperOptions helper_;
  std::unique_ptr<State> state_;
};

// Percent-encodes every byte except the unreserved ones (A-Z a-z 0-9 - . _ ~),
// for values placed in a query string or a path segment.
std::string url_encode(std::string_view text);

// HTTPS, or plain HTTP to the loopback interface only (127.0.0.1, localhost,
// [::1]: test servers). Malformed addresses are refused.
bool url_allowed(std::string_view url);

// The rule of url_allowed() on an address already taken apart: `scheme` in
// lower case, `host` as written (an IPv6 host in brackets).
inline bool scheme_and_host_allowed(std::string_view scheme, std::string_view host) {
  return scheme == "https" ||
         (scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "[::1]"));
}

// "pemberlux/<version> (Linux)"; an empty `version` names the version built.
std::string user_agent(std::string_view version);

}  // namespace pemberlux::support
