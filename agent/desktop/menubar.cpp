// The tray item, the two windows with their pages, the snapshot and the
// tick that counts on from it.
#include "agent/desktop/menubar.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agent/install/startup_manager.h"
#include "agent/support/log.h"
#include "agent/support/package.h"

namespace pemberlux::desktop {

namespace {

constexpr auto logger = support::unit_logger<"menubar">;

}  // namespace

namespace detail {

std::filesystem::path menubar_icon(const std::filesystem::path& resources) {
  // Listed by preference: the first that exists as a regular file wins. The error_code overload
  // makes an unreadable path count as absent instead of throwing, and an empty path tells the
  // caller that none was found.
  for (const char* name :
       {"assets/pemberlux-symbolic.svg", "assets/icon-menubar.png", "assets/menubar_icon.png"}) {
    auto path = resource(resources, name);
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) return path;
  }
  return {};
}

std::string clock_text(long long seconds) {
  // Negative counts show as "0m". Seconds are cut, not rounded: 3599 gives "59m" and 3725 gives
  // "1h 02m".
  seconds = std::max(0LL, seconds);
  const long long h = seconds / 3600;
  const long long m = seconds / 60 % 60;
  return h > 0 ? fmt::format("{}h {:02}m", h, m) : fmt::format("{}m", m);
}

}  // namespace detail

// services.desktop must be set, as it is dereferenced here without a check. desktop_ is bound
// through the member services_, because the parameter has been moved from by then; services_ must
// stay declared before desktop_.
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
  if (!services_.login_item_enabled) services_.login_item_enabled = install::is_enabled;
  if (!services_.enable_login_item) {
    // Returns an empty string on success and otherwise the reason, which toggle_startup keeps in
    // startup_error_.
    services_.enable_login_item = []() -> std::string {
      const auto exe = support::running_executable();
      if (!install::detail::autostart_program(exe)) {
        return "Only an installed copy of Pemberlux can start at login; this one runs from a "
               "build folder.";
      }
      if (!install::enable(exe)) {
        return "The autostart entry could not be written (see the log).";
      }
      return "";
    };
  }
  if (!services_.disable_login_item) services_.disable_login_item = [] { install::disable(); };
  if (!services_.run_in_background) {
    services_.run_in_background = [](std::function<void()> job) {
      // Nothing joins this thread, so a job has to own, or share ownership of, whatever it
      // touches.
      std::thread(std::move(job)).detach();
    };
  }

  // Counting starts from now; catch_up would otherwise add all the time since whatever counted_at
  // held before.
  shared_->counted_at = services_.clock->epoch_seconds();
  shared_->wake = [&loop = desktop_.main_loop(), alive = alive_, this] {
    // `alive` is read on the main thread only, where the posted job runs.
    loop.post([alive, this] {
      if (*alive) handle_pending();
    });
  };
  reload_folders();
  launch_at_startup_ = services_.login_item_enabled();
  add_panel_actions();
  add_settings_actions();

  status_item_ = desktop_.make_status_item();
  // There may be no tray item, in which case the rest still runs; update_tooltip makes the same
  // check.
  if (status_item_) {
    platform::StatusItemHandlers h;
    h.on_activate = [this](int x, int y) {
      std::optional<platform::ScreenPoint> near;
      // The point (0, 0) is taken as no position given, and the popover is then shown without one.
      if (x != 0 || y != 0) near = platform::ScreenPoint{x, y};
      toggle_popover(near);
    };
    h.on_open = [this] {
      // Unlike on_activate this only ever opens: a popover already shown stays.
      if (!popover_shown()) toggle_popover();
    };
    h.on_settings = [this] { handle_action("settings"); };
    h.on_quit = [this] { handle_action("quit"); };
    status_item_->set_handlers(std::move(h));
    status_item_->set_icon(detail::menubar_icon(services_.resources));
    update_tooltip();
  }

  start_update_check(false);

  // The receiver gets its callback before make_panel hands it to the page, so no early message
  // finds it without one.
  panel_receiver_->set_callback([this](const std::string& action) { handle_action(action); });
  // Loaded now so that the first click shows a page at once.
  make_panel();
  settings_receiver_->set_callback(
      [this](const std::string& action) { handle_settings_action(action); });
}

PemberluxMenuBar::~PemberluxMenuBar() {
  *alive_ = false;
  {
    // Jobs already posted see alive_ as false and do nothing. Clearing wake under the lock keeps
    // later publishes, from holders of shared_ that outlive this object, from posting to the loop.
    std::lock_guard guard(shared_->lock);
    shared_->wake = nullptr;
  }
  // The callback captures this and was set only in did_launch, hence the check of launched_.
  if (launched_ && services_.notifications) services_.notifications->set_action_callback({});
  auto& loop = desktop_.main_loop();
  if (tick_timer_) loop.remove_timer(tick_timer_);
  if (launch_timer_) loop.remove_timer(launch_timer_);
}

void PemberluxMenuBar::run() {
  launch_timer_ = desktop_.main_loop().add_timer(0.1, false, [this] {
    // The timer fires once, so its id is forgotten first and the destructor does not remove it
    // again.
    launch_timer_ = 0;
    did_launch();
  });
  desktop_.main_loop().run();
}

void PemberluxMenuBar::did_launch() {
  if (launched_) return;
  // Set before schedule_tick, which does nothing until the launch is done.
  launched_ = true;
  if (services_.notifications) {
    services_.notifications->init_notifications();
    services_.notifications->set_action_callback(
        [this](const std::string& action) { handle_notif_action(action); });
  }
  schedule_tick();
  logger()->info("Menu bar initialised (timer + notifications)");
}

void PemberluxMenuBar::Shared::publish(const std::function<void(Shared&)>& change) {
  std::function<void()> wake_main;
  {
    std::lock_guard guard(lock);
    change(*this);
    settings_needs_refresh = true;
    // wake is copied under the lock, as the destructor may clear it, but called after the lock is
    // released, so that nothing it leads to runs with the lock held. The refresh flag is already
    // set by then, so the posted handle_pending finds it.
    wake_main = wake;
  }
  if (wake_main) wake_main();
}

void PemberluxMenuBar::update_session(const tracking::Snapshot& snapshot) {
  std::lock_guard guard(shared_->lock);
  auto& s = *shared_;
  // A snapshot without a start time keeps the one known before, so the old text is saved before
  // the whole snapshot is overwritten.
  std::string started_hm = std::move(s.snap.started_hm);
  s.snap = snapshot;
  if (s.snap.started_hm.empty()) s.snap.started_hm = std::move(started_hm);
  s.snapshot_seen = true;
  s.paused = snapshot.state == tracking::SessionState::paused;
  // The snapshot's counts are valid as of now, so catch_up must add only what passes from here on.
  // With 600 elapsed seconds stored at clock 1000, a catch_up at 1010 gives 610.
  s.counted_at = services_.clock->epoch_seconds();
}

// ---- Pushes ----

void PemberluxMenuBar::on_panel_loaded() {
  logger()->debug("Panel loaded — pushing initial state");
  panel_->update(state());
}

void PemberluxMenuBar::push_panel() {
  // A hidden panel is left stale on purpose: toggle_popover pushes the full state before showing
  // it.
  if (popover_shown()) panel_->update(state());
}

void PemberluxMenuBar::push_settings() {
  if (settings_win_ && settings_win_->is_visible()) settings_win_->update(settings_state());
}

SettingsWindow& PemberluxMenuBar::get_settings_win() {
  // Built on first use, and again after release_hidden_pages has dropped it.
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
  // The popover just closed may have been the only reason for the fast tick; the report window
  // does not count as one.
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
    if (counting()) {
      // Billable time grows along with elapsed time except while the user is idle. Each tick adds
      // exactly one second, and counted_at moves to now so that catch_up does not add that second
      // again.
      s.snap.elapsed_seconds += 1;
      if (!s.snap.idle_now) s.snap.billable_seconds += 1;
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
  // Only whole seconds are taken and the fraction stays for the next call: a gap of 12.7 adds 12
  // and moves counted_at by 12, leaving 0.7.
  const auto seconds = static_cast<long long>(std::floor(now - s.counted_at));
  if (seconds <= 0) return;
  // Moved even when nothing is counting, so that a paused stretch is not added once counting
  // resumes.
  s.counted_at += static_cast<double>(seconds);
  if (counting()) {
    s.snap.elapsed_seconds += seconds;
    if (!s.snap.idle_now) s.snap.billable_seconds += seconds;
  }
}

// A tick once a second costs a wake-up a second; it runs only while the
// user can see what it counts.
void PemberluxMenuBar::schedule_tick() {
  if (!launched_) return;
  const bool fast = popover_shown() || settings_visible();
  // A timer of the right kind is left alone, since restarting it on every call would keep putting
  // off its next tick.
  if (tick_timer_ && fast == fast_tick_) return;
  auto& loop = desktop_.main_loop();
  if (tick_timer_) loop.remove_timer(tick_timer_);
  fast_tick_ = fast;
  if (fast) {
    // The fast tick adds one second per call, so the time since the last slow tick has to be added
    // first. Going slow needs no such step, as idle_tick catches up by itself.
    catch_up();
    tick_timer_ = loop.add_timer(1.0, true, [this] { tick(); });
  } else {
    tick_timer_ = loop.add_timer(IDLE_TICK_SECONDS, true, [this] { idle_tick(); });
  }
}

void PemberluxMenuBar::idle_tick() {
  // Slow ticks lie far apart, so the counts come from the clock rather than from the number of
  // calls.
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
    // Both flags are taken and cleared in one locked step, so a request is served once, whether
    // the posted job or a tick gets here first. One published afterwards sets its flag anew and is
    // served by a later call.
    quit = std::exchange(shared_->pending_quit, false);
    refresh = std::exchange(shared_->settings_needs_refresh, false);
  }
  // Quit goes before refresh, and terminate is called with the lock released.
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

void PemberluxMenuBar::make_panel() {
  popover_ = desktop_.make_popover(PANEL_WIDTH, PANEL_HEIGHT);
  panel_ = std::make_unique<detail::Panel>(*popover_, services_.resources, panel_receiver_,
                                           [this] { on_panel_loaded(); });
  // Hidden time runs from creation, so a panel loaded ahead but never opened is released as well.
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
    // 0.0 stands for "not seen hidden yet". The first pass that finds a page hidden only notes the
    // time; a later pass releases it once PAGE_KEEP_SECONDS have gone by, and showing the page in
    // between starts the wait over.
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
    // The panel was built on a reference to the popover, so it has to go first.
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
    // Checked before the state, because toggle_pause sets this flag at once while the snapshot may
    // still say active.
    if (s.paused) {
      text = "Tracking paused";
    } else if (s.snap.state == tracking::SessionState::active && !s.snap.project.empty()) {
      text = s.snap.project + " \u2014 " + detail::clock_text(s.snap.elapsed_seconds);
    } else {
      text = "Not tracking";
    }
  }
  // The text holds minutes only, so 600 to 659 seconds all read "10m" and most fast ticks stop
  // here without touching the tray.
  if (text == tooltip_) return;
  tooltip_ = text;
  status_item_->set_tooltip("Pemberlux", text);
}

// ---- The tray item ----

void PemberluxMenuBar::toggle_popover(std::optional<platform::ScreenPoint> near) {
  if (popover_shown()) {
    // No schedule_tick is needed here: the running fast tick calls it at its end and changes to
    // the slow timer.
    close_popover();
    return;
  }
  try {
    // The panel is gone if it was released while hidden.
    if (!popover_) make_panel();
    if (launched_) catch_up();
    panel_->update(state());
    const std::string error = popover_->show(near);
    // show reports failure as text; thrown, it ends in the same log entry as an exception from the
    // steps above.
    if (!error.empty()) throw std::runtime_error(error);
    std::string project;
    {
      std::lock_guard guard(shared_->lock);
      project = shared_->snap.project;
    }
    logger()->info("Popover shown for project={}", project.empty() ? "idle" : project);
    // Comes after show, since the popover must count as shown for the fast tick to be chosen.
    schedule_tick();
  } catch (const std::exception& e) {
    logger()->error("Failed to show popover\n{}", support::describe(e));
  }
}

// ---- Actions ----

void PemberluxMenuBar::open_dashboard() {
  // The pages say why it did not open; the log keeps the details.
  auto failed = [shared = shared_](const std::string& error) {
    // Captures shared_ and not this, so a late report from the opener is harmless once the menu
    // bar is gone: wake is then empty and the text is merely stored.
    logger()->error("Could not open dashboard: {}", error);
    shared->publish([text = "The dashboard could not be opened: " +
                            short_reason(error)](Shared& s) { s.open_error = text; });
  };
  {
    std::lock_guard guard(shared_->lock);
    // Cleared before the attempt, so that an earlier failure does not stand beside a new try.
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
  // Read back instead of flipped, so a failed enable leaves the setting off, with its reason in
  // startup_error_.
  launch_at_startup_ = services_.login_item_enabled();
}

void PemberluxMenuBar::toggle_pause() {
  bool paused = false;
  {
    std::lock_guard guard(shared_->lock);
    // Flipped at once for the pages and the tooltip; the next update_session replaces it with the
    // state the snapshot reports.
    shared_->paused = !shared_->paused;
    paused = shared_->paused;
  }
  // Called without the lock, so the callback may itself lead to update_session, which takes it.
  if (on_pause_) on_pause_(paused);
  push_panel();
  update_tooltip();
}

void PemberluxMenuBar::open_settings_window() {
  close_popover();
  auto& win = get_settings_win();
  if (launched_) catch_up();
  win.show();
  // Updated directly after show; the tick is chosen last, when the window already counts as
  // visible.
  win.update(settings_state());
  schedule_tick();
}

void PemberluxMenuBar::set_theme(const std::string& theme) {
  {
    std::lock_guard guard(shared_->lock);
    shared_->theme = theme;
  }
  push_panel();
  push_settings();
  // The report window gets no state pushes. It reads theme() through the service passed in
  // show_report, so it only has to be told of the change, after the new value is stored.
  if (report_win_) report_win_->theme_changed();
}

void PemberluxMenuBar::handle_notif_action(const std::string& action) {
  // Snoozing and starting again are only logged here, and an unknown action is ignored; taking a
  // break goes through toggle_pause and so also reaches on_pause_.
  if (action == desktop::ACT_SNOOZE) {
    logger()->info("Break reminder snoozed 15m");
  } else if (action == desktop::ACT_TAKE_BREAK) {
    toggle_pause();
  } else if (action == desktop::ACT_START_AGAIN) {
    logger()->info("Start another focus block tapped");
  }
}

}  // namespace pemberlux::desktop
