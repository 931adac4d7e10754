// Update checks (periodic and asked for) and installs: they run on other
// threads and only leave their results in the controller's shared state.
#include <utility>

#include "agent/desktop/menubar.h"
#include "agent/support/log.h"

namespace pemberlux::desktop {

namespace {

constexpr auto logger = support::unit_logger<"menubar">;

}  // namespace

// The attempt time is recorded before the check runs, so a failing check still counts as an
// attempt; last_good_check moves only once the check has answered. Works on its arguments alone,
// which lets it run on a background thread without touching the controller.
void PemberluxMenuBar::check_for_update(
    const std::shared_ptr<Shared>& shared, const std::shared_ptr<const support::Clock>& clock,
    const std::function<std::optional<install::UpdateInfo>()>& check) {
  {
    std::lock_guard guard(shared->lock);
    shared->last_update_check = clock->epoch_seconds();
  }
  // Copied under the lock but called after the try block, when the guard is gone, so the callback
  // may take the same lock.
  std::function<void()> wake;
  try {
    if (!check) return;
    auto info = check();
    if (info) logger()->info("Update available: v{}", info->version);
    std::lock_guard guard(shared->lock);
    shared->last_good_check = clock->epoch_seconds();
    // The page shows a find, and a failure that is over.
    if (info || !shared->update_error.empty()) {
      shared->settings_needs_refresh = true;
      wake = shared->wake;
    }
    shared->update_error.clear();
    // An answer of no update clears the error but keeps a version found earlier.
    if (info) shared->update_info = std::move(info);
  } catch (const std::exception& e) {
    logger()->debug("Update check error: {}", e.what());
    shared->publish([reason = short_reason(e.what())](Shared& s) { s.update_error = reason; });
    return;
  }
  if (wake) wake();
}

void PemberluxMenuBar::start_update_check(bool from_settings) {
  {
    // Also here, so the next tick does not start a second check before the
    // thread has begun.
    std::lock_guard guard(shared_->lock);
    shared_->last_update_check = services_.clock->epoch_seconds();
  }
  services_.run_in_background([shared = shared_, clock = services_.clock,
                               check = services_.check_for_update, from_settings] {
    check_for_update(shared, clock, check);
    if (from_settings) shared->publish([](Shared& s) { s.checking_update = false; });
  });
}

// The flag goes up before the check starts; in the other order a quick check could clear it first
// and leave it set for good.
void PemberluxMenuBar::set_checking(bool checking) {
  {
    std::lock_guard guard(shared_->lock);
    shared_->checking_update = checking;
  }
  push_settings();
  if (checking) start_update_check(true);
}

void PemberluxMenuBar::start_update() {
  std::optional<install::UpdateInfo> info;
  {
    std::lock_guard guard(shared_->lock);
    // Test and set share one lock, so two quick requests start one download: the second finds the
    // progress set by the first.
    if (!shared_->update_info || shared_->update_progress || services_.update_by_package_manager) {
      return;
    }
    shared_->update_progress = Downloading{0};
    // Copied because a background check may replace update_info once the lock is released.
    info = shared_->update_info;
  }
  push_panel();
  if (!services_.download_and_apply) return;
  auto shared = shared_;
  services_.download_and_apply(
      *info,
      [shared](int percent) {
        shared->publish([percent](Shared& s) { s.update_progress = Downloading{percent}; });
      },
      [shared, relaunch = services_.relaunch] {
        {
          std::lock_guard guard(shared->lock);
          shared->update_progress = Restarting{};
          shared->settings_needs_refresh = true;
        }
        // Quitting is requested only after relaunch has returned, and the Restarting state is
        // stored before either.
        if (relaunch) relaunch();
        shared->publish([](Shared& s) { s.pending_quit = true; });
      },
      [shared](const std::string& message) {
        logger()->error("Update failed: {}", message);
        shared->publish([](Shared& s) { s.update_progress = InstallFailed{}; });
      });
}

}  // namespace pemberlux::desktop
