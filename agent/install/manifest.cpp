/*
 * Fetches the small JSON text that offers an update and decides whether the offer is newer than
 * the running version. fetch_manifest gets the text within limits of time and size, and
 * read_manifest parses it, checks the version and returns the offer or nothing. Version texts go
 * through read_version, which can say "not a version"; parse_version turns that answer into 0.0.0
 * for is_newer, which has no way to report an error.
 */
#include "agent/install/manifest.h"

#include <array>
#include <stdexcept>

#include "agent/install/download.h"
#include "agent/support/json_text.h"
#include "agent/support/log.h"
#include "agent/support/text.h"

namespace pemberlux::install {

using namespace std::chrono_literals;

namespace {

constexpr auto logger = support::unit_logger<"updater">;

// No manifest is this big.
constexpr std::size_t kMaxManifestBytes = 1u << 20;

// A decimal integer: blanks around it and a sign are allowed.
std::optional<long long> version_number(std::string_view part) {
  part = support::trim(part);
  bool negative = false;
  if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
    negative = part.front() == '-';
    part.remove_prefix(1);
  }
  // At most 18 digits, so the sum below cannot overflow a long long. A lone sign has nothing left
  // here and is refused.
  if (part.empty() || part.size() > 18) return std::nullopt;
  long long value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

}  // namespace

std::string UPDATE_CHECK_URL(std::string_view dashboard_url) {
  std::string base(dashboard_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/latest.json";
}

// Compares numbers, not text, from major down to patch: 1.10.0 is newer than 1.9.9. An unreadable
// version takes part as 0.0.0.
bool is_newer(std::string_view remote_version, std::string_view local_version) {
  return detail::parse_version(remote_version) > detail::parse_version(local_version);
}

namespace detail {

std::optional<Version> read_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::array<long long, 3> numbers{};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    auto number = version_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    numbers[i] = *number;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return Version{numbers[0], numbers[1], numbers[2]};
}

Version parse_version(std::string_view text) {
  return read_version(text).value_or(Version{});
}

std::string fetch_manifest(support::HttpClient& http, const std::string& url) {
  support::HttpRequest request = update_request(url);
  request.timeouts.connect = 10s;
  request.timeouts.total = 10s;
  std::string body;
  request.on_data = [&body](std::string_view piece) {
    // Checked before appending, so body never grows past the limit.
    if (body.size() + piece.size() > kMaxManifestBytes) return false;
    body.append(piece);
    return true;
  };
  refuse_error_status(http.send(request).status);
  return body;
}

std::optional<UpdateInfo> read_manifest(std::string_view text, std::string_view local_version) {
  auto manifest = support::parse_json(text);
  if (!manifest) throw std::runtime_error("the manifest is not JSON");
  if (!manifest->is_object()) throw std::runtime_error("the manifest is not a JSON object");
  // An absent member gives the fallback, or nothing when the fallback is null; a member of another
  // type throws. Calls with a fallback can therefore be dereferenced directly.
  auto member = [&](const char* name, const char* fallback) -> std::optional<std::string> {
    auto it = manifest->find(name);
    if (it == manifest->end())
      return fallback ? std::optional<std::string>(fallback) : std::nullopt;
    if (!it->is_string()) throw std::runtime_error(std::string("'") + name + "' is not text");
    return it->get<std::string>();
  };
  std::string remote = *member("version", "0.0.0");
  logger()->info("Update check: local={} remote={}", local_version, remote);
  // A manifest that offers something other than a version is broken, not
  // "nothing newer". Quoted as JSON: the text reaches a terminal.
  if (!read_version(remote)) {
    // The dump escapes control characters, and its replace handler substitutes malformed UTF-8,
    // where the default handler would throw.
    throw std::runtime_error("broken manifest: its version " +
                             support::ordered_json(remote).dump(
                                 -1, ' ', false, support::ordered_json::error_handler_t::replace) +
                             " is not a version");
  }
  // Stands before the url check, so a manifest without a url is an error only when it offers
  // something newer.
  if (!is_newer(remote, local_version)) return std::nullopt;
  auto url = member("url", nullptr);
  if (!url) throw std::runtime_error("the manifest has no 'url'");
  return UpdateInfo{remote, *url, *member("sha256", ""), *member("signature", ""),
                    *member("notes", "")};
}

}  // namespace detail

}  // namespace pemberlux::install
