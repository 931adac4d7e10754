/*
 * Reads and writes the idle window in the settings file. Reading never fails on bad content: each
 * problem falls back to the default or to the nearest limit, with a warning that is not repeated
 * on every read. Writing reads the whole object first, replaces one key and stores it all again,
 * so the other settings are carried over. Minutes are the stored unit and seconds the unit
 * returned by the getter.
 */
#include "agent/tracking/idle_setting.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "agent/support/atomic_file.h"
#include "agent/support/json_text.h"
#include "agent/support/log.h"

namespace pemberlux::tracking {

namespace {

constexpr auto logger = support::unit_logger<"main">;

// Says once per content of settings.json what is wrong with it and what is
// used instead: the file is read on every presence tick.
void warn_about_settings(const std::string& text, const std::string& problem,
                         const std::string& instead = "the default idle window of " +
                                                      std::to_string(IDLE_TIMEOUT_SECONDS / 60) +
                                                      " minutes") {
  static std::mutex lock;
  static std::optional<size_t> last;
  // The key covers the problem and the text, so a changed file or another problem in it warns
  // again. Only the latest key is kept: content A, then B, then A again warns three times.
  const size_t key = std::hash<std::string>{}(problem + '\0' + text);
  {
    std::lock_guard guard(lock);
    if (last == key) return;
    last = key;
  }
  logger()->warn("settings.json: {} — using {}", problem, instead);
}

std::string range_text() {
  return std::to_string(IDLE_TIMEOUT_MIN_MINUTES) + " to " +
         std::to_string(IDLE_TIMEOUT_MAX_MINUTES) + " minutes";
}

// The settings object; `text` receives the file's text when there is one.
support::ordered_json read_settings(const support::DataDir& dir, std::string* text = nullptr) {
  auto read = support::read_file(dir.settings());
  // A file that cannot be read counts as empty settings, so the default applies without a warning.
  if (!read) return support::ordered_json::object();
  if (text) *text = *read;
  auto parsed = support::parse_json(*read);
  if (!parsed) {
    // Only a caller that asks for the text gets this warning; the setter passes none and stays
    // silent here.
    if (text) warn_about_settings(*read, "not valid JSON in UTF-8");
    return support::ordered_json::object();
  }
  return *parsed;
}

void write_settings(const support::DataDir& dir, const support::ordered_json& settings) {
  dir.ensure();
  support::write_file_atomic(dir.settings(), support::dump_indented(settings));
}

}  // namespace

int get_idle_timeout_seconds(const support::DataDir& dir) {
  std::string text;
  support::ordered_json settings = read_settings(dir, &text);
  if (!settings.is_object()) {
    warn_about_settings(text, "not a JSON object");
    return IDLE_TIMEOUT_SECONDS;
  }
  auto it = settings.find("idle_timeout_minutes");
  if (it == settings.end()) return IDLE_TIMEOUT_SECONDS;
  // Only numbers count; JSON true/false are not numbers here.
  if (!it->is_number()) {
    warn_about_settings(text,
                        std::string("idle_timeout_minutes is not a number but ") + it->type_name());
    return IDLE_TIMEOUT_SECONDS;
  }
  // The fraction is dropped before the range is checked: 30.9 becomes 30 and passes, while 2.9
  // becomes 2 and is raised to 3 with a warning.
  const double stored = std::trunc(it->get<double>());
  // Clamping happens while the value is still a double, because converting a huge number such as
  // 1e300 to int is undefined. A stored 99 gives 30 minutes, returned as 1800 seconds.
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
  settings["idle_timeout_minutes"] = clamped;
  write_settings(dir, settings);
  return clamped;
}

}  // namespace pemberlux::tracking
