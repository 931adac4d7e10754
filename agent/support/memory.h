#pragma once

#include <cstddef>

namespace pemberlux::support {

// Hands back memory the process holds but does not use while it rests: the
// heap's free pages (malloc_trim), and the resident file pages that no other
// process maps — program and library code and read-only data, start-up code
// for the most part — on kernels with MADV_PAGEOUT (5.4). Written pages are
// left alone, and nothing is lost: a page used again is read back from its
// file. Gives the bytes of the file mappings handed back, 0 when the kernel
// has no such call. Any thread; reads /proc/self/smaps.
std::size_t release_idle_memory();

}  // namespace pemberlux::support
