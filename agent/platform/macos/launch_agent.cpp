#include "agent/platform/macos/launch_agent.h"

#include <stdexcept>

#include "agent/platform/macos/app_bundle.h"
#include "agent/support/atomic_file.h"
#include "agent/support/log.h"
#include "agent/support/package.h"
#include "agent/support/paths.h"

namespace pemberlux::platform::macos {

namespace fs = std::filesystem;
constexpr std::string_view LABEL = support::AGENT_LABEL;

namespace {

constexpr auto logger = support::unit_logger<"startup_manager">;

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

// Writes the property list, then has launchd load it; throws why not.
void write_and_load(const fs::path& path, const std::string& program,
                    support::ProcessRunner& runner) {
  fs::create_directories(path.parent_path());
  support::write_file_atomic(path, detail::plist_xml(program));
  support::run_checked(runner, {"launchctl", "load", path.string()},
                       support::ProcessOptions{}.timeout);
}

}  // namespace

namespace detail {

std::optional<std::string> launch_program(const std::optional<fs::path>& executable) {
  if (!executable || !support::package_of(*executable)) return std::nullopt;
  return bundle_program(*executable);
}

std::string plist_xml(std::string_view program) {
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
  xml += "        <string>" + xml_escape(program) + "</string>\n";
  xml += "    </array>\n";
  xml += "    <key>RunAtLoad</key>\n";
  xml += "    <true/>\n";
  xml += "    <key>KeepAlive</key>\n";
  xml += "    <false/>\n";
  xml += "</dict>\n";
  xml += "</plist>\n";
  return xml;
}

}  // namespace detail

fs::path plist_path() {
  return support::home_dir() / "Library" / "LaunchAgents" / (std::string(LABEL) + ".plist");
}

bool is_enabled() {
  std::error_code ec;
  return fs::exists(plist_path(), ec);
}

bool enable(const std::optional<fs::path>& executable, support::ProcessRunner& runner) {
  auto program = detail::launch_program(executable);
  if (!program) {
    logger()->warn("Launch-at-startup: skipped — not running as a bundled .app");
    return false;
  }
  fs::path path = plist_path();
  try {
    write_and_load(path, *program, runner);
  } catch (const std::exception& e) {
    logger()->error("Failed to enable launch at startup: {}", e.what());
    return false;
  }
  logger()->info("Launch at startup enabled (plist: {})", path.string());
  return true;
}

bool disable(support::ProcessRunner& runner) {
  fs::path path = plist_path();
  try {
    std::error_code ec;
    if (fs::exists(path, ec)) {
      support::run_unchecked(runner, {"launchctl", "unload", path.string()});
      fs::remove(path);  // throws on failure
    }
  } catch (const std::exception& e) {
    logger()->error("Failed to disable launch at startup: {}", e.what());
    return false;
  }
  logger()->info("Launch at startup disabled");
  return true;
}

}  // namespace pemberlux::platform::macos
