/*
 * Converts instants to and from ISO 8601 text and derives UTC calendar facts from them, with one
 * reading in local time. Parsing moves a single cursor through the text: two small readers advance
 * it only on success, and the first mismatch ends the parse with nothing. Whole days come from
 * floor<days>, which rounds towards the past, so an instant before 1970 still gets the right date
 * and a time of day that is not negative.
 */
#include "agent/support/iso_time.h"

#include <charconv>
#include <cstdio>

namespace pemberlux::support {

using namespace std::chrono;

namespace {

// Reads exactly `n` digits at `pos`.
bool read_digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // Both `pos` and `out` change only after all n digits have been read, so a failed read leaves
  // them as they were.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  pos += n;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string to_iso(Instant t) {
  // One second before the epoch floors to 1969-12-31 and leaves 23:59:59; truncation would give
  // 1970-01-01 and minus one second.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> tod{t - day};
  char buf[48];
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                    static_cast<int>(tod.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  if (auto us = tod.subseconds().count(); us != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us));
    out += buf;
  }
  out += "+00:00";
  return out;
}

std::optional<Instant> parse_iso(std::string_view s) {
  size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!read_digits(s, pos, 4, y) || !expect(s, pos, '-') || !read_digits(s, pos, 2, mo) ||
      !expect(s, pos, '-') || !read_digits(s, pos, 2, d))
    return std::nullopt;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!read_digits(s, pos, 2, h) || !expect(s, pos, ':') || !read_digits(s, pos, 2, mi) ||
      !expect(s, pos, ':') || !read_digits(s, pos, 2, sec))
    return std::nullopt;
  long long us = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the sixth are consumed but dropped: the fraction is cut, not rounded, and
      // `us` cannot overflow however long it is.
      if (digits < 6) us = us * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to microseconds: ".5" reads as us = 5 with one digit, and five
    // multiplications make it 500000.
    for (size_t i = digits; i < 6; ++i) us *= 10;
  }
  int offset_minutes = 0;
  if (pos < s.size()) {
    if (s[pos] == 'Z' || s[pos] == 'z') {
      ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
      int sign = s[pos] == '-' ? -1 : 1;
      ++pos;
      int oh = 0, om = 0;
      if (!read_digits(s, pos, 2, oh)) return std::nullopt;
      // The colon may be missing but the minutes may not: "+0530" passes, "+05" is refused.
      if (pos < s.size() && s[pos] == ':') ++pos;
      if (!read_digits(s, pos, 2, om)) return std::nullopt;
      if (oh > 23 || om > 59) return std::nullopt;
      offset_minutes = sign * (oh * 60 + om);
    } else {
      return std::nullopt;
    }
  }
  if (pos != s.size()) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Two digits can spell up to 99, so ranges are checked here: ok() refuses 30 February, and a
  // leap second written as 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  Instant t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + microseconds{us};
  // The text gives local time, so the offset is subtracted: 12:00+02:00 has 120 offset minutes and
  // becomes 10:00 UTC.
  return t - minutes{offset_minutes};
}

std::string utc_date(Instant t) {
  return to_iso(floor<days>(t)).substr(0, 10);
}

IsoWeek iso_week(Instant t) {
  // The week belongs to the year of its Thursday.
  sys_days day = floor<days>(t);
  weekday wd{day};
  int iso_wd = static_cast<int>(wd.iso_encoding());  // Monday 1 .. Sunday 7
  // Friday 2027-01-01 has iso_wd 5, so its Thursday is 2026-12-31. That lies 364 days after 1
  // January 2026, and 364 / 7 + 1 gives week 53 of 2026.
  sys_days thursday = day + days{4 - iso_wd};
  year_month_day thu{thursday};
  sys_days jan1 = sys_days{thu.year() / January / 1};
  int week = static_cast<int>((thursday - jan1).count()) / 7 + 1;
  return {static_cast<int>(thu.year()), week};
}

int utc_weekday(Instant t) {
  return static_cast<int>(weekday{floor<days>(t)}.iso_encoding()) - 1;
}

int utc_hour(Instant t) {
  auto day = floor<days>(t);
  return static_cast<int>(duration_cast<hours>(t - day).count());
}

std::string local_hm(Instant t) {
  // to_time_t() accepts only the system clock's own resolution, hence the cast first.
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm local{};
  ::localtime_r(&secs, &local);
  char buf[8];
  size_t n = std::strftime(buf, sizeof buf, "%H:%M", &local);
  return std::string(buf, n);
}

}  // namespace pemberlux::support
