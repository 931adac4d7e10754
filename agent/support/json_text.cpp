/*
 * Writes ordered JSON as ASCII-only text in two layouts, and reads text back without throwing on
 * malformed input.
 */
#include "agent/support/json_text.h"

namespace pemberlux::support {

std::string dump_indented(const ordered_json& value) {
  return value.dump(2, ' ', true, ordered_json::error_handler_t::strict);
}

std::string dump_one_line(const ordered_json& value) {
  // The library's compact form has no blanks after separators, so containers are joined by hand,
  // recursively, and only names and scalars go through dump(), which quotes and escapes them.
  if (value.is_object()) {
    if (value.empty()) return "{}";
    std::string out = "{";
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ", ";
      first = false;
      out += ordered_json(key).dump(-1, ' ', true);
      out += ": ";
      out += dump_one_line(member);
    }
    return out + "}";
  }
  if (value.is_array()) {
    if (value.empty()) return "[]";
    std::string out = "[";
    bool first = true;
    for (const auto& member : value) {
      if (!first) out += ", ";
      first = false;
      out += dump_one_line(member);
    }
    return out + "]";
  }
  return value.dump(-1, ' ', true);
}

std::optional<ordered_json> parse_json(std::string_view text) {
  // With exceptions turned off, a syntax error yields a discarded value instead.
  ordered_json value = ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace pemberlux::support
