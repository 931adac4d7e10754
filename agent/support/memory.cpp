#include "agent/support/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <string>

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

}  // namespace pemberlux::support
