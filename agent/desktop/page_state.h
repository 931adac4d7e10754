#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "agent/support/json_text.h"
#include "agent/tracking/database.h"
#include "agent/tracking/session.h"

// The values the pages show, and their text: the one place where the
// controller's typed state becomes the pages' JSON.
namespace pemberlux::desktop {

// An install under way: the share downloaded, the restart that follows,
// or its failure.
struct Downloading {
  int percent = 0;
};
struct Restarting {};
struct InstallFailed {};
using UpdateProgress = std::variant<Downloading, Restarting, InstallFailed>;

// The panel's "update_progress": "42", "restarting" or "error".
std::string progress_text(const UpdateProgress& progress);

// What the settings page's update card shows, most pressing first.
enum class UpdateCard {
  installing,       // an install under way: its progress says which step
  checking,         // a check the user asked for
  available,        // a newer version can be installed from here
  package_manager,  // a newer version, to be installed by the package manager
  check_failed,
  up_to_date,
};
// The settings page's "update_state": "downloading:42", "restarting",
// "error", "checking", "available", "package_manager", "check_failed" or
// "up_to_date".
std::string update_state_text(UpdateCard card, const UpdateProgress* progress);

// A failure's text for the pages: its first line, a few words long.
std::string short_reason(std::string_view what);

// The pages' today figures, members in a fixed order.
support::ordered_json stats_json(const tracking::TodayStats& stats);
// The panel's "recent_files" entry of a file: "HH:MM|type|name", local time.
std::string recent_file_text(const tracking::RecentFile& file);

}  // namespace pemberlux::desktop
