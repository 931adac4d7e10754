/*
 * Answers configuration questions from fixed tables, the environment and settings.json. init()
 * works in a set order: it loads the .env entries into the environment, copies the environment
 * into the global strings, then settles the version from a VERSION file. The idle window takes
 * another path: it is read from disk at each call, so a value stored by set_idle_timeout_minutes()
 * counts from the next read on, without a restart. Unusable content in settings.json leads to a
 * default or a clamped value.
 */
#include "agent/runtime/config.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "agent/support/atomic_file.h"
#include "agent/support/json_text.h"
#include "agent/support/log.h"
#include "agent/support/package.h"
#include "agent/support/paths.h"
#include "agent/support/text.h"

namespace pemberlux::config {

namespace fs = std::filesystem;

namespace {

using support::trim;

// An exact, case-sensitive scan, so the caller must bring the table's own spelling: ".cpp" is
// found, ".CPP" is not.
template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// A variable that is set but empty counts as set: `DASHBOARD_URL=` gives "" and not the fallback.
std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string(fallback);
}

// The folder that holds the running executable.
std::optional<fs::path> executable_dir() {
  // With the error_code a failing read, as without a mounted /proc, does not throw; the caller
  // then goes without this candidate.
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

constexpr auto logger = log::unit_logger<"main">;

// Says once per content of settings.json what is wrong with it and what is
// used instead: the file is read on every presence tick.
void warn_about_settings(const std::string& text, const std::string& problem,
                         const std::string& instead = "the default idle window of " +
                                                      std::to_string(IDLE_TIMEOUT_SECONDS / 60) +
                                                      " minutes") {
  // One mutex and one key serve all callers. Only the latest key is kept, so two problems that
  // take turns are logged at every change.
  static std::mutex lock;
  static std::optional<size_t> last;
  // The file's text is part of the key, so an edited file warns again even for the same problem.
  // The NUL keeps the two parts from running into each other.
  const size_t key = std::hash<std::string>{}(problem + '\0' + text);
  {
    std::lock_guard guard(lock);
    if (last == key) return;
    last = key;
  }
  // Logged after the guard's block has ended, so a slow log write keeps no other caller waiting at
  // the mutex.
  logger()->warn("settings.json: {} — using {}", problem, instead);
}

std::string range_text() {
  return std::to_string(IDLE_TIMEOUT_MIN_MINUTES) + " to " +
         std::to_string(IDLE_TIMEOUT_MAX_MINUTES) + " minutes";
}

// The settings object; `text` receives the file's text when there is one.
support::ordered_json read_settings(const support::DataDir& dir, std::string* text = nullptr) {
  // When no text can be read, the caller gets an empty object, and with it the defaults, without a
  // warning.
  auto read = support::read_file(dir.settings());
  if (!read) return support::ordered_json::object();
  if (text) *text = *read;
  auto parsed = support::parse_json(*read);
  // `text` also switches the warning on: the getter passes it, the setter leaves it out and stays
  // silent.
  if (!parsed) {
    if (text) warn_about_settings(*read, "not valid JSON in UTF-8");
    return support::ordered_json::object();
  }
  // This may be an array, a number or another non-object; both callers test for that before they
  // use a key.
  return *parsed;
}

void write_settings(const support::DataDir& dir, const support::ordered_json& settings) {
  dir.ensure();
  support::write_file_atomic(dir.settings(), support::dump_indented(settings));
}

}  // namespace

// The returned view points into the constant table, so it stays valid for the whole run.
std::optional<std::string_view> tracked_app_name(std::string_view bundle_id) {
  for (const auto& app : TRACKED_APPS) {
    if (app.bundle_id == bundle_id) return app.name;
  }
  return std::nullopt;
}

bool is_terminal_app(std::string_view bundle_id) {
  return contains(TERMINAL_APPS, bundle_id);
}
bool is_ai_assistant_app(std::string_view bundle_id) {
  return contains(AI_ASSISTANT_APPS, bundle_id);
}
bool is_tracked_extension(std::string_view suffix) {
  return contains(TRACKED_EXTENSIONS, suffix);
}
bool is_ignored_directory(std::string_view name) {
  return contains(IGNORED_DIRECTORIES, name);
}

// Entries keep the file's order, duplicates included. `export A = "x y"` loses its "export ",
// splits at "=" and gives the key A with the value x y.
std::vector<std::pair<std::string, std::string>> parse_env_text(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> entries;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = trim(text.substr(0, eol));
    // The rest moves on before any `continue` below, so a skipped line is not met again. The last
    // line needs no newline.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = trim(line.substr(7));
    // Only the first "=" splits, so a value may contain or end in "=" itself, as base64 text does.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    if (key.empty() || key.find_first_of(" \t") != std::string_view::npos) continue;
    // The size test keeps a lone quote from counting as both opening and closing one. Without
    // quotes a "#" needs a space before it to start a comment: `a#b` stays whole, `a #b` becomes
    // a.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    } else if (size_t hash = value.find(" #"); hash != std::string_view::npos) {
      value = trim(value.substr(0, hash));  // a trailing comment on an unquoted value
    }
    entries.emplace_back(std::string(key), std::string(value));
  }
  return entries;
}

void load_env_file(const fs::path& path) {
  auto text = support::read_file(path);
  if (!text) return;
  // Since nothing is overwritten, the first of two entries with the same key wins. setenv()
  // changes the whole process and must not run beside threads that read the environment.
  for (const auto& [key, value] : parse_env_text(*text)) {
    ::setenv(key.c_str(), value.c_str(), 0);  // the process environment wins
  }
}

std::vector<fs::path> version_candidates(const std::optional<fs::path>& resource_dir) {
  std::vector<fs::path> candidates;
  if (resource_dir) {
    candidates.push_back(*resource_dir / ".pemberlux" / "VERSION");
    // An executable /opt/x/bin/agent adds /opt/x/Resources/.pemberlux/VERSION as the second
    // choice.
    if (auto exe = executable_dir()) {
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
    // Trimming drops the file's final newline and turns a blank file into an empty text, which
    // passes the turn to the next candidate.
    std::string_view version = trim(*text);
    if (!version.empty()) return std::string(version);
  }
  return std::string(FALLBACK_VERSION);
}

void init(const support::DataDir& dir, const std::optional<fs::path>& resource_dir) {
  // This has to come first: the reads below see the .env values only through the environment.
  load_env_file(dir.credentials());
  SUPABASE_URL = env_or("SUPABASE_URL", DEFAULT_SUPABASE_URL);
  SUPABASE_ANON_KEY = env_or("SUPABASE_ANON_KEY", DEFAULT_SUPABASE_ANON_KEY);
  DASHBOARD_URL = env_or("DASHBOARD_URL", DEFAULT_DASHBOARD_URL);
  UPDATE_PUBLIC_KEY = env_or("UPDATE_PUBLIC_KEY", DEFAULT_UPDATE_PUBLIC_KEY);
  ANTHROPIC_API_KEY = env_or("ANTHROPIC_API_KEY", "");
  // Packaged, the version comes from the package folder around the executable.
  AGENT_VERSION = determine_version(resource_dir ? resource_dir : support::packaged_resource_dir());
}

int get_idle_timeout_seconds(const support::DataDir& dir) {
  std::string text;
  support::ordered_json settings = read_settings(dir, &text);
  if (!settings.is_object()) {
    warn_about_settings(text, "not a JSON object");
    return IDLE_TIMEOUT_SECONDS;
  }
  auto it = settings.find("idle_timeout_minutes");
  // A key that was never set is no mistake, so the default applies without a warning.
  if (it == settings.end()) return IDLE_TIMEOUT_SECONDS;
  // Only numbers count; JSON true/false are not numbers here.
  if (!it->is_number()) {
    warn_about_settings(text,
                        std::string("idle_timeout_minutes is not a number but ") + it->type_name());
    return IDLE_TIMEOUT_SECONDS;
  }
  // Fractions are cut before the range check: 30.9 counts as 30 without a warning, while 2.9
  // becomes 2, is raised to 3 with a warning and returns 180. Clamping while the value is still a
  // double keeps a number like 1e300 out of the int conversion, where it would be undefined.
  const double stored = std::trunc(it->get<double>());
  const double minutes = std::clamp(stored, static_cast<double>(IDLE_TIMEOUT_MIN_MINUTES),
                                    static_cast<double>(IDLE_TIMEOUT_MAX_MINUTES));
  if (minutes != stored) {
    warn_about_settings(text, "idle_timeout_minutes " + it->dump() + " is outside " + range_text(),
                        std::to_string(static_cast<int>(minutes)) + " minutes");
  }
  return static_cast<int>(minutes) * 60;
}

int set_idle_timeout_minutes(const support::DataDir& dir, int minutes) {
  int clamped = std::clamp(minutes, IDLE_TIMEOUT_MIN_MINUTES, IDLE_TIMEOUT_MAX_MINUTES);
  if (clamped != minutes) {
    logger()->warn("Idle timeout of {} minutes is outside {} — storing {} minutes", minutes,
                   range_text(), clamped);
  }
  support::ordered_json settings = read_settings(dir);
  // A file whose top level is not an object cannot hold the key: start afresh.
  if (!settings.is_object()) settings = support::ordered_json::object();
  // The whole object is written back, so the other members it was read with are kept.
  settings["idle_timeout_minutes"] = clamped;
  write_settings(dir, settings);
  return clamped;
}

}  // namespace pemberlux::config
