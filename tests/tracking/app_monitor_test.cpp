/*
 * Checks how the frontmost app and the input idle time are read from X11, from terminals and from
 * GNOME's idle monitor, and how AppMonitor turns them into reports. Tests put their probes in one
 * shared pointer with set_probes(); front() and idle_seconds() read through it, and monitors under
 * Stepped are built from the same pointer, so both look at one source. The pointer outlives a
 * test, so whoever sets it clears it again, in the fixture's TearDown or at the end of the test.
 * Stepped monitors poll only when the test calls step(), which makes the number of reports
 * predictable.
 */
#include "agent/tracking/app_monitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/platform/apps.h"
#include "agent/platform/linux/linux_platform.h"
#include "agent/platform/linux/terminal_probes.h"
#include "agent/platform/linux/x11_probes.h"
#include "agent/support/process.h"
#include "agent/support/unique_fd.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_bus_service.h"
#include "tests/support/fake_clock.h"
#include "tests/support/private_bus.h"
#include "tests/support/private_display.h"
#include "tests/support/stepped_wait.h"
#include "tests/support/temp_home.h"
#include "tests/support/x_windows.h"

namespace pemberlux::tracking {
namespace {

using platform::FrontmostApp;
using platform::Probed;
using testing::CapturedLog;
using testing::Stepped;

// The probes the agent would hand to the monitor and the engine in each test.
std::shared_ptr<platform::Probes> probes_in_use;
// Null is a valid argument: the readers below then give no app and zero seconds.
void set_probes(std::shared_ptr<platform::Probes> p) {
  probes_in_use = std::move(p);
}
std::optional<FrontmostApp> front() {
  return frontmost_app(probes_in_use.get());
}
// Gives 0.0 when the probes have no reading, so a failed reading looks the same as fresh input.
double idle_seconds() {
  return detail::seconds_since_last_input(probes_in_use.get());
}

// Probes that take the front from the real ones and the idle seconds from
// the test.
class SetIdle final : public platform::Probes {
 public:
  explicit SetIdle(std::shared_ptr<platform::Probes> real) : real_(std::move(real)) {}
  Probed<FrontmostApp> frontmost_app() override { return real_->frontmost_app(); }
  Probed<double> seconds_since_last_input() override { return Probed<double>::of(idle.load()); }
  // Atomic because the test changes it while the monitor's thread may be reading it.
  std::atomic<double> idle{0.0};

 private:
  std::shared_ptr<platform::Probes> real_;
};

// The X probes against windows on a private X server.
class X11Test : public ::testing::Test {
 protected:
  using Window = testing::XWindows::Props;

  // The windows and the probes use separate connections, so the probes see the windows as those of
  // another client. A skip here still leads to TearDown, with the members not yet filled.
  void SetUp() override {
    if (testing::use_private_x_display().empty()) GTEST_SKIP() << "no Xvfb";
    windows_.emplace();
    ASSERT_TRUE(windows_->ok());
    probes_ = std::make_shared<platform::X11Probes>();
    ASSERT_TRUE(probes_->connected());
  }
  void TearDown() override {
    // The shared pointer is cleared first, so that the reset of probes_ can let go of the X
    // connection before the windows' own connection closes.
    set_probes(nullptr);
    probes_.reset();
    windows_.reset();
  }

  unsigned long activate(const Window& w) { return windows_->activate(w); }

  std::optional<testing::XWindows> windows_;
  std::shared_ptr<platform::X11Probes> probes_;
};

// One window to show, what front() must return for it and how the monitor must report it. In
// `expected` the first value is the identifier, the second the class part of WM_CLASS, whichever
// property the identifier came from.
struct WindowCase {
  const char* name;
  testing::XWindows::Props window;
  FrontmostApp expected;
  std::optional<std::string> reported_as;  // the tracked name, or never reported
};

// Each window lists WM_CLASS, the GTK id and the KDE desktop file. The GTK id wins: a kitty window
// with org.gnome.Terminal and org.kde.konsole must give org.gnome.Terminal, while its name stays
// kitty. Without either id the class is looked up, so Tilix becomes com.gexperts.Tilix, and an
// unknown class such as Gimp leaves the identifier empty. The gedit case has an identifier but no
// tracked name, so it is seen and not reported.
const WindowCase kWindowCases[] = {
    {"vscode", {{{"code", "Code"}}, {}, {}}, {"code", "Code"}, "VS Code"},
    {"vscode_insiders",
     {{{"code - insiders", "Code - Insiders"}}, {}, {}},
     {"code-insiders", "Code - Insiders"},
     "VS Code Insiders"},
    {"cursor", {{{"cursor", "Cursor"}}, {}, {}}, {"cursor", "Cursor"}, "Cursor"},
    {"sublime",
     {{{"sublime_text", "Sublime_text"}}, {}, {}},
     {"sublime_text", "Sublime_text"},
     "Sublime Text"},
    {"pycharm_ce",
     {{{"jetbrains-pycharm-ce", "jetbrains-pycharm-ce"}}, {}, {}},
     {"jetbrains-pycharm-ce", "jetbrains-pycharm-ce"},
     "PyCharm"},
    {"gnome_terminal_by_class",
     {{{"gnome-terminal-server", "Gnome-terminal"}}, {}, {}},
     {"org.gnome.Terminal", "Gnome-terminal"},
     "GNOME Terminal"},
    {"xterm", {{{"xterm", "XTerm"}}, {}, {}}, {"xterm", "XTerm"}, "XTerm"},
    {"tilix", {{{"tilix", "Tilix"}}, {}, {}}, {"com.gexperts.Tilix", "Tilix"}, "Tilix"},
    {"zed_by_gtk_id", {{{"zed", "Zed"}}, "dev.zed.Zed", {}}, {"dev.zed.Zed", "Zed"}, "Zed"},
    {"gtk_id_before_kde_and_class",
     {{{"kitty", "kitty"}}, "org.gnome.Terminal", "org.kde.konsole"},
     {"org.gnome.Terminal", "kitty"},
     "GNOME Terminal"},
    {"kde_desktop_file",
     {{{"konsole", "konsole"}}, {}, "org.kde.konsole"},
     {"org.kde.konsole", "konsole"},
     "Konsole"},
    {"untracked_desktop_id",
     {{{"gedit", "Gedit"}}, "org.gnome.gedit", {}},
     {"org.gnome.gedit", "Gedit"},
     std::nullopt},
    {"unknown_class_has_no_identifier", {{{"gimp", "Gimp"}}, {}, {}}, {"", "Gimp"}, std::nullopt},
    {"no_properties", {{}, {}, {}}, {"", ""}, std::nullopt},
};

// Checks each window twice: directly through front(), then through one poll of the monitor, whose
// callback gets the tracked name and the identifier.
TEST_F(X11Test, ActiveWindowGivesIdentifierNameAndWhetherTracked) {
  auto idle = std::make_shared<SetIdle>(probes_);
  // Well under the 60 second limit, so a missing report can only be due to the window.
  idle->idle = 10.0;
  set_probes(idle);
  std::vector<std::pair<std::string, std::string>> reports;
  // The callback runs on the monitor's thread while the test reads the reports on its own.
  std::mutex lock;
  Stepped<AppMonitor> monitor(probes_in_use, [&](const std::string& name, const std::string& id) {
    std::lock_guard guard(lock);
    reports.emplace_back(name, id);
  });
  monitor.start();

  for (const auto& c : kWindowCases) {
    SCOPED_TRACE(c.name);
    unsigned long win = activate(c.window);
    auto seen = front();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, c.expected);

    {
      // Drops earlier reports so that the next step's are counted alone. The guard must end before
      // step(), since the callback needs the lock to finish the poll.
      std::lock_guard guard(lock);
      reports.clear();
    }
    // True means the monitor is waiting again, so the callback for this window has already run.
    ASSERT_TRUE(monitor.time.step());
    std::lock_guard guard(lock);
    if (c.reported_as) {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0], std::make_pair(*c.reported_as, c.expected.bundle_id));
    } else {
      EXPECT_TRUE(reports.empty());
    }
    windows_->destroy(win);
  }
  // Covers the waits of the whole run: the monitor must ask for its 5 second poll interval each
  // time.
  for (double asked : monitor.time.asked()) EXPECT_EQ(asked, 5.0);
}

// Tries the limit from both sides: 59.9 seconds still reports, 60.0 does not.
TEST_F(X11Test, IdleOfAMinuteOrMoreSilencesTheMonitor) {
  auto idle = std::make_shared<SetIdle>(probes_);
  set_probes(idle);
  activate({{{"code", "Code"}}, {}, {}});
  CapturedLog log;
  int reports = 0;
  Stepped<AppMonitor> monitor(probes_in_use,
                              [&](const std::string&, const std::string&) { ++reports; });
  monitor.start();

  // Logged as idle=60s because the message rounds, yet still reported, so the limit must be
  // compared with the unrounded value.
  idle->idle = 59.9;
  ASSERT_TRUE(monitor.time.step());
  EXPECT_EQ(reports, 1);
  EXPECT_TRUE(log.has(spdlog::level::info, "App activity: VS Code (idle=60s)"));

  idle->idle = 60.0;
  ASSERT_TRUE(monitor.time.step());
  // Still the one report from the first step.
  EXPECT_EQ(reports, 1);
  EXPECT_TRUE(
      log.has(spdlog::level::debug, "App VS Code is frontmost but user idle 60s — skipping"));
}

TEST_F(X11Test, NoActiveWindowOrAVanishedOneIsNothing) {
  set_probes(probes_);
  CapturedLog log;
  windows_->set_active(0);
  EXPECT_FALSE(front().has_value());

  unsigned long win = activate({{{"code", "Code"}}, {}, {}});
  // Only the window goes; the root property still names it. The probe therefore asks about a
  // window that no longer exists, an X error on which Xlib's default handler would end the
  // process.
  windows_->destroy(win);
  EXPECT_FALSE(front().has_value());
  EXPECT_TRUE(log.has(spdlog::level::debug, "X11 active window error: active X window went away"));

  // The shared connection is still good afterwards.
  activate({{{"code", "Code"}}, {}, {}});
  EXPECT_EQ(front(), (FrontmostApp{"code", "Code"}));
}

TEST_F(X11Test, XTestInputResetsTheIdleTime) {
  set_probes(probes_);
  const double before = idle_seconds();
  const auto started = std::chrono::steady_clock::now();
  // xdotool moves the pointer through the XTEST extension, which the server counts as user input.
  // The "--" ends the options before the offsets.
  auto moved = support::run_process({"xdotool", "mousemove_relative", "--", "3", "3"});
  ASSERT_TRUE(moved.ok()) << moved.err << moved.error;
  const double after = idle_seconds();
  // The clock starts before the move and stops after the second reading, so the true idle time
  // cannot exceed this. The extra 0.001 allows for the server counting in whole milliseconds.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Without the reset the idle time would only have grown by `elapsed`.
  EXPECT_LE(after, elapsed + 0.001);
  // With 2 seconds idle before and a move taking 0.1, a counter that was not reset would read
  // about 2.1 and fail.
  EXPECT_LT(after, before + elapsed);
}

TEST_F(X11Test, ProbesAreSafeFromSeveralThreads) {
  set_probes(probes_);
  activate({{{"code", "Code"}}, {}, {}});
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (front() == FrontmostApp{"code", "Code"}) ++good;
        // The value is ignored; the call makes both kinds of probe compete for the one connection.
        idle_seconds();
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 50 rounds: a single wrong or missing answer makes the count fall short.
  EXPECT_EQ(good, 200);
}

TEST_F(X11Test, ChosenWhenADisplayOpens) {
  auto probes = platform::make_probes();
  EXPECT_EQ(probes->frontmost_source(), "X11 active window");
  EXPECT_EQ(probes->idle_source(), "XScreenSaver idle");
}

// Once the server has gone, the machine's probes read what a session
// without a display offers, and say so.
TEST(X11Lost, TheMachinesProbesFallBackToTheTerminals) {
  // A server of its own, because the test kills it and the shared one must go on serving the
  // X11Test cases.
  testing::XServer server;
  if (server.display().empty()) GTEST_SKIP() << "no Xvfb";
  // make_probes() takes no display name, so the server is passed through the environment.
  testing::ScopedEnv display("DISPLAY", server.display());
  auto probes = platform::make_probes();
  EXPECT_TRUE(probes->seconds_since_last_input().value.has_value());
  server.kill();
  // Called for its effect: it runs into the dead connection, after which the source names are
  // expected to change.
  probes->frontmost_app();
  EXPECT_EQ(probes->frontmost_source(), "terminals (X display lost)");
  EXPECT_EQ(probes->idle_source(), "terminals (X display lost)");
  // An error from the terminals is acceptable here, but one that mentions the X display would mean
  // the lost server is still being asked.
  EXPECT_EQ(probes->frontmost_app().error.find("X display"), std::string::npos);
}

TEST(X11Lost, ADisplayThatGoesAwayEndsOnlyTheProbing) {
  testing::XServer server;
  if (server.display().empty()) GTEST_SKIP() << "no Xvfb";
  // Used directly, without the fallback of make_probes(), so the loss shows as lost() and an error
  // text.
  auto probes = std::make_shared<platform::X11Probes>(server.display());
  ASSERT_TRUE(probes->connected());
  EXPECT_TRUE(probes->seconds_since_last_input().value.has_value());
  // Xlib's default handler exits the process when its connection breaks, so reaching the checks
  // below is itself part of the test.
  server.kill();
  set_probes(probes);
  EXPECT_FALSE(front().has_value());
  EXPECT_EQ(idle_seconds(), 0.0);
  EXPECT_TRUE(probes->lost());
  EXPECT_EQ(probes->frontmost_app().error, "X display connection lost");
  set_probes(nullptr);
}

TEST(DesktopIdForWmClass, FollowsTheTable) {
  EXPECT_EQ(platform::desktop_id_for_wm_class("code", "Code"), "code");
  // The class part is enough for a match, whatever the instance name says.
  EXPECT_EQ(platform::desktop_id_for_wm_class("whatever", "Code - Insiders"), "code-insiders");
  EXPECT_EQ(platform::desktop_id_for_wm_class("jetbrains-idea", "jetbrains-idea"),
            "jetbrains-idea");
  EXPECT_EQ(platform::desktop_id_for_wm_class("Alacritty", "Alacritty"), "Alacritty");
  EXPECT_EQ(platform::desktop_id_for_wm_class("org.wezfurlong.wezterm", "org.wezfurlong.wezterm"),
            "org.wezfurlong.wezterm");
  EXPECT_EQ(platform::desktop_id_for_wm_class("foot", "foot"), "foot");
  // The lookup is case-sensitive: neither spelling equals "code" or "Code".
  EXPECT_EQ(platform::desktop_id_for_wm_class("CODE", "cOdE"), std::nullopt);
}

TEST(NoX11, NoDisplayMeansNothingAndZero) {
  CapturedLog log;
  // A display number on which no server is expected, so the connection fails. Both readings must
  // then log their reason and return the empty value rather than throw.
  set_probes(std::make_shared<platform::X11Probes>(":1999"));
  EXPECT_FALSE(front().has_value());
  EXPECT_EQ(idle_seconds(), 0.0);
  EXPECT_TRUE(log.has(spdlog::level::debug, "X11 active window error: no X display"));
  EXPECT_TRUE(log.has(spdlog::level::debug, "XScreenSaver idle error: no X display"));
  set_probes(nullptr);
}

// A pseudo-terminal the test owns, standing for the terminal the user is
// logged in on.
class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    master_.reset(posix_openpt(O_RDWR | O_NOCTTY));
    ASSERT_TRUE(master_);
    // The slave side can be opened only after grantpt and unlockpt have succeeded on the master.
    ASSERT_EQ(grantpt(master_.get()), 0);
    ASSERT_EQ(unlockpt(master_.get()), 0);
    device_ = ptsname(master_.get());
    slave_.reset(open(device_.c_str(), O_RDWR | O_NOCTTY));
    ASSERT_TRUE(slave_);
    // The missing path comes first on purpose: the probe must pass over a device it cannot read
    // and still find the real one. The lambda uses the fixture's device_, so TearDown drops the
    // probes while the fixture still exists.
    set_probes(std::make_shared<platform::TerminalProbes>([this] {
      return std::vector<std::filesystem::path>{"/nonexistent/tty", device_};
    }));
  }
  void TearDown() override { set_probes(nullptr); }

  // Sets the time the probe takes as the last input. The count is in microseconds, so 1,500,000
  // becomes 1 second and 500,000,000 nanoseconds; t must not lie before the epoch, or the
  // remainder would be negative. UTIME_OMIT leaves the modification time as it was.
  void set_access_time(support::Instant t) {
    const auto us = t.time_since_epoch().count();
    struct timespec times[2] = {{us / 1000000, (us % 1000000) * 1000}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, device_.c_str(), times, 0), 0);
  }

  support::UniqueFd master_;
  // The side a program at the terminal reads from; reading here is what renews the device's access
  // time.
  support::UniqueFd slave_;
  std::string device_;
};

// The fixed clock makes the ages exact: an access time of t0 minus 59 seconds gives 59.0 and a
// terminal in front, while minus 60 gives 60.0 and nothing in front.
TEST_F(TerminalTest, InputAgeDecidesWhetherTheTerminalIsInFront) {
  const support::Instant t0{std::chrono::seconds(1'760'000'000)};
  testing::TestClock clock(t0);
  set_probes(std::make_shared<platform::TerminalProbes>(
      [this] { return std::vector<std::filesystem::path>{device_}; }, nullptr, clock.get()));
  struct Case {
    int age_seconds;
    bool in_front;
  } cases[] = {{0, true}, {10, true}, {59, true}, {60, false}, {61, false}, {3600, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age_seconds);
    set_access_time(t0 - std::chrono::seconds(c.age_seconds));
    EXPECT_DOUBLE_EQ(idle_seconds(), c.age_seconds);
    auto seen = front();
    if (c.in_front) {
      EXPECT_EQ(seen, (FrontmostApp{"tty", "Terminal"}));
    } else {
      EXPECT_FALSE(seen.has_value());
    }
  }
}

TEST_F(TerminalTest, AccessTimeMovesWithInput) {
  set_access_time(support::system_clock()->now() - std::chrono::hours(1));
  // The access time lies 3600 seconds back; the 10 seconds of slack allow for differences between
  // clocks.
  EXPECT_GE(idle_seconds(), 3590.0);
  EXPECT_FALSE(front().has_value());

  // The newline matters: a terminal in its default line mode hands input to a reader only once a
  // line is complete, so without it the read below would block.
  ASSERT_EQ(write(master_.get(), "ls\n", 3), 3);
  char buffer[16];
  ASSERT_GT(read(slave_.get(), buffer, sizeof buffer), 0);

  EXPECT_LT(idle_seconds(), 10.0);
  EXPECT_EQ(front(), (FrontmostApp{"tty", "Terminal"}));
}

TEST_F(TerminalTest, TerminalFrontIsTrackedWhileTyping) {
  set_access_time(support::system_clock()->now());
  int reports = 0;
  std::string reported;
  Stepped<AppMonitor> monitor(probes_in_use, [&](const std::string& name, const std::string& id) {
    ++reports;
    reported = name + "/" + id;
  });
  monitor.start();
  ASSERT_TRUE(monitor.time.step());
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(reported, "Terminal/tty");
}

// An empty device list is an error for both readings, each logged under its own prefix, and not a
// crash or an endless idle time.
TEST(NoTerminal, NothingInFrontAndZeroIdle) {
  CapturedLog log;
  set_probes(std::make_shared<platform::TerminalProbes>(
      [] { return std::vector<std::filesystem::path>{}; }));
  EXPECT_FALSE(front().has_value());
  EXPECT_EQ(idle_seconds(), 0.0);
  EXPECT_TRUE(log.has(spdlog::level::debug, "terminal front error: no terminal"));
  EXPECT_TRUE(log.has(spdlog::level::debug, "terminal idle error: no terminal"));
  set_probes(nullptr);
}

TEST(NoProbes, NothingAndZero) {
  set_probes(nullptr);
  EXPECT_FALSE(front().has_value());
  EXPECT_EQ(idle_seconds(), 0.0);
}

// Without a display: the terminals, and GNOME's idle monitor when the bus
// has one.
class NoDisplayTest : public ::testing::Test {
 protected:
  // On a private bus a GNOME session of the person running the tests cannot answer for the idle
  // time.
  void SetUp() override { testing::use_private_session_bus(); }
  // As a member it is set before SetUp and holds until the fixture is destroyed, so make_probes()
  // finds no DISPLAY throughout the test.
  testing::ScopedEnv no_display_{"DISPLAY", std::nullopt};
};

TEST_F(NoDisplayTest, TerminalsAreChosen) {
  auto probes = platform::make_probes();
  EXPECT_NE(dynamic_cast<platform::TerminalProbes*>(probes.get()), nullptr);
}

TEST_F(NoDisplayTest, IdleComesFromGnomeWhenItRuns) {
  // The fake service exists before the probes are made, so it can answer when they ask the bus.
  testing::FakeBusService mutter(
      "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
      R"(<node><interface name="org.gnome.Mutter.IdleMonitor">
           <method name="GetIdletime"><arg type="t" direction="out"/></method>
         </interface></node>)",
      [](const std::string&, GVariant*, GDBusMethodInvocation* invocation) {
        // The reply is in milliseconds, so 42,500 must come out as 42.5 seconds. The guint64 has
        // to match the "t" in the format, since the value passes through variable arguments.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(t)", guint64{42'500}));
      });
  set_probes(platform::make_probes());
  EXPECT_DOUBLE_EQ(idle_seconds(), 42.5);
  set_probes(nullptr);
}

// The monitor thread itself, with its real waits.
TEST(AppMonitorThread, StartLogsStopReturnsAtOnceAndTheThreadEnds) {
  CapturedLog log;
  // Null probes are enough here, as nothing has to be reported.
  AppMonitor monitor(nullptr, [](const std::string&, const std::string&) {});
  monitor.start();
  EXPECT_TRUE(log.has(spdlog::level::info, "App monitor started (poll=5s, activity_timeout=60s)"));
  monitor.stop();
  // Checked before join(), so the message must be there as soon as stop() returns.
  EXPECT_TRUE(log.has(spdlog::level::debug, "App monitor stopped"));
  monitor.join();
}

TEST(AppMonitorThread, FailingCallbackEndsOnlyTheMonitor) {
  // Shows a tracked app with one second of idle time, so the very first poll reaches the throwing
  // callback.
  struct Front final : platform::Probes {
    Probed<FrontmostApp> frontmost_app() override {
      return Probed<FrontmostApp>::of({"code", "Code"});
    }
    Probed<double> seconds_since_last_input() override { return Probed<double>::of(1.0); }
  };
  set_probes(std::make_shared<Front>());
  CapturedLog log;
  Stepped<AppMonitor> monitor(probes_in_use, [](const std::string&, const std::string&) {
    throw std::runtime_error("lock broken");
  });
  monitor.start();
  EXPECT_FALSE(monitor.time.step());  // the thread ended instead of waiting again
  monitor.join();
  bool reported = false;
  // Searches line by line because only the start of the message and the exception's text are
  // fixed.
  for (const auto& line : log.lines()) {
    if (line.level == spdlog::level::err &&
        line.message.starts_with("Exception in thread app-monitor:") &&
        line.message.find("lock broken") != std::string::npos) {
      reported = true;
    }
  }
  EXPECT_TRUE(reported);
  set_probes(nullptr);
}

// An app has one identifier per platform, and both must lead to the same tracked name, as
// com.microsoft.VSCode and code do.
TEST(TrackedSets, LinuxEntriesSitBesideTheMacOnes) {
  EXPECT_EQ(platform::tracked_app_name("com.microsoft.VSCode"), "VS Code");
  EXPECT_EQ(platform::tracked_app_name("code"), "VS Code");
  EXPECT_EQ(platform::tracked_app_name("jetbrains-pycharm-ce"), "PyCharm");
  EXPECT_FALSE(platform::tracked_app_name("org.mozilla.firefox"));
  EXPECT_TRUE(platform::is_terminal_app("org.gnome.Terminal"));
  EXPECT_TRUE(platform::is_terminal_app("com.apple.Terminal"));
  EXPECT_FALSE(platform::is_terminal_app("code"));
  EXPECT_TRUE(platform::is_ai_assistant_app("com.openai.chat"));
  // An id added to either list needs a tracked name too, or this loop fails and prints the id.
  for (auto id : platform::TERMINAL_APPS) EXPECT_TRUE(platform::tracked_app_name(id)) << id;
  for (auto id : platform::AI_ASSISTANT_APPS) EXPECT_TRUE(platform::tracked_app_name(id)) << id;
}

}  // namespace
}  // namespace pemberlux::tracking
