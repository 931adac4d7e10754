/*
 * Builds the two JSON state objects for the desktop pages, together with the short texts inside
 * them. state copies the session snapshot and the update fields while holding the shared lock;
 * settings_state reads folders and their statistics first, then takes the lock just long enough to
 * reduce the update fields to one card. Background work leaves its results in that same shared
 * state, so values are copied or turned into text before the lock is released. The remaining
 * helpers turn ages, errors and progress into text without changing any state.
 */
#include "agent/desktop/page_state.h"

#include <chrono>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "agent/desktop/menubar.h"
#include "agent/desktop/onboarding.h"
#include "agent/projects/folder_manager.h"
#include "agent/support/iso_time.h"
#include "agent/support/paths.h"
#include "agent/tracking/idle_setting.h"

namespace pemberlux::desktop {

namespace {

constexpr const char* kNoTime = "\u2013";  // en dash

// Both callers deal with ages under 120 seconds first, so the smallest result is two minutes.
// Division rounds down: 5400 seconds gives "1h ago".
std::string ago(long long s, const char* minutes_suffix) {
  if (s < 3600) return fmt::format("{}{}", s / 60, minutes_suffix);
  if (s < 86400) return fmt::format("{}h ago", s / 3600);
  return fmt::format("{}d ago", s / 86400);
}

}  // namespace

std::string short_reason(std::string_view what) {
  // Only the first line is kept; a text that begins with a line break therefore ends up as
  // "unknown error".
  std::string text(what.substr(0, what.find('\n')));
  constexpr size_t kMax = 80;
  if (text.size() > kMax) {
    // Moves the cut back to the start of a UTF-8 character: if a three-byte one fills bytes 79 to
    // 81, byte 80 is a continuation, so the cut goes to 79 and the whole character is dropped.
    size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "\u2026";
  }
  return text.empty() ? "unknown error" : text;
}

std::string progress_text(const UpdateProgress& progress) {
  // The number alone, such as "42"; update_state_text puts "downloading:" before it for the
  // settings.
  if (const auto* d = std::get_if<Downloading>(&progress)) return std::to_string(d->percent);
  return std::holds_alternative<Restarting>(progress) ? "restarting" : "error";
}

std::string update_state_text(UpdateCard card, const UpdateProgress* progress) {
  switch (card) {
    case UpdateCard::installing:
      if (progress && std::holds_alternative<Downloading>(*progress)) {
        return "downloading:" + progress_text(*progress);
      }
      return progress ? progress_text(*progress) : "error";
    case UpdateCard::checking:
      return "checking";
    case UpdateCard::available:
      return "available";
    case UpdateCard::package_manager:
      return "package_manager";
    case UpdateCard::check_failed:
      return "check_failed";
    case UpdateCard::up_to_date:
      break;
  }
  return "up_to_date";
}

support::ordered_json stats_json(const tracking::TodayStats& stats) {
  return support::ordered_json{{"focus", stats.focus},
                               {"deep_minutes", stats.deep_minutes},
                               {"deep_sessions", stats.deep_sessions},
                               {"switches", stats.switches},
                               {"active_minutes", stats.active_minutes}};
}

std::string recent_file_text(const tracking::RecentFile& file) {
  return fmt::format("{}|{}|{}", support::local_hm(file.at), platform::file_event_text(file.type),
                     file.name);
}

support::ordered_json PemberluxMenuBar::state() const {
  // Held for the whole build, so the session and update fields belong to one moment.
  std::lock_guard guard(shared_->lock);
  const auto& s = *shared_;
  const auto& snap = s.snap;
  support::ordered_json j;
  j["active"] = snap.state == tracking::SessionState::active;
  j["paused"] = s.paused;
  j["project"] = snap.project;
  j["elapsed"] = snap.elapsed_seconds;
  j["tracked"] = snap.active_seconds;
  j["billable"] = snap.billable_seconds;
  j["idle_now"] = snap.idle_now;
  j["email"] = user_email_;
  j["version"] = services_.version;
  j["stats"] = s.snapshot_seen
                   ? stats_json(snap.stats)
                   : support::ordered_json{{"focus", 0}, {"deep_minutes", 0}, {"switches", 0}};
  j["update"] = s.update_info ? support::ordered_json(s.update_info->version) : nullptr;
  j["folders"] = folders_;
  j["launch_at_startup"] = launch_at_startup_;
  j["update_progress"] =
      s.update_progress ? support::ordered_json(progress_text(*s.update_progress)) : nullptr;
  j["update_note"] =
      services_.update_by_package_manager ? support::ordered_json(services_.update_note) : nullptr;
  support::ordered_json recent = support::ordered_json::array();
  for (const auto& f : snap.recent_files) recent.push_back(recent_file_text(f));
  j["recent_files"] = std::move(recent);
  j["started_hm"] = snap.started_hm;
  j["theme"] = s.theme;
  // Beyond the fixed members: the folders as shown ("~" for the home
  // folder), why launch at login could not be switched on and why the
  // dashboard did not open ("" when nothing failed).
  support::ordered_json shown = support::ordered_json::array();
  // Same order as folders_, so entry n here is the display form of entry n in "folders".
  for (const auto& f : folders_) shown.push_back(desktop::abbreviate_home(f, support::home_dir()));
  j["folders_shown"] = std::move(shown);
  j["startup_error"] = startup_error_;
  j["open_error"] = s.open_error;
  return j;
}

support::ordered_json PemberluxMenuBar::settings_state() const {
  const auto folders = projects::load_folders(services_.data_dir);
  std::map<std::string, tracking::FolderStat> stats;
  // Fetched before the lock is taken, so a slow fetch does not hold up threads that publish.
  try {
    if (services_.fetch_folder_stats) stats = services_.fetch_folder_stats();
  } catch (const std::exception&) {
    stats.clear();  // every folder shows 0 and "–"
  }
  support::ordered_json list = support::ordered_json::array();
  for (const auto& f : folders) {
    const std::string name = f.filename().string();
    support::ordered_json o;
    o["path"] = f.string();
    o["name"] = name;
    // Enabled goes by the full path, while the statistics are looked up by the last path component
    // alone.
    o["enabled"] = !disabled_folders_.contains(f.string());
    auto it = stats.find(name);
    o["signals"] = it == stats.end() ? 0 : it->second.count;
    o["last_ago"] = it == stats.end() ? std::string(kNoTime) : time_ago(it->second.last_at);
    o["shown"] = desktop::abbreviate_home(f, support::home_dir());
    list.push_back(std::move(o));
  }

  std::string update_state;
  std::string latest;
  std::string update_error;
  std::string open_error;
  {
    std::lock_guard guard(shared_->lock);
    const auto& s = *shared_;
    // The order of the tests sets the priority. A check that fails after an earlier find leaves
    // update_info in place, so the card stays on the find; a running check hides both.
    UpdateCard card = UpdateCard::up_to_date;
    if (s.update_progress) {
      card = UpdateCard::installing;
    } else if (s.checking_update) {
      card = UpdateCard::checking;
    } else if (s.update_info) {
      card =
          services_.update_by_package_manager ? UpdateCard::package_manager : UpdateCard::available;
    } else if (!s.update_error.empty()) {
      card = UpdateCard::check_failed;
    }
    // Made into text here because the pointer refers to shared state and is valid only under the
    // lock.
    update_state = update_state_text(card, s.update_progress ? &*s.update_progress : nullptr);
    if (s.update_info) latest = s.update_info->version;
    update_error = s.update_error;
    open_error = s.open_error;
  }

  support::ordered_json j;
  j["folders"] = std::move(list);
  j["launch_at_startup"] = launch_at_startup_;
  j["update_state"] = update_state;
  j["current_version"] = services_.version;
  j["latest_version"] = latest;
  // Takes the shared lock itself, so it is called after the block above has released it.
  j["last_checked_ago"] = checked_ago();
  j["update_note"] = services_.update_note;
  j["theme"] = theme();
  j["email"] = user_email_;
  j["idle_minutes"] = tracking::get_idle_timeout_seconds(services_.data_dir) / 60;
  // Beyond the fixed members: why the latest update check failed, why
  // launch at login could not be switched on and why the dashboard did not
  // open ("" when nothing failed).
  j["update_error"] = update_error;
  j["startup_error"] = startup_error_;
  j["open_error"] = open_error;
  return j;
}

std::string PemberluxMenuBar::time_ago(const std::optional<std::string>& iso) const {
  if (!iso || iso->empty()) return kNoTime;
  const auto t = support::parse_iso(*iso);
  if (!t) return kNoTime;
  // A timestamp ahead of the clock gives a negative age, which the next test turns into "now".
  const auto s = std::chrono::floor<std::chrono::seconds>(services_.clock->now() - *t).count();
  if (s < 120) return "now";
  // 90000 seconds is "yesterday"; from 172800 on, ago counts days, starting at "2d ago".
  if (s >= 86400 && s < 172800) return "yesterday";
  return ago(s, "m ago");
}

std::string PemberluxMenuBar::checked_ago() const {
  double last = 0.0;
  {
    std::lock_guard guard(shared_->lock);
    // The date of the last answer: a failed check does not make it newer.
    last = shared_->last_good_check;
  }
  // Zero marks that no check has answered yet; check_for_update sets the field on the first
  // answer.
  if (last == 0.0) return "never";
  const auto s = static_cast<long long>(std::floor(services_.clock->epoch_seconds() - last));
  if (s < 120) return "just now";
  // There is no "yesterday" here: 90000 seconds gives "1d ago".
  return ago(s, " min ago");
}

}  // namespace pemberlux::desktop
