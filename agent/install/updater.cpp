/*
 * Runs the self-update from the check to the relaunch. find_update reads the manifest and posts a
 * notice; run_install then downloads, proves and installs the package, in that order, and cleans
 * up afterwards. The same run_install serves the background worker of download_and_apply and the
 * terminal command, which differ in their callbacks. Copies of an Updater share one Parts with the
 * settings, the HTTP client and the process runner. A copy owned by a package manager is announced
 * but not installed.
 */
#include "agent/install/updater.h"

#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <thread>

#include "agent/install/download.h"
#include "agent/install/install.h"
#include "agent/install/relaunch.h"
#include "agent/install/system_package.h"
#include "agent/install/verify.h"
#include "agent/support/http_client.h"
#include "agent/support/log.h"
#include "agent/support/process.h"

namespace pemberlux::install {

namespace fs = std::filesystem;

namespace {

// The notification category without buttons.
constexpr std::string_view kCategory = "SESSION_PAUSED";

constexpr auto logger = support::unit_logger<"updater">;

[[noreturn]] void fail(const std::string& text) {
  throw std::runtime_error(text);
}

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    // Steps over one lead byte, then over its continuation bytes (10xxxxxx), so the cut never
    // splits a character: two characters of "é1x" are three bytes.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

// The checksum, then the signature over the checksum's text; throws the
// text the user sees.
void prove(const fs::path& download, const UpdateInfo& info, const std::string& public_key) {
  logger()->info("Verifying SHA-256…");
  std::string actual = detail::sha256_file(download);
  // Must come before the signature check. The signature covers the checksum's text, not the file,
  // so it speaks for the downloaded bytes only once that text is known to match them.
  if (actual != info.sha256) {
    fail("SHA-256 mismatch — expected " + first_chars(info.sha256, 16) + "… got " +
         actual.substr(0, 16) + "…");
  }
  logger()->info("SHA-256 OK");

  logger()->info("Verifying Ed25519 signature…");
  try {
    detail::verify_ed25519(public_key, info.signature, info.sha256);
  } catch (const std::exception& e) {
    // The detailed reason goes to the log; the user gets the fixed text thrown below.
    logger()->error("Signature verification failed: {}", e.what());
    fail("Ed25519 signature invalid — aborting");
  }
  logger()->info("Signature OK");
}

}  // namespace

// Shared by every copy; an install worker's copy keeps it alive.
struct Updater::Parts {
  Settings settings;
  std::optional<fs::path> executable;
  Notifier notifier;
  std::shared_ptr<support::ProcessRunner> runner;
  // Found once in the constructor and only read afterwards, so worker threads see a stable value.
  bool by_package_manager = false;
  support::HttpClient http;

  explicit Parts(Settings s)
      : settings(std::move(s)), http(support::user_agent(settings.version)) {}

  // A notice is a side effect: an exception from the notifier is logged and dropped, so it cannot
  // turn a successful check into a failed one. Without a notifier the text goes to the log.
  void post(const std::string& title, const std::string& body) const {
    try {
      if (notifier) {
        notifier(title, "", body, std::string(kCategory));
      } else {
        logger()->info("[notif] {} — {}", title, body);
      }
    } catch (const std::exception& e) {
      logger()->debug("Update notice not posted: {}", e.what());
    }
  }

  // Into a new temporary file, reporting progress by whole blocks.
  void download(const UpdateInfo& info, detail::Scratch& scratch,
                const std::function<void(int)>& on_progress) {
    logger()->info("Downloading update v{}…", info.version);
    // Stored in scratch before the transfer starts, so clean_up can remove a partial file.
    scratch.download = detail::make_temp_file("px_update_", ".tar.gz");
    std::optional<detail::ProgressCounter> progress;
    detail::download_to_file(http, info.url, scratch.download,
                             [&](std::size_t bytes, std::uint64_t total) {
                               // Created with the first piece, because the total is known only
                               // after the response head has arrived.
                               if (!progress) progress.emplace(total, on_progress);
                               progress->add(bytes);
                             });
    // An empty body never calls the handler above; a counter with total 0 still reports 100.
    if (!progress) progress.emplace(0, on_progress);
    progress->finish();
    logger()->info("Download complete: {}", scratch.download.string());
  }

  // The proven download in place of the package folder; false from the
  // source tree, where the update's address opens in the browser instead.
  bool put_in_place(const UpdateInfo& info, detail::Scratch& scratch) {
    // No package root means there is no folder to replace. The false returned then keeps
    // run_install from calling on_ready.
    auto root = detail::package_root(executable);
    if (!root) {
      logger()->info("Dev mode — opening download URL in browser");
      // Detached: the opener may hand over to a browser that lives on.
      if (!support::start_detached({"xdg-open", info.url})) {
        logger()->warn("Could not start xdg-open for {}", info.url);
      }
      return false;
    }
    detail::install_package(*runner, scratch.download, *root, settings.version, info.version,
                            scratch);
    fs::remove(scratch.download);
    // Set after the removal, so clean_up does not look for the file again.
    scratch.download_gone = true;
    logger()->info("Update installed ({} → {}). Relaunching…", settings.version, info.version);
    return true;
  }

  // The log gets the full text, the notice its first 80 characters, and on_error the full text
  // again. An exception from on_error stops here, so run_install still reaches clean_up.
  void report_failure(const std::string& text, const std::exception& e,
                      const std::function<void(const std::string&)>& on_error) const {
    support::failure(logger(), spdlog::level::err, "Update failed: " + text, e);
    post("Pemberlux update failed",
         first_chars(text, 80) + ". Download manually → " + std::string(DOWNLOAD_PAGE));
    if (!on_error) return;
    try {
      on_error(text);
    } catch (const std::exception& inner) {
      logger()->error("Update error handler failed: {}", inner.what());
    }
  }
};

Settings Settings::from(const platform::Settings& settings) {
  // Filled by position, so the order here must follow the fields of Settings.
  return {settings.agent_version, settings.dashboard_url, settings.update_public_key};
}

Updater::Updater(Settings settings, std::optional<fs::path> executable, Notifier notifier,
                 std::shared_ptr<support::ProcessRunner> runner)
    : parts_(std::make_shared<Parts>(std::move(settings))) {
  parts_->executable = std::move(executable);
  parts_->notifier = std::move(notifier);
  parts_->runner = std::move(runner);
  // The install:: prefix is needed because the member function of the same name hides the free
  // one. The runner must not be null when an executable is given. The call can wait on dpkg-query,
  // so constructing an Updater may block for some seconds.
  parts_->by_package_manager = parts_->executable && install::installed_by_package_manager(
                                                         *parts_->executable, *parts_->runner);
}

bool Updater::installed_by_package_manager() const {
  return parts_->by_package_manager;
}

// Lets errors through: command must tell a failed check from "no update", while check_for_update
// turns both into nothing. A notice is posted only for a newer version.
std::optional<UpdateInfo> Updater::find_update() const {
  const Settings& settings = parts_->settings;
  auto info = detail::read_manifest(
      detail::fetch_manifest(parts_->http, UPDATE_CHECK_URL(settings.dashboard_url)),
      settings.version);
  if (!info) return std::nullopt;
  parts_->post(
      "Pemberlux update available",
      parts_->by_package_manager
          ? "Version " + info->version + " is available. " + std::string(install::UPDATE_NOTE)
          : "Version " + info->version +
                " is ready. Open Pemberlux → Check for updates to install.");
  return info;
}

std::optional<UpdateInfo> Updater::check_for_update() const {
  try {
    return find_update();
  } catch (const std::exception& e) {
    logger()->debug("Update check failed: {}", e.what());
    return std::nullopt;
  }
}

void Updater::download_and_apply(const UpdateInfo& info, std::function<void(int)> on_progress,
                                 std::function<void()> on_ready,
                                 std::function<void(const std::string&)> on_error) const {
  // Detached: quitting the agent during an install ends it.
  std::thread([self = *this, info, on_progress = std::move(on_progress),
               on_ready = std::move(on_ready), on_error = std::move(on_error)] {
    try {
      self.run_install(info, on_progress, on_ready, on_error);
    } catch (...) {
      // An exception leaving a thread's function would end the whole process.
      logger()->error("Update worker ended unexpectedly");
    }
  }).detach();
}

void Updater::run_install(const UpdateInfo& info, const std::function<void(int)>& on_progress,
                          const std::function<void()>& on_ready,
                          const std::function<void(const std::string&)>& on_error) const {
  if (parts_->by_package_manager) {
    // The package manager's files are its own to replace.
    logger()->info("Update v{} not installed: {}", info.version, install::UPDATE_NOTE);
    if (on_error) on_error(std::string(install::UPDATE_NOTE));
    return;
  }
  detail::Scratch scratch;
  try {
    parts_->download(info, scratch, on_progress);
    // Throws unless checksum and signature both hold, so put_in_place never sees an unproven file.
    prove(scratch.download, info, parts_->settings.public_key);
    if (parts_->put_in_place(info, scratch) && on_ready) on_ready();
  } catch (const std::exception& e) {
    parts_->report_failure(e.what(), e, on_error);
  }
  // Reached after success and after a reported failure; the flags in scratch tell what is still
  // there.
  detail::clean_up(scratch);
}

void Updater::relaunch() const {
  auto root = detail::package_root(parts_->executable);
  if (!root) {
    logger()->info("Dev mode — skipping relaunch");
    return;
  }
  // Only starts the waiting script. The new program runs once this process has ended, so the
  // caller still has to quit.
  fs::path script = detail::start_relaunch_script(::getpid(), detail::relaunch_command(*root));
  logger()->info("Relaunch script started: {}", script.string());
}

int Updater::command(std::string_view action, std::ostream& out) const {
  if (action != "check" && action != "install") {
    out << "Unknown action '" << action << "': use check or install\n";
    return 2;
  }
  std::optional<UpdateInfo> info;
  try {
    info = find_update();
  } catch (const std::exception& e) {
    // A manifest that cannot be read is a failed check, not "no update".
    logger()->warn("Update check failed: {}", e.what());
    out << "Update check failed: " << e.what() << "\n";
    return 1;
  }
  if (!info) {
    out << "No update available (running " << parts_->settings.version << ")\n";
    return 0;
  }
  out << "Update available: " << info->version << " (running " << parts_->settings.version << ")\n";
  if (parts_->by_package_manager) {
    out << install::UPDATE_NOTE << "\n";
    // The check itself succeeded, so "check" gives 0; "install" gives 1 because nothing was
    // installed.
    return action == "install" ? 1 : 0;
  }
  return action == "install" ? install_in_terminal(*info, out) : 0;
}

int Updater::install_in_terminal(const UpdateInfo& info, std::ostream& out) const {
  // -1 is no percentage, so a first report of 0 is printed as well.
  int last = -1;
  std::optional<std::string> error;
  bool ready = false;
  // Runs on this thread and returns when the install is over, so the callbacks may capture locals
  // by reference and the results can be read right after.
  run_install(
      info,
      [&](int percent) {
        // Reports come with each block: at 8192000 bytes ten blocks share one percentage, which is
        // printed once.
        if (percent == last) return;
        last = percent;
        out << "Downloading… " << percent << "%\n" << std::flush;
      },
      [&] { ready = true; }, [&](const std::string& e) { error = e; });
  if (error) {
    out << "Update failed: " << *error << "\n";
    return 1;
  }
  if (ready) {
    out << "Installed " << info.version << ". Restart Pemberlux to use it.\n";
  } else {
    // Neither an error nor ready: put_in_place returned false because there is no package folder.
    out << "Not running from an installed package — opened " << info.url << "\n";
  }
  return 0;
}

}  // namespace pemberlux::install
