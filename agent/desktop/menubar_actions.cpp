// Every action the pages post, by name: the panel's and the settings
// page's share one table (`ActionTable`), and a new action is one entry
// here. The argument rules (whole numbers, indexes, words) are the table's.
#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "agent/desktop/menubar.h"
#include "agent/projects/folder_manager.h"
#include "agent/support/log.h"
#include "agent/tracking/idle_setting.h"

namespace pemberlux::desktop {

namespace {

// Both registration methods fill `actions_` with lambdas that capture `this`, so folders, windows
// and services are looked up when an action arrives, not when it is registered. handle_action then
// passes the posted text to the table. Entries that change what a page shows push that page
// afterwards. The settings page's sign-out goes through the table a second time to reach the
// panel's entry, so it depends on both sets being registered.
constexpr auto logger = support::unit_logger<"menubar">;

const std::vector<std::string> kThemes = {"light", "dark", "auto"};

}  // namespace

void PemberluxMenuBar::add_panel_actions() {
  actions_.add_number("panel:height", [this](long long n) {
    if (!popover_) return;
    // Clamping happens in long long, before the cast, so a huge number cannot wrap when narrowed
    // to int: 50 becomes 200 and 20000 becomes 10000.
    popover_->set_content_size(PANEL_WIDTH, static_cast<int>(std::clamp<long long>(n, 200, 10000)));
  });
  actions_.add("pause", [this] { toggle_pause(); });
  actions_.add("update", [this] { start_update(); });
  actions_.add("settings", [this] { open_settings_window(); });
  actions_.add("report", [this] { show_report(); });
  actions_.add("dashboard", [this] { open_dashboard(); });
  actions_.add("add_folder", [this] { add_folder_from_panel(); });
  // The panel's folder list may be indexed from its end, as -1 for the last.
  actions_.add_index<std::filesystem::path>(
      "rm_folder", [this] { return panel_folders(); }, Negative::from_end,
      [this](const FolderList& list, std::size_t i) { remove_folder(list, i, false); },
      [](const std::string& error) { logger()->warn("rm_folder parse error: {}", error); });
  // toggle_startup() also serves the settings page, so each entry pushes the page it belongs to.
  actions_.add("toggle_startup", [this] {
    toggle_startup();
    push_panel();
  });
  actions_.add_choice("theme", kThemes, [this](const std::string& theme) { set_theme(theme); });
  actions_.add("switch_folder", [this] { switch_folder(); });
  actions_.add("signout", [this] {
    logger()->info("User signed out via menu bar");
    close_popover();
    if (on_signout_) on_signout_();
  });
  actions_.add("quit", [this] {
    if (services_.terminate) services_.terminate();
  });
}

void PemberluxMenuBar::add_settings_actions() {
  // The settings page's lists are read afresh for each action: the command
  // line may have changed them.
  auto folders = [this] { return projects::load_folders(services_.data_dir); };
  actions_.add("settings:ready", [this] { push_settings(); });
  actions_.add("settings:report", [this] { show_report(); });
  actions_.add("settings:add_folder", [this] { add_folder_from_settings(); });
  // Unlike the panel's rm_folder, a negative index is refused here: -1 does not remove the last
  // folder.
  actions_.add_index<std::filesystem::path>(
      "settings:rm_folder", folders, Negative::refused,
      [this](const FolderList& list, std::size_t i) { remove_folder(list, i, true); });
  actions_.add_index<std::filesystem::path>(
      "settings:toggle_folder", folders, Negative::refused,
      [this](const FolderList& list, std::size_t i) { toggle_folder(list, i); });
  auto idle_failed = [](const std::string& error) {
    logger()->error("Failed to set idle timeout: {}", error);
  };
  actions_.add_number(
      "settings:idle_timeout",
      [this, idle_failed](long long minutes) {
        // The catch keeps a failed save from leaving the action as an exception; the push below
        // then runs after success and failure alike.
        try {
          // The clamp only makes the cast to int lossless: 5000 arrives as 1000, while -5 passes
          // unchanged.
          tracking::set_idle_timeout_minutes(
              services_.data_dir, static_cast<int>(std::clamp<long long>(minutes, -1000, 1000)));
        } catch (const std::exception& e) {
          idle_failed(e.what());
        }
        push_settings();
      },
      [this, idle_failed](std::string_view text) {
        idle_failed(not_a_whole_number(text));
        push_settings();
      });
  actions_.add("settings:toggle_startup", [this] {
    toggle_startup();
    push_settings();
  });
  actions_.add("settings:check_now", [this] { set_checking(true); });
  actions_.add("settings:cancel_check", [this] { set_checking(false); });
  actions_.add("settings:install_update", [this] { start_update(); });
  actions_.add("settings:dashboard", [this] { open_dashboard(); });
  actions_.add_choice("settings:theme", kThemes,
                      [this](const std::string& theme) { set_theme(theme); });
  actions_.add("settings:signout", [this] {
    // The window is only hidden and the object kept; the panel's entry then closes the popover and
    // runs the sign-out callback.
    if (settings_win_) settings_win_->window().hide();
    handle_action("signout");
  });
}

void PemberluxMenuBar::handle_action(const std::string& action) {
  actions_.dispatch(action);
}

}  // namespace pemberlux::desktop
