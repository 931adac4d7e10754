#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/desktop/actions.h"
#include "agent/desktop/notifications.h"
#include "agent/desktop/page_state.h"
#include "agent/desktop/report_window.h"
#include "agent/desktop/web_panels.h"
#include "agent/install/manifest.h"
#include "agent/platform/desktop.h"
#include "agent/platform/settings.h"
#include "agent/platform/url_opener.h"
#include "agent/support/clock.h"
#include "agent/support/json_text.h"
#include "agent/support/paths.h"
#include "agent/tracking/database.h"
#include "agent/tracking/session.h"

namespace pemberlux::desktop {

// Seconds between two periodic update checks.
inline constexpr double UPDATE_CHECK_INTERVAL = 14400.0;
// Seconds a page may stay hidden before its web view (and the web process
// behind it) is released; it is built again when next shown.
inline constexpr double PAGE_KEEP_SECONDS = 300.0;
// While no page shows, the tick wakes this seldom: the tray's tooltip counts
// minutes, releases and update checks are minutes apart.
inline constexpr double IDLE_TICK_SECONDS = 30.0;

// What the controller takes from the rest of the agent. Empty members make
// the matching feature a no-op (no updater: no checks; no opener: the
// dashboard fails with a log line).
struct MenuBarServices {
  platform::Desktop* desktop = nullptr;  // required; outlives the controller
  std::shared_ptr<desktop::Notifications> notifications;
  std::shared_ptr<const support::Clock> clock = support::system_clock();
  std::filesystem::path resources = default_resource_dir();
  // Shown on the pages; the dashboard the pages open.
  std::string version{platform::FALLBACK_VERSION};
  std::string dashboard_url{platform::DEFAULT_DASHBOARD_URL};
  // Where the folder lists are kept.
  support::DataDir data_dir = support::DataDir::of_home();
  std::shared_ptr<platform::UrlOpener> url_opener;
  // The updater: a check (blocking; nothing when none is offered), the
  // install (returns at once, callbacks on its worker) and the relaunch.
  std::function<std::optional<install::UpdateInfo>()> check_for_update;
  std::function<void(const install::UpdateInfo&, std::function<void(int)>, std::function<void()>,
                     std::function<void(const std::string&)>)>
      download_and_apply;
  std::function<void()> relaunch;
  // The system's package manager installed this copy: an update is
  // announced with `update_note`, never installed from here.
  bool update_by_package_manager = false;
  std::string update_note;
  // Launch at login; default: the XDG autostart entry of the running program.
  // Enabling gives why it could not be done, "" when it was.
  std::function<bool()> login_item_enabled;
  std::function<std::string()> enable_login_item;
  std::function<void()> disable_login_item;
  // The per-folder figures of the local store; empty: none.
  std::function<std::map<std::string, tracking::FolderStat>()> fetch_folder_stats;
  // Runs a job on a thread that does not hold the process; tests run it inline.
  std::function<void(std::function<void()>)> run_in_background;
  // Ends the process in order (the final row first). Main thread.
  std::function<void()> terminate;
};

// The tray's controller on the main thread: the tray item, the popover and
// the settings window with their pages, the one-second tick, update checks
// and installs, and every action of the pages and notification buttons.
// Snapshots and background results arrive on other threads and are only
// stored (under one small lock); the main thread shows them.
class PemberluxMenuBar {
 public:
  using FolderList = std::vector<std::filesystem::path>;

  // Main thread. Starts the first update check and the panel page's load.
  PemberluxMenuBar(std::function<void()> on_signout,
                   std::function<void(const FolderList&)> on_folders_changed,
                   std::string user_email, std::function<void(bool)> on_pause,
                   MenuBarServices services);
  ~PemberluxMenuBar();
  PemberluxMenuBar(const PemberluxMenuBar&) = delete;
  PemberluxMenuBar& operator=(const PemberluxMenuBar&) = delete;

  // Main thread: launch completion after 0.1 s, then the desktop's loop
  // until it is quit.
  void run();
  // Launch completion (once): notifications, the button receiver, the tick.
  void did_launch();

  // A snapshot of the session engine. Any thread; only stores. A snapshot
  // without a start time keeps the last one shown.
  void update_session(const tracking::Snapshot& snapshot);

  // Main thread: the tray item's click, the panel's and the settings page's
  // actions (both through one table, `actions_`, in menubar_actions.cpp),
  // the notification buttons, the once-a-second tick.
  void toggle_popover(std::optional<platform::ScreenPoint> near = std::nullopt);
  void show_settings();
  void show_report();
  void handle_action(const std::string& action);
  void handle_settings_action(const std::string& action) { handle_action(action); }
  void handle_notif_action(const std::string& action);
  // Once a second while a page shows: counts the running session, pushes.
  void tick();
  // The folder list, its switches or launch at login changed on disk (the
  // command line): reads them again and refreshes both pages. Main thread.
  void settings_changed();

  // The state objects as pushed into the pages.
  support::ordered_json state() const;
  support::ordered_json settings_state() const;

  // "now", "{m}m ago", ... of a stored start time; "–" for none.
  std::string time_ago(const std::optional<std::string>& iso) const;
  // "never", "just now", "{m} min ago", ... of the last update check.
  std::string checked_ago() const;

  // "light", "dark" or "auto". Any thread.
  std::string theme() const {
    std::lock_guard guard(shared_->lock);
    return shared_->theme;
  }
  void set_theme(const std::string& theme);

  bool tray_registered() const { return status_item_ && status_item_->registered(); }
  bool popover_shown() const { return popover_ && popover_->is_shown(); }
  bool settings_visible() const { return settings_win_ && settings_win_->is_visible(); }
  bool report_visible() const { return report_win_ && report_win_->is_visible(); }

 private:
  // Written on other threads, read by the tick: kept whole under `lock`.
  // Background jobs hold it, so it outlives the controller for them.
  struct Shared {
    mutable std::mutex lock;
    // The engine's last snapshot, its seconds counted on by the tick since.
    tracking::Snapshot snap;
    bool snapshot_seen = false;  // before the first the pages show zeros
    // The snapshot's pause, or the user's since.
    bool paused = false;
    std::optional<install::UpdateInfo> update_info;
    double last_update_check = 0.0;
    // When a check last got an answer, and why the latest one failed ("" when
    // it did not).
    double last_good_check = 0.0;
    std::string update_error;
    // Why the dashboard did not open, for the pages ("" when it did).
    std::string open_error;
    // When elapsed and billable were last counted (a snapshot or a tick).
    double counted_at = 0.0;
    // Brings a result of another thread to the main thread at once.
    std::function<void()> wake;
    std::optional<UpdateProgress> update_progress;
    bool pending_quit = false;
    bool checking_update = false;
    bool settings_needs_refresh = false;
    std::string theme = "auto";  // also read by the command line's thread

    // Any thread: makes `change` under the lock and has the main thread show
    // it at once.
    void publish(const std::function<void(Shared&)>& change);
  };

  // Tray, windows and the tick (menubar.cpp).
  bool counting() const {  // the caller holds shared_->lock
    return shared_->snap.state == tracking::SessionState::active && !shared_->paused;
  }
  void on_panel_loaded();
  void push_panel();
  void push_settings();
  SettingsWindow& get_settings_win();
  void open_settings_window();
  void toggle_pause();
  void open_dashboard();
  void toggle_startup();
  void update_tooltip();
  void make_panel();
  void close_popover();
  void release_hidden_pages();
  // Counts the whole seconds since the last count, as ticks would have.
  void catch_up();
  // The one-second tick while a page shows, the slow one otherwise.
  void schedule_tick();
  void idle_tick();
  // Main thread: does what background results left (a quit, a refresh) and
  // says which it was.
  enum class Pending { nothing, quit, refresh };
  Pending handle_pending();

  // The entries of `actions_`, page by page (menubar_actions.cpp).
  void add_panel_actions();
  void add_settings_actions();

  // Update checks and installs (menubar_updates.cpp).
  static void check_for_update(const std::shared_ptr<Shared>& shared,
                               const std::shared_ptr<const support::Clock>& clock,
                               const std::function<std::optional<install::UpdateInfo>()>& check);
  void start_update_check(bool from_settings);
  void set_checking(bool checking);
  void start_update();

  // Folders (menubar_folders.cpp): the chooser, the lists' changes, and the
  // watcher told of the folders still switched on.
  void reload_folders();
  FolderList panel_folders() const;
  void set_folders(const FolderList& folders);
  void add_folder_from_panel();
  void add_folder_from_settings();
  void switch_folder();
  void remove_folder(const FolderList& list, std::size_t index, bool from_settings);
  void toggle_folder(const FolderList& list, std::size_t index);

  std::function<void()> on_signout_;
  std::function<void(const FolderList&)> on_folders_changed_;
  std::function<void(bool)> on_pause_;
  const std::string user_email_;
  MenuBarServices services_;
  platform::Desktop& desktop_;

  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();

  // Main thread only.
  ActionTable actions_;
  std::vector<std::string> folders_;
  bool launch_at_startup_ = false;
  std::set<std::string> disabled_folders_;
  bool launched_ = false;
  std::string tooltip_;
  std::string startup_error_;  // why launch at login could not be switched on
  bool fast_tick_ = false;

  std::unique_ptr<platform::StatusItem> status_item_;
  const std::shared_ptr<MessageHandler> panel_receiver_ = std::make_shared<MessageHandler>();
  std::unique_ptr<platform::Popover> popover_;
  std::unique_ptr<detail::Panel> panel_;
  const std::shared_ptr<MessageHandler> settings_receiver_ = std::make_shared<MessageHandler>();
  std::unique_ptr<SettingsWindow> settings_win_;
  // When each page was last seen hidden (epoch seconds); 0: shown.
  double panel_hidden_since_ = 0.0;
  double settings_hidden_since_ = 0.0;
  std::unique_ptr<ReportWindow> report_win_;
  double report_hidden_since_ = 0.0;
  platform::MainLoop::TimerId tick_timer_ = 0;
  platform::MainLoop::TimerId launch_timer_ = 0;
  // Cleared when the controller goes, for jobs posted back to the main thread.
  const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

namespace detail {
// The tray item's icon: the symbolic one, else the two PNG names; empty
// when none exists.
std::filesystem::path menubar_icon(const std::filesystem::path& resources);
// "{h}:{mm}:{ss}" or "{m}:{ss}" of elapsed seconds, for the tooltip.
std::string clock_text(long long seconds);
}  // namespace detail

}  // namespace pemberlux::desktop
