#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "agent/support/http_client.h"

namespace pemberlux::ai {

// A short text about how the developer works, stored in `insights`.
struct Insight {
  std::string type;  // "context_switch" or "deep_work"
  std::string content;

  bool operator==(const Insight&) const = default;
};

// A failed Messages API request: network, time-out, a refused key, a service
// error or a reply that is not JSON. The text never holds the key.
class AiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Both block for one Messages API request (60 s at most) and throw AiError
// on failure. Any thread.
Insight generate_context_switch_insight(int switch_count, int minutes);
Insight generate_deep_work_insight(const std::string& project, int duration_minutes);

namespace detail {

// The Messages API endpoint: ANTHROPIC_BASE_URL (read on every call) or
// Anthropic's own, with "/v1/messages".
std::string messages_url();

// One prompt in, the first text block of the reply out ("" when none).
std::string call(const std::string& prompt);

// Tests: the time-outs of the next requests (nothing restores the default);
// also closes kept connections.
void set_timeouts_for_tests(std::optional<support::HttpTimeouts> timeouts);

}  // namespace detail

}  // namespace pemberlux::ai
