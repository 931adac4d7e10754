#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "agent/install/install.h"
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

// hdiutil attach of `image` on a scratch mount point, the first *.app there
// in place of `bundle` (keeping <bundle>.backup-<current_version>), xattr -cr,
// hdiutil detach. Throws with the failure text; clean_up_image undoes the rest.
void install_macos_image(support::ProcessRunner& runner, const std::filesystem::path& image,
                         const std::filesystem::path& bundle, const std::string& current_version,
                         updater::detail::Scratch& scratch);
// Detaches a mount point still attached, then removes the download.
void clean_up_image(support::ProcessRunner& runner, updater::detail::Scratch& scratch);

}  // namespace pemberlux::platform::macos
