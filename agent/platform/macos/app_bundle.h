#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "agent/support/process.h"

// The macOS edition's application bundle: finding the *.app around the
// program, putting a new one in place from a disk image, and reopening it.
// Built and tested everywhere; only the macOS edition calls it.
namespace pemberlux::platform::macos {

// The nearest "*.app" folder around `executable`: the bundle.
std::optional<std::filesystem::path> find_macos_bundle(const std::filesystem::path& executable);
// The program inside the nearest bundle (Contents/MacOS/<bundle name>), or
// `executable` itself outside one.
std::string bundle_program(const std::filesystem::path& executable);
// The relaunch script's last line: `open` with the bundle.
std::string macos_relaunch_command(const std::filesystem::path& bundle);

// Where an install mounts its disk image, and whether it is detached yet.
struct ImageMount {
  std::optional<std::filesystem::path> mount_point;
  bool detached = false;
};

// Puts the bundle `app` from the image in place of `bundle`: the install
// side's copy, which keeps a backup and restores it when the copy fails.
// Throws with the failure text.
using ReplaceBundle =
    std::function<void(const std::filesystem::path& app, const std::filesystem::path& bundle)>;

// hdiutil attach of `image` on a scratch mount point, the first *.app there
// in place of `bundle` through `replace`, xattr -cr, hdiutil detach. Throws
// with the failure text; detach_image undoes the rest.
void install_macos_image(support::ProcessRunner& runner, const std::filesystem::path& image,
                         const std::filesystem::path& bundle, const ReplaceBundle& replace,
                         ImageMount& mount);
// Detaches a mount point still attached.
void detach_image(support::ProcessRunner& runner, ImageMount& mount);

}  // namespace pemberlux::platform::macos
