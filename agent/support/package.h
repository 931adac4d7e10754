#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace pemberlux::support {

// The agent's name to the system's service managers (launchd, XDG autostart).
inline constexpr std::string_view AGENT_LABEL = "com.pemberlux.agent";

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

// The running executable (/proc/self/exe). Code that needs it takes it as a
// parameter; only the program's start asks here.
std::optional<std::filesystem::path> running_executable();
// The running package's resource folder; nothing when run from the source tree.
std::optional<std::filesystem::path> packaged_resource_dir();

// The program's own helper file `name` (a module, a helper program): beside
// the executable in a build folder, or <root>/lib/pemberlux/ in a package.
// The first that is a regular file, or nothing.
std::optional<std::filesystem::path> installed_beside(const std::filesystem::path& executable,
                                                      std::string_view name);

}  // namespace pemberlux::support
