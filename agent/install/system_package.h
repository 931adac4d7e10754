#pragma once

#include <filesystem>
#include <string_view>

#include "agent/support/process.h"

// Whether the running copy belongs to the system's package manager, which
// alone may replace its files: the self-update then only announces.
namespace pemberlux::install {

// Shipped only by the Debian package, in the resource folder: its text
// names the package manager ("dpkg").
inline constexpr std::string_view MARKER = ".pemberlux/PACKAGE_MANAGER";

// What the update paths say instead of installing.
inline constexpr std::string_view UPDATE_NOTE =
    "This copy of Pemberlux was installed with the system's package manager: install the new "
    "version with it.";

// True when the dpkg database in `dpkg_admin_dir` lists `file` as a file of
// an installed package (`dpkg-query -S`, through `runner`, 10 s at most).
bool dpkg_owns(const std::filesystem::path& file, support::ProcessRunner& runner,
               const std::filesystem::path& dpkg_admin_dir = "/var/lib/dpkg");

// True when the program at `executable` is a packaged copy whose resource
// folder holds MARKER, or sits under /usr (not /usr/local) and dpkg_owns it.
// Any thread; never throws.
bool installed_by_package_manager(const std::filesystem::path& executable,
                                  support::ProcessRunner& runner,
                                  const std::filesystem::path& dpkg_admin_dir = "/var/lib/dpkg");

}  // namespace pemberlux::install
