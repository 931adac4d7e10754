/*
 * Keeps two JSON lists of path texts, the watched folders and the switched-off ones, and subtracts
 * one from the other to get the folders to watch. A change loads a list, edits it in memory and
 * writes the whole file back, so of two overlapping changes one would be lost. Entries are matched
 * as text, which works because paths are brought to one lexical form when they are read, added,
 * removed or switched. When the folder list yields nothing usable, defaults from the home folder
 * are written in its place, so even a load may write.
 */
#include "agent/projects/folder_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/projects/file_rules.h"
#include "agent/support/atomic_file.h"
#include "agent/support/json_text.h"
#include "agent/support/log.h"
#include "agent/support/paths.h"
#include "agent/support/pure_path.h"
#include "agent/support/text.h"
#include "agent/support/unique_fd.h"

namespace pemberlux::projects {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PICKER_PROMPT = "Select a folder for Pemberlux to watch:";
constexpr auto PICKER_TIMEOUT = std::chrono::seconds(120);

constexpr auto logger = support::unit_logger<"folder_manager">;

// Purely textual, so it works for folders that do not exist. Comparing paths that have not passed
// through here would miss equal folders, such as "/w/a/" and "/w/a".
fs::path normal(const fs::path& p) {
  return fs::path(support::pure_path(p.string()));
}

// `text` with each byte that is not UTF-8 written as the JSON escape of NUL:
// the JSON reader refuses a whole text for one such byte, and a path holding
// a NUL is refused entry by entry below.
std::string mark_bad_bytes(std::string_view text) {
  // These are six plain characters, not a NUL byte; the JSON parser turns them into a NUL inside a
  // string.
  return support::to_valid_utf8(text, "\\u0000");
}

// Reads the folder list file: the normalised usable entries, or an exception
// whose text is logged. An entry that is not an absolute path in UTF-8 is
// skipped with a WARNING; the others stay.
std::vector<fs::path> read_folder_file(const fs::path& file) {
  auto text = support::read_file(file);  // logs why it refuses a file
  // Both throws and a parse error end in load_folders, which logs the text and goes on to the
  // defaults. One bad entry only costs that entry.
  if (!text) throw std::runtime_error("not a readable file");
  auto value = nlohmann::json::parse(mark_bad_bytes(*text));  // throws parse_error
  if (!value.is_array()) throw std::runtime_error("not a JSON array of folder paths");
  std::vector<fs::path> folders;
  for (const auto& element : value) {
    if (!element.is_string()) {
      logger()->warn("Skipping an entry of watched_folders.json that is not a path but {}",
                     element.type_name());
      continue;
    }
    const std::string& path = element.get_ref<const std::string&>();
    if (path.find('\0') != std::string::npos || !fs::path(path).is_absolute()) {
      logger()->warn(
          "Skipping an entry of watched_folders.json that is not an absolute UTF-8 path: {}", path);
      continue;
    }
    folders.push_back(normal(path));
  }
  return folders;
}

std::string paths_json(const std::vector<std::string>& texts) {
  support::ordered_json array = support::ordered_json::array();
  for (const auto& t : texts) array.push_back(t);
  return support::dump_indented(array);
}

bool present(const fs::path& p) {
  // The error_code form does not throw on a file system error; load_folders also calls this
  // outside its try block.
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

namespace detail {

fs::path config_path(const support::DataDir& dir) {
  return dir.file("watched_folders.json");
}
fs::path disabled_path(const support::DataDir& dir) {
  return dir.file("disabled_folders.json");
}

void save(const support::DataDir& dir, const std::vector<fs::path>& folders) {
  try {
    std::vector<std::string> texts;
    for (const auto& f : folders) texts.push_back(f.string());
    // The text is complete before the disk is touched, so an exception while building it leaves
    // the old file as it was.
    std::string content = paths_json(texts);
    dir.ensure();
    support::write_file_atomic(config_path(dir), content);
  } catch (const std::exception& e) {
    // The error stops here, so add_folder and remove_folder still return the changed list although
    // the file does not hold it.
    logger()->error("Could not save watched_folders.json: {}", e.what());
  }
}

}  // namespace detail

std::vector<fs::path> load_folders(const support::DataDir& dir) {
  const fs::path file = detail::config_path(dir);
  if (present(file)) {
    try {
      std::vector<fs::path> folders = read_folder_file(file);
      // Shortens the list in memory only. A missing folder is listed again once it is back, unless
      // add_folder or remove_folder has saved the shortened list in between.
      std::erase_if(folders, [](const fs::path& f) { return !present(f); });
      // An empty list falls through to the defaults just like an unreadable file, so a stored "[]"
      // does not stay empty if a candidate folder exists.
      if (!folders.empty()) return folders;
    } catch (const std::exception& e) {
      logger()->warn("Could not read watched_folders.json: {}", e.what());
    }
  }
  std::vector<fs::path> defaults;
  const fs::path home = support::home_dir();
  for (std::string_view name : projects::WATCHED_FOLDER_CANDIDATES) {
    fs::path candidate = normal(home / name);
    if (present(candidate)) defaults.push_back(candidate);
  }
  // Overwrites what the file held, even when no candidate exists and the list is empty.
  detail::save(dir, defaults);
  return defaults;
}

void save_folders(const support::DataDir& dir, const std::vector<fs::path>& folders) {
  detail::save(dir, folders);
}

std::vector<fs::path> add_folder(const support::DataDir& dir, const fs::path& folder) {
  std::vector<fs::path> folders = load_folders(dir);
  fs::path key = normal(folder);
  // Whether the folder exists is not checked here; one that does not is saved and returned, but
  // the next load leaves it out.
  if (std::find(folders.begin(), folders.end(), key) == folders.end()) {
    folders.push_back(key);
    detail::save(dir, folders);
    logger()->info("Added watched folder: {}", key.string());
  }
  return folders;
}

std::vector<fs::path> remove_folder(const support::DataDir& dir, const fs::path& folder) {
  std::vector<fs::path> folders = load_folders(dir);
  fs::path key = normal(folder);
  // Drops every equal entry, so a folder listed twice in the file is gone after one call.
  std::erase(folders, key);
  detail::save(dir, folders);
  logger()->info("Removed watched folder: {}", key.string());
  return folders;
}

std::set<std::string> load_disabled(const support::DataDir& dir) {
  std::set<std::string> out;
  auto text = support::read_file(detail::disabled_path(dir));
  // A missing or malformed file gives the empty set, which means that no folder is switched off.
  if (!text) return out;
  auto value = support::parse_json(*text);
  if (!value || !value->is_array()) return out;
  for (const auto& element : *value) {
    if (element.is_string()) out.insert(element.get<std::string>());
  }
  return out;
}

void set_folder_enabled(const support::DataDir& dir, const fs::path& folder, bool enabled) {
  std::set<std::string> disabled = load_disabled(dir);
  // Must be the same form load_folders returns, because load_enabled_folders looks up the exact
  // text. The folder need not be in the watched list.
  std::string key = support::pure_path(folder.string());
  if (enabled) {
    disabled.erase(key);
  } else {
    disabled.insert(key);
  }
  try {
    std::string content = paths_json({disabled.begin(), disabled.end()});
    dir.ensure();
    support::write_file_atomic(detail::disabled_path(dir), content);
  } catch (const std::exception& e) {
    logger()->error("Could not save disabled_folders.json: {}", e.what());
    // Leaves before the line below, which would report a change that was not stored.
    return;
  }
  logger()->info("Folder {}: {}", enabled ? "enabled" : "disabled", key);
}

std::vector<fs::path> load_enabled_folders(const support::DataDir& dir) {
  std::vector<fs::path> folders = load_folders(dir);
  const std::set<std::string> off = load_disabled(dir);
  std::erase_if(folders, [&](const fs::path& f) { return off.count(f.string()) > 0; });
  return folders;
}

std::optional<fs::path> pick_folder_dialog(platform::FolderChooser* c) {
  if (!c) return std::nullopt;
  platform::FolderChoice choice = c->choose_folder(PICKER_PROMPT, PICKER_TIMEOUT);
  // An error is logged, while a missing or empty path without one returns nothing silently.
  if (!choice.error.empty()) {
    logger()->error("Folder picker failed: {}", choice.error);
    return std::nullopt;
  }
  if (!choice.path || choice.path->empty()) return std::nullopt;
  return normal(*choice.path);
}

}  // namespace pemberlux::projects
