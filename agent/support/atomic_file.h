#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pemberlux::support {

// Writes `content` to `path` whole: a temporary file in the same folder, then
// a rename over the target, so a reader sees the old file or the new one,
// never half of one. The temporary file has `mode` from its first byte,
// whatever the umask: the agent's files are the user's alone. Throws
// std::system_error.
void write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       mode_t mode = 0600);

// Adds `content` at the end of the regular file `path` and flushes it to
// disk. Not atomic: a reader must expect a torn last line after a crash.
// Never follows a link. Throws std::system_error.
void append_file(const std::filesystem::path& path, std::string_view content);

// The size above which a data file is not read: none of ours comes near it.
inline constexpr size_t MAX_DATA_FILE_BYTES = 1024 * 1024;

// The whole file, or nothing when it does not exist or cannot be used. Only
// a regular file of at most `limit` bytes is read, opened without blocking,
// so a FIFO, a device or a huge file in its place never stalls or floods the
// caller; such a file, or one that cannot be read, is logged as a WARNING
// naming it and why. Any thread.
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     size_t limit = MAX_DATA_FILE_BYTES);

// A new file (`prefix`XXXXXX`suffix`) or folder in the system's temporary
// folder. Throws std::runtime_error.
std::filesystem::path make_temp_file(const std::string& prefix, const std::string& suffix);
std::filesystem::path make_temp_dir(const std::string& prefix);

}  // namespace pemberlux::support
