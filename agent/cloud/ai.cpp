/*
 * Turns two kinds of work event into a one-sentence message by asking the Claude Messages API.
 * Each generator builds an English prompt from its arguments and hands it to detail::call, which
 * checks the key and URL, posts one JSON request and picks the text out of the reply. A reply
 * without a text block is not an error: the Insight then carries an empty string. Nothing is
 * remembered here between calls; the HTTP client, time-outs and key come with the Transport.
 */
#include "agent/cloud/ai.h"

#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "agent/support/log.h"

namespace pemberlux::cloud {

// The condition is evaluated before either branch, so `client` is moved from only when it is
// non-null.
Transport::Transport(std::string api_key, std::shared_ptr<support::HttpClient> client)
    : http(client ? std::move(client)
                  : std::make_shared<support::HttpClient>(support::user_agent({}))),
      api_key(std::move(api_key)) {
  timeouts.connect = std::chrono::seconds(10);
  timeouts.total = std::chrono::seconds(60);
}

namespace {

using nlohmann::json;

constexpr auto logger = support::unit_logger<"ai">;

constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com";
constexpr std::string_view kApiVersion = "2023-06-01";
constexpr int kMaxTokens = 512;

// Counts code points, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx): "é" is the two
// bytes C3 A9 and counts as 1.
size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Cuts only where a new code point starts, so no character is split. For "aéb" and chars = 2 the
// bytes are 61 C3 A9 62: the start byte at index 3 finds seen == 2, and bytes 0 to 2 are returned.
// Text with no more than `chars` code points comes back whole.
std::string utf8_prefix(std::string_view s, size_t chars) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == chars) return std::string(s.substr(0, i));
      ++seen;
    }
  }
  return std::string(s);
}

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty.
std::string replace_all(std::string text, std::string_view from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

}  // namespace

namespace detail {

std::string messages_url() {
  const char* env = std::getenv("ANTHROPIC_BASE_URL");
  // A variable that is set but empty counts as unset.
  std::string base =
      (env != nullptr && *env != '\0') ? std::string(env) : std::string(kDefaultBaseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v1/messages";
}

std::string call(const Transport& transport, const std::string& prompt) {
  if (transport.api_key.empty()) throw AiError("no ANTHROPIC_API_KEY: insights are off");
  const std::string url = messages_url();
  // The key travels in a header: never in the clear except to this machine.
  if (!support::url_allowed(url)) {
    throw AiError("the Messages API endpoint must be an https:// URL");
  }
  support::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.timeouts = transport.timeouts;
  req.headers = {{"x-api-key", transport.api_key},
                 {"anthropic-version", std::string(kApiVersion)},
                 {"content-type", "application/json"},
                 {"accept", "application/json"}};
  req.body = json{{"model", CLAUDE_MODEL},
                  {"max_tokens", kMaxTokens},
                  {"messages", json::array({{{"role", "user"}, {"content", prompt}}})}}
                 .dump();

  support::HttpResponse r;
  try {
    r = transport.http->send(req);
  } catch (const support::HttpTransportError& e) {
    throw AiError(e.what());
  }
  // With exceptions off, a malformed body gives a discarded value for which is_object() is false,
  // so an error status with an HTML body is still reported by its number.
  const json reply = json::parse(r.body, nullptr, false);
  if (!r.ok()) {
    std::string text = "HTTP " + std::to_string(r.status);
    if (reply.is_object() && reply.contains("error") && reply["error"].is_object()) {
      const json& err = reply["error"];
      if (err.contains("type") && err["type"].is_string())
        text += " " + err["type"].get<std::string>();
      if (err.contains("message") && err["message"].is_string()) {
        text += ": " + utf8_prefix(err["message"].get<std::string>(), 200);
      }
    } else if (!reply.is_object()) {
      text += ": reply is not JSON";
    }
    throw AiError(text);
  }
  if (!reply.is_object()) throw AiError("HTTP " + std::to_string(r.status) + ": reply is not JSON");

  std::string answer;
  if (reply.contains("content") && reply["content"].is_array()) {
    for (const auto& block : reply["content"]) {
      if (block.is_object() && block.value("type", json()) == "text") {
        // The first text block decides: if its text is not a string the answer stays empty, and
        // later blocks are not looked at.
        if (block.contains("text") && block["text"].is_string())
          answer = block["text"].get<std::string>();
        break;
      }
    }
  }
  logger()->debug("Claude response ({} chars): {}", utf8_length(answer), utf8_prefix(answer, 120));
  return answer;
}

}  // namespace detail

Insight generate_context_switch_insight(const Transport& transport, int switch_count, int minutes) {
  std::string prompt =
      "A developer just switched between projects {switch_count} times in {minutes} minutes. "
      "Write a single, direct, non-judgmental sentence acknowledging the context switching and "
      "offering to help them refocus. Keep it under 20 words. Sound like a senior developer "
      "colleague, not a productivity coach.";
  // The inserted values are plain decimal numbers, so the first replacement cannot introduce the
  // second placeholder.
  prompt = replace_all(prompt, "{switch_count}", std::to_string(switch_count));
  prompt = replace_all(prompt, "{minutes}", std::to_string(minutes));
  return Insight{InsightType::context_switch, detail::call(transport, prompt)};
}

Insight generate_deep_work_insight(const Transport& transport, const std::string& project,
                                   int duration_minutes) {
  // Filled in one pass so a project name holding "{duration_minutes}" stays as typed.
  const std::string prompt =
      "A developer just completed " + std::to_string(duration_minutes) +
      " minutes of uninterrupted work on '" + project +
      "'. Write a single, encouraging sentence acknowledging this focus session. Keep it under "
      "15 words. Sound like a senior developer, not a motivational poster.";
  return Insight{InsightType::deep_work, detail::call(transport, prompt)};
}

}  // namespace pemberlux::cloud
