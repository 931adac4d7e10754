/*
 * Builds the program's settings from the data folder's env file, the process environment and a
 * VERSION file. read_settings drives it: the file's entries are parsed and put into the
 * environment first, then each value is read back from there with a built-in default behind it.
 * The version takes its own path, from a list of candidate files to the first one with text in it.
 */
#include "agent/runtime/env_file.h"

#include <unistd.h>

#include <cstdlib>

#include "agent/support/atomic_file.h"
#include "agent/support/package.h"
#include "agent/support/text.h"

namespace pemberlux::runtime {

namespace fs = std::filesystem;

namespace {

using support::trim;

// A variable that is set but empty counts as set: the result is then an empty string, not the
// fallback.
std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string(fallback);
}

// The folder that holds the running executable.
std::optional<fs::path> executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_env_text(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> entries;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = trim(text.substr(0, eol));
    // Moves on before the checks below, so a skipped line cannot stall the loop; a last line
    // without a newline leaves nothing and ends it.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = trim(line.substr(7));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    if (key.empty() || key.find_first_of(" \t") != std::string_view::npos) continue;
    // The size check keeps a lone quote from matching itself as both ends. Quoted, "x # y" keeps
    // its hash; unquoted, x # y becomes x, while x#y stays whole.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    } else if (size_t hash = value.find(" #"); hash != std::string_view::npos) {
      value = trim(value.substr(0, hash));  // a trailing comment on an unquoted value
    }
    // Repeated keys are all kept in file order; load_env_file does not overwrite, so the first one
    // wins.
    entries.emplace_back(std::string(key), std::string(value));
  }
  return entries;
}

void load_env_file(const fs::path& path) {
  auto text = support::read_file(path);
  if (!text) return;
  for (const auto& [key, value] : parse_env_text(*text)) {
    ::setenv(key.c_str(), value.c_str(), 0);  // the process environment wins
  }
}

std::vector<fs::path> version_candidates(const std::optional<fs::path>& resource_dir) {
  std::vector<fs::path> candidates;
  if (resource_dir) {
    candidates.push_back(*resource_dir / ".pemberlux" / "VERSION");
    if (auto exe = executable_dir()) {
      // With the executable in /opt/app/bin, this gives /opt/app/Resources/.pemberlux/VERSION.
      candidates.push_back(exe->parent_path() / "Resources" / ".pemberlux" / "VERSION");
    }
  } else {
    // The source tree: the folder above agent/.
    candidates.push_back(fs::path(PEMBERLUX_SOURCE_ROOT) / ".pemberlux" / "VERSION");
  }
  return candidates;
}

std::string determine_version(const std::optional<fs::path>& resource_dir) {
  for (const auto& candidate : version_candidates(resource_dir)) {
    auto text = support::read_file(candidate);
    if (!text) continue;
    std::string_view version = trim(*text);
    if (!version.empty()) return std::string(version);
  }
  return std::string(platform::FALLBACK_VERSION);
}

platform::Settings read_settings(const support::DataDir& dir,
                                 const std::optional<fs::path>& resource_dir) {
  // Must come before the env_or calls, which would otherwise miss the file's values.
  load_env_file(dir.credentials());
  platform::Settings settings;
  settings.supabase_url = env_or("SUPABASE_URL", platform::DEFAULT_SUPABASE_URL);
  settings.supabase_anon_key = env_or("SUPABASE_ANON_KEY", platform::DEFAULT_SUPABASE_ANON_KEY);
  settings.dashboard_url = env_or("DASHBOARD_URL", platform::DEFAULT_DASHBOARD_URL);
  settings.update_public_key = env_or("UPDATE_PUBLIC_KEY", platform::DEFAULT_UPDATE_PUBLIC_KEY);
  settings.anthropic_api_key = env_or("ANTHROPIC_API_KEY", "");
  // Packaged, the version comes from the package folder around the executable.
  settings.agent_version =
      determine_version(resource_dir ? resource_dir : support::packaged_resource_dir());
  return settings;
}

}  // namespace pemberlux::runtime
