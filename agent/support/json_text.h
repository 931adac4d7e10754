#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pemberlux::support {

using ordered_json = nlohmann::ordered_json;

// Two-space indentation, every non-ASCII character as a lower-case \uXXXX
// escape, no newline at the end: the form of the agent's own JSON files.
std::string dump_indented(const ordered_json& value);

// One line with ", " between members and ": " between name and value,
// ASCII-escaped.
std::string dump_one_line(const ordered_json& value);

// Parses text as JSON keeping member order; nothing when it is not valid JSON
// (invalid UTF-8 included).
std::optional<ordered_json> parse_json(std::string_view text);

}  // namespace pemberlux::support
