/*
 * Checks the text that passes between the program and its web pages, in both directions, and the
 * hosts that show those pages. Plain tests cover the script calls that are built for a page and
 * the parsing of messages that come from it. The fixture tests put real page files in a temporary
 * home and use fake views to see what was loaded, when, and what was logged.
 */
#include "agent/desktop/web_panels.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "tests/support/fake_desktop.h"
#include "tests/support/temp_home.h"

namespace pemberlux::desktop {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;

TEST(ScriptCalls, TextsAndAsciiOnlyJson) {
  support::ordered_json state;
  state["project"] = "caf\u00e9 \xf0\x9f\x9a\x80";  // é and a rocket (outside the BMP)
  state["n"] = 3;
  state["none"] = nullptr;
  EXPECT_EQ(
      update_call(state),
      R"(window.dwUpdate && window.dwUpdate({"project":"caf\u00e9 \ud83d\ude80","n":3,"none":null}))");
  EXPECT_EQ(init_call({{"email", "a@b"}}), R"(window.dwInit && window.dwInit({"email":"a@b"}))");
  EXPECT_EQ(email_result_call(false, "Wrong \"password\""),
            R"(window.dwEmailResult && window.dwEmailResult(false, "Wrong \"password\""))");
  EXPECT_EQ(folder_added_call("~/c\u00f6de</script>"),
            R"(window.dwFolderAdded && window.dwFolderAdded("~/c\u00f6de</script>"))");
  // Bytes that are not UTF-8 (a path from the disk) never break the call.
  EXPECT_EQ(folder_added_call("~/a\xff"),
            R"(window.dwFolderAdded && window.dwFolderAdded("~/a\ufffd"))");
}

TEST(OnboardingMessages, JsonObjectOrPlainText) {
  struct Case {
    const char* body;
    std::string action;
    // Compared as dumped text. Only a JSON object supplies data, and its "action" key is taken out
    // of it; an object without that key gives an empty action. Valid JSON of another kind, such as
    // 42 or [1,2], becomes the action as plain text, with {} as data.
    std::string data;
  } cases[] = {
      {"done", "done", "{}"},
      {R"({"email":"a@b.c"})", "", R"({"email":"a@b.c"})"},
      {"42", "42", "{}"},
      {"[1,2]", "[1,2]", "{}"},
      {R"({"action":"submit_login","email":"a@b.c","password":"pw"})", "submit_login",
       R"({"email":"a@b.c","password":"pw"})"},
      {"{not json", "{not json", "{}"},
  };
  for (const auto& c : cases) {
    const auto m = parse_onboarding_message(c.body);
    EXPECT_EQ(m.action, c.action) << c.body;
    EXPECT_EQ(m.data.dump(), c.data) << c.body;
  }
}

class HostsTest : public testing::HomeTest {
 protected:
  // Creates the folder but no page, so a test that skips write_page() gets the missing-file case.
  // Calling it again is harmless.
  fs::path pages() {
    fs::path dir = home_.path() / "pages";
    fs::create_directories(dir);
    return dir;
  }
  void write_page(const std::string& name, const std::string& text) {
    std::ofstream(pages() / name, std::ios::binary) << text;
  }
  testing::FakeDesktop desktop_;
  CapturedLog log_;
};

TEST_F(HostsTest, PanelLoadsAtOnceAndLogsMessagesAndFailures) {
  write_page("menubar_panel.html", "<p>panel</p>");
  testing::FakePopover popover;
  auto receiver = std::make_shared<MessageHandler>();
  std::vector<std::string> got;
  int loaded = 0;
  // The test keeps its own share of the receiver, so it can set the callback after the panel is
  // built.
  detail::Panel panel(popover, pages(), receiver, [&] { ++loaded; });

  ASSERT_EQ(popover.view.loads.size(), 1u);
  EXPECT_EQ(popover.view.loads[0].html, "<p>panel</p>");
  EXPECT_EQ(popover.view.loads[0].base, pages());
  // The size is that of the page text: 3 for the opening tag, 5 for the word and 4 for the closing
  // tag make 12.
  EXPECT_TRUE(log_.has(
      spdlog::level::debug,
      "Panel HTML loaded from " + (pages() / "menubar_panel.html").string() + " (12 bytes)"));
  popover.view.post("pause");  // no callback yet: dropped, but logged
  receiver->set_callback([&](const std::string& a) { got.push_back(a); });
  popover.view.post("quit");
  // A message that arrived before the callback is not kept and delivered later, so only "quit" is
  // here.
  EXPECT_EQ(got, std::vector<std::string>{"quit"});
  EXPECT_EQ(log_.count("menubar", spdlog::level::debug, "Panel action: pause"), 1u);

  // The loaded callback runs when the view reports that it has finished, not when the load is
  // requested.
  popover.view.finish_load();
  EXPECT_EQ(loaded, 1);
  popover.view.handlers.on_load_failed("refused");
  popover.view.handlers.on_navigation_failed("gone");
  EXPECT_TRUE(log_.has(spdlog::level::err, "Panel load failed: refused"));
  EXPECT_TRUE(log_.has(spdlog::level::err, "Panel navigation failed: gone"));

  panel.update({{"active", true}});
  EXPECT_EQ(popover.view.scripts.back(), R"(window.dwUpdate && window.dwUpdate({"active":true}))");
}

TEST_F(HostsTest, MissingPanelPageLeavesAnEmptyView) {
  testing::FakePopover popover;
  // A missing page does not make the constructor fail; the view stays empty and the log names the
  // full path.
  detail::Panel panel(popover, pages(), std::make_shared<MessageHandler>(), {});
  EXPECT_TRUE(popover.view.loads.empty());
  EXPECT_TRUE(log_.has(spdlog::level::err, "menubar_panel.html not found at " +
                                               (pages() / "menubar_panel.html").string()));
}

TEST_F(HostsTest, SettingsWindowLoadsOnFirstFoundShowAndRecentresEachTime) {
  SettingsWindow win(desktop_, pages(), std::make_shared<MessageHandler>());
  auto& w = *desktop_.windows.at(0);
  EXPECT_EQ(w.layout.title, "pemberlux \u00b7 Settings");
  // Tying the four sizes together compares them in one check.
  EXPECT_EQ(std::tie(w.layout.width, w.layout.height, w.layout.min_width, w.layout.min_height),
            std::make_tuple(360, 620, 360, 340));
  EXPECT_TRUE(w.view.loads.empty());  // nothing before the first show

  const std::string missing =
      "settings_panel.html not found at " + (pages() / "settings_panel.html").string();
  win.show();
  win.show();
  EXPECT_EQ(log_.count(spdlog::level::err, missing), 2u);  // each show tries again
  EXPECT_TRUE(w.view.loads.empty());

  write_page("settings_panel.html", "<p>settings</p>");
  // The first show that finds the file loads it, so a page that turns up late needs no new window.
  win.show();
  w.hide();
  win.show();
  EXPECT_EQ(w.view.loads.size(), 1u);  // not reloaded after a hide
  // Four calls to show() in all, two without a page and two with one, and each centred the window.
  EXPECT_EQ(w.centered, 4);
  EXPECT_TRUE(win.is_visible());
  EXPECT_EQ(log_.count(spdlog::level::err, missing), 2u);
}

}  // namespace
}  // namespace pemberlux::desktop
