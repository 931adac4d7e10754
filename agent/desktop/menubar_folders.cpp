// The watched folders as the pages change them: the chooser, removal,
// switching one off, and handing the watcher the folders still on.
#include <algorithm>

#include "agent/desktop/menubar.h"
#include "agent/projects/folder_manager.h"

namespace pemberlux::desktop {

namespace {

// A folder change is stored through the projects functions first, then copied into `folders_` as
// text, then reported to the watcher callback, and the page is pushed last. Storing comes first
// because enabled_only reads the switched-off set from the data directory, not from
// `disabled_folders_`. Both members are main-thread copies that reload_folders renews.
std::vector<std::string> path_texts(const PemberluxMenuBar::FolderList& folders) {
  std::vector<std::string> out;
  out.reserve(folders.size());
  for (const auto& f : folders) out.push_back(f.string());
  return out;
}

// A watcher restart watches the switched-on folders only.
PemberluxMenuBar::FolderList enabled_only(const support::DataDir& dir,
                                          const PemberluxMenuBar::FolderList& folders) {
  // Read once for the whole list. Matching is by exact path text and order is kept: /a, /b, /c
  // with /b switched off gives /a, /c.
  const auto disabled = projects::load_disabled(dir);
  PemberluxMenuBar::FolderList out;
  for (const auto& f : folders) {
    if (!disabled.contains(f.string())) out.push_back(f);
  }
  return out;
}

}  // namespace

void PemberluxMenuBar::reload_folders() {
  folders_ = path_texts(projects::load_folders(services_.data_dir));
  disabled_folders_ = projects::load_disabled(services_.data_dir);
}

PemberluxMenuBar::FolderList PemberluxMenuBar::panel_folders() const {
  return {folders_.begin(), folders_.end()};
}

// Takes the full list: `folders_` keeps switched-off folders too, and only the callback gets the
// filtered one.
void PemberluxMenuBar::set_folders(const FolderList& folders) {
  folders_ = path_texts(folders);
  if (on_folders_changed_) on_folders_changed_(enabled_only(services_.data_dir, folders));
}

void PemberluxMenuBar::add_folder_from_panel() {
  auto chosen = projects::pick_folder_dialog(desktop_.folder_chooser().get());
  if (!chosen) return;
  set_folders(projects::add_folder(services_.data_dir, *chosen));
  push_panel();
}

void PemberluxMenuBar::add_folder_from_settings() {
  auto chosen = projects::pick_folder_dialog(desktop_.folder_chooser().get());
  if (!chosen) return;
  projects::add_folder(services_.data_dir, *chosen);
  set_folders(projects::load_folders(services_.data_dir));
  push_settings();
}

void PemberluxMenuBar::switch_folder() {
  if (auto chosen = projects::pick_folder_dialog(desktop_.folder_chooser().get())) {
    // A folder already listed is not added again, though the callback and the push still follow.
    if (std::find(folders_.begin(), folders_.end(), chosen->string()) == folders_.end()) {
      projects::add_folder(services_.data_dir, *chosen);
    }
    set_folders(projects::load_folders(services_.data_dir));
    push_panel();
  }
  // Reached after a cancelled chooser as well, so the popover closes either way.
  close_popover();
}

void PemberluxMenuBar::remove_folder(const FolderList& list, std::size_t index,
                                     bool from_settings) {
  // `index` is not checked here, so the caller must pass one below list.size().
  const auto remaining = projects::remove_folder(services_.data_dir, list[index]);
  if (from_settings) {
    set_folders(projects::load_folders(services_.data_dir));
    push_settings();
  } else {
    set_folders(remaining);
    push_panel();
  }
}

void PemberluxMenuBar::toggle_folder(const FolderList& list, std::size_t index) {
  const auto& path = list[index];
  // The new state is the opposite of the one held in memory: a folder found in `disabled_folders_`
  // gives enabled = false and is switched on.
  const bool enabled = !disabled_folders_.contains(path.string());
  projects::set_folder_enabled(services_.data_dir, path, !enabled);
  // Read again before the push, so the copy in memory matches the switch just stored.
  disabled_folders_ = projects::load_disabled(services_.data_dir);
  folders_ = path_texts(list);
  if (on_folders_changed_) on_folders_changed_(enabled_only(services_.data_dir, list));
  push_settings();
}

void PemberluxMenuBar::settings_changed() {
  // The copies in memory are renewed before either page is pushed; the watcher callback is not
  // called from here.
  reload_folders();
  launch_at_startup_ = services_.login_item_enabled();
  push_settings();
  push_panel();
}

}  // namespace pemberlux::desktop
