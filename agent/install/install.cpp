/*
 * Swaps an installed package folder for a downloaded one and puts the old one back when the copy
 * fails. install_package drives this: it checks that the root holds nothing foreign, unpacks the
 * archive into a temporary folder, compares the VERSION file and only then calls
 * replace_with_backup, which works with rm and cp through the process runner. Scratch records what
 * lies on disk at each point, and clean_up reads its flags to remove what is left over.
 */
#include "agent/install/install.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "agent/install/archive.h"
#include "agent/install/manifest.h"
#include "agent/support/atomic_file.h"
#include "agent/support/log.h"
#include "agent/support/package.h"
#include "agent/support/text.h"
#include "agent/support/unique_fd.h"

namespace pemberlux::install::detail {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// For commands that have no time limit of their own.
constexpr auto kNoTimeLimit = std::chrono::hours(24);

using support::run_checked;
using support::run_unchecked;

constexpr auto logger = support::unit_logger<"updater">;

[[noreturn]] void fail(const std::string& text) {
  throw std::runtime_error(text);
}

// The one folder an update archive holds; anything else is no package.
fs::path single_top_folder(const fs::path& unpacked) {
  std::vector<fs::path> top;
  for (const auto& entry : fs::directory_iterator(unpacked)) top.push_back(entry.path());
  // symlink_status does not follow links, so a link to a folder is refused just like a plain file.
  if (top.size() != 1 || !fs::is_directory(fs::symlink_status(top.front()))) {
    fail("No application folder found in the update");
  }
  return top.front();
}

}  // namespace

void replace_with_backup(support::ProcessRunner& runner, const fs::path& source,
                         const fs::path& target, const std::string& current_version) {
  fs::path backup = target.string() + ".backup-" + current_version;
  logger()->info("Installing: backup → {}", backup.string());
  // A leftover backup of the same version must go first: cp -R into an existing folder would nest
  // the copy inside it.
  run_unchecked(runner, {"rm", "-rf", backup.string()});
  run_checked(runner, {"cp", "-R", target.string(), backup.string()}, 60s);
  // Reached only once the backup is complete. With target gone, cp creates it from source instead
  // of placing source as a subfolder.
  run_checked(runner, {"rm", "-rf", target.string()}, 60s);
  try {
    run_checked(runner, {"cp", "-R", source.string(), target.string()}, 120s);
  } catch (const std::exception&) {
    // Without a program in place nothing could start the agent again: put
    // the old one back (the backup itself stays).
    runner.run({"rm", "-rf", target.string()}, {.timeout = kNoTimeLimit});
    // A failed restore is only logged, so the caller still gets the exception of the copy that
    // went wrong.
    auto restored = runner.run({"cp", "-R", backup.string(), target.string()}, {.timeout = 120s});
    if (restored.ok()) {
      logger()->warn("Update not applied — restored {} from the backup", target.string());
    } else {
      logger()->error("Could not restore {} from {}", target.string(), backup.string());
    }
    throw;
  }
}

std::optional<fs::path> package_root(const std::optional<fs::path>& executable) {
  auto package = executable ? support::package_of(*executable) : std::nullopt;
  if (!package) {
    logger()->debug("Dev mode — no package folder to replace");
    return std::nullopt;
  }
  return package->root;
}

bool is_dedicated_package_folder(const fs::path& root) {
  static const std::array<std::string_view, 4> kOwn = {"bin", "lib", "share", "install.sh"};
  std::error_code ec;
  // Errors land in ec and end the loop instead of throwing. The checks after both loops then
  // answer false, so an unreadable root or a missing bin/ never passes as a dedicated folder.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (std::find(kOwn.begin(), kOwn.end(), name) == kOwn.end()) return false;
  }
  if (ec) return false;
  for (fs::directory_iterator it(root / "bin", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != "pemberlux") return false;
  }
  return !ec;
}

void install_package(support::ProcessRunner& runner, const fs::path& archive_path,
                     const fs::path& root, const std::string& current_version,
                     const std::string& offered_version, Scratch& scratch) {
  // An install into a shared prefix (/usr/local) looks like a package too;
  // replacing that folder would take everything else in it along.
  if (!is_dedicated_package_folder(root)) {
    fail("The installed folder " + root.string() + " holds more than Pemberlux");
  }
  // Recorded before the extraction, so clean_up finds the folder even when unpacking throws.
  scratch.unpacked = make_temp_dir("px_update_");
  extract_package_archive(archive_path, *scratch.unpacked);
  const fs::path package = single_top_folder(*scratch.unpacked);
  const auto text = support::read_file(package / "share/pemberlux/.pemberlux/VERSION");
  // trim drops a line ending, since the comparison below is of exact text: "v1.4.0" does not match
  // "1.4.0". A missing file gives an empty version, shown as "(none)".
  const std::string version(text ? support::trim(*text) : std::string_view());
  if (version != offered_version) {
    fail("The update holds version " + (version.empty() ? "(none)" : version) +
         ", not the offered " + offered_version);
  }
  if (!is_newer(version, current_version)) {
    fail("The update's version " + version + " is not newer than " + current_version);
  }
  // The first step that changes root; the checks that can refuse the package must stay above it.
  replace_with_backup(runner, package, root, current_version);
  std::error_code ec;
  // The new package is already in place, so an error while deleting the temporary folder does not
  // fail the install.
  fs::remove_all(*scratch.unpacked, ec);
  scratch.detached = true;
}

// Uses the non-throwing filesystem calls, so it can follow a failure without raising another. An
// empty download path means that no temporary file was recorded yet.
void clean_up(Scratch& scratch) {
  std::error_code ec;
  if (scratch.unpacked && !scratch.detached && fs::exists(*scratch.unpacked, ec)) {
    fs::remove_all(*scratch.unpacked, ec);
  }
  if (!scratch.download.empty() && !scratch.download_gone && fs::exists(scratch.download, ec)) {
    fs::remove(scratch.download, ec);
  }
}

}  // namespace pemberlux::install::detail
