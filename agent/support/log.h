#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace pemberlux::support {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger of one unit ("database", "session", ...). Loggers exist before
// set-up and write nowhere until then; all share the same sinks, and a
// record is written whole, so lines of different threads never mix.
Logger get(std::string_view unit);

// A unit's name as a template argument: `unit_logger<"watcher">`.
template <size_t N>
struct UnitName {
  char text[N];
  consteval UnitName(const char (&name)[N]) { std::copy_n(name, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// The logger of one unit, looked up once. Each source file names its own at
// the top of its anonymous namespace:
//
//   constexpr auto logger = support::unit_logger<"watcher">;
//
// and writes `logger()->info(...)`. Never destroyed, like the loggers
// themselves: threads may log during exit.
template <UnitName Unit>
const Logger& unit_logger() {
  static const Logger* const l = new Logger(get(Unit.view()));
  return *l;
}

// Opens the sinks: `log_file` (appended, mode 0600) and, unless a command
// prints its own output, standard error. Creates the file's folder. Threshold
// INFO, or DEBUG when PEMBERLUX_LOG_LEVEL=debug. Called once by main at start.
void setup(const std::filesystem::path& log_file, bool to_stderr = true);

// Adds or removes a sink on every logger (tests capture lines this way).
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);
void set_level(spdlog::level::level_enum level);

// The threshold from PEMBERLUX_LOG_LEVEL (DEBUG for "debug", else INFO);
// again after .env has been loaded.
void set_level_from_environment();

// The line layout: "2026-03-04 05:06:07  INFO      unit  message". Control
// characters and bytes that are not UTF-8 in the message are written as
// escapes (\n, \x1b, \u0085), so a logged value never starts a line of its
// own or steers a terminal; this is the one place that escapes.
std::unique_ptr<spdlog::formatter> make_formatter();

// The description of a failure: its type and text.
std::string describe(const std::exception& e);
std::string describe(const std::exception_ptr& e);

// Writes `message` at `level` followed by the failure's description on the
// next line (escaped like the message): a record that carries a failure.
void failure(const Logger& logger, spdlog::level::level_enum level, std::string_view message,
             const std::exception_ptr& e);
void failure(const Logger& logger, spdlog::level::level_enum level, std::string_view message,
             const std::exception& e);
// The description a record written by failure() carries; nothing for others.
std::optional<std::string_view> failure_of(const spdlog::details::log_msg& msg);

}  // namespace pemberlux::support
