#include "agent/desktop/shell_integration.h"

#include <cstdlib>
#include <ostream>
#include <string>
#include <system_error>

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

std::string_view gnome_extension_dir_for(std::string_view version_text) {
  constexpr std::string_view prefix = "GNOME Shell ";
  const auto at = version_text.find(prefix);
  if (at == std::string_view::npos) return GNOME_EXTENSION_DIR;
  int major = 0;
  for (const char c : version_text.substr(at + prefix.size())) {
    if (c < '0' || c > '9') break;
    major = major * 10 + (c - '0');
    if (major > 1000) break;
  }
  return major == 43 || major == 44 ? GNOME_EXTENSION_DIR_43 : GNOME_EXTENSION_DIR;
}

int desktop_setup_command(std::ostream& out, std::ostream& err) {
  const support::ProcessResult shell_version =
      support::run_process({"gnome-shell", "--version"}, {.timeout = std::chrono::seconds(10)});
  const fs::path source =
      resource_path(gnome_extension_dir_for(shell_version.ok() ? shell_version.out : ""));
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
      << "` (on Wayland, log out and in first so GNOME Shell sees it).\n"
      << "KDE Plasma: nothing to do; the agent loads its KWin script when it starts.\n"
      << "sway, Hyprland, river, labwc, Wayfire: nothing to do.\n"
      << "Check with `pemberlux status`: Signals shows where each signal comes from.\n";
  return 0;
}

}  // namespace pemberlux::shell
