/*
 * Works out from an executable's path whether it sits in an installed package, and finds the
 * resources and companion programs around it. The expected layout is a root with bin/ and
 * share/pemberlux/ side by side: /opt/x/bin/tool gives the root /opt/x.
 */
#include "agent/support/package.h"

#include <system_error>

namespace pemberlux::support {

namespace fs = std::filesystem;

std::optional<Package> package_of(const fs::path& executable) {
  if (executable.empty() || !executable.is_absolute()) return std::nullopt;
  fs::path bin = executable.parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  fs::path root = bin.parent_path();
  // "/bin/pemberlux" has no package folder around it.
  if (root.empty() || root == root.root_path()) return std::nullopt;
  fs::path resources = root / "share" / "pemberlux";
  std::error_code ec;
  // The VERSION file is what marks a package; with `ec`, an unreadable path counts as no package
  // instead of throwing.
  if (!fs::is_regular_file(resources / ".pemberlux" / "VERSION", ec)) return std::nullopt;
  return Package{root, executable, resources};
}

std::optional<fs::path> running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

std::optional<fs::path> packaged_resource_dir() {
  auto exe = running_executable();
  auto package = exe ? package_of(*exe) : std::nullopt;
  if (!package) return std::nullopt;
  return package->resource_dir;
}

std::optional<fs::path> installed_beside(const fs::path& executable, std::string_view name) {
  const auto dir = executable.parent_path();
  // The executable's own folder wins: for /usr/bin/tool, /usr/bin is tried before
  // /usr/lib/pemberlux.
  for (const auto& candidate : {dir / name, dir.parent_path() / "lib" / "pemberlux" / name}) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace pemberlux::support
