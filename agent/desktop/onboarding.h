#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent/cloud/auth.h"
#include "agent/desktop/web_panels.h"
#include "agent/platform/desktop.h"
#include "agent/platform/settings.h"
#include "agent/platform/url_opener.h"
#include "agent/support/json_text.h"
#include "agent/support/paths.h"

// The first-run window: sign-in with the dashboard account and the choice of
// folders to watch, before anything else of the desktop exists.
namespace pemberlux::desktop {

inline constexpr std::string_view TITLE = "pemberlux";
inline constexpr int WIDTH = 520;
inline constexpr int HEIGHT = 602;

inline constexpr std::string_view WRONG_CREDENTIALS =
    "Wrong email or password. Use your dashboard login.";

struct OnboardingServices {
  platform::Desktop* desktop = nullptr;  // required; outlives the run
  // The account signed in to; required for "submit_login".
  std::shared_ptr<cloud::Backend> backend;
  // Opens the dashboard; empty: "open_dashboard" only ends the run.
  std::shared_ptr<platform::UrlOpener> url_opener;
  std::filesystem::path resources = desktop::default_resource_dir();
  // Shown on the pages; the dashboard the pages open.
  std::string version{platform::FALLBACK_VERSION};
  std::string dashboard_url{platform::DEFAULT_DASHBOARD_URL};
  // Where the folder list and the credentials are kept.
  support::DataDir data_dir = support::DataDir::of_home();
  // Runs a sign-in attempt on a thread that does not hold the process;
  // tests run it inline.
  std::function<void(std::function<void()>)> run_in_background;
};

// The window's process or page failed before the user ended the run: not a
// cancel.
struct WindowFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Shows the window and blocks the main thread until the page ends the run
// (or the window is closed, which cancels). The signed-in user, or nothing
// when the user cancelled; throws WindowFailed when the window failed.
std::optional<cloud::AuthCredentials> run_onboarding(OnboardingServices services);

// `path` with the home folder written "~" (only the home itself or a path
// under it).
std::string abbreviate_home(const std::filesystem::path& path, const std::filesystem::path& home);
// A leading "~" (alone or before "/") replaced by the home folder.
std::filesystem::path expand_home(std::string_view path, const std::filesystem::path& home);

namespace detail {

// One run of the window. Main thread only, except where said.
class OnboardingController {
 public:
  // Builds the window (centred, not shown) and starts loading its page.
  explicit OnboardingController(OnboardingServices services);
  ~OnboardingController();
  OnboardingController(const OnboardingController&) = delete;
  OnboardingController& operator=(const OnboardingController&) = delete;

  // Shows the window and runs the loop until the run ends; its result. A run
  // that ended any other way than by the page's "done" or "open_dashboard"
  // (a closed window, a missing page, the loop quit from outside) gives
  // nothing; one whose page failed (its process died) throws WindowFailed.
  std::optional<cloud::AuthCredentials> run();

  // The object sent to the page once it has loaded.
  support::ordered_json init_object() const;

 private:
  // Hands sign-in outcomes from their threads to the main thread; closed
  // when the controller goes.
  struct Mailbox {
    std::mutex lock;
    platform::MainLoop* loop = nullptr;
  };

  void on_message(const std::string& action, const support::ordered_json& data);
  void on_html_loaded();
  void handle_login(const support::ordered_json& data);
  void on_login_result(bool ok, const std::string& email, const std::string& user_id,
                       const std::string& error);
  void handle_pick_folder();
  void handle_folders(const support::ordered_json& data);
  void finish();

  OnboardingServices services_;
  std::optional<cloud::AuthCredentials> credentials_;
  std::string email_;
  std::string user_id_;
  std::unique_ptr<platform::Window> window_;
  bool page_found_ = false;
  bool running_ = false;
  bool finished_ = false;  // ended by the page's "done", "open_dashboard" or "cancel"
  bool cancelled_ = false;
  std::string failure_;  // why the page failed, when it did
  const std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  // Cleared when the controller goes, for outcomes already posted.
  const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace detail

}  // namespace pemberlux::desktop
