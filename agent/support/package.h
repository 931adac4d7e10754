#pragma once

#include <filesystem>
#include <optional>

namespace pemberlux::support {

// The packaged application on Linux is a relocatable folder:
//   <root>/bin/pemberlux
//   <root>/share/pemberlux/            pages, assets/, .pemberlux/VERSION
//   <root>/share/applications/, <root>/share/icons/, <root>/lib/systemd/user/
// The agent runs "as the packaged application" when its executable sits in
// such a folder; otherwise it runs from a build of the source tree.
struct Package {
  std::filesystem::path root;          // the package folder
  std::filesystem::path executable;    // <root>/bin/pemberlux
  std::filesystem::path resource_dir;  // <root>/share/pemberlux
};

// The package around `executable` (its folder must be <root>/bin and
// <root>/share/pemberlux/.pemberlux/VERSION must be a file), or nothing.
std::optional<Package> package_of(const std::filesystem::path& executable);

// The running executable (/proc/self/exe, or the stand-in set for tests).
std::optional<std::filesystem::path> running_executable();
std::optional<Package> running_package();
// The running package's resource folder; nothing when run from the source tree.
std::optional<std::filesystem::path> packaged_resource_dir();

// Tests pretend the process runs from another executable; nothing restores
// /proc/self/exe. Not thread-safe: set it before the code under test runs.
void set_running_executable_for_testing(std::optional<std::filesystem::path> executable);

}  // namespace pemberlux::support
