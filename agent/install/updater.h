#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "agent/install/manifest.h"
#include "agent/platform/settings.h"
#include "agent/support/process.h"

// Self-update: reads the manifest `latest.json` under DASHBOARD_URL, and on
// request downloads the package named there, proves it (SHA-256 and an
// Ed25519 signature over the checksum text), puts it in place of the running
// package folder with a backup beside it, and relaunches through a script.
namespace pemberlux::install {

// Where a failed install sends the user (no scheme, as it is shown).
inline constexpr std::string_view DOWNLOAD_PAGE = "pemberlux.com/download";

// Posts one notification (title, subtitle, body, category): the notifications
// unit's poster. Called from any thread.
using Notifier = std::function<void(const std::string& title, const std::string& subtitle,
                                    const std::string& body, const std::string& category)>;

// What the updater takes from the settings: fixed for an updater's life.
struct Settings {
  std::string version;        // the running program's
  std::string dashboard_url;  // where `latest.json` is
  std::string public_key;     // Ed25519, Base64: signs every package
  // Taken from what start-up read.
  static Settings from(const platform::Settings& settings);
};

// One updater for the process, built at start with what it needs from its
// surroundings. Copies share one HTTP client and runner; an install worker
// keeps its own copy, so the updater may go before the worker ends.
class Updater {
 public:
  // `settings`: version, manifest place and key. `executable`: the running program
  // (support::running_executable() in the agent); the package folder around it is what an install
  // replaces, and without one (the source tree) nothing is. `notifier` posts the update notices;
  // empty, they are only logged.
  Updater(Settings settings, std::optional<std::filesystem::path> executable, Notifier notifier,
          std::shared_ptr<support::ProcessRunner> runner =
              std::make_shared<support::SystemProcessRunner>());

  // Reads the manifest (10 s at most). An update newer than the running version is
  // returned and announced with a notification; anything else, failures
  // included, gives nothing. Blocks; any thread; never throws.
  std::optional<UpdateInfo> check_for_update() const;
  // The same check, but a failure is thrown with what went wrong (the tray
  // shows it).
  std::optional<UpdateInfo> find_update() const;

  // Starts the install on a detached worker thread and returns at once. The
  // callbacks run on that thread: progress (0..100), ready when the new
  // package is in place, error with the failure text. Not packaged (run from
  // the source tree), the update's address opens in the browser instead and
  // no callback but progress runs.
  void download_and_apply(const UpdateInfo& info, std::function<void(int)> on_progress = {},
                          std::function<void()> on_ready = {},
                          std::function<void(const std::string&)> on_error = {}) const;

  // The whole install on the caller's thread (the worker's body); a failure
  // is logged, announced and handed to `on_error`, never thrown.
  void run_install(const UpdateInfo& info, const std::function<void(int)>& on_progress,
                   const std::function<void()>& on_ready,
                   const std::function<void(const std::string&)>& on_error) const;

  // Starts the script that waits for this process to end and then starts the
  // installed package's program. Returns at once; does nothing from the
  // source tree. Any thread.
  void relaunch() const;

  // Whether the system's package manager installed the running copy: then
  // updates are announced with install::UPDATE_NOTE and never installed.
  bool installed_by_package_manager() const;

  // `pemberlux update [check|install]` in a terminal: reports on `out`,
  // installs in the foreground (a running agent keeps its version until
  // restarted). Gives the exit status: 0, 1 when the check or the install
  // failed or the package manager owns the copy, 2 for another action.
  int command(std::string_view action, std::ostream& out) const;

 private:
  // The install with its progress on `out`; the command's exit status.
  int install_in_terminal(const UpdateInfo& info, std::ostream& out) const;

  struct Parts;
  std::shared_ptr<Parts> parts_;
};

}  // namespace pemberlux::install
