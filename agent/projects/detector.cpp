/*
 * Finds the project of a file by walking up from its folder to a ".git" entry, asking git for the
 * origin remote and reducing that URL to a plain identity. The display name and the identity take
 * the same route, find_git_root and then get_git_remote, and fall back to the repository's folder
 * name, then to the watched root's. The answers stay in process-wide maps until the process ends,
 * so a remote changed meanwhile goes unnoticed. The lock on those maps is released before any file
 * system or git work starts.
 */
#include "agent/projects/detector.h"

#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "agent/projects/file_rules.h"
#include "agent/support/log.h"
#include "agent/support/process.h"
#include "agent/support/pure_path.h"
#include "agent/support/text.h"

namespace pemberlux::projects {

namespace fs = std::filesystem;

namespace {

using support::trim;

// The timeout message in get_git_remote spells out this number, so change the two together.
constexpr auto GIT_TIMEOUT = std::chrono::seconds(3);

constexpr auto logger = support::unit_logger<"detector">;

// Process-wide caches, keyed by path text as derived from the caller's path.
// Negative results are cached as empty optionals.
struct Caches {
  // Guards the three maps, for a lookup or an insert only. It is not recursive: calling
  // find_git_root or get_git_remote while holding it would deadlock. Where both mutexes are
  // needed, git_run is taken first.
  std::mutex lock;
  std::unordered_map<std::string, std::optional<std::string>> git_root;
  std::unordered_map<std::string, std::optional<std::string>> remote;
  std::unordered_map<std::string, std::string> identity;
  // Held across a remote lookup so that two threads never run `git` for the
  // same root.
  std::mutex git_run;
};

Caches& caches() {
  static Caches c;
  return c;
}

bool is_scp_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

bool is_scp_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_scp_name_char(c)) return false;
  }
  return true;
}

// "user@host:path": the host and path, or nothing when the text has another form.
std::optional<std::pair<std::string_view, std::string_view>> split_scp(std::string_view s) {
  size_t at = s.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  size_t colon = s.find(':', at + 1);
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view user = s.substr(0, at);
  std::string_view host = s.substr(at + 1, colon - at - 1);
  std::string_view path = s.substr(colon + 1);
  if (!is_scp_name(user) || !is_scp_name(host) || path.empty()) return std::nullopt;
  if (path.find('\n') != std::string_view::npos) return std::nullopt;
  return std::make_pair(host, path);
}

// `prefix` is in lower case.
bool starts_with_icase(std::string_view s, std::string_view prefix) {
  return support::to_lower(s.substr(0, prefix.size())) == prefix;
}

void remove_suffix_git(std::string& s) {
  constexpr std::string_view suffix = ".git";
  // Takes off one suffix and only in lower case: "app.git.git" becomes "app.git".
  if (s.size() >= suffix.size() &&
      s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
    s.resize(s.size() - suffix.size());
  }
}

// The length of a leading "scheme://", or 0.
size_t scheme_length(std::string_view s) {
  size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return 0;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s[0])) return 0;
  for (size_t i = 1; i < sep; ++i) {
    char c = s[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '.' && c != '-') return 0;
  }
  return sep + 3;
}

// A resolved path for the boundary test; the lexical form when resolving fails.
std::string resolved(const std::string& path) {
  // Resolves links in the part of the path that exists and keeps the rest as text, so a path that
  // is already gone can still be compared.
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return support::pure_path(fs::absolute(path, ec).string());
  return support::pure_path(r.string());
}

std::string last_segment(std::string_view remote) {
  // Trailing slashes are skipped first, so "host/team/app/" gives "app"; text that is empty or
  // only slashes gives "".
  size_t end = remote.find_last_not_of('/');
  if (end == std::string_view::npos) return "";
  std::string_view s = remote.substr(0, end + 1);
  size_t slash = s.rfind('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

}  // namespace

namespace detail {

std::string normalize_remote(std::string_view remote) {
  std::string_view s = trim(remote);
  if (auto scp = split_scp(s)) {
    std::string out = std::string(scp->first) + "/" + std::string(scp->second);
    remove_suffix_git(out);
    return out;
  }
  std::string out(s);
  if (starts_with_icase(out, "http://") || starts_with_icase(out, "https://")) {
    // Whatever comes before the last "@" of the authority is a user name or a
    // user name and password: never part of an identity.
    size_t authority = out.find("//") + 2;
    size_t slash = out.find('/', authority);
    size_t end = slash == std::string::npos ? out.size() : slash;
    size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= authority && at < end) {
      out.erase(authority, at - authority + 1);
    }
    // A query or fragment may carry a token (?private_token=…, #token): it
    // is no part of the project either.
    if (size_t cut = out.find_first_of("?#", authority); cut != std::string::npos) {
      // Must come before the suffix is removed, or the ".git" in "app.git?x=1" would not be at the
      // end.
      out.resize(cut);
    }
    if (out.starts_with("http://")) {
      out.erase(0, 7);
    } else if (out.starts_with("https://")) {
      out.erase(0, 8);
    }
  } else if (size_t authority = scheme_length(out); authority > 0) {
    // Other URLs keep their user name, but a password must not travel on.
    size_t slash = out.find('/', authority);
    size_t end = slash == std::string::npos ? out.size() : slash;
    size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= authority && at < end) {
      size_t colon = out.find(':', authority);
      if (colon != std::string::npos && colon < at) out.erase(colon, at - colon);
    }
  }
  remove_suffix_git(out);
  return out;
}

std::string display_name(std::string_view file_path, std::string_view watched_root) {
  if (projects::GIT_DETECTION_ENABLED) {
    if (auto repo = find_git_root(file_path, watched_root)) {
      if (auto remote = get_git_remote(*repo)) return last_segment(*remote);
      return support::pure_name(*repo);
    }
  }
  return support::pure_name(watched_root);
}

}  // namespace detail

std::optional<std::string> find_git_root(std::string_view path, std::string_view watched_root) {
  std::string p = support::pure_path(path);
  std::error_code ec;
  // A path that is no regular file, such as one already deleted, is itself the start; the walk
  // then reaches its parent one step later.
  std::string start = fs::is_regular_file(p, ec) ? support::pure_parent(p) : p;

  Caches& c = caches();
  {
    std::lock_guard lock(c.lock);
    if (auto it = c.git_root.find(start); it != c.git_root.end()) return it->second;
  }

  // Resolved once here and compared with each resolved folder below, so the walk also stops when
  // the two paths spell the same folder differently through links.
  std::string boundary = resolved(std::string(watched_root));
  std::optional<std::string> result;
  std::string current = start;
  while (true) {
    // Tests for existence, not for a folder, because linked work trees and submodules have a
    // ".git" file.
    if (fs::exists(fs::path(current) / ".git", ec)) {
      result = current;
      break;
    }
    std::string parent = support::pure_parent(current);
    // Checked after the ".git" test, so the watched root itself can be the repository: for
    // /w/a/b.c under /w, /w/a and then /w are tested and nothing above. The first condition ends
    // the walk at the top of the file system.
    if (parent == current || resolved(current) == boundary) break;
    current = std::move(parent);
  }

  std::lock_guard lock(c.lock);
  c.git_root.emplace(start, result);
  return result;
}

std::optional<std::string> get_git_remote(std::string_view repo_root) {
  Caches& c = caches();
  std::string key(repo_root);
  // Taken before the cache is read, so a thread that waited here finds the answer the other one
  // stored and does not run git again.
  std::lock_guard run(c.git_run);
  {
    std::lock_guard lock(c.lock);
    if (auto it = c.remote.find(key); it != c.remote.end()) return it->second;
  }

  support::ProcessOptions options;
  options.timeout = GIT_TIMEOUT;
  auto r = support::run_process({"git", "-C", key, "remote", "get-url", "origin"}, options);
  std::optional<std::string> result;
  // Only a failed start or a timeout is logged. A non-zero exit, which git gives when there is no
  // "origin", just leaves the result empty. Either way the empty result is cached below and not
  // retried.
  if (!r.started || r.timed_out) {
    std::string why = r.timed_out ? "timed out after 3 seconds" : r.error;
    logger()->debug("git remote lookup failed for {}: {}", key, why);
  } else if (r.exit_code == 0) {
    std::string_view out = trim(r.out);
    if (!out.empty()) result = detail::normalize_remote(out);
  }

  std::lock_guard lock(c.lock);
  c.remote.emplace(key, result);
  return result;
}

std::string get_project_identity(std::string_view file_path, std::string_view watched_root) {
  Caches& c = caches();
  std::string key(file_path);
  {
    std::lock_guard lock(c.lock);
    if (auto it = c.identity.find(key); it != c.identity.end()) return it->second;
  }

  std::string identity;
  std::optional<std::string> repo;
  // The map lock is free again here, as both lookups take it themselves.
  if (projects::GIT_DETECTION_ENABLED) repo = find_git_root(file_path, watched_root);
  if (repo) {
    if (auto remote = get_git_remote(*repo)) {
      identity = *remote;
      logger()->debug("Project identity (git remote): {}", identity);
    } else {
      identity = support::pure_name(*repo);
      logger()->debug("Project identity (git root name): {}", identity);
    }
  } else {
    identity = support::pure_name(watched_root);
    logger()->debug("Project identity (watched root): {}", identity);
  }

  std::lock_guard lock(c.lock);
  // When another thread stored an identity for this file first, emplace keeps that one and it is
  // returned, so callers agree.
  return c.identity.emplace(key, identity).first->second;
}

std::optional<std::string> detect_project(std::string_view watched_root,
                                          std::string_view file_path) {
  // This test has to come first: display_name falls back to the root's name and would give a name
  // for a file outside the root too.
  if (!support::pure_is_within(file_path, watched_root)) {
    logger()->debug("File {} is not under watched root {}", file_path, watched_root);
    return std::nullopt;
  }
  std::string name = detail::display_name(file_path, watched_root);
  logger()->debug("Detected project '{}' for {}", name, file_path);
  return name;
}

}  // namespace pemberlux::projects
