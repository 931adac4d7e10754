#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/platform/folder_chooser.h"
#include "agent/support/paths.h"

namespace pemberlux::projects {

// The watched folders (watched_folders.json in the data folder `dir`) and
// the ones the user switched off (disabled_folders.json there). No state in memory:
// every operation reads its file and writes it whole. Callers serialise (the
// main thread in the running agent); file failures are logged, never thrown.
// Paths are kept in lexical normal form: no repeated or trailing "/", no "."
// components.

// The stored folders that exist now, in order. Without a usable stored list
// (no file, a malformed one, or none of its folders exists) the existing
// members of WATCHED_FOLDER_CANDIDATES are written and returned.
std::vector<std::filesystem::path> load_folders(const support::DataDir& dir);
// Writes the list as given.
void save_folders(const support::DataDir& dir, const std::vector<std::filesystem::path>& folders);
// The list after appending `folder` (when it was not listed).
std::vector<std::filesystem::path> add_folder(const support::DataDir& dir,
                                              const std::filesystem::path& folder);
// The list after dropping `folder`; the file is rewritten either way.
std::vector<std::filesystem::path> remove_folder(const support::DataDir& dir,
                                                 const std::filesystem::path& folder);

// The switched-off folders' path texts; empty when the file is missing or
// unreadable.
std::set<std::string> load_disabled(const support::DataDir& dir);
void set_folder_enabled(const support::DataDir& dir, const std::filesystem::path& folder,
                        bool enabled);
// The loaded list without the switched-off folders: what a watcher restart
// after switching a folder on or off is given.
std::vector<std::filesystem::path> load_enabled_folders(const support::DataDir& dir);

// Shows the platform's folder chooser (the environment's); the chosen folder
// or nothing, also without a chooser. Blocks the caller (the main thread)
// for up to 120 s.
std::optional<std::filesystem::path> pick_folder_dialog(platform::FolderChooser* chooser);

namespace detail {
std::filesystem::path config_path(const support::DataDir& dir);    // watched_folders.json
std::filesystem::path disabled_path(const support::DataDir& dir);  // disabled_folders.json
// Writes the folder list; failures are logged.
void save(const support::DataDir& dir, const std::vector<std::filesystem::path>& folders);
}  // namespace detail

}  // namespace pemberlux::projects
