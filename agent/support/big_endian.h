/*
 * Converts a 32-bit value to and from four bytes, most significant first, whatever the host's byte
 * order.
 */
#pragma once

#include <cstdint>
#include <string>

namespace pemberlux::support {

// The 4-byte big-endian lengths that frame the agent's sockets.
inline void append_u32_be(std::string& out, std::uint32_t v) {
  // 0x01020304 is appended as the bytes 01 02 03 04.
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

inline std::uint32_t read_u32_be(const char* p) {
  // Unsigned, because a signed char 0xFF would widen to 0xFFFFFFFF and overwrite the higher bytes.
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

}  // namespace pemberlux::support
