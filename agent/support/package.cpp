#include "agent/support/package.h"

#include <system_error>

namespace pemberlux::support {

namespace fs = std::filesystem;

namespace {
std::optional<fs::path>& executable_override() {
  static std::optional<fs::path> path;
  return path;
}
}  // namespace

std::optional<Package> package_of(const fs::path& executable) {
  if (executable.empty() || !executable.is_absolute()) return std::nullopt;
  fs::path bin = executable.parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  fs::path root = bin.parent_path();
  // "/bin/pemberlux" has no package folder around it.
  if (root.empty() || root == root.root_path()) return std::nullopt;
  fs::path resources = root / "share" / "pemberlux";
  std::error_code ec;
  if (!fs::is_regular_file(resources / ".pemberlux" / "VERSION", ec)) return std::nullopt;
  return Package{root, executable, resources};
}

std::optional<fs::path> running_executable() {
  if (executable_override()) return executable_override();
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

std::optional<Package> running_package() {
  auto exe = running_executable();
  if (!exe) return std::nullopt;
  return package_of(*exe);
}

std::optional<fs::path> packaged_resource_dir() {
  auto package = running_package();
  if (!package) return std::nullopt;
  return package->resource_dir;
}

void set_running_executable_for_testing(std::optional<fs::path> executable) {
  executable_override() = std::move(executable);
}

}  // namespace pemberlux::support
