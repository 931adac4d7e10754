#include "agent/support/memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <string>

#include "agent/support/unique_fd.h"

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

namespace pemberlux::support {

namespace {

struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  bool candidate = false;  // file-backed, not writable
  bool has_anon = false;   // copied-on-write pages (relocations): left alone
};

// False when the kernel refuses (no MADV_PAGEOUT, or a locked or special
// mapping): the others are still asked.
bool release(const Mapping& m) {
  return ::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_PAGEOUT) == 0;
}

}  // namespace

std::size_t release_idle_memory() {
  // The heap's free pages first: every thread's arena keeps some.
  ::malloc_trim(0);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  Mapping current;
  std::size_t asked = 0;
  auto finish = [&] {
    if (current.candidate && !current.has_anon && current.end > current.start && release(current)) {
      asked += current.end - current.start;
    }
  };
  while (std::getline(smaps, line)) {
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    const bool header = dash != std::string::npos && space != std::string::npos && dash < space &&
                        line.find_first_not_of("0123456789abcdef") == dash;
    if (header) {
      finish();
      current = {};
      current.start = std::stoull(line.substr(0, dash), nullptr, 16);
      current.end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
      // "r-xp 00000000 08:01 1234   /usr/lib/..." : perms, offset, device, inode, path.
      const std::string perms = line.substr(space + 1, 4);
      const auto path = line.find('/', space);
      current.candidate = perms[0] == 'r' && perms[1] != 'w' && path != std::string::npos;
    } else if (line.starts_with("Anonymous:")) {
      current.has_anon = std::stoull(line.substr(10)) > 0;
    }
  }
  finish();
  return asked;
}

std::vector<std::string> mapped_files(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> files;
  std::set<std::string> seen;
  std::string line;
  while (std::getline(maps, line)) {
    // "start-end perms offset dev inode   /path": the path is the rest of the
    // line from its first "/"; the kernel marks a removed file " (deleted)".
    const auto path = line.find('/');
    if (path == std::string::npos) continue;
    std::string file = line.substr(path);
    if (file.ends_with(" (deleted)")) continue;
    if (seen.insert(file).second) files.push_back(std::move(file));
  }
  return files;
}

std::size_t read_ahead(const std::vector<std::string>& files) {
  std::size_t asked = 0;
  for (const auto& file : files) {
    // Devices (a GPU's render node) are never opened.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd && ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_WILLNEED) == 0) ++asked;
  }
  return asked;
}

}  // namespace pemberlux::support
