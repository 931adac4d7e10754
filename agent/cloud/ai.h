#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "agent/support/http_client.h"
#include "agent/tracking/insight.h"

namespace pemberlux::cloud {

// The model the insights are asked of; not a setting.
inline constexpr std::string_view CLAUDE_MODEL = "claude-sonnet-4-6";

using tracking::Insight;
using tracking::InsightType;

// A failed Messages API request: network, time-out, a refused key, a service
// error or a reply that is not JSON. The text never holds the key.
class AiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How the requests go out: one HTTP client (its kept connections shared by
// every request) and the time-outs (10 s to connect, 60 s in all).
struct Transport {
  // `api_key`: sent in a header only; empty: insights are off. `client`
  // empty: a client of its own.
  explicit Transport(std::string api_key, std::shared_ptr<support::HttpClient> client = nullptr);
  std::shared_ptr<support::HttpClient> http;
  support::HttpTimeouts timeouts;
  std::string api_key;
};

// Both block for one Messages API request and throw AiError on failure. Any
// thread.
Insight generate_context_switch_insight(const Transport& transport, int switch_count, int minutes);
Insight generate_deep_work_insight(const Transport& transport, const std::string& project,
                                   int duration_minutes);

namespace detail {

// The Messages API endpoint: ANTHROPIC_BASE_URL (read on every call) or
// Anthropic's own, with "/v1/messages".
std::string messages_url();

// One prompt in, the first text block of the reply out ("" when none).
std::string call(const Transport& transport, const std::string& prompt);

}  // namespace detail

}  // namespace pemberlux::cloud
