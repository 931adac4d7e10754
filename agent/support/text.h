#pragma once

#include <string_view>

namespace pemberlux::support {

// `s` without leading and trailing white space.
inline std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlank);
  return s.substr(b, e - b + 1);
}

}  // namespace pemberlux::support
