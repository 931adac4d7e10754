#include "agent/platform/macos/app_bundle.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "agent/support/atomic_file.h"
#include "agent/support/text.h"

namespace pemberlux::platform::macos {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<fs::path> find_macos_bundle(const fs::path& executable) {
  for (fs::path dir = executable.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    std::string name = dir.filename().string();
    if (name.size() > 4 && name.ends_with(".app")) return dir;
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

std::string bundle_program(const fs::path& executable) {
  auto bundle = find_macos_bundle(executable);
  if (!bundle) return executable.string();
  std::string name = bundle->filename().string();
  return (*bundle / "Contents" / "MacOS" / name.substr(0, name.size() - 4)).string();
}

std::string macos_relaunch_command(const fs::path& bundle) {
  return "open " + support::shell_quote(bundle.string());
}

void install_macos_image(support::ProcessRunner& runner, const fs::path& image,
                         const fs::path& bundle, const ReplaceBundle& replace, ImageMount& mount) {
  mount.mount_point = support::make_temp_dir("px_update_");
  support::run_checked(runner,
                       {"hdiutil", "attach", image.string(), "-nobrowse", "-mountpoint",
                        mount.mount_point->string()},
                       120s);
  std::vector<fs::path> apps;
  for (const auto& entry : fs::directory_iterator(*mount.mount_point)) {
    if (entry.path().extension() == ".app") apps.push_back(entry.path());
  }
  if (apps.empty()) throw std::runtime_error("No .app found inside the DMG");
  std::sort(apps.begin(), apps.end());
  replace(apps.front(), bundle);
  support::run_unchecked(runner, {"xattr", "-cr", bundle.string()});
  support::run_unchecked(runner, {"hdiutil", "detach", mount.mount_point->string()});
  mount.detached = true;
}

void detach_image(support::ProcessRunner& runner, ImageMount& mount) {
  std::error_code ec;
  if (mount.mount_point && !mount.detached && fs::exists(*mount.mount_point, ec)) {
    runner.run({"hdiutil", "detach", mount.mount_point->string()}, {.timeout = 24h});
    // A mount point is never removed as a folder: it may still hold the image.
    mount.detached = true;
  }
}

}  // namespace pemberlux::platform::macos
