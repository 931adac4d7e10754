#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/tracking/database.h"
#include "agent/tracking/report_data.h"
#include "tests/support/event_builder.h"

namespace pemberlux::testing {

// Project names of the seeded month; one must show as text, one is not ASCII.
inline const std::vector<std::string>& report_projects() {
  static const std::vector<std::string> names = {"billing-service", "web-dashboard",
                                                 "Zürich Kartendienst ☕",
                                                 "<script>alert('x')</script>", "infra"};
  return names;
}

// Writes one session as the engine does: its "started" row, a "deep_work"
// row once it is 30 minutes old, and its last row, all sharing the start.
inline void insert_session(const std::filesystem::path& store, const std::string& project,
                           support::Instant start, int minutes, const std::string& last_status,
                           std::vector<std::string> files, std::optional<double> amount = {}) {
  const std::string primary = files.empty() ? std::string() : files.front();
  auto row = [&](const std::string& status, int duration, bool deep) {
    EventBuilder b(project);
    b.status(status)
        .started(start)
        .duration(duration)
        .active(duration * 9 / 10)
        .billable(duration)
        .files(files)
        .deep_work(deep)
        .identity("github.com/ada/" + project);
    if (!primary.empty()) b.language(primary);
    if (amount && status == last_status) b.amount(amount);
    return b.build();
  };
  tracking::insert_event(store, row("started", 0, false));
  if (minutes >= 30) tracking::insert_event(store, row("deep_work", 30, true));
  tracking::insert_event(store, row(last_status, minutes, minutes >= 30));
}

// A month of work ending on the local date `last`: five projects on most
// days, lighter weekends, no work at all eleven days before `last`, and a
// session that runs over midnight into the day three days before `last`.
// Deterministic, in the local time zone.
inline void seed_report_month(const std::filesystem::path& store, tracking::Date last) {
  tracking::init_db(store);
  const auto& names = report_projects();
  const std::vector<std::vector<std::string>> files = {
      {"py", "sql"}, {"ts", "css", "html"}, {"rs", "toml"}, {"js", "html"}, {"go", "yaml"}};
  unsigned seed = 12345;
  auto next = [&seed](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  const auto last_day = std::chrono::sys_days(last);
  for (int back = 29; back >= 0; --back) {
    if (back == 11) continue;  // the empty day
    const tracking::Date day(last_day - std::chrono::days(back));
    const bool weekend = std::chrono::weekday(std::chrono::sys_days(day)).iso_encoding() >= 6;
    const int count = weekend ? 1 : 2 + static_cast<int>(next(3));
    auto at = tracking::local_midnight(day) + std::chrono::hours(weekend ? 11 : 8) +
              std::chrono::minutes(next(60));
    for (int k = 0; k < count; ++k) {
      const std::size_t p =
          (static_cast<std::size_t>(back) + static_cast<std::size_t>(k) * 2 + next(2)) %
          names.size();
      const int minutes = 20 + static_cast<int>(next(100));
      const bool switched = k + 1 < count && next(2) == 0;
      const std::optional<double> amount =
          p == 0 ? std::optional<double>(minutes / 60.0 * 90.0) : std::nullopt;
      insert_session(store, names[p], at, minutes, switched ? "switched" : "paused", files[p],
                     amount);
      at += std::chrono::minutes(minutes + 15 + static_cast<int>(next(90)));
    }
  }
  // Late work: 23:10 to 00:50 the next morning.
  const tracking::Date late(last_day - std::chrono::days(4));
  insert_session(store, names[2],
                 tracking::local_midnight(late) + std::chrono::minutes(23 * 60 + 10), 100, "paused",
                 files[2]);
}

}  // namespace pemberlux::testing
