/*
 * Decides whether a program's files belong to the system's package manager.
 * installed_by_package_manager asks the cheap questions first, a marker file and then the path,
 * and starts dpkg-query only when these leave the answer open.
 */
#include "agent/install/system_package.h"

#include <chrono>
#include <system_error>

#include "agent/support/log.h"
#include "agent/support/package.h"

namespace pemberlux::install {

namespace fs = std::filesystem;

namespace {

constexpr auto logger = support::unit_logger<"updater">;

// Goes by the path's parts alone: /usr/bin/x passes, while /usr/local/bin/x and /usr itself do
// not.
bool under_usr(const fs::path& path) {
  auto it = path.begin();
  if (it == path.end() || *it != "/") return false;
  ++it;
  if (it == path.end() || *it != "usr") return false;
  // /usr/local belongs to the administrator, not to a package manager.
  ++it;
  return it != path.end() && *it != "local";
}

}  // namespace

bool dpkg_owns(const fs::path& file, support::ProcessRunner& runner,
               const fs::path& dpkg_admin_dir) {
  const auto owner =
      runner.run({"dpkg-query", "--admindir=" + dpkg_admin_dir.string(), "-S", file.string()},
                 {.timeout = std::chrono::seconds(10)});
  // dpkg-query -S exits with an error when no package lists the file, so a failed query and an
  // unowned file both read as false.
  return owner.ok();
}

bool installed_by_package_manager(const fs::path& executable, support::ProcessRunner& runner,
                                  const fs::path& dpkg_admin_dir) {
  try {
    const auto package = support::package_of(executable);
    if (!package) return false;
    std::error_code ec;
    if (fs::is_regular_file(package->resource_dir / MARKER, ec)) return true;
    if (!under_usr(executable)) return false;
    return dpkg_owns(executable, runner, dpkg_admin_dir);
  } catch (const std::exception& e) {
    logger()->debug("Could not ask the package manager about {}: {}", executable.string(),
                    e.what());
    // An unanswered question counts as "not managed".
    return false;
  }
}

}  // namespace pemberlux::install
