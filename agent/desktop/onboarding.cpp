/*
 * Runs the first-run window on the main loop and returns the signed-in user, or nothing. The page
 * drives it: its messages reach on_message, which starts a sign-in, adds or saves folders, or ends
 * the run through finish. Sign-in happens on a background thread and its outcome comes back by way
 * of the mailbox and the main loop, so controller state is touched on the main thread only. A
 * successful login just remembers the identity; submitting the folders turns it into credentials,
 * and a later closing message ends the run, so the page has to send them in that order.
 */
#include "agent/desktop/onboarding.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "agent/projects/folder_manager.h"
#include "agent/support/log.h"
#include "agent/support/paths.h"

namespace pemberlux::desktop {

namespace {

constexpr auto logger = support::unit_logger<"onboarding">;

// The thread may outlive the controller, so a job must own or share whatever it uses.
void run_detached(std::function<void()> job) {
  std::thread(std::move(job)).detach();
}

}  // namespace

// Trailing slashes on the home are dropped first, so home "/home/ann/" turns "/home/ann/src" into
// "~/src".
std::string abbreviate_home(const std::filesystem::path& path, const std::filesystem::path& home) {
  const std::string p = path.string();
  std::string h = home.string();
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  // With the root as home, every absolute path would count as under it, so nothing is shortened.
  if (h.empty() || h == "/") return p;
  if (p == h) return "~";
  // /home/anna is not under /home/ann.
  if (p.starts_with(h + "/")) return "~" + p.substr(h.size());
  return p;
}

std::filesystem::path expand_home(std::string_view path, const std::filesystem::path& home) {
  // "~other" names another user's home, which is not ours to guess.
  if (path == "~" || path.starts_with("~/")) {
    std::string h = home.string();
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    // Dropping only the tilde keeps the slash: "~/src" becomes "/home/ann/src" when the home is
    // "/home/ann".
    return std::filesystem::path(h + std::string(path.substr(1)));
  }
  return std::filesystem::path(path);
}

std::optional<cloud::AuthCredentials> run_onboarding(OnboardingServices services) {
  // No Dock or application menu to switch on here: the window stands alone.
  std::optional<cloud::AuthCredentials> result;
  {
    detail::OnboardingController controller(std::move(services));
    result = controller.run();
  }
  if (!result) logger()->info("Onboarding cancelled");
  return result;
}

namespace detail {

OnboardingController::OnboardingController(OnboardingServices services)
    : services_(std::move(services)) {
  if (!services_.run_in_background) services_.run_in_background = run_detached;
  platform::WindowLayout layout;
  layout.title = std::string(TITLE);
  layout.width = WIDTH;
  layout.height = HEIGHT;
  layout.min_width = WIDTH;
  layout.min_height = HEIGHT;
  layout.resizable = false;
  window_ = services_.desktop->make_window(layout);
  mailbox_->loop = &services_.desktop->main_loop();

  platform::WebViewHandlers h;
  h.on_message = [this, alive = alive_](const std::string& body) {
    if (!*alive) return;
    auto message = desktop::parse_onboarding_message(body);
    on_message(message.action, message.data);
  };
  h.on_load_finished = [this, alive = alive_] {
    if (*alive) on_html_loaded();
  };
  // A page that fails (its process died) ends the run before the close that
  // follows it could count as the user's cancel.
  h.on_load_failed = h.on_navigation_failed = [this, alive = alive_](const std::string& error) {
    if (!*alive || finished_) return;
    // run tells a failure by a non-empty text, so an empty one is replaced.
    failure_ = error.empty() ? "the page failed" : error;
    finish();
  };
  // The handlers are in place before load_page below, so events of that load reach them; a failure
  // this early is kept in failure_ for run.
  window_->web_view().set_handlers(std::move(h));
  // The close button cancels: start-up must not wait on a window that is gone.
  window_->set_on_close([this, alive = alive_] {
    if (!*alive) return;
    credentials_.reset();
    cancelled_ = true;
    finish();
  });
  window_->center();
  page_found_ =
      desktop::detail::load_page(window_->web_view(), services_.resources, desktop::ONBOARDING_PAGE,
                                 desktop::detail::PageLog::onboarding);
}

OnboardingController::~OnboardingController() {
  *alive_ = false;
  {
    // A sign-in thread holds this lock while it posts, so it either posted already, and the task
    // finds alive_ false, or sees no loop and gives up.
    std::lock_guard guard(mailbox_->lock);
    mailbox_->loop = nullptr;
  }
  window_->set_on_close({});
  window_->hide();
}

std::optional<cloud::AuthCredentials> OnboardingController::run() {
  // An empty window could only be closed: end the run as a cancel at once.
  if (!page_found_) return std::nullopt;
  // Loading began in the constructor and may have failed by now; then the loop is never entered.
  if (failure_.empty()) {
    window_->present();
    running_ = true;
    services_.desktop->main_loop().run();
    running_ = false;
  }
  window_->hide();
  // Tested before the cancel flag, because a close that follows a failure sets that too.
  if (!failure_.empty()) throw WindowFailed(failure_);
  if (!finished_ || cancelled_) return std::nullopt;
  return credentials_;
}

support::ordered_json OnboardingController::init_object() const {
  const auto home = support::home_dir();
  support::ordered_json folders = support::ordered_json::array();
  for (const auto& folder : projects::load_folders(services_.data_dir)) {
    folders.push_back({{"path", abbreviate_home(folder, home)}, {"meta", ""}});
  }
  return {{"version", services_.version}, {"folders", std::move(folders)}};
}

void OnboardingController::on_html_loaded() {
  logger()->debug("Onboarding page loaded — sending init");
  window_->web_view().evaluate_script(desktop::init_call(init_object()));
}

void OnboardingController::on_message(const std::string& action,
                                      const support::ordered_json& data) {
  // The password never reaches a log line.
  support::ordered_json shown = data;
  shown.erase("password");
  logger()->debug("Onboarding action: {} {}", action, desktop::script_json(shown));
  if (finished_) return;
  if (action == "submit_login") {
    handle_login(data);
  } else if (action == "pick_folder") {
    handle_pick_folder();
  } else if (action == "submit_folders") {
    // Does not end the run; the page's later "done" or "open_dashboard" does.
    handle_folders(data);
  } else if (action == "open_dashboard") {
    if (services_.url_opener) {
      // The window closes now: only the log can say it did not open.
      services_.url_opener->open(services_.dashboard_url, [](const std::string& error) {
        logger()->error("Could not open dashboard: {}", error);
      });
    }
    finish();
  } else if (action == "done") {
    finish();
  } else if (action == "cancel") {
    credentials_.reset();
    cancelled_ = true;
    finish();
  }
}

void OnboardingController::handle_login(const support::ordered_json& data) {
  // A missing or non-string field reads as empty instead of throwing on this thread.
  auto text = [&](const char* key) {
    auto it = data.find(key);
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string email = text("email");
  std::string password = text("password");
  // Everything the job uses is copied or shared; self is carried along only to be used on the main
  // thread after the alive test.
  services_.run_in_background([backend = services_.backend, data_dir = services_.data_dir,
                               mailbox = mailbox_, email = std::move(email),
                               password = std::move(password), alive = alive_,
                               self = this]() mutable {
    bool ok = false;
    std::string user_id;
    std::string error;
    try {
      if (!backend) throw std::runtime_error("no backend configured");
      auto credentials = cloud::sign_in(*backend, data_dir, email, password);
      // No credentials without an exception means a refusal; an exception is shown as a connection
      // error instead.
      if (credentials) {
        ok = true;
        user_id = credentials->user_id;
      } else {
        error = std::string(WRONG_CREDENTIALS);
      }
    } catch (const std::exception& e) {
      error = std::string("Connection error: ") + e.what();
    }
    // Held across the test and the post, so the destructor cannot close the mailbox in between.
    std::lock_guard guard(mailbox->lock);
    if (!mailbox->loop) return;
    mailbox->loop->post([=] {
      // Read on the main thread only, where the controller goes.
      if (*alive) self->on_login_result(ok, email, user_id, error);
    });
  });
}

void OnboardingController::on_login_result(bool ok, const std::string& email,
                                           const std::string& user_id, const std::string& error) {
  // Kept until handle_folders builds the credentials; a failed attempt leaves earlier values as
  // they were.
  if (ok) {
    email_ = email;
    user_id_ = user_id;
  }
  window_->web_view().evaluate_script(desktop::email_result_call(ok, error));
}

void OnboardingController::handle_pick_folder() {
  auto chosen = projects::pick_folder_dialog(services_.desktop->folder_chooser().get());
  if (!chosen) return;
  projects::add_folder(services_.data_dir, *chosen);
  window_->web_view().evaluate_script(
      desktop::folder_added_call(abbreviate_home(*chosen, support::home_dir())));
}

void OnboardingController::handle_folders(const support::ordered_json& data) {
  const auto home = support::home_dir();
  std::vector<std::filesystem::path> kept;
  if (auto it = data.find("folders"); it != data.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (!entry.is_string()) continue;
      // The page is shown shortened paths, so they are expanded before testing: an existing
      // "~/src" is kept, a bare "src" is dropped.
      const auto path = expand_home(entry.get<std::string>(), home);
      std::error_code ec;
      // A relative path would name a folder under wherever the agent started.
      if (path.is_absolute() && std::filesystem::exists(path, ec)) kept.push_back(path);
    }
  }
  if (!kept.empty()) projects::save_folders(services_.data_dir, kept);

  // Set before the save, so a failed write is logged and the run can still return the user.
  credentials_ = cloud::AuthCredentials{user_id_, email_};
  try {
    cloud::save_credentials(services_.data_dir, *credentials_);
  } catch (const std::exception& e) {
    support::failure(logger(), spdlog::level::err, "Could not store the credentials", e);
    return;
  }
  logger()->info("Onboarding complete for {}", email_);
}

void OnboardingController::finish() {
  if (finished_) return;
  finished_ = true;
  // The page can fail before run enters the loop, when there is nothing to quit.
  if (running_) services_.desktop->main_loop().quit();
  window_->hide();
}

}  // namespace detail

}  // namespace pemberlux::desktop
