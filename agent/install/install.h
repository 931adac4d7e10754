#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/support/atomic_file.h"
#include "agent/support/process.h"

// Putting a proven package in place of the running one: a backup beside the
// old folder, the new folder in its place, the old one back when the copy
// fails. Commands run through the caller's process runner; blocks.
namespace pemberlux::install::detail {

// Scratch state of one install, cleaned up in every case.
struct Scratch {
  std::filesystem::path download;
  bool download_gone = false;
  std::optional<std::filesystem::path> unpacked;  // extraction folder or mount point
  bool detached = false;                          // the mount point is detached / folder removed
};

using support::make_temp_dir;
using support::make_temp_file;

// Copies `target` to <target>.backup-<current_version>, then `source` in
// place of `target`; a failed copy restores `target` from the backup. Throws.
void replace_with_backup(support::ProcessRunner& runner, const std::filesystem::path& source,
                         const std::filesystem::path& target, const std::string& current_version);

// The package folder around `executable`; nothing from the source tree.
std::optional<std::filesystem::path> package_root(
    const std::optional<std::filesystem::path>& executable);

// True when `root` holds nothing but a package's own entries (bin/ with only
// pemberlux, lib/, share/, install.sh), so it may be replaced whole.
bool is_dedicated_package_folder(const std::filesystem::path& root);
// Puts the package of `archive` in place of `root`, keeping
// <root>.backup-<current_version>. The unpacked package's VERSION must be
// `offered_version` and newer than `current_version`: the signature proves
// the image, not which version it is, so an older signed image offered as
// newer is refused. Throws with the failure text.
void install_package(support::ProcessRunner& runner, const std::filesystem::path& archive,
                     const std::filesystem::path& root, const std::string& current_version,
                     const std::string& offered_version, Scratch& scratch);
// Removes the extraction folder and the download when still there.
void clean_up(Scratch& scratch);

}  // namespace pemberlux::install::detail
