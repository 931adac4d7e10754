#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/support/clock.h"

namespace pemberlux::support {

// "2026-03-04T05:06:07+00:00", or "...07.000123+00:00" when the microseconds
// are not zero.
std::string to_iso(Instant t);

// Parses ISO 8601 text with a "T" or blank separator, optional fraction (1 to
// 6 digits) and an optional offset ("Z", "+HH:MM", "-HH:MM", "+HHMM"); text
// without an offset is taken as UTC. Nothing for malformed text.
std::optional<Instant> parse_iso(std::string_view text);

// "YYYY-MM-DD" of the instant's UTC date.
std::string utc_date(Instant t);

struct IsoWeek {
  int year;  // the ISO year the week belongs to
  int week;  // 1..53
};
IsoWeek iso_week(Instant t);

// Monday 0 .. Sunday 6, in UTC.
int utc_weekday(Instant t);
// 0..23, in UTC.
int utc_hour(Instant t);
// "HH:MM" in the local time zone.
std::string local_hm(Instant t);

}  // namespace pemberlux::support
