#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pemberlux::support {

// `text` as one word for a POSIX shell (bash, zsh): in single quotes, each
// quote inside closed, escaped and reopened, so nothing in it is run.
inline std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// `s` without leading and trailing white space.
inline std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlank);
  return s.substr(b, e - b + 1);
}

// Length of the line break starting at `s[i]`, 0 when there is none. Every
// break that a text splitter on lines knows counts: \n, \r\n, \r, \v, \f,
// \x1c-\x1e and the UTF-8 forms of U+0085, U+2028 and U+2029.
inline size_t line_break_at(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == '\r') return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) return 1;
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
       static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
    return 3;
  }
  return 0;
}

// The lines of `text` split at any of those breaks; a final break adds no
// empty line.
inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = line_break_at(text, i);
    if (n == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += n;
    start = i;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The length of the well-formed UTF-8 sequence at `s[i]` (1 for ASCII), 0
// when the bytes there are not UTF-8 (stray, overlong, surrogate, cut short).
inline size_t utf8_sequence_at(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  if (c >= 0xE0 && c <= 0xEF) n = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
  if (c >= 0xF0 && c <= 0xF4) n = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
  if (n == 0 || i + n > s.size() || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

inline bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence_at(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// `s` with every byte that does not begin a well-formed UTF-8 sequence
// replaced by `replacement` (U+FFFD unless given); valid text comes back
// unchanged.
inline std::string to_valid_utf8(std::string_view s,
                                 std::string_view replacement = "\xEF\xBF\xBD") {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence_at(s, i);
    if (n == 0) {
      out += replacement;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// `s` with A-Z in lower case; every other byte, UTF-8 included, as it is.
// Unlike std::tolower, the locale never changes the result.
inline std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Which of a file name's leading dots belong to the name rather than start
// its extension.
enum class LeadingDots {
  first,  // the first only, as a path's suffix: "..env" has ".env"
  all,    // the whole run: "..env" has none
};

// The last suffix of a file name, with its dot and in lower case: ".ts" for
// "App.TS", ".gz" for "a.tar.gz"; "" for a name without a dot, one ending in
// a dot ("name.") and one whose only dots are leading (".env").
inline std::string extension(std::string_view name, LeadingDots leading = LeadingDots::first) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "";
  const size_t start = leading == LeadingDots::first ? 1 : name.find_first_not_of('.');
  if (dot < start) return "";
  return to_lower(name.substr(dot));
}

}  // namespace pemberlux::support
