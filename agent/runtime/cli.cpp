/*
 * Turns one command line into either the agent itself or a single short command, and returns the
 * exit status. The parser fills one Arguments value; run() then opens the log, reads the settings
 * and calls run_agent when no subcommand was given, or dispatch otherwise. Commands meant for a
 * live agent send it a JSON request through runtime::request and take an empty reply to mean that
 * nobody answered. The statuses chosen here are 0 for success, 1 for a failed command and 2 for
 * wrong usage.
 */
#include "agent/runtime/cli.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "agent/cloud/auth.h"
#include "agent/desktop/notifications.h"
#include "agent/install/startup_manager.h"
#include "agent/install/updater.h"
#include "agent/platform/linux/shell_integration.h"
#include "agent/projects/folder_manager.h"
#include "agent/runtime/cli_docs.h"
#include "agent/runtime/cli_output.h"
#include "agent/runtime/control.h"
#include "agent/runtime/env_file.h"
#include "agent/support/log.h"
#include "agent/support/package.h"
#include "agent/support/paths.h"
#include "agent/support/text.h"
#include "agent/tracking/idle_setting.h"

namespace pemberlux::runtime {

namespace {

constexpr auto logger = support::unit_logger<"main">;

// Opens the log before a command does any work of its own. Commands print
// their own results, so their log lines go to the file only.
bool open_log(const support::DataDir& dir, bool to_stderr) {
  try {
    // The log is set up before secure() runs, so the warnings about narrowed permissions have
    // somewhere to go.
    support::setup(dir.log(), to_stderr);
    const support::Narrowed narrowed = dir.secure();
    if (narrowed.folder) {
      logger()->warn("The data folder {} was open to other users — set to 0700",
                     dir.root().string());
    }
    for (const auto& name : narrowed.files) {
      logger()->warn("{} was open to other users — set to 0600", name);
    }
    return true;
  } catch (const std::exception& e) {
    // Goes to stderr because the log may be the very thing that failed; run() then ends with 1.
    std::cerr << "pemberlux: cannot open the data folder: " << e.what() << "\n";
    return false;
  }
}

bool reply_ok(const std::optional<support::ordered_json>& reply) {
  // The object test must come before the lookup, because asking anything but an object for a key
  // throws. A missing "ok" counts as false.
  return reply && reply->is_object() && reply->value("ok", false);
}

std::string reply_error(const std::optional<support::ordered_json>& reply) {
  // Keeps "nothing usable came back" apart from "the agent refused". A refusal without a textual
  // "error" still yields a word, so callers can append the result to their message as it is.
  if (!reply || !reply->is_object()) return "no answer";
  const auto it = reply->find("error");
  return it != reply->end() && it->is_string() ? it->get<std::string>() : "failed";
}

int login_command(const support::DataDir& dir, const platform::Settings& settings,
                  std::string email, bool password_stdin) {
  if (email.empty()) {
    // Standard input carries the password here, so prompting for the address would take the
    // password line as the e-mail.
    if (password_stdin) {
      std::cerr << "pemberlux login: --email is needed with --password-stdin\n";
      return 2;
    }
    std::cout << "E-mail: " << std::flush;
    // End of input or a bare Enter leaves the address empty, which the next check turns into
    // status 2.
    std::getline(std::cin, email);
    email = std::string(support::trim(email));
  }
  if (email.empty()) {
    std::cerr << "pemberlux login: an e-mail address is needed\n";
    return 2;
  }
  std::optional<std::string> password = password_stdin ? std::optional(read_password_line(std::cin))
                                                       : read_password_from_terminal("Password: ");
  if (!password) {
    std::cerr << "pemberlux login: no terminal to read the password from; use --password-stdin\n";
    return 2;
  }
  std::optional<cloud::AuthCredentials> credentials;
  try {
    cloud::Backend backend(cloud::Backend::from_settings(settings, dir));
    // Three outcomes are possible: credentials, an empty optional for a wrong address or password,
    // or an exception. InvalidCredentials brings its own text to show, while other exceptions are
    // presented as connection trouble.
    credentials = cloud::sign_in(backend, dir, email, *password);
  } catch (const cloud::InvalidCredentials& e) {
    std::fill(password->begin(), password->end(), '\0');
    std::cerr << "pemberlux login: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::fill(password->begin(), password->end(), '\0');
    std::cerr << "Connection error: " << e.what() << "\n";
    return 1;
  }
  std::fill(password->begin(), password->end(), '\0');
  if (!credentials) {
    std::cerr << "Wrong email or password. Use your dashboard login.\n";
    return 1;
  }
  std::cout << "Signed in as " << email << "\n";
  // The agent is another process and has to be told. No answer is not an error: the sign-in has
  // succeeded with or without a running agent, so the status stays 0.
  if (reply_ok(runtime::request(dir, {{"cmd", "credentials-changed"}}))) {
    std::cout << "The running agent uploads from its next cycle.\n";
  }
  return 0;
}

int logout_command(const support::DataDir& dir, const platform::Settings& settings) {
  if (reply_ok(runtime::request(dir, {{"cmd", "quit"}}))) {
    std::cout << "Stopping the running agent…\n";
    // Sign out only once it has stopped, so it makes no call with the
    // session being revoked.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool stopped = false;
    // The instance lock can be taken only after the agent has let go of it, which is how its end
    // is noticed. The lock won here is a temporary that goes away with the condition. Each attempt
    // comes before the clock test, so one last try is made after the final sleep.
    while (!(stopped = runtime::InstanceLock::acquire(dir).has_value()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!stopped) std::cerr << "pemberlux logout: the agent did not stop; signing out anyway\n";
  }
  cloud::Backend backend(cloud::Backend::from_settings(settings, dir));
  const auto result = runtime::sign_out(backend, dir);
  // Only a local failure makes the command fail. When just the backend could not be told, the user
  // still sees "Signed out." with a note on stderr, and the status is 0.
  if (result.local_failure) {
    std::cerr << "pemberlux logout: " << *result.local_failure << "\n";
    return 1;
  }
  std::cout << "Signed out.\n";
  if (result.backend_failure) {
    std::cerr << "pemberlux logout: the backend could not be told (" << *result.backend_failure
              << "); the session ends there when it expires\n";
  }
  return 0;
}

int status_command(const support::DataDir& dir, const platform::Settings& settings, bool json,
                   const std::string& format) {
  auto reply = runtime::request(dir, {{"cmd", "status"}});
  // An empty reply can mean a stopped agent or one whose socket is out of reach, and the pid
  // lookup tells them apart. Only the first case may go on to the offline status.
  if (!reply) {
    if (auto pid = runtime::running_agent_pid(dir)) {
      // Running but out of reach: never report it as stopped.
      std::error_code ec;
      const auto sock = runtime::socket_path(dir);
      // The pid is printed only when it is positive. The is_directory overload with an error code
      // cannot throw on a file system error and so lose this message.
      std::cerr << "pemberlux status: the agent is running"
                << (*pid > 0 ? " (pid " + std::to_string(*pid) + ")" : std::string())
                << " but does not answer on " << sock.string()
                << (std::filesystem::is_directory(sock, ec) ? ": a folder is in the way" : "")
                << "\n";
      return 1;
    }
  }
  // The agent's own status if it sent one, otherwise one built from the data folder at the current
  // time. Both pass through the same rendering below, so the two need the same shape.
  const support::ordered_json status =
      reply_ok(reply) && reply->contains("status")
          ? (*reply)["status"]
          : offline_status(dir, settings.agent_version, support::system_clock()->now());
  // A template wins over --json when both are given, and an empty one counts as none. One that
  // render_format rejects is wrong usage, hence 2 and not 1.
  if (!format.empty()) {
    try {
      std::cout << render_format(format, status) << "\n";
    } catch (const std::invalid_argument& e) {
      std::cerr << "pemberlux status: " << e.what() << "\n";
      return 2;
    }
    return 0;
  }
  if (json) {
    std::cout << status.dump(2) << "\n";
  } else {
    std::cout << render_status_text(status);
  }
  return 0;
}

// Tells a running agent which folders to watch now, as the menu bar would.
void restart_watcher(const support::DataDir& dir,
                     const std::vector<std::filesystem::path>& folders) {
  support::ordered_json list = support::ordered_json::array();
  // Callers pass the whole enabled list, reloaded after their change, not just the folder that
  // changed.
  for (const auto& f : folders) list.push_back(f.string());
  auto reply = runtime::request(dir, {{"cmd", "folders-changed"}, {"folders", list}});
  // No reply prints nothing, because the stored list has already changed and no agent needs
  // telling. A refusal is reported, but folders_command still returns 0.
  if (reply_ok(reply)) {
    std::cout << "The running agent now watches " << folders.size() << " folder(s).\n";
  } else if (reply) {
    std::cerr << "pemberlux folders: the running agent did not restart its watcher: "
              << reply_error(reply) << "\n";
  }
}

int folders_command(const support::DataDir& dir, const std::string& action,
                    const std::string& path_text) {
  if (action == "list") {
    // A disabled folder stays in the watched list and is only marked, so the two are loaded
    // separately and matched by exact path text.
    const auto folders = projects::load_folders(dir);
    const auto off = projects::load_disabled(dir);
    if (folders.empty()) std::cout << "No watched folders.\n";
    for (const auto& f : folders) {
      std::cout << f.string() << (off.count(f.string()) ? "  (disabled)" : "") << "\n";
    }
    return 0;
  }
  if (path_text.empty()) {
    std::cerr << "pemberlux folders " << action << ": a folder is needed\n";
    return 2;
  }
  // The path ends up in the JSON request of restart_watcher, and JSON text is UTF-8. Checking
  // before any change leaves the stored lists untouched when the path is refused.
  if (!support::is_valid_utf8(path_text)) {
    std::cerr << "pemberlux folders " << action
              << ": the folder's path is not valid UTF-8; rename the folder first\n";
    return 1;
  }
  // A relative path counts from this command's working directory, which the agent need not share:
  // in /home/me, src becomes /home/me/src. The folder need not exist for this, so one already
  // deleted from disk can still be removed or disabled.
  const std::filesystem::path folder = std::filesystem::absolute(path_text);
  if (action == "add") {
    if (!std::filesystem::is_directory(folder)) {
      std::cerr << "pemberlux folders add: no such folder: " << folder.string() << "\n";
      return 1;
    }
    projects::add_folder(dir, folder);
    restart_watcher(dir, projects::load_enabled_folders(dir));
  } else if (action == "remove") {
    projects::remove_folder(dir, folder);
    restart_watcher(dir, projects::load_enabled_folders(dir));
  } else {
    // Only enable and disable get here, because the parser accepts no other action; the comparison
    // gives true for the first and false for the second.
    projects::set_folder_enabled(dir, folder, action == "enable");
    restart_watcher(dir, projects::load_enabled_folders(dir));
  }
  return 0;
}

// Sends a command without arguments and turns the reply into a status. It serves pause, resume,
// open, settings and report --open; the last three are about a window, so only the first two print
// a confirmation.
int steer_command(const support::DataDir& dir, const std::string& cmd) {
  auto reply = runtime::request(dir, {{"cmd", cmd}});
  if (!reply) {
    std::cerr << "Pemberlux is not running.\n";
    return 1;
  }
  if (!reply_ok(reply)) {
    std::cerr << "pemberlux " << cmd << ": " << reply_error(reply) << "\n";
    return 1;
  }
  if (cmd == "pause") std::cout << "Tracking paused.\n";
  if (cmd == "resume") std::cout << "Tracking resumed.\n";
  return 0;
}

// `pemberlux config [idle-timeout [N] | theme [light|dark|auto]]`.
int config_command(const support::DataDir& dir, const std::string& key, const std::string& value) {
  // No key shows both settings, so an empty key falls through to the theme block, while
  // idle-timeout alone returns here.
  if (key.empty() || (key == "idle-timeout" && value.empty())) {
    // The value comes in seconds and is shown in whole minutes, rounded down: 600 gives 10, and so
    // would 659.
    std::cout << "idle-timeout  " << tracking::get_idle_timeout_seconds(dir) / 60 << " minutes\n";
    if (!key.empty()) return 0;
  }
  if (key.empty() || (key == "theme" && value.empty())) {
    auto reply = runtime::request(dir, {{"cmd", "config"}});
    const std::string theme = reply_ok(reply) && reply->contains("theme")
                                  ? (*reply)["theme"].get<std::string>()
                                  : std::string("auto");
    std::cout << "theme         " << theme << "\n";
    return 0;
  }
  if (key == "idle-timeout") {
    int minutes = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), minutes);
    // Both tests are needed. For 10m, from_chars reads 10 without an error but stops short of the
    // end; abc or a number too large for int sets ec. Nothing is stored in either case.
    if (ec != std::errc() || end != value.data() + value.size()) {
      std::cerr << "pemberlux config idle-timeout: a whole number of minutes (3 to 30) is needed\n";
      return 2;
    }
    // The setter returns what it stored, which can differ from the number asked for; that adds a
    // note but is no failure. Storing comes before the settings-changed request, or the agent
    // could read the old value.
    const int stored = tracking::set_idle_timeout_minutes(dir, minutes);
    std::cout << "Idle timeout: " << stored << " minutes";
    if (stored != minutes) {
      std::cout << " (" << minutes << " is outside " << tracking::IDLE_TIMEOUT_MIN_MINUTES << " to "
                << tracking::IDLE_TIMEOUT_MAX_MINUTES << " minutes)";
    }
    std::cout << ".\n";
    runtime::request(dir, {{"cmd", "settings-changed"}});  // a running agent reads it at once
    return 0;
  }
  // The parser checks only the key, since the allowed values depend on it, so the theme's values
  // are checked here before the agent is asked.
  if (value != "light" && value != "dark" && value != "auto") {
    std::cerr << "pemberlux config theme: light, dark or auto\n";
    return 2;
  }
  // Unlike the idle timeout, nothing is stored by this command itself, so without a running agent
  // it fails.
  auto reply = runtime::request(dir, {{"cmd", "theme"}, {"theme", value}});
  if (!reply) {
    std::cerr << "Pemberlux is not running (the theme is the running agent's).\n";
    return 1;
  }
  if (!reply_ok(reply)) {
    std::cerr << "pemberlux config theme: " << reply_error(reply) << "\n";
    return 1;
  }
  std::cout << "Theme: " << value << ".\n";
  return 0;
}

bool display_present() {
  // Only whether one of the variables is set counts; no connection to a display is tried.
  return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
}

int run_agent(const support::DataDir& dir, const platform::Settings& settings, bool headless,
              const runtime::MakeEnv& make_env, const runtime::LoadDesktop& load_desktop) {
  // Before any thread exists, so every thread inherits the mask and the
  // stop signals reach only the agent's ordered end.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  // A blocked signal stays pending instead of ending the process, so Ctrl+C or a service stop
  // takes effect only through code that waits for these three.
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, s);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A peer that hangs up (a control client, a server mid-reply) is an
  // error for that call, never the end of the agent.
  ::signal(SIGPIPE, SIG_IGN);
  // No display to post to: notifications become log lines.
  return runtime::run({.data_dir = dir,
                       .settings = settings,
                       .headless = headless || !display_present(),
                       .make_env = make_env,
                       .load_desktop = load_desktop});
}

}  // namespace

namespace {

// What the command line asked for.
struct Arguments {
  // The parser writes into these fields by reference, so the value must stay where it is until
  // parsing is done.
  bool show_version = false;
  bool headless = false;
  std::string email;
  bool password_stdin = false;
  bool status_json = false;
  std::string status_format;
  runtime::ReportOptions report_options;
  bool report_open = false;
  // The defaults of the action words give the bare commands their meaning: folders lists,
  // autostart shows the status and update only checks.
  std::string folders_action = "list";
  std::string folders_path;
  std::string autostart_action = "status";
  std::string update_action = "check";
  std::string config_key;
  std::string config_value;
  std::string completion_shell;
  // Set by declare() and owned by the CLI::App; they hold no valid pointer before that. After the
  // parse, parsed() on each tells whether it was given.
  CLI::App *completions, *man_page;
  CLI::App *login, *logout, *status, *report, *folders, *pause, *resume, *autostart, *update, *open,
      *settings, *config, *desktop_setup;
};

void declare(CLI::App& app, Arguments& a) {
  // None or one: no subcommand means running the agent, and a second one is refused.
  app.require_subcommand(0, 1);
  app.add_flag("-V,--version", a.show_version, "Print the agent's version and exit");
  app.add_flag("--headless", a.headless,
               "Run without any desktop service: notifications go to the log");

  a.login = app.add_subcommand("login", "Sign in to upload your coding time");
  a.login->add_option("--email", a.email, "Your dashboard e-mail address");
  a.login->add_flag("--password-stdin", a.password_stdin,
                    "Read the password from standard input instead of the terminal");

  a.logout = app.add_subcommand("logout", "Sign out and stop the running agent");

  a.status = app.add_subcommand("status", "Show what is being tracked now and today");
  a.status->add_flag("--json", a.status_json, "Print the status as JSON");
  a.status->add_option("--format", a.status_format,
                       "A template such as '{project} {elapsed}' for status bars");

  a.report = app.add_subcommand("report", "Time per project over the last days");
  auto& r = a.report_options;
  // --days and the pair --from/--to are two ways to give the range, so mixing them is a parse
  // error and ends with 2.
  auto* days = a.report->add_option("--days", r.days, "How many days back (default 7)");
  a.report->add_option("--from", r.from, "First local day, YYYY-MM-DD (instead of --days)")
      ->excludes(days);
  a.report->add_option("--to", r.to, "Last local day, YYYY-MM-DD (default today)")->excludes(days);
  auto* json = a.report->add_flag("--json", r.json, "Print the report as JSON");
  a.report->add_flag("--csv", r.csv, "Print one CSV line per session")->excludes(json);
  a.report->add_flag("--open", a.report_open, "Show the running agent's report window");

  a.folders = app.add_subcommand("folders", "List or change the watched folders");
  // The completion scripts read the allowed words back out of this check through choices(), so a
  // word added here is offered by the shells too. It also needs a branch in folders_command, where
  // an unknown word would act as disable.
  a.folders->add_option("action", a.folders_action, "list | add | remove | enable | disable")
      ->check(CLI::IsMember({"list", "add", "remove", "enable", "disable"}));
  a.folders->add_option("path", a.folders_path, "The folder to change");

  a.pause = app.add_subcommand("pause", "Pause tracking in the running agent");
  a.resume = app.add_subcommand("resume", "Resume tracking in the running agent");

  a.open = app.add_subcommand("open", "Show the running agent's panel (where no tray shows it)");
  a.settings = app.add_subcommand("settings", "Show the running agent's settings window");

  a.config = app.add_subcommand("config", "Show or change a setting: idle-timeout, theme");
  a.config->add_option("key", a.config_key, "idle-timeout | theme")
      ->check(CLI::IsMember({"idle-timeout", "theme"}));
  a.config->add_option("value", a.config_value, "minutes (3 to 30) | light, dark or auto");

  a.autostart = app.add_subcommand("autostart", "Start Pemberlux at login: on, off or status");
  a.autostart->add_option("action", a.autostart_action, "on | off | status")
      ->check(CLI::IsMember({"on", "off", "status"}));

  a.update = app.add_subcommand("update", "Look for a newer version, or install it");
  a.update->add_option("action", a.update_action, "check | install")
      ->check(CLI::IsMember({"check", "install"}));

  a.desktop_setup = app.add_subcommand(
      "desktop-setup",
      "Install the GNOME Shell extension that tells which application is in front");

  // For the packages, which ship their output; hidden from --help.
  a.completions = app.add_subcommand("completions", "Print the completion script for a shell");
  a.completions->add_option("shell", a.completion_shell, "bash | zsh | fish")
      ->required()
      ->check(CLI::IsMember({"bash", "zsh", "fish"}));
  // An empty group hides a command from the help, and visible_subcommands() goes by the same mark
  // to keep it out of the manual and the completions.
  a.completions->group("");
  a.man_page = app.add_subcommand("man-page", "Print the manual page pemberlux(1)");
  a.man_page->group("");
}

// make_env may be empty, and calling an empty function would throw, so the environment then
// carries the settings alone.
int update_command(const platform::Settings& settings, const std::string& action,
                   const runtime::MakeEnv& make_env) {
  // The notices go where the agent's would: the desktop, else the log.
  const platform::Env env =
      make_env ? make_env(settings, !display_present()) : platform::Env{.settings = settings};
  // Shared with the callback that the updater is given, so the notifications live as long as that
  // callback can be called.
  auto notices =
      std::make_shared<desktop::Notifications>(env.notification_center, env.sign_in_hint);
  const install::Updater updater(
      install::Settings::from(settings), support::running_executable(),
      [notices](const std::string& title, const std::string& subtitle, const std::string& body,
                const std::string& category) { notices->send(title, subtitle, body, category); });
  return updater.command(action, std::cout);
}

// Runs the one subcommand given; its exit status.
int dispatch(const support::DataDir& dir, const platform::Settings& settings, const Arguments& a,
             const runtime::MakeEnv& make_env) {
  // At most one subcommand is parsed, so the order of these tests matters in one place: report
  // --open must come before plain report, which would print to the terminal instead.
  if (a.login->parsed()) return login_command(dir, settings, a.email, a.password_stdin);
  if (a.logout->parsed()) return logout_command(dir, settings);
  if (a.status->parsed()) return status_command(dir, settings, a.status_json, a.status_format);
  if (a.report->parsed() && a.report_open) return steer_command(dir, "report");
  if (a.report->parsed()) {
    return report_command(dir.store(), a.report_options, std::cout, std::cerr,
                          support::system_clock()->now());
  }
  if (a.folders->parsed()) return folders_command(dir, a.folders_action, a.folders_path);
  if (a.pause->parsed()) return steer_command(dir, "pause");
  if (a.resume->parsed()) return steer_command(dir, "resume");
  if (a.open->parsed()) return steer_command(dir, "open");
  if (a.settings->parsed()) return steer_command(dir, "settings");
  if (a.config->parsed()) return config_command(dir, a.config_key, a.config_value);
  if (a.autostart->parsed()) {
    return install::command(a.autostart_action, std::cout, support::running_executable());
  }
  if (a.update->parsed()) return update_command(settings, a.update_action, make_env);
  if (a.desktop_setup->parsed()) return shell::desktop_setup_command(std::cout, std::cerr);
  // Each visible subcommand has returned by now, and run() answers completions and man-page
  // itself. A new subcommand without a line above would end here silently with 0.
  return 0;
}

}  // namespace

int run(int argc, char** argv, const runtime::MakeEnv& make_env,
        const runtime::LoadDesktop& load_desktop) {
  CLI::App app{
      "Pemberlux — automatic coding-time tracker.\n"
      "Without a command, runs the tracking agent in the foreground."};
  Arguments args;
  declare(app, args);
  try {
    // A request for help arrives as a ParseError too, but with exit code 0, which is kept. The
    // exit() call in the handler also prints the help or error text.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // The parser has codes of its own; wrong usage is 2 here.
    return app.exit(e) == 0 ? 0 : 2;
  }

  // The one place the data folder is derived from HOME.
  const support::DataDir dir = support::DataDir::of_home();
  // Answered before the log is opened and the settings are read, because the script depends on the
  // parser alone.
  if (args.completions->parsed()) {
    std::cout << runtime::completion_script(app, args.completion_shell);
    return 0;
  }
  // The version comes from the settings, so they are read, but the log stays unopened. The flag
  // wins over an ordinary subcommand: pemberlux -V status prints only the version.
  if (args.show_version || args.man_page->parsed()) {
    const platform::Settings settings = runtime::read_settings(dir);
    if (args.show_version) {
      std::cout << settings.agent_version << "\n";
    } else {
      std::cout << runtime::man_page(app, settings.agent_version);
    }
    return 0;
  }
  // The log first, so that what is wrong with .env is written down; its
  // threshold again once .env may have set it. Commands print their own
  // results, so their lines go to the file only.
  const bool agent = app.get_subcommands().empty();
  if (!open_log(dir, agent)) return 1;
  const platform::Settings settings = runtime::read_settings(dir);
  support::set_level_from_environment();
  if (agent) {
    try {
      return run_agent(dir, settings, args.headless, make_env, load_desktop);
    } catch (...) {
      // Catches everything, also what is not a std::exception, so that the log gets a line before
      // the process ends.
      support::failure(logger(), spdlog::level::err, "Unhandled exception — agent crashed",
                       std::current_exception());
      return 1;
    }
  }
  try {
    return dispatch(dir, settings, args, make_env);
  } catch (const std::exception& e) {
    // Logged and printed, since a command's log lines do not reach the terminal.
    support::failure(logger(), spdlog::level::err, "Command failed", e);
    std::cerr << "pemberlux: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace pemberlux::runtime
