#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace pemberlux::support {

// Hands back memory the process holds but does not use while it rests: the
// heap's free pages (malloc_trim), and the resident file pages that no other
// process maps — program and library code and read-only data, start-up code
// for the most part — on kernels with MADV_PAGEOUT (5.4). Written pages are
// left alone, and nothing is lost: a page used again is read back from its
// file. Gives the bytes of the file mappings handed back, 0 when the kernel
// has no such call. Any thread; reads /proc/self/smaps.
std::size_t release_idle_memory();

// The files the process `pid` maps (its /proc/PID/maps), each once, in the
// order first mapped; none when it is gone or not ours to read.
std::vector<std::string> mapped_files(pid_t pid);

// Asks the kernel to read these regular files into the page cache in the
// background (the call returns before the reads end); what is cached already
// costs nothing. Gives the number of files asked; the others (gone, not
// regular) are passed over.
std::size_t read_ahead(const std::vector<std::string>& files);

}  // namespace pemberlux::support
