#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/support/http_client.h"

// The manifest `latest.json` under the dashboard's address: the offered version, where
// its package is and how to prove it, and whether it is newer than ours.
namespace pemberlux::install {

// An offered update, filled from the manifest.
struct UpdateInfo {
  std::string version;
  std::string url;
  std::string sha256;
  std::string signature;
  std::string notes;
};

// `dashboard_url` without its trailing "/" characters, then "/latest.json".
std::string UPDATE_CHECK_URL(std::string_view dashboard_url);

// True when `remote_version` is newer than `local_version`. Any thread.
bool is_newer(std::string_view remote_version, std::string_view local_version);

namespace detail {

// Three numbers, or 0.0.0 when the text is not a version.
struct Version {
  long long major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};
Version parse_version(std::string_view text);
// The same, or nothing when the text is not a version.
std::optional<Version> read_version(std::string_view text);

// The manifest's text (10 s at most, 1 MiB at most). Throws on a refused
// address, a network failure or a status >= 400.
std::string fetch_manifest(support::HttpClient& http, const std::string& url);

// The update a manifest offers when it is newer than `local_version`, else
// nothing. Throws std::runtime_error saying what is wrong with the text (a
// version that is not one included).
std::optional<UpdateInfo> read_manifest(std::string_view text, std::string_view local_version);

}  // namespace detail

}  // namespace pemberlux::install
