#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace pemberlux::projects {

// Folders offered as watched folders, relative to HOME, in this order.
inline constexpr std::array<std::string_view, 6> WATCHED_FOLDER_CANDIDATES = {
    "Herd", "Developer", "Documents", "Desktop", "Projects", "code"};

// A git work tree names the project; off, the watched folder's child does.
inline constexpr bool GIT_DETECTION_ENABLED = true;

// File suffixes (lower case, with the dot) whose files are tracked.
inline constexpr std::array<std::string_view, 86> TRACKED_EXTENSIONS = {
    ".astro",  ".bash",   ".bat",     ".c",      ".cc",         ".clj",  ".cljs", ".cmd",
    ".conf",   ".config", ".cpp",     ".cs",     ".css",        ".cxx",  ".dart", ".dockerfile",
    ".ejs",    ".env",    ".erl",     ".ex",     ".exs",        ".fish", ".fs",   ".fsx",
    ".go",     ".gql",    ".graphql", ".h",      ".handlebars", ".hbs",  ".hcl",  ".hpp",
    ".hrl",    ".htm",    ".html",    ".ini",    ".ipynb",      ".j2",   ".java", ".jinja",
    ".jinja2", ".js",     ".json",    ".json5",  ".jsonc",      ".jsx",  ".kt",   ".kts",
    ".less",   ".lua",    ".m",       ".matlab", ".md",         ".mdx",  ".nim",  ".nix",
    ".php",    ".prisma", ".proto",   ".ps1",    ".pug",        ".py",   ".pyi",  ".r",
    ".rb",     ".rs",     ".rst",     ".sass",   ".scala",      ".scss", ".sh",   ".sql",
    ".svelte", ".swift",  ".tf",      ".toml",   ".ts",         ".tsx",  ".twig", ".v",
    ".vue",    ".xml",    ".yaml",    ".yml",    ".zig",        ".zsh"};

// Folder names that make a path untracked wherever they appear in it.
inline constexpr std::array<std::string_view, 20> IGNORED_DIRECTORIES = {
    ".cache",       ".git",   ".gradle", ".idea",       ".next",  ".nuxt",    ".svelte-kit",
    ".turbo",       ".venv",  ".vscode", "__pycache__", "build",  "coverage", "dist",
    "node_modules", "target", "temp",    "tmp",         "vendor", "venv"};

// `suffix` with its dot, already lowered.
inline bool is_tracked_extension(std::string_view suffix) {
  return std::ranges::find(TRACKED_EXTENSIONS, suffix) != TRACKED_EXTENSIONS.end();
}

inline bool is_ignored_directory(std::string_view name) {
  return std::ranges::find(IGNORED_DIRECTORIES, name) != IGNORED_DIRECTORIES.end();
}

}  // namespace pemberlux::projects
