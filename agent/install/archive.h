#pragma once

#include <filesystem>

// Unpacking a downloaded package. The archive comes from the network, so no
// entry may write, or point, outside the folder it is unpacked into.
namespace pemberlux::install::detail {

// Unpacks a .tar.gz into `dest` (an empty folder). Refuses absolute paths,
// ".." components, links leading outside `dest`, and devices; throws
// std::runtime_error naming the entry.
void extract_package_archive(const std::filesystem::path& archive,
                             const std::filesystem::path& dest);

}  // namespace pemberlux::install::detail
