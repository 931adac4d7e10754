#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace pemberlux::support {

// Writes `content` to `path` whole: a temporary file in the same folder, then
// a rename over the target, so a reader sees the old file or the new one,
// never half of one. With `mode`, the temporary file is created with that
// mode from its first byte (0600 for secrets). Without it, an existing
// target's mode is kept and a new file gets 0644. Throws std::system_error.
void write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       std::optional<mode_t> mode = std::nullopt);

// The whole file, or nothing when it does not exist or cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace pemberlux::support
