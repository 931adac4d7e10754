/*
 * Path text is split into components by one function, and the others rebuild, shorten or compare
 * that list, so equivalent spellings such as "a//b/." and "a/b" give equal results.
 */
#include "agent/support/pure_path.h"

namespace pemberlux::support {

std::vector<std::string> pure_parts(std::string_view text) {
  std::vector<std::string> parts;
  // The root stays a component of its own, so "/a" and "a" never compare equal.
  if (!text.empty() && text.front() == '/') parts.emplace_back("/");
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view name = text.substr(i, j - i);
    if (!name.empty() && name != ".") parts.emplace_back(name);
    i = j + 1;
  }
  return parts;
}

namespace {
std::string join(const std::vector<std::string>& parts, size_t count) {
  if (count == 0) return ".";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    // The root already ends in a slash: "/", "a", "b" join to "/a/b", not "//a/b".
    if (i > 0 && !(i == 1 && parts[0] == "/")) out += '/';
    out += parts[i];
  }
  return out;
}
}  // namespace

std::string pure_path(std::string_view text) {
  auto parts = pure_parts(text);
  return join(parts, parts.size());
}

std::string pure_parent(std::string_view text) {
  auto parts = pure_parts(text);
  if (parts.empty()) return ".";
  if (parts.size() == 1) return parts[0] == "/" ? "/" : ".";
  return join(parts, parts.size() - 1);
}

std::string pure_name(std::string_view text) {
  auto parts = pure_parts(text);
  if (parts.empty() || parts.back() == "/") return "";
  return parts.back();
}

bool pure_is_within(std::string_view path, std::string_view base) {
  auto p = pure_parts(path);
  auto b = pure_parts(base);
  // Keeps p[i] in range below. An empty or "." base has no components, so it contains every path,
  // absolute ones too.
  if (b.size() > p.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (p[i] != b[i]) return false;
  }
  return true;
}

}  // namespace pemberlux::support
