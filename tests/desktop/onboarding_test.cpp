/*
 * Drives the onboarding window with a fake desktop and checks what the page is told, what is
 * stored and what the run returns. A test lists message bodies; where a real main loop would wait,
 * the fake one calls a hook that finishes the page load, posts each body and runs the work queued
 * for the loop. Answers to the page are read from the scripts recorded by the fake view, which
 * outlives the run. Table rows reset the fakes, but stored files and the log carry over within a
 * test, so rows clear files or compare counts where that matters.
 */
#include "agent/desktop/onboarding.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/projects/folder_manager.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/fake_desktop.h"

namespace pemberlux::desktop {
namespace {

namespace fs = std::filesystem;
using support::ordered_json;

// Each row is checked in both directions, so shortening a path and expanding it again must give
// back the same path.
TEST(HomeAbbreviation, OnlyTheHomeAndPathsUnderItAreShortened) {
  const fs::path home = "/Users/ann";
  struct Case {
    const char* path;
    const char* sent;
  } cases[] = {
      {"/Users/ann", "~"},
      {"/Users/ann/Projects", "~/Projects"},
      {"/Users/anna/code", "/Users/anna/code"},  // only starts with the home's text
      {"/Volumes/Work/code", "/Volumes/Work/code"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(abbreviate_home(c.path, home), c.sent) << c.path;
    EXPECT_EQ(expand_home(c.sent, home), fs::path(c.path)) << c.sent;
  }
  // A trailing slash on the home must not change the result.
  EXPECT_EQ(abbreviate_home("/Users/ann/x", "/Users/ann/"), "~/x");
  // Only a bare "~" or "~/" stands for the home; "~other" is left as it is.
  EXPECT_EQ(expand_home("~other/x", home), fs::path("~other/x"));
}

// The fake desktop, whose windows the test keeps after the controller has
// let go of them.
class KeptWindows final : public platform::Desktop {
 public:
  platform::MainLoop& main_loop() override { return fakes.loop; }
  std::unique_ptr<platform::StatusItem> make_status_item() override { return nullptr; }
  std::unique_ptr<platform::Popover> make_popover(int, int) override { return nullptr; }
  std::unique_ptr<platform::Window> make_window(const platform::WindowLayout& layout) override {
    // The vector owns the fake window and the controller gets only a forwarding wrapper. Each
    // window is held by its own pointer, so the wrapper's reference stays valid when the vector
    // grows.
    kept.push_back(std::make_unique<testing::FakeWindow>(layout));
    return std::make_unique<Lent>(*kept.back());
  }
  std::shared_ptr<platform::FolderChooser> folder_chooser() override { return fakes.chooser; }

  testing::FakeDesktop fakes;
  // Grows by one window per run and is not emptied when a test resets fakes, so the last element
  // belongs to the latest run.
  std::vector<std::unique_ptr<testing::FakeWindow>> kept;

 private:
  // Owned by the controller in place of the real fake: destroying it leaves the window, its
  // scripts and its visible flag readable. It holds a plain reference, so KeptWindows must outlive
  // it.
  class Lent final : public platform::Window {
   public:
    explicit Lent(testing::FakeWindow& w) : w_(w) {}
    platform::WebView& web_view() override { return w_.web_view(); }
    void center() override { w_.center(); }
    void present() override { w_.present(); }
    void hide() override { w_.hide(); }
    bool is_visible() const override { return w_.is_visible(); }
    void set_on_close(std::function<void()> fn) override { w_.set_on_close(std::move(fn)); }

   private:
    testing::FakeWindow& w_;
  };
};

// The controller with fake windows, a real account at the test backend and
// sign-in attempts run inline; the test plays the page while the run blocks.
class OnboardingTest : public testing::BackendTest {
 protected:
  // Built afresh for each run, so a test that changes account_ or resources_ beforehand affects
  // the next run.
  OnboardingServices services() {
    OnboardingServices s;
    s.desktop = &desktop_;
    s.backend = account_;
    s.url_opener = opener_;
    s.resources = resources_;
    s.version = "4.5.6";
    s.dashboard_url = "https://dashboard.example";
    // The job has finished when this returns, so the outcome of a sign-in is already queued when
    // the posting hook calls run_posted.
    s.run_in_background = [](std::function<void()> job) { job(); };
    return s;
  }
  // Needs at least one window to have been made, as back() on an empty vector is undefined.
  testing::FakeWindow& window() { return *desktop_.kept.back(); }
  testing::FakeWebView& page() { return window().view; }
  // The page posts each body, in order, while the run blocks; outcomes of
  // sign-in attempts reach the page before the next body.
  std::optional<cloud::AuthCredentials> run(std::vector<std::string> bodies,
                                            std::function<void()> then = {}) {
    // The bodies and the callback are captured by value, because the hook stays in the fake loop
    // after this method returns.
    desktop_.fakes.loop.while_running = [this, bodies, then] {
      page().finish_load();
      for (const auto& b : bodies) {
        page().post(b);
        desktop_.fakes.loop.run_posted();
      }
      // Runs after the last body but before run_onboarding returns, so a test can look at the page
      // or close the window mid-run.
      if (then) then();
    };
    return run_onboarding(services());
  }
  static std::string login(const std::string& password) {
    return ordered_json{{"action", "submit_login"}, {"email", kEmail}, {"password", password}}
        .dump();
  }
  // Takes raw JSON instead of a list of strings, so that a test can also submit an entry of the
  // wrong type, such as a number.
  static std::string submit(ordered_json folders) {
    return ordered_json{{"action", "submit_folders"}, {"folders", std::move(folders)}}.dump();
  }
  // The init call is script 0, so scripts_from(1) gives the answers that followed it. A start
  // beyond the end gives an empty list.
  std::vector<std::string> scripts_from(size_t first) const {
    const auto& all = desktop_.kept.back()->view.scripts;
    return {all.begin() + static_cast<long>(std::min(first, all.size())), all.end()};
  }

  KeptWindows desktop_;
  std::shared_ptr<testing::FakeUrlOpener> opener_ = std::make_shared<testing::FakeUrlOpener>();
  fs::path resources_ = desktop::default_resource_dir();
};

TEST_F(OnboardingTest, WindowIsFixedTitledCentredAndShowsTheInitObject) {
  const fs::path home = home_.path();
  const fs::path sibling = home.string() + "a";  // /home/ann vs /home/anna
  // Built by going up from the home and normalised as text, so the expected path holds no "..".
  const fs::path elsewhere = home / ".." / (home.filename().string() + "-elsewhere");
  for (const auto& p : {home / "Projects", sibling / "code", elsewhere.lexically_normal()})
    fs::create_directories(p);
  projects::save_folders(testing::home_data(),
                         {home, home / "Projects", sibling / "code", elsewhere.lexically_normal()});

  // Without a message there is no submission, and so no credentials.
  EXPECT_FALSE(run({}).has_value());
  const auto& w = window();
  EXPECT_EQ(w.layout.title, "pemberlux");
  EXPECT_EQ(w.layout.width, 520);
  EXPECT_EQ(w.layout.height, 602);
  EXPECT_FALSE(w.layout.resizable);
  EXPECT_EQ(w.centered, 1);
  ASSERT_EQ(page().loads.size(), 1u);
  EXPECT_EQ(page().loads[0].base, resources_);
  // The init object is compared as script text, so the order of keys counts: version before
  // folders, path before meta.
  ordered_json init = {{"version", "4.5.6"},
                       {"folders",
                        {{{"path", "~"}, {"meta", ""}},
                         {{"path", "~/Projects"}, {"meta", ""}},
                         {{"path", (sibling / "code").string()}, {"meta", ""}},
                         {{"path", elsewhere.lexically_normal().string()}, {"meta", ""}}}}};
  EXPECT_EQ(page().scripts, std::vector<std::string>{desktop::init_call(init)});
  // These two folders lie beside the temporary home, not in it, so they are removed by hand.
  fs::remove_all(sibling);
  fs::remove_all(elsewhere);
}

TEST_F(OnboardingTest, EachMessageDoesWhatItsActionSays) {
  fs::create_directories(home_.path() / "code");
  desktop_.fakes.chooser->next = (home_.path() / "code").string();
  struct Case {
    std::string body;
    bool ends_run;
    int dashboards_opened;
    int chooser_asked;
    // Picking a folder and signing in each send one script back, while a submission is not
    // answered.
    size_t scripts_after_init;
  } cases[] = {
      {"done", true, 0, 0, 0},
      {R"({"action": "done"})", true, 0, 0, 0},
      {R"({"action": "cancel"})", true, 0, 0, 0},
      {R"({"action": "open_dashboard"})", true, 1, 0, 0},
      {R"({"action": "pick_folder"})", false, 0, 1, 1},
      {login(kPassword), false, 0, 0, 1},
      {submit({"~/code"}), false, 0, 0, 0},
      // Unknown, empty and malformed actions are ignored.
      {R"({"action": "delete_everything"})", false, 0, 0, 0},
      {R"({"email": "x@example.com"})", false, 0, 0, 0},
      {"42", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {"{not json", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Clears the quit flag and the chooser's count for the row. The chooser's prepared answer goes
    // too, so it is set again.
    desktop_.fakes = {};
    desktop_.fakes.chooser->next = (home_.path() / "code").string();
    opener_->opened.clear();
    run({c.body});
    EXPECT_EQ(desktop_.fakes.loop.quit_called, c.ends_run) << c.body;
    EXPECT_EQ(opener_->opened.size(), static_cast<size_t>(c.dashboards_opened)) << c.body;
    EXPECT_EQ(desktop_.fakes.chooser->asked, c.chooser_asked) << c.body;
    EXPECT_EQ(scripts_from(1).size(), c.scripts_after_init) << c.body;
    if (c.dashboards_opened) {
      EXPECT_EQ(opener_->opened[0], "https://dashboard.example");
    }
  }
}

TEST_F(OnboardingTest, SignInAnswersThePageAndTheResultIsWhatWasSubmitted) {
  fs::create_directories(home_.path() / "code");
  // An optional, so that a callback that was not reached can be told from a page that got no
  // answers.
  std::optional<std::vector<std::string>> answers;
  auto result = run({login("wrong"), login(kPassword), submit({"~/code"}), "done"},
                    [&] { answers = scripts_from(1); });
  ASSERT_TRUE(answers);
  // Four messages but two answers: one per sign-in attempt, in order, as the submission and "done"
  // send nothing.
  EXPECT_EQ(*answers, (std::vector<std::string>{
                          desktop::email_result_call(false, WRONG_CREDENTIALS),
                          desktop::email_result_call(true, ""),
                      }));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (cloud::AuthCredentials{kUserId, kEmail}));
  // The returned credentials must equal the stored ones, so a later start finds the same user.
  EXPECT_EQ(cloud::load_credentials(testing::home_data()), result);
  EXPECT_EQ(projects::load_folders(testing::home_data()),
            std::vector<fs::path>{home_.path() / "code"});
  EXPECT_TRUE(log_.has(spdlog::level::info, std::string("Onboarding complete for ") + kEmail));
  // The logged message keeps the email but leaves out the password field that was posted with it.
  EXPECT_TRUE(
      log_.has(spdlog::level::debug,
               std::string("Onboarding action: submit_login {\"email\":\"") + kEmail + "\"}"));
  EXPECT_FALSE(log_.has(spdlog::level::info, "Onboarding cancelled"));
  expect_no_secrets_logged();
  // The closing quote matches how the rejected password would look in logged JSON; the bare word
  // might occur in ordinary text.
  EXPECT_FALSE(log_.contains("wrong\""));
}

TEST_F(OnboardingTest, AnUnreachableBackendIsAConnectionError) {
  auto options = backend_options();
  // Port 1 on the loopback address normally has no listener, so the connection is refused at once,
  // with no outside network involved.
  options.url = "http://127.0.0.1:1";
  account_ = std::make_shared<cloud::Backend>(options);
  std::vector<std::string> answers;
  run({login(kPassword)}, [&] { answers = scripts_from(1); });
  ASSERT_EQ(answers.size(), 1u);
  // Only the fixed start is compared, since the rest of the message comes from the failed
  // connection.
  EXPECT_TRUE(
      answers[0].starts_with("window.dwEmailResult && window.dwEmailResult(false, "
                             "\"Connection error: "))
      << answers[0];
}

TEST_F(OnboardingTest, SubmittedFoldersThatExistReplaceTheList) {
  fs::create_directories(home_.path() / "Projects");
  fs::create_directories(home_.path() / "code");
  projects::save_folders(testing::home_data(), {home_.path() / "code"});
  // ~/gone does not exist, a relative path and a number are no folders.
  run({submit({"~/Projects", "~/gone", "Projects", 7})});
  // The stored "code" folder is gone although it still exists on disk: a submission replaces the
  // list and does not merge into it.
  EXPECT_EQ(projects::load_folders(testing::home_data()),
            std::vector<fs::path>{home_.path() / "Projects"});

  // None exists: the list stays, a picked folder included.
  fs::create_directories(home_.path() / "picked");
  desktop_.fakes = {};
  desktop_.fakes.chooser->next = (home_.path() / "picked").string();
  run({R"({"action": "pick_folder"})", submit({"~/gone"}), submit(ordered_json::array())});
  // "Projects" is left from the first run and "picked" was stored by the picker itself. Neither a
  // submission with only a missing folder nor an empty one clears them.
  EXPECT_EQ(projects::load_folders(testing::home_data()),
            (std::vector<fs::path>{home_.path() / "Projects", home_.path() / "picked"}));
  // Being the last script also shows that the two submissions after it sent nothing to the page.
  EXPECT_EQ(page().scripts.back(), desktop::folder_added_call("~/picked"));
}

TEST_F(OnboardingTest, OnlyDoneOrTheDashboardAfterASubmissionReturnsCredentials) {
  fs::create_directories(home_.path() / "code");
  // A null result and empty credentials differ here: a submission before any sign-in still
  // completes the run and returns a user with empty fields, while a cancel returns nothing.
  struct Case {
    const char* name;
    std::vector<std::string> bodies;
    std::optional<cloud::AuthCredentials> result;
  } cases[] = {
      {"cancel after sign-in and submission",
       {login(kPassword), submit({"~/code"}), R"({"action": "cancel"})"},
       std::nullopt},
      {"done without submission", {login(kPassword), "done"}, std::nullopt},
      {"submission before any sign-in", {submit({"~/code"}), "done"}, cloud::AuthCredentials{}},
      {"dashboard after submission",
       {login(kPassword), submit({"~/code"}), R"({"action": "open_dashboard"})"},
       cloud::AuthCredentials{kUserId, kEmail}},
      {"a message after the end is ignored",
       {login(kPassword), submit({"~/code"}), "done", R"({"action": "cancel"})"},
       cloud::AuthCredentials{kUserId, kEmail}},
  };
  for (const auto& c : cases) {
    desktop_.fakes = {};
    // Keeps a user stored by an earlier row from being read back by the load_credentials check
    // below.
    fs::remove(home_.data_dir() / ".env");
    // The log spans all rows, so the row is judged by how much the count grows.
    const size_t cancelled = log_.count(spdlog::level::info, "Onboarding cancelled");
    EXPECT_EQ(run(c.bodies), c.result) << c.name;
    // A run without a result logs the cancel exactly once, even when it ended with "done" but had
    // no submission.
    EXPECT_EQ(log_.count(spdlog::level::info, "Onboarding cancelled") - cancelled,
              c.result ? 0u : 1u)
        << c.name;
    // The empty user stored by an early submission reads back as nobody.
    if (c.result) {
      EXPECT_EQ(cloud::load_credentials(testing::home_data()).has_value(),
                !c.result->user_id.empty())
          << c.name;
    }
  }
}

TEST_F(OnboardingTest, TheCloseButtonAndAMissingPageCancel) {
  fs::create_directories(home_.path() / "code");
  // Closing the window cancels even after a sign-in and a submission that would have let "done"
  // succeed.
  auto result = run({login(kPassword), submit({"~/code"})}, [&] { window().click_close(); });
  EXPECT_FALSE(result);
  EXPECT_TRUE(desktop_.fakes.loop.quit_called);
  EXPECT_FALSE(window().visible);

  desktop_.fakes = {};
  // Points the next run at a folder without onboarding.html.
  resources_ = home_.path() / "no-pages";
  EXPECT_FALSE(run({}));
  EXPECT_FALSE(desktop_.fakes.loop.ran);  // nothing waits on the empty window
  EXPECT_FALSE(window().visible);
  EXPECT_TRUE(log_.has(spdlog::level::err, "onboarding.html not found at " +
                                               (resources_ / "onboarding.html").string()));
  EXPECT_TRUE(log_.has(spdlog::level::info, "Onboarding cancelled"));
}

// The window's process dies as the UI host reports it: the page fails, then
// the window counts as closed.
TEST_F(OnboardingTest, AWindowWhoseProcessDiesIsACrashNotACancel) {
  struct Case {
    const char* name;
    bool loaded;  // whether the page had loaded when it failed
  } cases[] = {{"before the page loaded", false}, {"after the page loaded", true}};
  for (const auto& c : cases) {
    desktop_.fakes = {};
    const size_t cancelled = log_.count(spdlog::level::info, "Onboarding cancelled");
    desktop_.fakes.loop.while_running = [&] {
      // The stage decides the handler: a page that had not loaded fails through on_load_failed, a
      // loaded one through on_navigation_failed. Both get the same text, which must come out
      // unchanged as the exception's message.
      const auto& h = page().handlers;
      if (c.loaded) page().finish_load();
      (c.loaded ? h.on_navigation_failed
                : h.on_load_failed)("the UI host process ended (killed by SIGKILL)");
      // The close that follows the failure must not turn the crash into a cancel.
      window().click_close();
    };
    try {
      run_onboarding(services());
      // Reached only when the run returns normally, which is the failure here, because a dead
      // window has to end in WindowFailed.
      ADD_FAILURE() << c.name << ": taken as the user's answer";
    } catch (const WindowFailed& e) {
      EXPECT_STREQ(e.what(), "the UI host process ended (killed by SIGKILL)") << c.name;
    }
    EXPECT_TRUE(desktop_.fakes.loop.quit_called) << c.name;
    EXPECT_FALSE(window().visible) << c.name;
    EXPECT_EQ(log_.count(spdlog::level::info, "Onboarding cancelled"), cancelled) << c.name;
  }
}

TEST_F(OnboardingTest, ACancelledPickerAddsNothing) {
  fs::create_directories(home_.path() / "code");
  projects::save_folders(testing::home_data(), {home_.path() / "code"});
  // A null answer stands for a chooser dismissed without a choice.
  desktop_.fakes.chooser->next = std::nullopt;
  run({R"({"action": "pick_folder"})"});
  EXPECT_EQ(desktop_.fakes.chooser->asked, 1);
  // The page hears nothing about the dismissed chooser, and the stored list keeps its one folder.
  EXPECT_EQ(scripts_from(1).size(), 0u);
  EXPECT_EQ(projects::load_folders(testing::home_data()),
            std::vector<fs::path>{home_.path() / "code"});
}

}  // namespace
}  // namespace pemberlux::desktop
