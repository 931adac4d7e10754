#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pemberlux::support {

// Lexical path text, the way the agent writes paths it keeps as keys:
// repeated "/" collapse, "." components and a trailing "/" go. Links, ".."
// and "~" are left alone. "" becomes ".".
std::string pure_path(std::string_view text);

// The components of the pure path: "/" first for an absolute path, then the
// names.
std::vector<std::string> pure_parts(std::string_view text);

// The pure path's parent ("/" stays "/", "a" gives ".").
std::string pure_parent(std::string_view text);

// The last component of the pure path ("" for "/" and ".").
std::string pure_name(std::string_view text);

// True when `path` is `base` or lies below it, comparing components with
// exact case and without touching the file system.
bool pure_is_within(std::string_view path, std::string_view base);

}  // namespace pemberlux::support
