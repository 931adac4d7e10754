#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/support/clock.h"
#include "agent/support/iso_time.h"
#include "agent/tracking/database.h"

namespace pemberlux::testing {

// One session row for tests and benchmarks, with only what a case is about
// spelled out:
//
//   EventBuilder("api").status("deep_work").started("2026-03-05T09:00:00Z").active(29).build()
//
// Unless set, a row is "paused", starts at the clock's now when built and has
// nothing optional. Week, year, hour and weekday always follow the start, as
// the session engine derives them.
class EventBuilder {
 public:
  explicit EventBuilder(std::string project) {
    event_.project_name = std::move(project);
    event_.status = "paused";
  }

  EventBuilder& status(std::string text) {
    event_.status = std::move(text);
    return *this;
  }
  EventBuilder& started(support::Instant at) {
    started_ = at;
    return *this;
  }
  // ISO text, as the store writes it or with "Z".
  EventBuilder& started(std::string_view iso) {
    const auto at = support::parse_iso(iso);
    if (!at) throw std::invalid_argument("not an ISO time: " + std::string(iso));
    return started(*at);
  }
  EventBuilder& duration(std::optional<int> minutes) {
    event_.duration_minutes = minutes;
    return *this;
  }
  EventBuilder& active(std::optional<int> minutes) {
    event_.active_minutes = minutes;
    return *this;
  }
  EventBuilder& billable(std::optional<int> minutes) {
    event_.billable_minutes = minutes;
    return *this;
  }
  EventBuilder& idle(int minutes) {
    event_.idle_minutes = minutes;
    return *this;
  }
  EventBuilder& saves(int count) {
    event_.file_saves_count = count;
    return *this;
  }
  EventBuilder& files(std::vector<std::string> extensions) {
    event_.files_modified = std::move(extensions);
    return *this;
  }
  EventBuilder& language(std::optional<std::string> extension) {
    event_.primary_language = std::move(extension);
    return *this;
  }
  EventBuilder& amount(std::optional<double> value) {
    event_.billable_amount = value;
    return *this;
  }
  EventBuilder& version(std::optional<std::string> text) {
    event_.agent_version = std::move(text);
    return *this;
  }
  EventBuilder& device(std::optional<std::string> id) {
    event_.device_id = std::move(id);
    return *this;
  }
  EventBuilder& identity(std::optional<std::string> text) {
    event_.identity = std::move(text);
    return *this;
  }
  EventBuilder& deep_work(bool reached = true) {
    event_.reached_deep_work = reached;
    return *this;
  }
  EventBuilder& id(std::optional<long long> value) {
    event_.id = value;
    return *this;
  }

  tracking::SessionEvent build() const {
    tracking::SessionEvent e = event_;
    e.started_at = started_.value_or(support::system_clock()->now());
    const auto week = support::iso_week(e.started_at);
    e.week_number = week.week;
    e.year = week.year;
    e.hour_of_day = support::utc_hour(e.started_at);
    e.day_of_week = support::utc_weekday(e.started_at);
    return e;
  }

 private:
  tracking::SessionEvent event_;
  std::optional<support::Instant> started_;
};

}  // namespace pemberlux::testing
