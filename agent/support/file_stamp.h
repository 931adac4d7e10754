#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

namespace pemberlux::support {

// What a file is at one moment, as stat sees it: a file replaced (a new
// inode), rewritten in place (size, times) or removed compares different.
// Lets a periodic reader skip a file that has not changed since it last
// read it. Any thread; one stat call.
struct FileStamp {
  std::uint64_t device = 0, inode = 0;  // both 0: no such file
  std::int64_t size = 0, modified_ns = 0, changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

inline FileStamp file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  const auto ns = [](const timespec& t) {
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
  };
  return {st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace pemberlux::support
