#include "agent/install/startup_manager.h"

#include <cstdlib>
#include <stdexcept>

#include "agent/support/atomic_file.h"
#include "agent/support/log.h"
#include "agent/support/package.h"
#include "agent/support/paths.h"
#include "agent/support/process.h"

namespace pemberlux::startup_manager {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotPackaged =
    "Launch-at-startup: skipped — not running as a bundled .app";

log::Logger logger() {
  return log::get("startup_manager");
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Writes `text` as the state file, creating its folder.
void write_state_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  support::write_file_atomic(path, text);
}

}  // namespace

namespace detail {

fs::path plist_path() {
  return support::home_dir() / "Library" / "LaunchAgents" / (std::string(LABEL) + ".plist");
}

fs::path autostart_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Relative values are invalid by the base-directory rules and are ignored.
  fs::path config =
      xdg && fs::path(xdg).is_absolute() ? fs::path(xdg) : support::home_dir() / ".config";
  return config / "autostart" / (std::string(LABEL) + ".desktop");
}

std::string bundle_program(const fs::path& executable) {
  for (fs::path dir = executable.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    std::string name = dir.filename().string();
    if (name.size() > 4 && name.ends_with(".app")) {
      return (dir / "Contents" / "MacOS" / name.substr(0, name.size() - 4)).string();
    }
    if (dir == dir.root_path()) break;
  }
  return executable.string();
}

std::optional<std::string> find_executable() {
  if (!support::running_package()) return std::nullopt;
  auto exe = support::running_executable();
  if (!exe) return std::nullopt;
  return bundle_program(*exe);
}

std::string plist_xml(std::string_view executable) {
  std::string xml;
  xml += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\"\n";
  xml += "    \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  xml += "<plist version=\"1.0\">\n";
  xml += "<dict>\n";
  xml += "    <key>Label</key>\n";
  xml += "    <string>" + xml_escape(LABEL) + "</string>\n";
  xml += "    <key>ProgramArguments</key>\n";
  xml += "    <array>\n";
  xml += "        <string>" + xml_escape(executable) + "</string>\n";
  xml += "    </array>\n";
  xml += "    <key>RunAtLoad</key>\n";
  xml += "    <true/>\n";
  xml += "    <key>KeepAlive</key>\n";
  xml += "    <false/>\n";
  xml += "</dict>\n";
  xml += "</plist>\n";
  return xml;
}

std::optional<std::string> find_linux_executable() {
  auto package = support::running_package();
  if (!package) return std::nullopt;
  return package->executable.string();
}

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
  return fs::exists(detail::autostart_path(), ec);
}

bool enable() {
  auto executable = detail::find_linux_executable();
  if (!executable) {
    logger()->warn(kNotPackaged);
    return false;
  }
  fs::path path = detail::autostart_path();
  try {
    write_state_file(path, detail::desktop_entry(*executable));
  } catch (const std::exception& e) {
    logger()->error("Failed to enable launch at startup: {}", e.what());
    return false;
  }
  logger()->info("Launch at startup enabled (plist: {})", path.string());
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

int command(std::string_view action, std::ostream& out) {
  if (action == "on" && !enable()) {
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

namespace launchd {

bool is_enabled() {
  std::error_code ec;
  return fs::exists(detail::plist_path(), ec);
}

bool enable() {
  auto executable = detail::find_executable();
  if (!executable) {
    logger()->warn(kNotPackaged);
    return false;
  }
  fs::path path = detail::plist_path();
  try {
    write_state_file(path, detail::plist_xml(*executable));
    auto result = support::run_process({"launchctl", "load", path.string()});
    if (!result.started) throw std::runtime_error(result.error);
    if (result.timed_out) throw std::runtime_error("launchctl load timed out");
    if (result.exit_code != 0) {
      throw std::runtime_error("launchctl load exited with status " +
                               std::to_string(result.exit_code));
    }
  } catch (const std::exception& e) {
    logger()->error("Failed to enable launch at startup: {}", e.what());
    return false;
  }
  logger()->info("Launch at startup enabled (plist: {})", path.string());
  return true;
}

bool disable() {
  fs::path path = detail::plist_path();
  try {
    std::error_code ec;
    if (fs::exists(path, ec)) {
      auto result = support::run_process({"launchctl", "unload", path.string()});
      if (!result.started) throw std::runtime_error(result.error);
      fs::remove(path);  // throws on failure
    }
  } catch (const std::exception& e) {
    logger()->error("Failed to disable launch at startup: {}", e.what());
    return false;
  }
  logger()->info("Launch at startup disabled");
  return true;
}

}  // namespace launchd

}  // namespace pemberlux::startup_manager
