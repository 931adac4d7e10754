/*
 * Drives the menu bar against a fake desktop, clock and URL opener, and checks the JSON state its
 * pages get, the tray text, the log and the calls it makes outward. build() wires the services to
 * fixture members, so a test sets members, sends action strings and reads the outcome. Background
 * jobs run on the spot, but their results wait for the next tick() or for the loop's posted calls
 * before they are pushed to an open page, so the order of these calls matters. Ages and timeouts
 * move only when a test moves the clock.
 */
#include "agent/desktop/menubar.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/projects/folder_manager.h"
#include "agent/support/iso_time.h"
#include "agent/tracking/idle_setting.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_desktop.h"
#include "tests/support/temp_home.h"

namespace pemberlux::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::ordered_json;
using testing::CapturedLog;
using ::testing::ElementsAre;

// A fixed start for the fake clock, so expected ages and elapsed times can be written as plain
// numbers.
const support::Instant kStart = support::Instant(std::chrono::seconds(1'800'000'000));
using tracking::SessionState;

// Fills only the session figures; stats, recent files and the start time keep their defaults
// unless a test sets them. The active seconds come out as "tracked" in the panel state.
tracking::Snapshot snapshot(SessionState state, std::string project, long long elapsed,
                            long long active = 0, long long billable = 0, bool idle = false) {
  tracking::Snapshot s;
  s.state = state;
  s.project = std::move(project);
  s.elapsed_seconds = elapsed;
  s.active_seconds = active;
  s.billable_seconds = billable;
  s.idle_now = idle;
  return s;
}

// What start-up would have read.
const std::string kVersion = "4.5.6";
const std::string kDashboard = "https://dashboard.example";

// The service lambdas capture this and read the members when called, so most members may be
// changed after build(). by_package_manager_ is the exception: build() copies it, so it must be
// set first.
class MenuBarTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    pages_ = home_.path() / "pages";
    fs::create_directories(pages_ / "assets");
    std::ofstream(pages_ / "menubar_panel.html") << "<p>panel</p>";
    std::ofstream(pages_ / "settings_panel.html") << "<p>settings</p>";
    std::ofstream(pages_ / "assets" / "icon-menubar.png") << "png";
    for (const char* name : {"api", "web", "tools"}) {
      folders_.push_back(home_.path() / name);
      fs::create_directories(folders_.back());
    }
    // The folders are saved on disk before any bar exists, because the bar reads its list from
    // there. Their order fixes the indexes used in the tests: 0 is api, 1 is web, 2 is tools.
    projects::save_folders(testing::home_data(), folders_);
  }

  // Creates the bar from the current members. A second call destroys the previous bar and builds a
  // new one in the same place, while the fake desktop and the counters carry on.
  PemberluxMenuBar& build() {
    MenuBarServices s;
    s.desktop = &desktop_;
    s.clock = clock_.get();
    s.resources = pages_;
    s.url_opener = opener_;
    s.version = kVersion;
    s.dashboard_url = kDashboard;
    // The counter rises before the throw, so a failed check is counted too.
    s.check_for_update = [this]() -> std::optional<install::UpdateInfo> {
      ++checks_;
      if (check_fails_) throw std::runtime_error("offline");
      return offered_;
    };
    // Nothing is installed: the callbacks are kept, and the test calls them to play progress,
    // success or failure at the moment it chooses.
    s.download_and_apply = [this](const install::UpdateInfo& info, auto progress, auto ready,
                                  auto error) {
      installing_ = info.version;
      on_progress_ = progress;
      on_ready_ = ready;
      on_error_ = error;
    };
    s.relaunch = [this] { ++relaunched_; };
    s.login_item_enabled = [this] { return login_; };
    // An empty string means that launch at login was switched on; other text is the reason it was
    // not, and login_ then stays as it was.
    s.enable_login_item = [this]() -> std::string {
      if (!login_refusal_.empty()) return login_refusal_;
      login_ = true;
      return "";
    };
    s.disable_login_item = [this] { login_ = false; };
    s.fetch_folder_stats = [this] {
      if (stats_fail_) throw std::runtime_error("locked");
      return folder_stats_;
    };
    // The job runs inside the call instead of on another thread, so a check has its answer before
    // the action that began it returns. This keeps the tests free of waiting.
    s.run_in_background = [](std::function<void()> job) { job(); };
    s.terminate = [this] { ++terminated_; };
    s.update_by_package_manager = by_package_manager_;
    s.update_note = "Use the package manager.";
    // The callbacks record sign-outs, the folders to be watched after a change, and the new pause
    // value, in that order around the email address.
    bar_.emplace([this] { ++signed_out_; },
                 [this](const PemberluxMenuBar::FolderList& f) { changes_.push_back(f); },
                 "me@example.com", [this](bool p) { pauses_.push_back(p); }, std::move(s));
    return *bar_;
  }
  // The pointer is null once the bar has released the panel, so a test that lets the page expire
  // must check desktop_.popover before calling this.
  testing::FakePopover& popover() { return *desktop_.popover; }
  // Takes the first open window, and at() throws when there is none. In most tests that window is
  // the settings window.
  testing::FakeWindow& settings_win() { return *desktop_.windows.at(0); }
  // The last state pushed into a view, parsed back.
  static ordered_json last_push(const testing::FakeWebView& view) {
    // At least one push must have happened, since back() on an empty vector is undefined.
    const std::string& s = view.scripts.back();
    const std::string head = "window.dwUpdate && window.dwUpdate(";
    // EXPECT is used because the fatal ASSERT macros cannot stand in a function that returns a
    // value.
    EXPECT_TRUE(s.starts_with(head)) << s;
    // Drops the head and the closing bracket. A script that ends in dwUpdate({"a":1}) leaves
    // {"a":1}, which holds only while nothing follows that bracket.
    return ordered_json::parse(s.substr(head.size(), s.size() - head.size() - 1));
  }
  // Runs the tick directly, without a timer. Tests about the timers themselves fire them through
  // the fake loop instead.
  void tick() { bar_->tick(); }
  // Opening already pushes the state once. Clearing the scripts lets a test count only the pushes
  // its own actions cause.
  void open_settings() {
    bar_->handle_action("settings");
    settings_win().view.scripts.clear();
  }

  testing::TestClock clock_{kStart};
  testing::FakeDesktop desktop_;
  std::shared_ptr<testing::FakeUrlOpener> opener_ = std::make_shared<testing::FakeUrlOpener>();
  fs::path pages_;
  std::vector<fs::path> folders_;
  // Empty means that the check answers without finding an update.
  std::optional<install::UpdateInfo> offered_;
  bool check_fails_ = false;
  int checks_ = 0;
  // The version the last install was started with. A test empties it to prove that a later action
  // starts no second install.
  std::string installing_;
  // These three are empty until an install has begun, and calling an empty std::function throws.
  std::function<void(int)> on_progress_;
  std::function<void()> on_ready_;
  std::function<void(const std::string&)> on_error_;
  int relaunched_ = 0;
  bool login_ = false;
  std::string login_refusal_;  // set: enabling launch at login fails with this
  // Keyed by the folder's last path component, not by its full path.
  std::map<std::string, tracking::FolderStat> folder_stats_;
  bool stats_fail_ = false;
  int terminated_ = 0;
  int signed_out_ = 0;
  bool by_package_manager_ = false;
  // One entry for each reported change, holding the folders handed over to be watched.
  std::vector<PemberluxMenuBar::FolderList> changes_;
  std::vector<bool> pauses_;
  // Declared after the desktop, clock and opener it points to. Members are destroyed in reverse
  // order, so the bar goes before them.
  std::optional<PemberluxMenuBar> bar_;
  CapturedLog log_;
};

TEST_F(MenuBarTest, ConstructionSetsUpTrayPanelAndFirstCheck) {
  login_ = true;
  auto& bar = build();
  // The starting size; later only the height is changed, through panel:height actions.
  EXPECT_EQ(popover().size, std::make_pair(304, 310));
  ASSERT_EQ(popover().view.loads.size(), 1u);
  EXPECT_EQ(popover().view.loads[0].base, pages_);
  EXPECT_EQ(desktop_.status_item->icon, pages_ / "assets" / "icon-menubar.png");
  EXPECT_EQ(desktop_.status_item->tooltip.second, "Not tracking");
  // The first check is begun by construction itself, without a run of the loop or a tick.
  EXPECT_EQ(checks_, 1);
  EXPECT_TRUE(desktop_.windows.empty());  // the settings window comes on first use

  // The full panel state, members in order, before any snapshot.
  EXPECT_EQ(
      bar.state().dump(),
      R"({"active":false,"paused":false,"project":"","elapsed":0,"tracked":0,"billable":0,)"
      R"("idle_now":false,"email":"me@example.com","version":")" +
          kVersion +
          R"(","stats":{"focus":0,"deep_minutes":0,"switches":0},"update":null,"folders":[")" +
          folders_[0].string() + R"(",")" + folders_[1].string() + R"(",")" + folders_[2].string() +
          R"("],"launch_at_startup":true,"update_progress":null,"update_note":null,)"
          R"("recent_files":[],)"
          R"("started_hm":"","theme":"auto","folders_shown":["~/api","~/web","~/tools"],)"
          R"("startup_error":"","open_error":""})");

  // The load callback pushes the current state: a push before it is lost.
  bar.update_session(snapshot(SessionState::active, "api", 5));
  // The popover is closed here, yet the finished load pushes all the same, so the page has its
  // state before it is first shown.
  popover().view.finish_load();
  EXPECT_EQ(last_push(popover().view)["project"], "api");
  EXPECT_TRUE(log_.has(spdlog::level::debug, "Panel loaded — pushing initial state"));
}

// The short timer fires once and did_launch() is then called by hand; a single log line shows that
// the second completion did nothing.
TEST_F(MenuBarTest, LaunchCompletionRunsOnceFromTheShortTimer) {
  auto& bar = build();
  bar.run();
  EXPECT_TRUE(desktop_.loop.ran);
  desktop_.loop.fire(desktop_.loop.timer_of(0.1));
  bar.did_launch();
  EXPECT_EQ(log_.count(spdlog::level::info, "Menu bar initialised (timer + notifications)"), 1u);
  // Nothing shows: only the slow tick runs.
  EXPECT_EQ(desktop_.loop.timer_of(1.0), 0u);
  // timer_of gives 0 when no timer has that interval, so a value other than 0 means that the slow
  // tick is running.
  ASSERT_NE(desktop_.loop.timer_of(IDLE_TICK_SECONDS), 0u);
  EXPECT_TRUE(desktop_.loop.timers[desktop_.loop.timer_of(IDLE_TICK_SECONDS)].repeat);
}

// The one-second tick runs while a page shows and stops with the first tick
// that finds none; what it would have counted meanwhile is caught up.
TEST_F(MenuBarTest, TheSecondTickRunsOnlyWhileAPageShows) {
  auto& bar = build();
  bar.did_launch();
  bar.update_session(snapshot(SessionState::active, "api", 100, 90, 80, false));
  // One slow tick has to make up for the whole gap: 100 + 95 = 195 s, which the tooltip cuts to 3
  // whole minutes.
  clock_->advance(95s);
  desktop_.loop.fire(desktop_.loop.timer_of(IDLE_TICK_SECONDS));
  EXPECT_EQ(desktop_.status_item->tooltip.second, "api \u2014 3m");  // 195 s

  clock_->advance(10s);
  // Opening catches up before it pushes, without waiting for a tick: elapsed is 195 + 10 = 205 and
  // billable is 80 + 95 + 10 = 185.
  bar.toggle_popover();
  EXPECT_EQ(last_push(popover().view)["elapsed"], 205);
  EXPECT_EQ(last_push(popover().view)["billable"], 185);
  const auto fast = desktop_.loop.timer_of(1.0);
  ASSERT_NE(fast, 0u);
  // The two timers replace each other, so the same second is not counted by both.
  EXPECT_EQ(desktop_.loop.timer_of(IDLE_TICK_SECONDS), 0u);
  clock_->advance(1s);
  desktop_.loop.fire(fast);
  EXPECT_EQ(last_push(popover().view)["elapsed"], 206);

  bar.toggle_popover();  // closed
  // Closing alone leaves the fast timer in place; this tick finds no page showing, stops it and
  // brings the slow one back.
  desktop_.loop.fire(fast);
  EXPECT_EQ(desktop_.loop.timer_of(1.0), 0u);
  EXPECT_NE(desktop_.loop.timer_of(IDLE_TICK_SECONDS), 0u);
  // The settings window counts as a showing page as much as the popover does.
  bar.handle_action("settings");
  EXPECT_NE(desktop_.loop.timer_of(1.0), 0u);
}

// Results of other threads reach the shown pages through the loop at once,
// not with the next tick.
TEST_F(MenuBarTest, BackgroundResultsArePushedWithoutATick) {
  auto& bar = build();
  open_settings();
  // Empties the loop's queue of whatever start-up and opening left there, so the next run holds
  // only the result of the check below.
  desktop_.loop.run_posted();
  offered_ = install::UpdateInfo{"9.9.9"};
  bar.handle_settings_action("settings:check_now");
  // Removes what the click itself pushed. A script found after run_posted() can then come only
  // from the posted result.
  settings_win().view.scripts.clear();
  desktop_.loop.run_posted();
  ASSERT_FALSE(settings_win().view.scripts.empty());
  EXPECT_EQ(last_push(settings_win().view)["update_state"], "available");

  bar.handle_action("update");
  // The finished install is also handled by the posted call, so the bar quits here without a tick.
  on_ready_();
  desktop_.loop.run_posted();
  EXPECT_EQ(terminated_, 1);
}

TEST_F(MenuBarTest, SnapshotRules) {
  struct Case {
    SessionState state;
    bool active, paused;
  } cases[] = {{SessionState::active, true, false},
               {SessionState::paused, false, true},
               {SessionState::idle, false, false}};
  auto& bar = build();
  // An idle session is neither active nor paused, so the two flags can both be false but are not
  // both true in these states.
  for (const auto& c : cases) {
    bar.update_session(snapshot(c.state, "api", 1));
    EXPECT_EQ(bar.state()["active"], c.active) << static_cast<int>(c.state);
    EXPECT_EQ(bar.state()["paused"], c.paused) << static_cast<int>(c.state);
  }
  auto running = snapshot(SessionState::active, "api", 60, 50, 40, true);
  // The order is focus, deep minutes, deep sessions, switches and active minutes, as the expected
  // text below shows.
  running.stats = {80, 45, 1, 2, 30};
  // The second name contains the separator on purpose. It is written unescaped, which works
  // because the name is the last of the three fields.
  running.recent_files = {{kStart, platform::FileEvent::save, "a.py"},
                          {kStart, platform::FileEvent::deletion, "odd|b.py"}};
  running.started_hm = "10:00";
  bar.update_session(running);
  auto s = bar.state();
  EXPECT_EQ(s["stats"].dump(),
            R"({"focus":80,"deep_minutes":45,"deep_sessions":1,"switches":2,"active_minutes":30})");
  // The expected time is made with the same local-time helper, so the test does not depend on the
  // machine's time zone.
  const std::string hm = support::local_hm(kStart);
  EXPECT_THAT(s["recent_files"], ElementsAre(hm + "|save|a.py", hm + "|delete|odd|b.py"));
  EXPECT_EQ(
      std::make_tuple(s["elapsed"], s["tracked"], s["billable"], s["idle_now"]),
      std::make_tuple(ordered_json(60), ordered_json(50), ordered_json(40), ordered_json(true)));

  // This snapshot carries default stats, an empty file list and an empty start. The first two
  // replace the earlier values, the last does not.
  bar.update_session(snapshot(SessionState::idle, "", 0));
  s = bar.state();
  EXPECT_EQ(s["stats"]["focus"], 0);        // the idle engine's figures
  EXPECT_EQ(s["recent_files"].size(), 0u);  // an empty list clears
  EXPECT_EQ(s["started_hm"], "10:00");      // an empty start keeps the last
}

TEST_F(MenuBarTest, TickCountsAndPushesOnlyWhileShown) {
  auto& bar = build();
  bar.update_session(snapshot(SessionState::active, "api", 100, 90, 80, false));
  // The clock stands still, yet each tick counts one second: elapsed goes 100 to 103 and billable
  // 80 to 83. Tracked stays at 90, as it changes only with a snapshot.
  for (int i = 0; i < 3; ++i) tick();
  auto s = bar.state();
  EXPECT_EQ(std::make_tuple(s["elapsed"], s["tracked"], s["billable"]),
            std::make_tuple(ordered_json(103), ordered_json(90), ordered_json(83)));
  EXPECT_TRUE(popover().view.scripts.empty());  // popover closed: no push

  bar.update_session(snapshot(SessionState::active, "api", 100, 90, 80, true));
  tick();
  EXPECT_EQ(bar.state()["elapsed"], 101);
  EXPECT_EQ(bar.state()["billable"], 80);  // idle: only elapsed rises

  // While paused nothing is counted, elapsed included.
  bar.update_session(snapshot(SessionState::paused, "api", 100));
  tick();
  EXPECT_EQ(bar.state()["elapsed"], 100);

  bar.update_session(snapshot(SessionState::active, "api", 100));
  bar.toggle_popover();
  // Taken after the toggle, because opening pushes once by itself; the tick must add exactly one
  // more.
  const auto pushes = popover().view.scripts.size();
  tick();
  EXPECT_EQ(popover().view.scripts.size(), pushes + 1);
  EXPECT_EQ(last_push(popover().view)["elapsed"], 101);
  EXPECT_EQ(desktop_.status_item->tooltip.second, "api \u2014 1m");

  // A tick that pushes a pending refresh counts nothing.
  offered_ = install::UpdateInfo{"9.9.9"};
  // The check has finished, but its posted result is not run here, so the refresh stays pending
  // and the tick below delivers it.
  bar.handle_settings_action("settings:check_now");
  tick();
  EXPECT_EQ(bar.state()["elapsed"], 101);
  EXPECT_EQ(last_push(popover().view)["update"], "9.9.9");
}

TEST_F(MenuBarTest, PopoverToggleShowsLogsAndFails) {
  auto& bar = build();
  // The point is passed on so that the popover can open near the tray icon. With no project yet,
  // the log line says "idle".
  bar.toggle_popover(platform::ScreenPoint{40, 12});
  EXPECT_TRUE(popover().shown);
  EXPECT_EQ(popover().shown_near->x, 40);
  EXPECT_TRUE(log_.has(spdlog::level::info, "Popover shown for project=idle"));
  EXPECT_FALSE(popover().view.scripts.empty());  // pushed when opened
  bar.toggle_popover();
  EXPECT_FALSE(popover().shown);

  // A popover that cannot be shown is logged and left closed, and the bar stays usable: the next
  // attempt below succeeds.
  popover().fail_show = "no display";
  bar.toggle_popover();
  EXPECT_FALSE(popover().shown);
  EXPECT_TRUE(log_.contains("Failed to show popover"));

  popover().fail_show.clear();
  bar.update_session(snapshot(SessionState::active, "billing", 1));
  // A click reported at 0,0 is taken as one without a position, so the popover gets no point to
  // open near.
  desktop_.status_item->handlers.on_activate(0, 0);
  EXPECT_TRUE(popover().shown);
  EXPECT_FALSE(popover().shown_near.has_value());
  EXPECT_TRUE(log_.has(spdlog::level::info, "Popover shown for project=billing"));
}

// The rows run in order on one bar, so the unreadable heights show that the 480 set just before is
// kept. 150 and -5 are both raised to the floor of 200; the width stays 304.
TEST_F(MenuBarTest, PanelHeight) {
  struct Case {
    const char* action;
    int height;
  } cases[] = {{"panel:height:150", 200},
               {"panel:height:480", 480},
               {"panel:height:abc", 480},
               {"panel:height:", 480},
               {"panel:height:-5", 200}};
  auto& bar = build();
  for (const auto& c : cases) {
    bar.handle_action(c.action);
    EXPECT_EQ(popover().size, std::make_pair(304, c.height)) << c.action;
  }
  EXPECT_FALSE(log_.contains("panel:height:abc") && log_.contains("error"));
}

TEST_F(MenuBarTest, RemovingFoldersFromThePanel) {
  auto& bar = build();
  // The panel counts negative indexes from the end: -1 on three folders removes index 2. The new
  // list is both saved on disk and handed to the change callback.
  bar.handle_action("rm_folder:-1");
  EXPECT_THAT(projects::load_folders(testing::home_data()), ElementsAre(folders_[0], folders_[1]));
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_THAT(changes_[0], ElementsAre(folders_[0], folders_[1]));

  // Two folders are left now, so -3 points before the first one (2 - 3 = -1) and is refused like
  // 7. A refusal is only logged and reports no change.
  for (const char* bad : {"rm_folder:7", "rm_folder:-3", "rm_folder:x"}) {
    bar.handle_action(bad);
    EXPECT_EQ(changes_.size(), 1u) << bad;
  }
  EXPECT_TRUE(log_.has(spdlog::level::warn, "rm_folder parse error: list index 7 out of range"));
  EXPECT_TRUE(log_.has(spdlog::level::warn, "rm_folder parse error: not a whole number: 'x'"));
  EXPECT_EQ(bar.state()["folders"].size(), 2u);
}

TEST_F(MenuBarTest, SettingsFolderActions) {
  auto& bar = build();
  open_settings();
  // The settings page refuses -1, which the panel accepts, and index 3 is just past the last
  // folder. None of these may push or report a change.
  for (const char* bad : {"settings:rm_folder:7", "settings:rm_folder:-1",
                          "settings:toggle_folder:3", "settings:rm_folder:x"}) {
    bar.handle_settings_action(bad);
  }
  EXPECT_TRUE(settings_win().view.scripts.empty());
  EXPECT_TRUE(changes_.empty());

  // Switching one off hands the watcher only the folders still on.
  bar.handle_settings_action("settings:toggle_folder:1");
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_THAT(changes_[0], ElementsAre(folders_[0], folders_[2]));
  auto pushed = last_push(settings_win().view);
  // The folder stays in the list with its switch off, so the indexes of the others do not shift.
  EXPECT_EQ(pushed["folders"][1]["enabled"], false);
  EXPECT_EQ(pushed["folders"][1]["name"], "web");

  // With api removed, web (still off) and tools remain. The state lists both, while only tools is
  // handed over for watching.
  bar.handle_settings_action("settings:rm_folder:0");
  EXPECT_THAT(changes_.back(), ElementsAre(folders_[2]));
  EXPECT_EQ(bar.state()["folders"].size(), 2u);

  // Adding one through the chooser; the switched-off folder stays off.
  fs::create_directories(home_.path() / "new");
  // next is the path the fake chooser returns; resetting it plays a user who cancels.
  desktop_.chooser->next = (home_.path() / "new").string();
  bar.handle_settings_action("settings:add_folder");
  EXPECT_THAT(changes_.back(), ElementsAre(folders_[2], home_.path() / "new"));
  desktop_.chooser->next.reset();
  const auto before = changes_.size();
  // A cancelled chooser must not report a change, since nothing was added.
  bar.handle_settings_action("settings:add_folder");
  EXPECT_EQ(changes_.size(), before);
}

// A change made on disk by the command line reaches both pages.
TEST_F(MenuBarTest, AFolderChangeFromTheCommandLineRefreshesBothPages) {
  auto& bar = build();
  bar.toggle_popover();
  bar.handle_action("settings");  // closes the popover
  // Opening the settings closed the popover, so it is opened again; both pages have to be showing
  // to receive the push.
  bar.toggle_popover();
  // These calls write the saved list directly and bypass the bar, as another process would.
  projects::remove_folder(testing::home_data(), folders_[0]);
  projects::set_folder_enabled(testing::home_data(), folders_[2], false);
  bar.settings_changed();
  // The panel lists the switched-off folder as well, as bare paths; only the settings page carries
  // the enabled flag.
  EXPECT_THAT(last_push(popover().view)["folders"],
              ElementsAre(folders_[1].string(), folders_[2].string()));
  const auto settings = last_push(settings_win().view);
  ASSERT_EQ(settings["folders"].size(), 2u);
  EXPECT_EQ(settings["folders"][1]["enabled"], false);
  EXPECT_TRUE(changes_.empty());  // the agent restarted its watcher already
}

TEST_F(MenuBarTest, PanelFolderPickers) {
  auto& bar = build();
  fs::create_directories(home_.path() / "new");
  desktop_.chooser->next = (home_.path() / "new").string();
  // The panel's picker also works while the popover is closed.
  bar.handle_action("add_folder");
  EXPECT_EQ(bar.state()["folders"].size(), 4u);
  ASSERT_EQ(changes_.size(), 1u);

  bar.toggle_popover();
  bar.handle_action("switch_folder");  // already listed: not added twice
  EXPECT_EQ(bar.state()["folders"].size(), 4u);
  EXPECT_FALSE(popover().shown);
  desktop_.chooser->next.reset();
  bar.toggle_popover();
  bar.handle_action("switch_folder");
  EXPECT_FALSE(popover().shown);  // closed even when nothing was chosen
  // One of these came from add_folder, so only one of the two switches reported a change.
  EXPECT_EQ(changes_.size(), 2u);
}

TEST_F(MenuBarTest, IdleTimeoutIsClampedOrRefusedAndAlwaysPushed) {
  auto& bar = build();
  open_settings();
  // 45 minutes is above the limit and is stored as 30 minutes, that is 1800 seconds.
  bar.handle_settings_action("settings:idle_timeout:45");
  EXPECT_EQ(tracking::get_idle_timeout_seconds(testing::home_data()), 1800);
  EXPECT_EQ(last_push(settings_win().view)["idle_minutes"], 30);
  bar.handle_settings_action("settings:idle_timeout:x");
  EXPECT_TRUE(log_.has(spdlog::level::err, "Failed to set idle timeout: not a whole number: 'x'"));
  // The refused value is followed by a push as well, which puts the page back to the value still
  // in force.
  EXPECT_EQ(settings_win().view.scripts.size(), 2u);
  EXPECT_EQ(last_push(settings_win().view)["idle_minutes"], 30);
}

TEST_F(MenuBarTest, SettingsStateAndFolderFigures) {
  auto& bar = build();
  fs::create_directories(home_.path() / "other" / "api");
  // A second folder with the same last component but another path, to show how figures are
  // matched.
  projects::add_folder(testing::home_data(), home_.path() / "other" / "api");
  folder_stats_["api"] = {7, "2027-01-15T07:00:00+00:00"};
  // One hour after the last signal, hence "1h ago".
  clock_->set(*support::parse_iso("2027-01-15T08:00:00+00:00"));
  auto s = bar.settings_state();
  EXPECT_EQ(
      s["folders"][0].dump(),
      R"({"path":")" + folders_[0].string() +
          R"(","name":"api","enabled":true,"signals":7,"last_ago":"1h ago","shown":"~/api"})");
  EXPECT_EQ(s["folders"][3]["signals"], 7);  // the same last component, the same figures
  // A folder without figures shows zero signals and a dash instead of an age.
  EXPECT_EQ(s["folders"][1]["signals"], 0);
  EXPECT_EQ(s["folders"][1]["last_ago"], "\u2013");
  // A failed lookup of the figures must not stop the page from getting its state; the age falls
  // back to the dash.
  stats_fail_ = true;
  EXPECT_EQ(bar.settings_state()["folders"][0]["last_ago"], "\u2013");

  std::vector<std::string> names;
  // Kept in a variable because items() refers to the object it is called on, and a temporary would
  // be gone before the loop body runs.
  const auto whole = bar.settings_state();
  for (const auto& [k, v] : whole.items()) names.push_back(k);
  EXPECT_THAT(names,
              ElementsAre("folders", "launch_at_startup", "update_state", "current_version",
                          "latest_version", "last_checked_ago", "update_note", "theme", "email",
                          "idle_minutes", "update_error", "startup_error", "open_error"));
}

// Ages are cut, not rounded: 3599 s gives 59m and 86399 s gives 23h. Below 120 s the text is
// "now", from 86400 up to 172799 it is "yesterday", then 172800 / 86400 = 2 days. A time in the
// future also reads "now".
TEST_F(MenuBarTest, TimeAgoBoundaries) {
  auto& bar = build();
  struct Case {
    long long seconds;
    const char* text;
  } cases[] = {{119, "now"},          {120, "2m ago"},    {3599, "59m ago"},
               {3600, "1h ago"},      {86399, "23h ago"}, {86400, "yesterday"},
               {172799, "yesterday"}, {172800, "2d ago"}, {-50, "now"}};
  for (const auto& c : cases) {
    EXPECT_EQ(bar.time_ago(support::to_iso(kStart - std::chrono::seconds(c.seconds))), c.text)
        << c.seconds;
  }
  // A missing, an empty and an unreadable time all give the dash; none of them throws.
  EXPECT_EQ(bar.time_ago(std::nullopt), "\u2013");
  EXPECT_EQ(bar.time_ago(""), "\u2013");
  EXPECT_EQ(bar.time_ago("yesterday-ish"), "\u2013");
  // Without an offset the text is UTC.
  EXPECT_EQ(bar.time_ago(support::to_iso(kStart - 3h).substr(0, 19)), "3h ago");
}

// The wording differs from time_ago: 90000 s is "1d ago" here, not "yesterday", and minutes are
// written "min".
TEST_F(MenuBarTest, CheckedAgo) {
  struct Case {
    std::chrono::seconds after;
    const char* text;
  } cases[] = {{30s, "just now"}, {150s, "2 min ago"}, {7200s, "2h ago"}, {90000s, "1d ago"}};
  for (const auto& c : cases) {
    // The clock goes back to the start for each row, because build() makes a fresh bar whose first
    // check sets the time the age is counted from.
    clock_->set(kStart);
    auto& bar = build();  // the first check begins now
    clock_->set(kStart + c.after);
    EXPECT_EQ(bar.checked_ago(), c.text) << c.after.count();
  }
}

TEST_F(MenuBarTest, UpdateChecksAndStatePrecedence) {
  auto& bar = build();
  EXPECT_EQ(bar.settings_state()["update_state"], "up_to_date");
  // A periodic check that finds one while the settings window is hidden
  // clears the refresh without pushing; opening it shows the find.
  clock_->advance(14401s);
  // The clock has moved one second past four hours, so the next tick begins a periodic check,
  // which finds this version.
  offered_ = install::UpdateInfo{"2.0.0"};
  tick();
  EXPECT_EQ(checks_, 2);
  EXPECT_TRUE(log_.has(spdlog::level::info, "Update available: v2.0.0"));
  tick();  // the refresh
  EXPECT_TRUE(desktop_.windows.empty());
  bar.handle_action("settings");
  EXPECT_EQ(last_push(settings_win().view)["update_state"], "available");
  EXPECT_EQ(last_push(settings_win().view)["latest_version"], "2.0.0");

  // A failed check keeps the earlier find.
  offered_.reset();
  check_fails_ = true;
  bar.handle_settings_action("settings:check_now");
  EXPECT_TRUE(log_.has(spdlog::level::debug, "Update check error: offline"));
  EXPECT_EQ(bar.settings_state()["update_state"], "available");
  // The error text is reported even though the state still offers the update found before.
  EXPECT_EQ(bar.settings_state()["update_error"], "offline");

  bar.handle_settings_action("settings:install_update");
  EXPECT_EQ(installing_, "2.0.0");
  // Plays a report of 42 percent from the running download.
  on_progress_(42);
  bar.handle_settings_action("settings:check_now");  // progress outranks checking
  EXPECT_EQ(bar.settings_state()["update_state"], "downloading:42");
  installing_.clear();
  // installing_ was emptied just above, so it would be filled again if a second install began.
  bar.handle_action("update");  // an install is under way: nothing
  EXPECT_TRUE(installing_.empty());

  // A failed install outranks the version still on offer, and both pages show the error.
  on_error_("bad signature");
  EXPECT_TRUE(log_.has(spdlog::level::err, "Update failed: bad signature"));
  EXPECT_EQ(bar.settings_state()["update_state"], "error");
  EXPECT_EQ(bar.state()["update_progress"], "error");
}

// A check that fails says so, and why, and keeps the date of the last
// answer; the next good one clears it.
TEST_F(MenuBarTest, AFailedCheckIsShownWithTheLastGoodDate) {
  auto& bar = build();  // the first check answers now
  // Ten minutes pass after the good check. The failed one does not move the date, so the age reads
  // 600 / 60 = 10 minutes.
  clock_->advance(600s);
  check_fails_ = true;
  bar.handle_settings_action("settings:check_now");
  auto s = bar.settings_state();
  // With no earlier find to keep, the failure itself becomes the state, unlike the case where an
  // update was already known.
  EXPECT_EQ(s["update_state"], "check_failed");
  EXPECT_EQ(s["update_error"], "offline");
  EXPECT_EQ(s["last_checked_ago"], "10 min ago");

  check_fails_ = false;
  bar.handle_settings_action("settings:check_now");
  s = bar.settings_state();
  EXPECT_EQ(s["update_state"], "up_to_date");
  EXPECT_EQ(s["update_error"], "");
  EXPECT_EQ(s["last_checked_ago"], "just now");
}

TEST_F(MenuBarTest, InstalledUpdateRelaunchesAndQuitsOnNextTick) {
  // Set before build(), so the first check already finds it and the update action has a version to
  // install.
  offered_ = install::UpdateInfo{"2.0.0"};
  auto& bar = build();
  bar.handle_action("update");
  // Progress is text and starts at "0" as soon as the install begins, before any report arrives.
  EXPECT_EQ(bar.state()["update_progress"], "0");
  on_ready_();
  // The new copy is started at once, but quitting waits. The posted calls are not run here, so the
  // tick is what ends the program.
  EXPECT_EQ(relaunched_, 1);
  EXPECT_EQ(bar.settings_state()["update_state"], "restarting");
  EXPECT_EQ(terminated_, 0);
  tick();
  EXPECT_EQ(terminated_, 1);
}

TEST_F(MenuBarTest, APackageManagersCopyIsAnnouncedNeverInstalled) {
  // Has to come before build(), which copies the flag into the services.
  by_package_manager_ = true;
  offered_ = install::UpdateInfo{"2.0.0"};
  auto& bar = build();
  EXPECT_EQ(bar.settings_state()["update_state"], "package_manager");
  EXPECT_EQ(bar.settings_state()["update_note"], "Use the package manager.");
  EXPECT_EQ(bar.state()["update"], "2.0.0");
  EXPECT_EQ(bar.state()["update_note"], "Use the package manager.");
  // Neither the window's button nor the panel's starts an install.
  bar.handle_settings_action("settings:install_update");
  bar.handle_action("update");
  EXPECT_TRUE(installing_.empty());
  // Null progress means that no install was begun.
  EXPECT_EQ(bar.state()["update_progress"], nullptr);
}

TEST_F(MenuBarTest, OtherPanelActions) {
  auto& bar = build();
  bar.toggle_popover();
  bar.handle_action("pause");
  // Each press flips the value without waiting for a new snapshot, so two presses report true and
  // then false.
  bar.handle_action("pause");
  EXPECT_THAT(pauses_, ElementsAre(true, false));

  bar.handle_action("toggle_startup");
  EXPECT_TRUE(login_);
  EXPECT_EQ(last_push(popover().view)["launch_at_startup"], true);

  bar.handle_action("theme:dark");
  EXPECT_EQ(last_push(popover().view)["theme"], "dark");
  // A theme outside the known choices is ignored and the earlier one stays.
  bar.handle_action("theme:blue");
  EXPECT_EQ(bar.state()["theme"], "dark");

  bar.handle_action("dashboard");
  EXPECT_THAT(opener_->opened, ElementsAre(kDashboard));
  // From here the opener fails with this text, which reaches the log and, through open_error, both
  // pages.
  opener_->fail = "xdg-open exited with status 4";
  bar.handle_settings_action("settings:dashboard");
  EXPECT_TRUE(
      log_.has(spdlog::level::err, "Could not open dashboard: xdg-open exited with status 4"));
  // The pages say it too, until the next try.
  EXPECT_EQ(bar.state()["open_error"],
            "The dashboard could not be opened: xdg-open exited with status 4");
  EXPECT_EQ(bar.settings_state()["open_error"], bar.state()["open_error"]);
  // A successful try clears the message; otherwise the pages would keep showing an old failure.
  opener_->fail.clear();
  bar.handle_action("dashboard");
  EXPECT_EQ(bar.state()["open_error"], "");

  // Launch at login that cannot be switched on says why.
  bar.handle_action("toggle_startup");  // off
  // The switch was turned off just before, so the next press tries to enable it and is refused.
  // The flag then stays false and the reason is pushed.
  login_refusal_ = "Only an installed copy can start at login.";
  bar.handle_action("toggle_startup");
  EXPECT_EQ(bar.state()["launch_at_startup"], false);
  EXPECT_EQ(last_push(popover().view)["startup_error"],
            "Only an installed copy can start at login.");
  EXPECT_EQ(bar.settings_state()["startup_error"], "Only an installed copy can start at login.");

  // An unknown action has to pass without a throw or an effect.
  bar.handle_action("nonsense");
  bar.handle_action("signout");
  EXPECT_EQ(signed_out_, 1);
  // The popover has been open since the start of the test; signing out closes it.
  EXPECT_FALSE(popover().shown);
  EXPECT_TRUE(log_.has(spdlog::level::info, "User signed out via menu bar"));
  bar.handle_action("quit");
  EXPECT_EQ(terminated_, 1);
}

TEST_F(MenuBarTest, SettingsWindowFlow) {
  auto& bar = build();
  bar.toggle_popover();
  bar.handle_action("settings");
  EXPECT_FALSE(popover().shown);
  EXPECT_TRUE(settings_win().visible);
  EXPECT_EQ(settings_win().view.loads.size(), 1u);
  EXPECT_EQ(settings_win().view.scripts.size(), 1u);  // pushed at once (lost while loading)
  // The page reports itself ready once its script can receive state, and the bar answers with a
  // push that makes up for the lost one.
  settings_win().view.post("settings:ready");
  EXPECT_EQ(last_push(settings_win().view)["email"], "me@example.com");

  bar.handle_settings_action("settings:theme:light");
  EXPECT_EQ(last_push(settings_win().view)["theme"], "light");
  // A hidden window keeps its page, but actions from it no longer cause a push.
  settings_win().hide();
  const auto pushes = settings_win().view.scripts.size();
  bar.handle_settings_action("settings:ready");  // hidden: nothing pushed
  bar.handle_settings_action("settings:cancel_check");
  EXPECT_EQ(settings_win().view.scripts.size(), pushes);
  bar.handle_action("settings");
  // The second open shows the page that is already loaded and centres the window again.
  EXPECT_EQ(settings_win().view.loads.size(), 1u);
  EXPECT_EQ(settings_win().centered, 2);
  bar.handle_settings_action("settings:signout");
  EXPECT_FALSE(settings_win().visible);
  EXPECT_EQ(signed_out_, 1);
}

// A hidden page keeps its web view (and web process) for five minutes, then
// gives it back; the next open builds and loads it again.
TEST_F(MenuBarTest, HiddenPagesAreReleasedAndComeBackOnUse) {
  auto& bar = build();
  // Counted from construction, since the panel has not been shown: at 299 s it is kept, at 300 s
  // it is released.
  clock_->advance(299s);
  tick();
  ASSERT_NE(desktop_.popover, nullptr);  // loaded at start, kept for now
  clock_->advance(1s);
  tick();
  EXPECT_EQ(desktop_.popover, nullptr);
  EXPECT_TRUE(log_.has(spdlog::level::debug, "Panel page released after 300 s hidden"));
  bar.handle_action("panel:height:400");  // nothing to size: ignored
  // A snapshot and a tick must both cope with having no panel at all.
  bar.update_session(snapshot(SessionState::active, "api", 5));
  tick();

  bar.toggle_popover();
  // The first popover was made at construction, this one on demand. It loads its page anew and
  // gets the current state when the load ends.
  EXPECT_EQ(desktop_.popovers_made, 2);
  EXPECT_TRUE(popover().shown);
  ASSERT_EQ(popover().view.loads.size(), 1u);
  popover().view.finish_load();
  EXPECT_EQ(last_push(popover().view)["project"], "api");
  clock_->advance(1000s);
  tick();  // shown: kept however long
  ASSERT_NE(desktop_.popover, nullptr);
  bar.toggle_popover();
  // Lets the bar tick with the popover closed before the clock moves, so the 299 s below start at
  // the close.
  tick();
  clock_->advance(299s);
  tick();
  ASSERT_NE(desktop_.popover, nullptr);  // counted from the close
  clock_->advance(1s);
  tick();
  EXPECT_EQ(desktop_.popover, nullptr);

  bar.handle_action("settings");
  clock_->advance(1000s);
  // An open settings window is kept after 1000 s, as the panel was.
  tick();
  ASSERT_EQ(desktop_.windows.size(), 1u);
  settings_win().hide();  // the close button
  // The window was hidden by its own button, not by an action. This tick comes before the clock
  // moves, so the 300 s are counted from here.
  tick();
  clock_->advance(300s);
  tick();
  EXPECT_TRUE(desktop_.windows.empty());
  bar.handle_action("settings");
  ASSERT_EQ(desktop_.windows.size(), 1u);
  EXPECT_TRUE(settings_win().visible);
  EXPECT_EQ(settings_win().view.loads.size(), 1u);
}

TEST_F(MenuBarTest, NotificationButtons) {
  auto& bar = build();
  // Snoozing and starting again only write a log line, and "default" is accepted without effect,
  // so no pause is reported.
  bar.handle_notif_action("SNOOZE_15");
  bar.handle_notif_action("START_AGAIN");
  bar.handle_notif_action("default");
  EXPECT_TRUE(log_.has(spdlog::level::info, "Break reminder snoozed 15m"));
  EXPECT_TRUE(log_.has(spdlog::level::info, "Start another focus block tapped"));
  EXPECT_TRUE(pauses_.empty());
  // The snapshot sets the pause state that the button then flips, from paused to running, so the
  // callback gets false.
  bar.update_session(snapshot(SessionState::paused, "api", 0));
  bar.handle_notif_action("TAKE_BREAK");  // already paused: the toggle resumes
  EXPECT_THAT(pauses_, ElementsAre(false));
}

// The report window opens from the panel's menu and the settings page, once,
// and is released like the other pages once hidden for five minutes.
TEST_F(MenuBarTest, ReportWindowFromThePanelAndTheSettings) {
  // SetUp does not write this page, so it must exist before the window is opened.
  std::ofstream(pages_ / "report.html") << "<p>report</p>";
  auto& bar = build();
  bar.handle_action("report");
  ASSERT_EQ(desktop_.windows.size(), 1u);
  // This pointer is valid only until the bar releases the window, so it is not used after the last
  // tick.
  auto* report = desktop_.windows.at(0);
  EXPECT_EQ(report->layout.title, "pemberlux \u00b7 Report");
  EXPECT_TRUE(bar.report_visible());
  // The second request finds the window open and reuses it: still one window and one load.
  bar.handle_settings_action("settings:report");
  EXPECT_EQ(desktop_.windows.size(), 1u);
  EXPECT_EQ(report->view.loads.size(), 1u);
  bar.set_theme("dark");
  // The report page receives the theme alone, not the full state the other pages get.
  EXPECT_EQ(last_push(report->view), (ordered_json{{"theme", "dark"}}));
  // Closing only hides the window; the tick after it and the 300 s that follow lead to its
  // release.
  report->click_close();
  tick();
  clock_->advance(300s);
  tick();
  EXPECT_TRUE(desktop_.windows.empty());
  EXPECT_TRUE(log_.has(spdlog::level::debug, "Report page released after 300 s hidden"));
}

}  // namespace
}  // namespace pemberlux::desktop
