// The agent's side of the desktop against the real UI host process (this
// build's program) on the test's own X server and session bus: the agent's
// process never opens GTK here.
#include "agent/platform/linux/ui_host.h"

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "agent/support/log.h"
#include "tests/support/captured_log.h"
#include "tests/support/main_context.h"
#include "tests/support/private_bus.h"
#include "tests/support/private_display.h"
#include "tests/support/scratch_dir.h"

namespace pemberlux::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;
using testing::iterate_until;

bool process_gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The process below `parent` with this command name, or 0.
pid_t child_named(pid_t parent, const std::string& comm) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    pid_t ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == comm) {
      return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
  }
  return 0;
}

// The environment a process was started with.
std::map<std::string, std::string> environment_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  std::map<std::string, std::string> env;
  for (std::string entry; std::getline(in, entry, '\0');) {
    if (const auto eq = entry.find('='); eq != std::string::npos) {
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  return env;
}

// A page that says it is there, and answers what a script asks it.
constexpr const char* kPage = R"(<!doctype html><html><body><p id="t">page</p><script>
window.webkit.messageHandlers.dw.postMessage("ready");
</script></body></html>)";

// What one page reported through its handlers.
struct Reports {
  std::vector<std::string> messages;
  int loads = 0;
  std::vector<std::string> failures;

  WebViewHandlers handlers() {
    WebViewHandlers h;
    h.on_message = [this](const std::string& body) { messages.push_back(body); };
    h.on_load_finished = [this] { ++loads; };
    h.on_load_failed = [this](const std::string& e) { failures.push_back("load: " + e); };
    h.on_navigation_failed = [this](const std::string& e) { failures.push_back("nav: " + e); };
    return h;
  }
  bool heard(const std::string& body) const {
    return std::find(messages.begin(), messages.end(), body) != messages.end();
  }
};

// The private bus and X server come up before any thread runs (the bus's
// forked watcher must not inherit a held lock).
class PrivateSession final : public ::testing::Environment {
 public:
  void SetUp() override {
    testing::use_private_session_bus();
    if (!std::getenv("DISPLAY")) testing::use_private_x_display();
  }
};
::testing::Environment* const session = ::testing::AddGlobalTestEnvironment(new PrivateSession);

class UiHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server for the UI host";
  }
  std::unique_ptr<UiHostDesktop> make_desktop() {
    return std::make_unique<UiHostDesktop>(
        UiHostDesktop::Options{.program = PEMBERLUX_BINARY, .logger = support::get("desktop")});
  }
  testing::ScratchDir pages_;
};

TEST_F(UiHostTest, APageLoadsItsMessagesArriveAndScriptsReachIt) {
  auto desktop = make_desktop();
  std::string why;
  ASSERT_TRUE(desktop->start(why)) << why;
  auto window = desktop->make_window({"host test", 320, 240, 320, 240, true});
  Reports reports;
  window->web_view().set_handlers(reports.handlers());
  window->web_view().load_html(kPage, pages_.path());
  window->center();
  window->present();
  EXPECT_TRUE(window->is_visible());
  ASSERT_TRUE(iterate_until([&] { return reports.loads == 1 && reports.heard("ready"); }))
      << ::testing::PrintToString(reports.failures);

  // A script from the agent runs in the page; what it posts comes back.
  // Text outside ASCII and a body far beyond one socket buffer both cross.
  const std::string big(600'000, 'x');
  window->web_view().evaluate_script(
      "window.webkit.messageHandlers.dw.postMessage('answer:' + (6 * 7) + ' \u00e9\u2014');"
      "window.webkit.messageHandlers.dw.postMessage('big:' + '" +
      big + "'.length);");
  ASSERT_TRUE(iterate_until([&] { return reports.heard("big:600000"); }));
  EXPECT_TRUE(reports.heard("answer:42 \u00e9\u2014"));
  EXPECT_TRUE(reports.failures.empty()) << ::testing::PrintToString(reports.failures);
}

TEST_F(UiHostTest, TheHostStartsWithTheFirstPageAndEndsWithTheLast) {
  testing::CapturedLog log;
  auto desktop = make_desktop();
  EXPECT_EQ(desktop->host_pid(), 0);
  auto popover = desktop->make_popover(304, 310);
  const pid_t pid = desktop->host_pid();
  ASSERT_NE(pid, 0);
  auto window = desktop->make_window({"second", 200, 200, 200, 200, false});
  EXPECT_EQ(desktop->host_pid(), pid) << "one host serves every page";

  popover.reset();
  iterate_until([] { return false; }, 0.3);
  EXPECT_EQ(desktop->host_pid(), pid) << "a page is still held";

  window.reset();
  ASSERT_TRUE(iterate_until([&] { return desktop->host_pid() == 0; }));
  EXPECT_TRUE(iterate_until([&] { return process_gone(pid); }));

  // The next page starts a new one, and what the last one had mapped (the
  // module, GTK, WebKit) is read ahead for it.
  EXPECT_FALSE(log.contains("Read ahead")) << "nothing to read ahead for the first host";
  auto again = desktop->make_popover(304, 310);
  EXPECT_NE(desktop->host_pid(), 0);
  EXPECT_NE(desktop->host_pid(), pid);
  int files = 0;
  for (const auto& line : log.lines()) {
    std::sscanf(line.message.c_str(), "Read ahead %d files of the last UI host", &files);
  }
  EXPECT_GT(files, 10) << log.text();
}

TEST_F(UiHostTest, AKilledHostIsReportedAndTheNextShowStartsANewOne) {
  testing::CapturedLog log;
  auto desktop = make_desktop();
  auto popover = desktop->make_popover(304, 310);
  Reports reports;
  popover->web_view().set_handlers(reports.handlers());
  popover->web_view().load_html(kPage, pages_.path());
  ASSERT_EQ(popover->show(ScreenPoint{600, 10}), "");
  ASSERT_TRUE(iterate_until([&] { return reports.loads == 1 && reports.heard("ready"); }));
  EXPECT_TRUE(popover->is_shown());
  // The host says when it has drawn the popover.
  EXPECT_TRUE(iterate_until([&] { return log.contains("Popover painted"); })) << log.text();

  const pid_t first = desktop->host_pid();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(iterate_until([&] { return !reports.failures.empty(); }));
  EXPECT_EQ(reports.failures.at(0).rfind("nav: the UI host process ended", 0), 0u)
      << reports.failures.at(0);
  EXPECT_FALSE(popover->is_shown());
  EXPECT_EQ(desktop->host_pid(), 0);
  size_t said = 0;
  for (const auto& line : log.lines()) {
    said += line.level == spdlog::level::err &&
            line.message.find("ended unexpectedly") != std::string::npos &&
            line.message.find("SIGKILL") != std::string::npos;
  }
  EXPECT_EQ(said, 1u) << log.text();

  // Scripts meanwhile go nowhere; the next show brings the page back.
  popover->web_view().evaluate_script("1");
  reports.messages.clear();
  ASSERT_EQ(popover->show(std::nullopt), "");
  const pid_t second = desktop->host_pid();
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
  ASSERT_TRUE(iterate_until([&] { return reports.loads == 2 && reports.heard("ready"); }));
  EXPECT_TRUE(popover->is_shown());
  EXPECT_EQ(reports.failures.size(), 1u);
}

// The pages are drawn in software: the web process starts with GTK's GL and
// WebKit's GPU compositing left out, unless the user chose otherwise.
TEST_F(UiHostTest, WebProcessesDrawInSoftwareUnlessTheUserChoseOtherwise) {
  struct Case {
    const char* users_compositing;  // the user's WEBKIT_DISABLE_COMPOSITING_MODE, if any
    const char* expected;
  };
  for (const Case& c : {Case{nullptr, "1"}, Case{"0", "0"}}) {
    SCOPED_TRACE(c.users_compositing ? c.users_compositing : "unset");
    if (c.users_compositing) {
      ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", c.users_compositing, 1);
    } else {
      ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    }
    auto desktop = make_desktop();
    auto window = desktop->make_window({"software", 200, 200, 200, 200, false});
    Reports reports;
    window->web_view().set_handlers(reports.handlers());
    window->web_view().load_html(kPage, pages_.path());
    ASSERT_TRUE(iterate_until([&] { return reports.heard("ready"); }));
    const pid_t web = child_named(desktop->host_pid(), "WebKitWebProces");
    ASSERT_NE(web, 0);
    auto env = environment_of(web);
    EXPECT_EQ(env["GDK_GL"], "disable");
    EXPECT_EQ(env["WEBKIT_DISABLE_COMPOSITING_MODE"], c.expected);
  }
  ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
}

// Nothing of the pages outlives the host: no web cache, storage or cookie
// files in the user's cache and data folders.
TEST_F(UiHostTest, PagesKeepNothingOnDisk) {
  const fs::path cache = pages_.path() / "cache";
  const fs::path data = pages_.path() / "data";
  const std::string old_cache = std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "";
  const std::string old_data = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  auto desktop = make_desktop();
  auto window = desktop->make_window({"nothing kept", 200, 200, 200, 200, false});
  Reports reports;
  window->web_view().set_handlers(reports.handlers());
  window->web_view().load_html(kPage, pages_.path());
  const bool loaded = iterate_until([&] { return reports.heard("ready"); });
  // What the network process makes at its start has been made by now.
  iterate_until([] { return false; }, 0.5);
  for (const auto& [name, value] :
       {std::pair{"XDG_CACHE_HOME", old_cache}, {"XDG_DATA_HOME", old_data}}) {
    if (value.empty()) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value.c_str(), 1);
    }
  }
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(fs::exists(cache / "pemberlux"));
  EXPECT_FALSE(fs::exists(data / "pemberlux"));
}

TEST_F(UiHostTest, TheFolderChooserAnswersFromTheHostWhileTheLoopGoesOn) {
  auto desktop = make_desktop();
  auto window = desktop->make_window({"settings", 200, 200, 200, 200, false});
  // Nobody picks: the host's chooser gives up after its bound and says so.
  bool served = false;
  desktop->main_loop().post([&] { served = true; });
  const auto choice = desktop->folder_chooser()->choose_folder("Pick", std::chrono::seconds(1));
  EXPECT_FALSE(choice.path);
  EXPECT_EQ(choice.error, "the folder chooser timed out");
  EXPECT_TRUE(served) << "the agent's loop ran while the chooser was open";
  EXPECT_NE(desktop->host_pid(), 0);
}

TEST_F(UiHostTest, AHostThatCannotOpenTheDisplaySaysWhyAtStart) {
  const std::string display = std::getenv("DISPLAY");
  ::setenv("DISPLAY", ":4097", 1);
  auto desktop = make_desktop();
  std::string why;
  const bool started = desktop->start(why);
  ::setenv("DISPLAY", display.c_str(), 1);
  EXPECT_FALSE(started);
  EXPECT_NE(why.find("cannot open the display :4097"), std::string::npos) << why;
  EXPECT_EQ(desktop->host_pid(), 0);
}

// The agent goes on while its host comes up: a launched host that has not
// answered yet holds nothing back, and one that cannot show windows says so
// in the log.
TEST_F(UiHostTest, ALaunchedHostIsNotWaitedFor) {
  testing::CapturedLog log;
  const fs::path silent = pages_.path() / "silent-host";
  { std::ofstream(silent) << "#!/bin/sh\nexec sleep 30\n"; }
  fs::permissions(silent, fs::perms::owner_all);
  auto quiet = std::make_unique<UiHostDesktop>(
      UiHostDesktop::Options{.program = silent, .logger = support::get("desktop")});
  quiet->launch();  // returns although the host never answers
  EXPECT_NE(quiet->host_pid(), 0);
  quiet.reset();

  const std::string display = std::getenv("DISPLAY");
  ::setenv("DISPLAY", ":4097", 1);
  auto desktop = make_desktop();
  desktop->launch();
  ::setenv("DISPLAY", display.c_str(), 1);
  EXPECT_NE(desktop->host_pid(), 0);
  EXPECT_TRUE(iterate_until([&] {
    return log.has(spdlog::level::err,
                   "The UI host cannot show windows: cannot open the display :4097");
  })) << log.text();
}

}  // namespace
}  // namespace pemberlux::platform::linux_desktop
