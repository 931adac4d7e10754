#include "agent/platform/linux/shell_integration.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/support/package.h"
#include "agent/support/paths.h"
#include "agent/support/process.h"

namespace pemberlux::shell {

namespace fs = std::filesystem;

fs::path resource_path(std::string_view relative) {
  if (auto dir = support::packaged_resource_dir()) return *dir / relative;
  return fs::path(PEMBERLUX_SOURCE_ROOT) / "packaging" / "linux" / relative;
}

fs::path gnome_extension_target() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const fs::path base = data_home && *data_home && fs::path(data_home).is_absolute()
                            ? fs::path(data_home)
                            : support::home_dir() / ".local" / "share";
  return base / "gnome-shell" / "extensions" / GNOME_EXTENSION_UUID;
}

namespace {

// The major version `gnome-shell --version` printed, or nothing.
std::optional<int> gnome_major(std::string_view version_text) {
  constexpr std::string_view prefix = "GNOME Shell ";
  const auto at = version_text.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  int major = 0;
  for (const char c : version_text.substr(at + prefix.size())) {
    if (c < '0' || c > '9') break;
    major = major * 10 + (c - '0');
    if (major > 1000) break;
  }
  return major;
}

// The first <dir>/<relative>/metadata.json over the system data folders.
std::optional<fs::path> system_data_folder(const fs::path& relative) {
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  const std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto end = std::min(list.find(':', start), list.size());
    const fs::path base = list.substr(start, end - start);
    start = end + 1;
    if (!base.is_absolute()) continue;
    std::error_code ec;
    if (fs::is_regular_file(base / relative / "metadata.json", ec)) return base / relative;
  }
  return std::nullopt;
}

}  // namespace

std::string_view gnome_extension_dir_for(std::string_view version_text) {
  const int major = gnome_major(version_text).value_or(0);
  return major == 43 || major == 44 ? GNOME_EXTENSION_DIR_43 : GNOME_EXTENSION_DIR;
}

std::optional<fs::path> system_gnome_extension() {
  return system_data_folder(fs::path("gnome-shell") / "extensions" / GNOME_EXTENSION_UUID);
}

std::optional<fs::path> system_kwin_script() {
  return system_data_folder(fs::path("kwin") / "scripts" / KWIN_SCRIPT_NAME);
}

bool extension_loads_in(const fs::path& dir, std::string_view version_text) {
  const auto major = gnome_major(version_text);
  if (!major) return true;
  std::ifstream in(dir / "metadata.json");
  const auto metadata = nlohmann::json::parse(in, nullptr, false);
  if (!metadata.is_object() || !metadata.contains("shell-version")) return false;
  const auto& versions = metadata["shell-version"];
  if (!versions.is_array()) return false;
  for (const auto& v : versions) {
    if (v.is_string() && gnome_major("GNOME Shell " + v.get<std::string>()) == major) return true;
  }
  return false;
}

namespace {

// The package's copy: nothing to copy, only a user copy to take away (it
// would hide the system one) and the switch to turn on.
void enable_system_extension(const fs::path& system, std::ostream& out) {
  std::error_code ec;
  fs::remove_all(gnome_extension_target(), ec);
  out << "GNOME Shell: the extension is installed system-wide in " << system.string() << "\n";
  const auto enabled =
      support::run_process({"gnome-extensions", "enable", std::string(GNOME_EXTENSION_UUID)},
                           {.timeout = std::chrono::seconds(10)});
  if (enabled.ok()) {
    out << "  Enabled.\n";
  } else {
    out << "  Enable it with `gnome-extensions enable " << GNOME_EXTENSION_UUID
        << "` (on Wayland, log out and in first so GNOME Shell sees it).\n";
  }
}

void kwin_line(std::ostream& out) {
  if (auto script = system_kwin_script()) {
    out << "KDE Plasma: nothing to do; the KWin script is installed in " << script->string()
        << " and the agent loads it when it starts.\n";
  } else {
    out << "KDE Plasma: nothing to do; the agent loads its KWin script when it starts.\n";
  }
}

void other_lines(std::ostream& out) {
  out << "sway, Hyprland, river, labwc, Wayfire: nothing to do.\n"
      << "Check with `pemberlux status`: Signals shows where each signal comes from.\n";
}

}  // namespace

int desktop_setup_command(std::ostream& out, std::ostream& err) {
  const support::ProcessResult shell_version =
      support::run_process({"gnome-shell", "--version"}, {.timeout = std::chrono::seconds(10)});
  const std::string version_text = shell_version.ok() ? shell_version.out : "";
  if (auto system = system_gnome_extension(); system && extension_loads_in(*system, version_text)) {
    enable_system_extension(*system, out);
    kwin_line(out);
    other_lines(out);
    return 0;
  }
  const fs::path source = resource_path(gnome_extension_dir_for(version_text));
  const fs::path target = gnome_extension_target();
  std::error_code ec;
  fs::remove_all(target, ec);
  fs::create_directories(target, ec);
  if (!ec) {
    fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::overwrite_existing,
             ec);
  }
  if (ec) {
    err << "Could not install the GNOME Shell extension from " << source.string() << " to "
        << target.string() << ": " << ec.message() << '\n';
    return 1;
  }
  out << "GNOME Shell: extension installed in " << target.string() << "\n"
      << "  Enable it with `gnome-extensions enable " << GNOME_EXTENSION_UUID
      << "` (on Wayland, log out and in first so GNOME Shell sees it).\n";
  kwin_line(out);
  other_lines(out);
  return 0;
}

}  // namespace pemberlux::shell
