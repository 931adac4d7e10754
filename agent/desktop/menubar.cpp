#include "agent/desktop/menubar.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agent/desktop/onboarding.h"
#include "agent/install/startup_manager.h"
#include "agent/projects/folder_manager.h"
#include "agent/runtime/config.h"
#include "agent/support/iso_time.h"
#include "agent/support/log.h"
#include "agent/support/package.h"
#include "agent/support/text.h"

namespace pemberlux::menubar {

namespace {

constexpr auto logger = log::unit_logger<"menubar">;

constexpr const char* kNoTime = "\u2013";  // en dash

// A whole number as the page wrote it: optional blanks and sign, digits.
std::optional<long long> whole_number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string after_last_colon(const std::string& action) {
  return action.substr(action.rfind(':') + 1);
}

std::vector<std::string> path_texts(const PemberluxMenuBar::FolderList& folders) {
  std::vector<std::string> out;
  out.reserve(folders.size());
  for (const auto& f : folders) out.push_back(f.string());
  return out;
}

// A watcher restart watches the switched-on folders only.
PemberluxMenuBar::FolderList enabled_only(const support::DataDir& dir,
                                          const PemberluxMenuBar::FolderList& folders) {
  const auto disabled = folder_manager::load_disabled(dir);
  PemberluxMenuBar::FolderList out;
  for (const auto& f : folders) {
    if (!disabled.contains(f.string())) out.push_back(f);
  }
  return out;
}

// A failure's text for the page: its first line, a few words long.
std::string short_reason(std::string_view what) {
  std::string text(what.substr(0, what.find('\n')));
  constexpr size_t kMax = 80;
  if (text.size() > kMax) {
    size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "\u2026";
  }
  return text.empty() ? "unknown error" : text;
}

std::string ago(long long s, const char* minutes_suffix) {
  if (s < 3600) return fmt::format("{}{}", s / 60, minutes_suffix);
  if (s < 86400) return fmt::format("{}h ago", s / 3600);
  return fmt::format("{}d ago", s / 86400);
}

}  // namespace

namespace detail {

std::filesystem::path menubar_icon(const std::filesystem::path& resources) {
  for (const char* name :
       {"assets/pemberlux-symbolic.svg", "assets/icon-menubar.png", "assets/menubar_icon.png"}) {
    auto path = resource(resources, name);
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) return path;
  }
  return {};
}

std::string clock_text(long long seconds) {
  seconds = std::max(0LL, seconds);
  const long long h = seconds / 3600;
  const long long m = seconds / 60 % 60;
  return h > 0 ? fmt::format("{}h {:02}m", h, m) : fmt::format("{}m", m);
}

}  // namespace detail

PemberluxMenuBar::PemberluxMenuBar(std::function<void()> on_signout,
                                   std::function<void(const FolderList&)> on_folders_changed,
                                   std::string user_email, std::function<void(bool)> on_pause,
                                   MenuBarServices services)
    : on_signout_(std::move(on_signout)),
      on_folders_changed_(std::move(on_folders_changed)),
      on_pause_(std::move(on_pause)),
      user_email_(std::move(user_email)),
      services_(std::move(services)),
      desktop_(*services_.desktop) {
  if (!services_.clock) services_.clock = support::system_clock();
  if (!services_.login_item_enabled) services_.login_item_enabled = startup_manager::is_enabled;
  if (!services_.enable_login_item) {
    services_.enable_login_item = []() -> std::string {
      const auto exe = support::running_executable();
      if (!startup_manager::detail::autostart_program(exe)) {
        return "Only an installed copy of Pemberlux can start at login; this one runs from a "
               "build folder.";
      }
      if (!startup_manager::enable(exe)) {
        return "The autostart entry could not be written (see the log).";
      }
      return "";
    };
  }
  if (!services_.disable_login_item)
    services_.disable_login_item = [] { startup_manager::disable(); };
  if (!services_.run_in_background) {
    services_.run_in_background = [](std::function<void()> job) {
      std::thread(std::move(job)).detach();
    };
  }

  shared_->counted_at = services_.clock->epoch_seconds();
  shared_->wake = [&loop = desktop_.main_loop(), alive = alive_, this] {
    // `alive` is read on the main thread only, where the posted job runs.
    loop.post([alive, this] {
      if (*alive) handle_pending();
    });
  };
  folders_ = path_texts(folder_manager::load_folders(services_.data_dir));
  disabled_folders_ = folder_manager::load_disabled(services_.data_dir);
  launch_at_startup_ = services_.login_item_enabled();

  status_item_ = desktop_.make_status_item();
  if (status_item_) {
    platform::StatusItemHandlers h;
    h.on_activate = [this](int x, int y) {
      std::optional<platform::ScreenPoint> near;
      if (x != 0 || y != 0) near = platform::ScreenPoint{x, y};
      toggle_popover(near);
    };
    h.on_open = [this] {
      if (!popover_shown()) toggle_popover();
    };
    h.on_settings = [this] { handle_action("settings"); };
    h.on_quit = [this] { handle_action("quit"); };
    status_item_->set_handlers(std::move(h));
    status_item_->set_icon(detail::menubar_icon(services_.resources));
    update_tooltip();
  }

  start_update_check(false);

  panel_receiver_->set_callback([this](const std::string& action) { handle_action(action); });
  // Loaded now so that the first click shows a page at once.
  make_panel();
  settings_receiver_->set_callback(
      [this](const std::string& action) { handle_settings_action(action); });
}

PemberluxMenuBar::~PemberluxMenuBar() {
  *alive_ = false;
  {
    std::lock_guard guard(shared_->lock);
    shared_->wake = nullptr;
  }
  if (launched_ && services_.notifications) services_.notifications->set_action_callback({});
  auto& loop = desktop_.main_loop();
  if (tick_timer_) loop.remove_timer(tick_timer_);
  if (launch_timer_) loop.remove_timer(launch_timer_);
}

void PemberluxMenuBar::run() {
  launch_timer_ = desktop_.main_loop().add_timer(0.1, false, [this] {
    launch_timer_ = 0;
    did_launch();
  });
  desktop_.main_loop().run();
}

void PemberluxMenuBar::did_launch() {
  if (launched_) return;
  launched_ = true;
  if (services_.notifications) {
    services_.notifications->init_notifications();
    services_.notifications->set_action_callback(
        [this](const std::string& action) { handle_notif_action(action); });
  }
  schedule_tick();
  logger()->info("Menu bar initialised (timer + notifications)");
}

void PemberluxMenuBar::update_session(const std::string& state, const std::string& project,
                                      long long elapsed_seconds,
                                      const std::optional<support::ordered_json>& stats,
                                      const std::optional<std::vector<std::string>>& recent_files,
                                      const std::string& started_hm, long long active_seconds,
                                      long long billable_seconds, bool idle_now) {
  std::lock_guard guard(shared_->lock);
  auto& s = *shared_;
  s.active = state == "active" || state == "deep_work" || state == "still_working";
  s.paused = state == "paused";
  s.project = project;
  s.elapsed = elapsed_seconds;
  s.active_seconds = active_seconds;
  s.billable = billable_seconds;
  s.idle_now = idle_now;
  if (stats && !stats->empty() && !stats->is_null()) s.stats = *stats;
  if (recent_files) s.recent_files = *recent_files;
  if (!started_hm.empty()) s.started_hm = started_hm;
  s.counted_at = services_.clock->epoch_seconds();
}

// ---- State objects ----

support::ordered_json PemberluxMenuBar::state() const {
  std::lock_guard guard(shared_->lock);
  const auto& s = *shared_;
  support::ordered_json j;
  j["active"] = s.active;
  j["paused"] = s.paused;
  j["project"] = s.project;
  j["elapsed"] = s.elapsed;
  j["tracked"] = s.active_seconds;
  j["billable"] = s.billable;
  j["idle_now"] = s.idle_now;
  j["email"] = user_email_;
  j["version"] = services_.version;
  j["stats"] = s.stats;
  j["update"] = s.update_info ? support::ordered_json(s.update_info->version) : nullptr;
  j["folders"] = folders_;
  j["launch_at_startup"] = launch_at_startup_;
  j["update_progress"] = s.update_progress ? support::ordered_json(*s.update_progress) : nullptr;
  j["update_note"] =
      services_.update_by_package_manager ? support::ordered_json(services_.update_note) : nullptr;
  j["recent_files"] = s.recent_files;
  j["started_hm"] = s.started_hm;
  j["theme"] = s.theme;
  // Beyond the fixed members: the folders as shown ("~" for the home
  // folder), why launch at login could not be switched on and why the
  // dashboard did not open ("" when nothing failed).
  support::ordered_json shown = support::ordered_json::array();
  for (const auto& f : folders_)
    shown.push_back(onboarding::abbreviate_home(f, support::home_dir()));
  j["folders_shown"] = std::move(shown);
  j["startup_error"] = startup_error_;
  j["open_error"] = s.open_error;
  return j;
}

support::ordered_json PemberluxMenuBar::settings_state() const {
  const auto folders = folder_manager::load_folders(services_.data_dir);
  std::map<std::string, database::FolderStat> stats;
  try {
    if (services_.fetch_folder_stats) stats = services_.fetch_folder_stats();
  } catch (const std::exception&) {
    stats.clear();  // every folder shows 0 and "–"
  }
  support::ordered_json list = support::ordered_json::array();
  for (const auto& f : folders) {
    const std::string name = f.filename().string();
    support::ordered_json o;
    o["path"] = f.string();
    o["name"] = name;
    o["enabled"] = !disabled_folders_.contains(f.string());
    auto it = stats.find(name);
    o["signals"] = it == stats.end() ? 0 : it->second.count;
    o["last_ago"] = it == stats.end() ? std::string(kNoTime) : time_ago(it->second.last_at);
    o["shown"] = onboarding::abbreviate_home(f, support::home_dir());
    list.push_back(std::move(o));
  }

  std::string update_state;
  std::string latest;
  std::string checked;
  std::string update_error;
  std::string open_error;
  {
    std::lock_guard guard(shared_->lock);
    const auto& s = *shared_;
    if (s.update_progress == "restarting") {
      update_state = "restarting";
    } else if (s.update_progress == "error") {
      update_state = "error";
    } else if (s.update_progress) {
      update_state = "downloading:" + *s.update_progress;
    } else if (s.checking_update) {
      update_state = "checking";
    } else if (s.update_info) {
      update_state = services_.update_by_package_manager ? "package_manager" : "available";
    } else if (!s.update_error.empty()) {
      update_state = "check_failed";
    } else {
      update_state = "up_to_date";
    }
    if (s.update_info) latest = s.update_info->version;
    update_error = s.update_error;
    open_error = s.open_error;
  }
  checked = checked_ago();

  support::ordered_json j;
  j["folders"] = std::move(list);
  j["launch_at_startup"] = launch_at_startup_;
  j["update_state"] = update_state;
  j["current_version"] = services_.version;
  j["latest_version"] = latest;
  j["last_checked_ago"] = checked;
  j["update_note"] = services_.update_note;
  j["theme"] = theme();
  j["email"] = user_email_;
  j["idle_minutes"] = config::get_idle_timeout_seconds(services_.data_dir) / 60;
  // Beyond the fixed members: why the latest update check failed, why
  // launch at login could not be switched on and why the dashboard did not
  // open ("" when nothing failed).
  j["update_error"] = update_error;
  j["startup_error"] = startup_error_;
  j["open_error"] = open_error;
  return j;
}

std::string PemberluxMenuBar::time_ago(const std::optional<std::string>& iso) const {
  if (!iso || iso->empty()) return kNoTime;
  const auto t = support::parse_iso(*iso);
  if (!t) return kNoTime;
  const auto s = std::chrono::floor<std::chrono::seconds>(services_.clock->now() - *t).count();
  if (s < 120) return "now";
  if (s >= 86400 && s < 172800) return "yesterday";
  return ago(s, "m ago");
}

std::string PemberluxMenuBar::checked_ago() const {
  double last = 0.0;
  {
    std::lock_guard guard(shared_->lock);
    // The date of the last answer: a failed check does not make it newer.
    last = shared_->last_good_check;
  }
  if (last == 0.0) return "never";
  const auto s = static_cast<long long>(std::floor(services_.clock->epoch_seconds() - last));
  if (s < 120) return "just now";
  return ago(s, " min ago");
}

// ---- Pushes ----

void PemberluxMenuBar::on_panel_loaded() {
  logger()->debug("Panel loaded — pushing initial state");
  panel_->update(state());
}

void PemberluxMenuBar::push_panel() {
  if (popover_shown()) panel_->update(state());
}

void PemberluxMenuBar::push_settings() {
  if (settings_win_ && settings_win_->is_visible()) settings_win_->update(settings_state());
}

SettingsWindow& PemberluxMenuBar::get_settings_win() {
  if (!settings_win_) {
    settings_win_ =
        std::make_unique<SettingsWindow>(desktop_, services_.resources, settings_receiver_);
  }
  return *settings_win_;
}

void PemberluxMenuBar::show_settings() {
  handle_action("settings");
}

void PemberluxMenuBar::show_report() {
  close_popover();
  if (!report_win_) {
    report_win_ =
        std::make_unique<ReportWindow>(desktop_, services_.resources,
                                       ReportWindow::Services{.store = services_.data_dir.store(),
                                                              .clock = services_.clock,
                                                              .theme = [this] { return theme(); }});
  }
  report_win_->show();
  schedule_tick();
}

// ---- The tick ----

void PemberluxMenuBar::tick() {
  // A quit ends the ticks; a refresh takes this one.
  switch (handle_pending()) {
    case Pending::quit:
      return;
    case Pending::refresh:
      schedule_tick();
      return;
    case Pending::nothing:
      break;
  }
  bool check_due = false;
  {
    std::lock_guard guard(shared_->lock);
    auto& s = *shared_;
    if (s.active && !s.paused) {
      s.elapsed += 1;
      if (!s.idle_now) s.billable += 1;
    }
    s.counted_at = services_.clock->epoch_seconds();
    check_due = services_.clock->epoch_seconds() - s.last_update_check > UPDATE_CHECK_INTERVAL;
  }
  push_panel();
  update_tooltip();
  release_hidden_pages();
  if (check_due) start_update_check(false);
  schedule_tick();
}

void PemberluxMenuBar::catch_up() {
  std::lock_guard guard(shared_->lock);
  auto& s = *shared_;
  const double now = services_.clock->epoch_seconds();
  const auto seconds = static_cast<long long>(std::floor(now - s.counted_at));
  if (seconds <= 0) return;
  s.counted_at += static_cast<double>(seconds);
  if (s.active && !s.paused) {
    s.elapsed += seconds;
    if (!s.idle_now) s.billable += seconds;
  }
}

// A tick once a second costs a wake-up a second; it runs only while the
// user can see what it counts.
void PemberluxMenuBar::schedule_tick() {
  if (!launched_) return;
  const bool fast = popover_shown() || settings_visible();
  if (tick_timer_ && fast == fast_tick_) return;
  auto& loop = desktop_.main_loop();
  if (tick_timer_) loop.remove_timer(tick_timer_);
  fast_tick_ = fast;
  if (fast) {
    catch_up();
    tick_timer_ = loop.add_timer(1.0, true, [this] { tick(); });
  } else {
    tick_timer_ = loop.add_timer(IDLE_TICK_SECONDS, true, [this] { idle_tick(); });
  }
}

void PemberluxMenuBar::idle_tick() {
  catch_up();
  bool check_due = false;
  {
    std::lock_guard guard(shared_->lock);
    check_due =
        services_.clock->epoch_seconds() - shared_->last_update_check > UPDATE_CHECK_INTERVAL;
  }
  update_tooltip();
  release_hidden_pages();
  if (check_due) start_update_check(false);
  schedule_tick();
}

PemberluxMenuBar::Pending PemberluxMenuBar::handle_pending() {
  bool quit = false;
  bool refresh = false;
  {
    std::lock_guard guard(shared_->lock);
    quit = std::exchange(shared_->pending_quit, false);
    refresh = std::exchange(shared_->settings_needs_refresh, false);
  }
  if (quit) {
    if (services_.terminate) services_.terminate();
    return Pending::quit;
  }
  if (!refresh) return Pending::nothing;
  push_settings();
  push_panel();
  update_tooltip();
  return Pending::refresh;
}

void PemberluxMenuBar::settings_changed() {
  folders_ = path_texts(folder_manager::load_folders(services_.data_dir));
  disabled_folders_ = folder_manager::load_disabled(services_.data_dir);
  launch_at_startup_ = services_.login_item_enabled();
  push_settings();
  push_panel();
}

void PemberluxMenuBar::make_panel() {
  popover_ = desktop_.make_popover(PANEL_WIDTH, PANEL_HEIGHT);
  panel_ = std::make_unique<detail::Panel>(*popover_, services_.resources, panel_receiver_,
                                           [this] { on_panel_loaded(); });
  panel_hidden_since_ = services_.clock->epoch_seconds();
}

void PemberluxMenuBar::close_popover() {
  if (popover_) popover_->close();
}

// A web view holds a web process of its own: pages not shown for a while
// give theirs back, and come back on the next open.
void PemberluxMenuBar::release_hidden_pages() {
  const double now = services_.clock->epoch_seconds();
  // Marks when a page was first seen hidden; true once that is long enough ago.
  auto hidden_long = [now](double& hidden_since, bool shown) {
    if (shown) {
      hidden_since = 0.0;
    } else if (hidden_since == 0.0) {
      hidden_since = now;
    } else if (now - hidden_since >= PAGE_KEEP_SECONDS) {
      hidden_since = 0.0;
      return true;
    }
    return false;
  };
  if (popover_ && hidden_long(panel_hidden_since_, popover_->is_shown())) {
    panel_.reset();
    popover_.reset();
    logger()->debug("Panel page released after {} s hidden", PAGE_KEEP_SECONDS);
  }
  if (settings_win_ && hidden_long(settings_hidden_since_, settings_win_->is_visible())) {
    settings_win_.reset();
    logger()->debug("Settings page released after {} s hidden", PAGE_KEEP_SECONDS);
  }
  if (report_win_ && hidden_long(report_hidden_since_, report_win_->is_visible())) {
    report_win_.reset();
    logger()->debug("Report page released after {} s hidden", PAGE_KEEP_SECONDS);
  }
}

void PemberluxMenuBar::update_tooltip() {
  if (!status_item_) return;
  std::string text;
  {
    std::lock_guard guard(shared_->lock);
    const auto& s = *shared_;
    if (s.paused) {
      text = "Tracking paused";
    } else if (s.active && !s.project.empty()) {
      text = s.project + " \u2014 " + detail::clock_text(s.elapsed);
    } else {
      text = "Not tracking";
    }
  }
  if (text == tooltip_) return;
  tooltip_ = text;
  status_item_->set_tooltip("Pemberlux", text);
}

// ---- The tray item ----

void PemberluxMenuBar::toggle_popover(std::optional<platform::ScreenPoint> near) {
  if (popover_shown()) {
    close_popover();
    return;
  }
  try {
    if (!popover_) make_panel();
    if (launched_) catch_up();
    panel_->update(state());
    const std::string error = popover_->show(near);
    if (!error.empty()) throw std::runtime_error(error);
    std::string project;
    {
      std::lock_guard guard(shared_->lock);
      project = shared_->project;
    }
    logger()->info("Popover shown for project={}", project.empty() ? "idle" : project);
    schedule_tick();
  } catch (const std::exception& e) {
    logger()->error("Failed to show popover\n{}", log::describe(e));
  }
}

// ---- Updates ----

void PemberluxMenuBar::check_for_update(
    const std::shared_ptr<Shared>& shared, const std::shared_ptr<const support::Clock>& clock,
    const std::function<std::optional<updater::UpdateInfo>()>& check) {
  {
    std::lock_guard guard(shared->lock);
    shared->last_update_check = clock->epoch_seconds();
  }
  std::function<void()> wake;
  try {
    if (!check) return;
    auto info = check();
    if (info) logger()->info("Update available: v{}", info->version);
    std::lock_guard guard(shared->lock);
    shared->last_good_check = clock->epoch_seconds();
    // The page shows a find, and a failure that is over.
    if (info || !shared->update_error.empty()) {
      shared->settings_needs_refresh = true;
      wake = shared->wake;
    }
    shared->update_error.clear();
    if (info) shared->update_info = std::move(info);
  } catch (const std::exception& e) {
    logger()->debug("Update check error: {}", e.what());
    std::lock_guard guard(shared->lock);
    shared->update_error = short_reason(e.what());
    shared->settings_needs_refresh = true;
    wake = shared->wake;
  }
  if (wake) wake();
}

void PemberluxMenuBar::start_update_check(bool from_settings) {
  {
    // Also here, so the next tick does not start a second check before the
    // thread has begun.
    std::lock_guard guard(shared_->lock);
    shared_->last_update_check = services_.clock->epoch_seconds();
  }
  services_.run_in_background([shared = shared_, clock = services_.clock,
                               check = services_.check_for_update, from_settings] {
    check_for_update(shared, clock, check);
    if (from_settings) {
      std::function<void()> wake;
      {
        std::lock_guard guard(shared->lock);
        shared->checking_update = false;
        shared->settings_needs_refresh = true;
        wake = shared->wake;
      }
      if (wake) wake();
    }
  });
}

void PemberluxMenuBar::start_update() {
  std::optional<updater::UpdateInfo> info;
  {
    std::lock_guard guard(shared_->lock);
    if (!shared_->update_info || shared_->update_progress || services_.update_by_package_manager) {
      return;
    }
    shared_->update_progress = "0";
    info = shared_->update_info;
  }
  push_panel();
  if (!services_.download_and_apply) return;
  auto shared = shared_;
  services_.download_and_apply(
      *info,
      [shared](int percent) {
        std::function<void()> wake;
        {
          std::lock_guard guard(shared->lock);
          shared->update_progress = std::to_string(percent);
          shared->settings_needs_refresh = true;
          wake = shared->wake;
        }
        if (wake) wake();
      },
      [shared, relaunch = services_.relaunch] {
        {
          std::lock_guard guard(shared->lock);
          shared->update_progress = "restarting";
          shared->settings_needs_refresh = true;
        }
        if (relaunch) relaunch();
        std::function<void()> wake;
        {
          std::lock_guard guard(shared->lock);
          shared->pending_quit = true;
          wake = shared->wake;
        }
        if (wake) wake();
      },
      [shared](const std::string& message) {
        logger()->error("Update failed: {}", message);
        std::function<void()> wake;
        {
          std::lock_guard guard(shared->lock);
          shared->update_progress = "error";
          shared->settings_needs_refresh = true;
          wake = shared->wake;
        }
        if (wake) wake();
      });
}

// ---- Actions ----

void PemberluxMenuBar::open_dashboard() {
  // The pages say why it did not open; the log keeps the details.
  auto failed = [shared = shared_](const std::string& error) {
    logger()->error("Could not open dashboard: {}", error);
    std::function<void()> wake;
    {
      std::lock_guard guard(shared->lock);
      shared->open_error = "The dashboard could not be opened: " + short_reason(error);
      shared->settings_needs_refresh = true;
      wake = shared->wake;
    }
    if (wake) wake();
  };
  {
    std::lock_guard guard(shared_->lock);
    shared_->open_error.clear();
  }
  if (!services_.url_opener) {
    failed("no way to open a browser here");
    return;
  }
  services_.url_opener->open(services_.dashboard_url, failed);
}

void PemberluxMenuBar::toggle_startup() {
  startup_error_.clear();
  if (launch_at_startup_) {
    services_.disable_login_item();
  } else {
    startup_error_ = services_.enable_login_item();
  }
  launch_at_startup_ = services_.login_item_enabled();
}

void PemberluxMenuBar::set_folders(const FolderList& folders) {
  folders_ = path_texts(folders);
  if (on_folders_changed_) on_folders_changed_(enabled_only(services_.data_dir, folders));
}

void PemberluxMenuBar::handle_action(const std::string& action) {
  if (action.starts_with("panel:height:")) {
    const auto n = whole_number(after_last_colon(action));
    if (!n) return;
    if (!popover_) return;
    popover_->set_content_size(PANEL_WIDTH,
                               static_cast<int>(std::clamp<long long>(*n, 200, 10000)));
  } else if (action == "pause") {
    bool paused = false;
    {
      std::lock_guard guard(shared_->lock);
      shared_->paused = !shared_->paused;
      paused = shared_->paused;
    }
    if (on_pause_) on_pause_(paused);
    push_panel();
    update_tooltip();
  } else if (action == "update") {
    start_update();
  } else if (action == "settings") {
    close_popover();
    auto& win = get_settings_win();
    if (launched_) catch_up();
    win.show();
    win.update(settings_state());
    schedule_tick();
  } else if (action == "report") {
    show_report();
  } else if (action == "dashboard") {
    open_dashboard();
  } else if (action == "add_folder") {
    auto chosen = folder_manager::pick_folder_dialog(desktop_.folder_chooser().get());
    if (!chosen) return;
    set_folders(folder_manager::add_folder(services_.data_dir, *chosen));
    push_panel();
  } else if (action.starts_with("rm_folder:")) {
    const std::string index_text = action.substr(action.find(':') + 1);
    const auto i = whole_number(index_text);
    const auto size = static_cast<long long>(folders_.size());
    if (!i || *i >= size || *i < -size) {
      logger()->warn("rm_folder parse error: {}",
                     i ? fmt::format("list index {} out of range", *i)
                       : fmt::format("not a whole number: '{}'", index_text));
      return;
    }
    const auto& path = folders_[static_cast<size_t>(*i < 0 ? *i + size : *i)];
    set_folders(folder_manager::remove_folder(services_.data_dir, path));
    push_panel();
  } else if (action == "toggle_startup") {
    toggle_startup();
    push_panel();
  } else if (action == "theme:light" || action == "theme:dark" || action == "theme:auto") {
    set_theme(after_last_colon(action));
  } else if (action == "switch_folder") {
    if (auto chosen = folder_manager::pick_folder_dialog(desktop_.folder_chooser().get())) {
      if (std::find(folders_.begin(), folders_.end(), chosen->string()) == folders_.end()) {
        folder_manager::add_folder(services_.data_dir, *chosen);
      }
      set_folders(folder_manager::load_folders(services_.data_dir));
      push_panel();
    }
    close_popover();
  } else if (action == "signout") {
    logger()->info("User signed out via menu bar");
    close_popover();
    if (on_signout_) on_signout_();
  } else if (action == "quit") {
    if (services_.terminate) services_.terminate();
  }
}

void PemberluxMenuBar::handle_settings_action(const std::string& action) {
  if (action == "settings:ready") {
    push_settings();
  } else if (action == "settings:report") {
    show_report();
  } else if (action == "settings:add_folder") {
    auto chosen = folder_manager::pick_folder_dialog(desktop_.folder_chooser().get());
    if (!chosen) return;
    folder_manager::add_folder(services_.data_dir, *chosen);
    set_folders(folder_manager::load_folders(services_.data_dir));
    push_settings();
  } else if (action.starts_with("settings:rm_folder:")) {
    const auto i = whole_number(after_last_colon(action));
    const auto list = folder_manager::load_folders(services_.data_dir);
    if (!i || *i < 0 || *i >= static_cast<long long>(list.size())) return;
    folder_manager::remove_folder(services_.data_dir, list[static_cast<size_t>(*i)]);
    set_folders(folder_manager::load_folders(services_.data_dir));
    push_settings();
  } else if (action.starts_with("settings:toggle_folder:")) {
    const auto i = whole_number(after_last_colon(action));
    const auto list = folder_manager::load_folders(services_.data_dir);
    if (!i || *i < 0 || *i >= static_cast<long long>(list.size())) return;
    const auto& path = list[static_cast<size_t>(*i)];
    const bool enabled = !disabled_folders_.contains(path.string());
    folder_manager::set_folder_enabled(services_.data_dir, path, !enabled);
    disabled_folders_ = folder_manager::load_disabled(services_.data_dir);
    folders_ = path_texts(list);
    if (on_folders_changed_) on_folders_changed_(enabled_only(services_.data_dir, list));
    push_settings();
  } else if (action.starts_with("settings:idle_timeout:")) {
    const std::string text = after_last_colon(action);
    try {
      const auto m = whole_number(text);
      if (!m) throw std::invalid_argument(fmt::format("not a whole number: '{}'", text));
      config::set_idle_timeout_minutes(services_.data_dir,
                                       static_cast<int>(std::clamp<long long>(*m, -1000, 1000)));
    } catch (const std::exception& e) {
      logger()->error("Failed to set idle timeout: {}", e.what());
    }
    push_settings();
  } else if (action == "settings:toggle_startup") {
    toggle_startup();
    push_settings();
  } else if (action == "settings:check_now") {
    {
      std::lock_guard guard(shared_->lock);
      shared_->checking_update = true;
    }
    push_settings();
    start_update_check(true);
  } else if (action == "settings:cancel_check") {
    {
      std::lock_guard guard(shared_->lock);
      shared_->checking_update = false;
    }
    push_settings();
  } else if (action == "settings:install_update") {
    start_update();
  } else if (action == "settings:dashboard") {
    open_dashboard();
  } else if (action == "settings:theme:light" || action == "settings:theme:dark" ||
             action == "settings:theme:auto") {
    set_theme(after_last_colon(action));
  } else if (action == "settings:signout") {
    if (settings_win_) settings_win_->window().hide();
    handle_action("signout");
  }
}

void PemberluxMenuBar::set_theme(const std::string& theme) {
  {
    std::lock_guard guard(shared_->lock);
    shared_->theme = theme;
  }
  push_panel();
  push_settings();
  if (report_win_) report_win_->theme_changed();
}

void PemberluxMenuBar::handle_notif_action(const std::string& action) {
  if (action == notifications::ACT_SNOOZE) {
    logger()->info("Break reminder snoozed 15m");
  } else if (action == notifications::ACT_TAKE_BREAK) {
    handle_action("pause");
  } else if (action == notifications::ACT_START_AGAIN) {
    logger()->info("Start another focus block tapped");
  }
}

}  // namespace pemberlux::menubar
