// The onboarding page in a real WebKitGTK window under the test's X server,
// run by the real controller against the test backend: the whole flow
// driven by script from inside the window's loop, PNG snapshots of each
// screen in both themes.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/desktop/onboarding.h"
#include "agent/projects/folder_manager.h"
#include "tests/platform/gtk/gtk_test_support.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/fake_desktop.h"

namespace pemberlux::desktop {
namespace {

namespace fs = std::filesystem;
using testing::eval_json;
using testing::iterate_until;

// Plays a user through onboarding against a test backend, with a scripted folder chooser in place
// of the native dialog. run() posts a task to the main loop and then enters run_onboarding; the
// task takes the web view from the window that ChooserStandIn remembered, waits for the page to
// show its version, and calls the test's play. Inside the play, each step is a script sent through
// js(), which turns the main context until the page answers. The credentials, the saved folders
// and the chooser's count are checked after run() has returned.
const fs::path kShots = PEMBERLUX_SCREENSHOT_DIR;

// The GTK desktop with a stand-in for the native folder chooser; keeps the
// windows it made.
class ChooserStandIn final : public platform::Desktop {
 public:
  explicit ChooserStandIn(platform::gtk::GtkDesktop& real) : real_(real) {}
  platform::MainLoop& main_loop() override { return real_.main_loop(); }
  std::unique_ptr<platform::StatusItem> make_status_item() override {
    return real_.make_status_item();
  }
  std::unique_ptr<platform::Popover> make_popover(int w, int h) override {
    return real_.make_popover(w, h);
  }
  // The caller owns the window; the pointer kept here is borrowed, names the latest window made,
  // and must not be used once that window is destroyed. The cast relies on the GTK desktop making
  // its windows as GtkPageWindow.
  std::unique_ptr<platform::Window> make_window(const platform::WindowLayout& layout) override {
    auto w = real_.make_window(layout);
    window = static_cast<platform::gtk::GtkPageWindow*>(w.get());
    return w;
  }
  // The chooser is shared, so a test can set the folder it gives next and afterwards read how
  // often it was asked.
  std::shared_ptr<platform::FolderChooser> folder_chooser() override { return chooser; }

  platform::gtk::GtkPageWindow* window = nullptr;
  std::shared_ptr<testing::FakeFolderChooser> chooser =
      std::make_shared<testing::FakeFolderChooser>();

 private:
  platform::gtk::GtkDesktop& real_;
};

class OnboardingPageTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    gtk_ = testing::test_desktop();
    if (!gtk_) GTEST_SKIP() << "no display for GTK";
    desktop_ = std::make_unique<ChooserStandIn>(*gtk_);
    // A sign-in held at the backend for a snapshot must not time out.
    auto options = backend_options();
    options.timeouts.total = std::chrono::seconds(60);
    account_ = std::make_shared<cloud::Backend>(options);
    // "code" is there for the folders screen to find by itself; "picked" gets into the list only
    // through the chooser.
    fs::create_directories(home_.path() / "code");
    fs::create_directories(home_.path() / "picked");
    desktop_->chooser->next = (home_.path() / "picked").string();
  }

  // Runs the onboarding; `play` drives the page from inside its loop.
  std::optional<cloud::AuthCredentials> run(std::function<void()> play) {
    // Posted ahead of run_onboarding, so the task is already queued when the loop starts to turn.
    // It reads desktop_->window, which is null until make_window has run.
    desktop_->main_loop().post([this, play] {
      view_ = static_cast<platform::gtk::GtkWebView&>(desktop_->window->web_view()).widget();
      // The page has loaded and taken the init object.
      if (iterate_until([this] {
            // eval_json gives JSON text, so a string result starts with a quote mark, and expected
            // strings in these tests carry their quotes too.
            return js("document.getElementById('version').textContent").starts_with("\"Version");
          })) {
        // A failed ASSERT inside the play returns from the play alone; control comes back here and
        // goes on to the visibility check, which ends the loop.
        play();
      } else {
        ADD_FAILURE() << "the page never got its init object";
      }
      // A play that failed half-way must not leave the window waiting.
      if (gtk_widget_get_visible(desktop_->window->window())) desktop_->main_loop().quit();
    });
    OnboardingServices s;
    s.desktop = desktop_.get();
    s.backend = account_;
    s.version = "4.5.6";
    return run_onboarding(std::move(s));
  }

  std::string js(const std::string& script) { return eval_json(view_, script); }
  // The script's result is dropped, so an id that is not on the page shows up only in the
  // expectation that follows the click.
  void click(const std::string& id) { js("document.getElementById('" + id + "').click()"); }
  std::string visible_screen() {
    return js("document.querySelector('.screen:not(.hidden)').dataset.screen");
  }
  std::string focused() { return js("document.activeElement.id"); }
  // Both themes of what the window shows now.
  void snapshot(const std::string& name) {
    for (const char* theme : {"light", "dark"}) {
      js(std::string("document.documentElement.dataset.theme = '") + theme + "'");
      js("1");
      // Reading the computed colour shows that the theme has taken effect before the picture is
      // saved under its name.
      EXPECT_EQ(js("getComputedStyle(document.body).backgroundColor"),
                theme == std::string("light") ? "\"rgb(247, 247, 249)\"" : "\"rgb(25, 25, 29)\"");
      EXPECT_TRUE(
          testing::save_snapshot(view_, kShots / ("onboarding-" + name + "-" + theme + ".png")));
    }
    js("document.documentElement.dataset.theme = 'auto'");
  }
  // The values are pasted unescaped into single-quoted script strings, so they must hold no quote
  // or backslash. requestSubmit() raises the form's submit event, which a plain submit() would
  // skip.
  void sign_in_with(const std::string& password) {
    js("document.getElementById('email').value = '" + std::string(kEmail) + "'");
    js("document.getElementById('password').value = '" + password + "'");
    js("document.getElementById('login').requestSubmit()");
  }

  platform::gtk::GtkDesktop* gtk_ = nullptr;
  std::unique_ptr<ChooserStandIn> desktop_;
  WebKitWebView* view_ = nullptr;
};

TEST_F(OnboardingPageTest, WholeFlowSignsInPicksAFolderAndReturnsTheCredentials) {
  // Declared outside the play because it is checked after the page is gone.
  std::vector<std::string> sent;
  auto result = run([&] {
    GtkWidget* window = desktop_->window->window();
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "pemberlux");
    EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(window)));
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    EXPECT_EQ(w, 520);
    EXPECT_EQ(h, 602);
    // What the page sends, seen on its way out.
    js("(() => { const h = window.webkit.messageHandlers.dw; const post = h.postMessage.bind(h);"
       " window.sent = []; h.postMessage = (m) => { window.sent.push(m); post(m); }; })()");

    EXPECT_EQ(visible_screen(), "\"welcome\"");
    EXPECT_EQ(focused(), "\"start\"");
    EXPECT_EQ(js("document.getElementById('version').textContent"), "\"Version 4.5.6\"");
    snapshot("welcome");

    click("start");
    EXPECT_EQ(visible_screen(), "\"signin\"");
    EXPECT_EQ(focused(), "\"email\"");
    // The attempt is held at the backend: the page shows it is busy.
    backend_->add_fault("POST", "/auth/v1/token", testing::Fault::delayed(std::chrono::seconds(5)),
                        1);
    // Returns once the script has run, not when the backend answers, so the busy checks and both
    // busy snapshots happen while the reply is held for five seconds.
    sign_in_with("wrong password");
    EXPECT_EQ(js("document.getElementById('signin-go').disabled"), "true");
    EXPECT_EQ(js("document.getElementById('signin-go').textContent.trim()"), "\"Signing in…\"");
    snapshot("signin-busy");
    ASSERT_TRUE(iterate_until([&] {
      return js("document.getElementById('error').textContent") ==
             "\"" + std::string(WRONG_CREDENTIALS) + "\"";
    })) << js("document.getElementById('error').textContent")
        << "\n"
        << log_.text();
    EXPECT_EQ(visible_screen(), "\"signin\"");
    EXPECT_EQ(focused(), "\"password\"");
    snapshot("signin-error");

    sign_in_with(kPassword);
    ASSERT_TRUE(iterate_until([&] { return visible_screen() == "\"folders\""; }));
    EXPECT_EQ(js("[...document.querySelectorAll('#folders .path')].map(e => e.textContent)"),
              "[\"~/code\"]");
    // The chosen folder reaches the page some time after the click, so the test waits for the list
    // to grow from one entry to two.
    click("add-folder");
    ASSERT_TRUE(iterate_until(
        [&] { return js("document.querySelectorAll('#folders li').length") == "2"; }));
    EXPECT_EQ(js("[...document.querySelectorAll('#folders .path')].map(e => e.textContent)"),
              "[\"~/code\",\"~/picked\"]");
    EXPECT_EQ(js("[...document.querySelectorAll('#folders input')].map(e => e.checked)"),
              "[true,true]");
    snapshot("folders");

    click("folders-go");
    EXPECT_EQ(visible_screen(), "\"finish\"");
    EXPECT_EQ(focused(), "\"done\"");
    snapshot("finish");
    // Read before the last click, while the page is sure to be there; whatever that click posts is
    // therefore not in the list. The parse expects each message to have been posted as a string.
    sent = nlohmann::json::parse(js("window.sent")).get<std::vector<std::string>>();
    click("done");
  });

  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (cloud::AuthCredentials{kUserId, kEmail}));
  // Loaded back from the home's data, so this checks what was saved and in which order, not just
  // what the page showed.
  EXPECT_EQ(projects::load_folders(testing::home_data()),
            (std::vector<fs::path>{home_.path() / "code", home_.path() / "picked"}));
  EXPECT_EQ(desktop_->chooser->asked, 1);
  // The password leaves the page in "submit_login" only.
  ASSERT_FALSE(sent.empty());
  // Two checks for each message: the raw text must not hold the password under any key, and there
  // must be no "password" key, whatever its value. The second also covers the wrong password typed
  // first.
  for (const auto& m : sent) {
    auto message = nlohmann::json::parse(m);
    if (message["action"] != "submit_login") {
      EXPECT_EQ(m.find(kPassword), std::string::npos) << m;
      EXPECT_FALSE(message.contains("password")) << m;
    }
  }
  expect_no_secrets_logged();
}

// Leaves from the sign-in screen with nothing typed or submitted, and expects an empty optional.
TEST_F(OnboardingPageTest, CancelReturnsNothing) {
  auto result = run([&] {
    click("start");
    js("document.querySelector('#signin [data-cancel]').click()");
  });
  EXPECT_FALSE(result);
  EXPECT_TRUE(log_.has(spdlog::level::info, "Onboarding cancelled"));
}

}  // namespace
}  // namespace pemberlux::desktop
