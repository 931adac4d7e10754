#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/platform/settings.h"
#include "agent/support/paths.h"

namespace pemberlux::runtime {

// Loads .env of the data folder `dir` into the process environment (the
// process environment wins for a name it already holds), then reads the
// settings from the environment and the version. Called by the command line
// before any thread starts. `resource_dir` is the packaged application's
// resource folder; without it, the folder of the package that holds the
// running executable, if any (support/package.h).
platform::Settings read_settings(
    const support::DataDir& dir,
    const std::optional<std::filesystem::path>& resource_dir = std::nullopt);

// The entries of a KEY=VALUE file: "#" comments, blank lines, an optional
// "export " and one pair of surrounding quotes are handled.
std::vector<std::pair<std::string, std::string>> parse_env_text(std::string_view text);
// Sets each entry of the file that the environment does not hold yet.
void load_env_file(const std::filesystem::path& path);

// Candidate VERSION files in order; the first non-blank one gives the version.
std::vector<std::filesystem::path> version_candidates(
    const std::optional<std::filesystem::path>& resource_dir);
std::string determine_version(const std::optional<std::filesystem::path>& resource_dir);

}  // namespace pemberlux::runtime
