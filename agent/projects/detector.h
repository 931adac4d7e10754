#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pemberlux::projects {

// Maps a file under a watched root to its project: a display name for the
// menu bar and the store, and a stable identity (the normalised "origin"
// remote, else the repository's folder name, else the watched root's folder
// name). Every lookup is cached for the life of the process, negative
// results too; the caches are keyed by path text and guarded by one lock, so
// any thread may call. A lookup may block up to 3 s on a hung `git`.

// The display name of `file_path`'s project, or nothing when the file does
// not lie under `watched_root` (compared by path components, links not
// resolved). Note the order: root first.
std::optional<std::string> detect_project(std::string_view watched_root,
                                          std::string_view file_path);

// The project identity of `file_path`; there is always one. Note the order:
// file first.
std::string get_project_identity(std::string_view file_path, std::string_view watched_root);

// The root of the repository holding `path`, searching upward no further
// than `watched_root` (resolved), or nothing.
std::optional<std::string> find_git_root(std::string_view path, std::string_view watched_root);

// The normalised "origin" remote of the repository at `repo_root`, or
// nothing. Runs `git` at most once per root text.
std::optional<std::string> get_git_remote(std::string_view repo_root);

namespace detail {

// The identity form of a remote URL: scp-like "user@host:path" becomes
// "host/path", an http(s) URL loses its scheme and any credentials before the
// host, and one trailing ".git" goes.
std::string normalize_remote(std::string_view remote);

// The display name, for a file known to lie under the root.
std::string display_name(std::string_view file_path, std::string_view watched_root);

}  // namespace detail

}  // namespace pemberlux::projects
