/*
 * Switches launch at login on and off by writing or deleting one desktop entry in the user's
 * autostart folder. enable finds the packaged program, builds the entry's text with its path
 * quoted and writes it atomically; disable removes the file, and is_enabled looks whether it
 * exists. command puts these behind a text action and reads the state back from disk after a
 * switch.
 */
#include "agent/install/startup_manager.h"

#include <cstdlib>

#include "agent/support/atomic_file.h"
#include "agent/support/log.h"
#include "agent/support/package.h"
#include "agent/support/paths.h"

namespace pemberlux::install {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotPackaged =
    "Launch-at-startup: skipped — not running from the installed package";

constexpr auto logger = support::unit_logger<"startup_manager">;

// Writes `text` as the state file, creating its folder.
void write_state_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  support::write_file_atomic(path, text);
}

}  // namespace

namespace detail {

fs::path autostart_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Relative values are invalid by the base-directory rules and are ignored.
  fs::path config =
      xdg && fs::path(xdg).is_absolute() ? fs::path(xdg) : support::home_dir() / ".config";
  return config / "autostart" / (std::string(LABEL) + ".desktop");
}

// Gives the program path that the package lookup reports, not the path passed in.
std::optional<std::string> autostart_program(const std::optional<fs::path>& executable) {
  auto package = executable ? support::package_of(*executable) : std::nullopt;
  if (!package) return std::nullopt;
  return package->executable.string();
}

// Two passes, in the reverse order of how a reader undoes them. The path /opt/a$b first becomes
// "/opt/a\$b" and then "/opt/a\\$b"; a single backslash in the path ends up as four. Swapping the
// passes would leave the backslashes added by the quoting unescaped.
std::string desktop_exec_quote(std::string_view argument) {
  // Quoting rule first: inside double quotes, " ` $ and \ take a backslash.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // Then the string escapes of the file format, which readers undo first,
  // and %% because a lone % starts a field code.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The group header has to come before the keys, and each key needs its own line. A line break
// inside the path cannot split the Exec line, because desktop_exec_quote writes it as an escape.
std::string desktop_entry(std::string_view executable) {
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Pemberlux\n";
  text += "Comment=Records how long you work on each code project\n";
  text += "Exec=" + desktop_exec_quote(executable) + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

}  // namespace detail

bool is_enabled() {
  std::error_code ec;
  // Tests existence alone, not what the entry says; an error while looking counts as off.
  return fs::exists(detail::autostart_path(), ec);
}

bool enable(const std::optional<fs::path>& executable) {
  auto program = detail::autostart_program(executable);
  if (!program) {
    logger()->warn(kNotPackaged);
    return false;
  }
  fs::path path = detail::autostart_path();
  try {
    // The whole entry is rewritten on each call, so enabling again after the package has moved
    // stores the new program path. Creating the folder can throw as well and ends in the same
    // handler.
    write_state_file(path, detail::desktop_entry(*program));
  } catch (const std::exception& e) {
    logger()->error("Failed to enable launch at startup: {}", e.what());
    return false;
  }
  logger()->info("Launch at startup enabled (autostart entry: {})", path.string());
  return true;
}

bool disable() {
  fs::path path = detail::autostart_path();
  std::error_code ec;
  fs::remove(path, ec);  // a missing file is no error
  if (ec) {
    logger()->error("Failed to disable launch at startup: {}", ec.message());
    return false;
  }
  logger()->info("Launch at startup disabled");
  return true;
}

int command(std::string_view action, std::ostream& out, const std::optional<fs::path>& executable) {
  // Both switches are tried first, and a successful one falls through to the status line. "on"
  // thus prints the state found on disk and gives 0, a failed switch gives 1, and a word such as
  // "toggle" matches neither and gives 2 below.
  if (action == "on" && !enable(executable)) {
    out << "Launch at login could not be switched on: it needs the installed package (see the "
           "log)\n";
    return 1;
  }
  if (action == "off" && !disable()) {
    out << "Launch at login could not be switched off (see the log)\n";
    return 1;
  }
  if (action != "on" && action != "off" && action != "status") {
    out << "Unknown action '" << action << "': use on, off or status\n";
    return 2;
  }
  out << "Launch at login: " << (is_enabled() ? "on" : "off") << "\n";
  return 0;
}

}  // namespace pemberlux::install
