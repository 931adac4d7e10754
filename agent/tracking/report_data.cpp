/*
 * Reads stored session rows and turns them into a JSON document of report figures, a plain list of
 * sessions or CSV text. A read opens the store read-only and collapses rows that share a start
 * into one session. The figures are then made by cutting each session into pieces at local hours
 * and adding each piece's share to sums by project, day, hour, weekday and language. The sums stay
 * unrounded until they are written into the document. Nothing is kept between calls: each call
 * that reads opens its own connection.
 */
#include "agent/tracking/report_data.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <ostream>
#include <set>

#include "agent/support/iso_time.h"
#include "agent/support/text.h"
#include "agent/tracking/database.h"

namespace pemberlux::tracking {

namespace fs = std::filesystem;
using support::Instant;
using support::ordered_json;

namespace {

// How long a read waits for another connection's lock before SQLite gives up and the call throws.
constexpr int BUSY_TIMEOUT_MS = 5000;
// How far before the range a session may start and still reach into it. A
// session ends after an hour without a coding signal, so one that lasts a
// whole day is already far outside what the engine writes.
constexpr auto LONGEST_SESSION = std::chrono::hours(24);
// Applied after the languages are sorted, so the ones cut off are the least used.
constexpr std::size_t LANGUAGES_SHOWN = 8;

// Floor rounds towards the past before the epoch too: -0.5 s gives -1, where a plain cast would
// give 0.
std::time_t seconds_of(Instant t) {
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

// localtime_r fills the caller's own struct, so threads share no static buffer. The result also
// carries the weekday and the UTC offset that other functions here read.
std::tm local_tm(Instant t) {
  const std::time_t s = seconds_of(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  return tm;
}

// tm counts years from 1900 and months from 0, so 126, 2, 5 becomes 2026-03-05.
Date date_of(const std::tm& tm) {
  return Date{std::chrono::year(tm.tm_year + 1900),
              std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
              std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
}

// The next local full hour after `t`.
Instant next_local_hour(Instant t) {
  // At 09:20:30 this adds 3600 - 1200 - 30 = 2370 s and gives 10:00:00. On a full hour it adds the
  // whole 3600, so the result lies after `t`, which the cutting loop in window_figures needs in
  // order to end.
  const std::tm tm = local_tm(t);
  const auto whole = std::chrono::floor<std::chrono::seconds>(t);
  return whole + std::chrono::seconds(3600 - tm.tm_min * 60 - tm.tm_sec);
}

// Rounds to one decimal: 12.34 becomes 123.4, then 123, then 12.3.
double tenths(double minutes) {
  return std::round(minutes * 10.0) / 10.0;
}

// A missing amount becomes JSON null, which keeps "no price" apart from a price of 0. Rounding to
// two decimals happens here, after the shares have been summed.
ordered_json money(std::optional<double> amount) {
  if (!amount) return nullptr;
  return std::round(*amount * 100.0) / 100.0;
}

// Extensions as the page shows them: lower case, without a leading dot.
std::string language_of(std::string_view ext) {
  // Blanks go first, since a dot behind a blank would not be at the front: " .PY " becomes "py". A
  // text of dots alone gives "", which the callers skip.
  ext = support::trim(ext);
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  return support::to_lower(support::to_valid_utf8(ext));
}

// A session with the name its rows carry in the store, for lookups by name.
struct Stored {
  // The project name in `session` is mended to valid UTF-8 and may differ from the stored bytes,
  // so comparisons with the project_name column must use `raw_name`.
  Session session;
  std::string raw_name;
};

// A file system error during the check also counts as no store, because it lands in `ec` instead
// of being thrown. A file that exists but cannot be opened does throw.
std::optional<SQLite::Database> open_reader(const fs::path& store) {
  // No store yet means nothing recorded; reading must not create one.
  std::error_code ec;
  if (!fs::exists(store, ec)) return std::nullopt;
  return SQLite::Database(store, SQLite::OPEN_READONLY, BUSY_TIMEOUT_MS);
}

// Each row goes to the slot of its started_at text, and the row with the highest id wins. The
// query has no ORDER BY, so the result must not depend on the order in which rows arrive.
std::vector<Stored> read_sessions(SQLite::Database& db, Instant from, Instant to) {
  // The range of the index on started_at; the few rows found are grouped here.
  SQLite::Statement query(db, R"sql(SELECT id, project_name, project_identity, status,
      started_at, duration_minutes, active_minutes, billable_minutes, billable_amount,
      reached_deep_work, files_modified, primary_language
    FROM session_events WHERE started_at >= ? AND started_at < ?)sql");
  // The bounds are compared as text in the same form as the column. `from` is included and `to` is
  // not, so adjoining ranges never share a session.
  query.bind(1, support::to_iso(from));
  query.bind(2, support::to_iso(to));
  struct Newest {
    // An untouched slot holds -1, so a first row with id 0 or above takes it.
    long long id = -1;
    Stored stored;
  };
  // Stored starts share one text form, so text order is time order.
  std::map<std::string, Newest> by_start;
  while (query.executeStep()) {
    const long long id = query.getColumn("id").getInt64();
    const std::string started = query.getColumn("started_at").getString();
    auto& slot = by_start[started];
    // For one start with ids 7, 12, 9 in that order, 7 fills the slot, 12 replaces it and 9 is
    // skipped.
    if (id < slot.id) continue;
    const auto at = support::parse_iso(started);
    // The lookup above has already created the slot. Left in place, it would come out as a blank
    // session. Every row in that slot has the same unreadable text, so no good row is lost.
    if (!at) {
      by_start.erase(started);
      continue;
    }
    slot.id = id;
    Session& s = slot.stored.session;
    slot.stored.raw_name = query.getColumn("project_name").getString();
    s.project = support::to_valid_utf8(slot.stored.raw_name);
    s.identity = support::to_valid_utf8(query.getColumn("project_identity").getString());
    s.status = support::to_valid_utf8(query.getColumn("status").getString());
    s.started_at = *at;
    // NULL stays empty so that the caller picks the fallback, and negative values become 0. With
    // that, a session's end never lies before its start.
    const auto optional_int = [&](const char* name) -> std::optional<int> {
      const auto c = query.getColumn(name);
      return c.isNull() ? std::nullopt : std::optional<int>(std::max(0, c.getInt()));
    };
    // Must be set before the billable minutes, which fall back to it when their column is NULL. A
    // stored billable value of 0 stays 0.
    s.duration_minutes = optional_int("duration_minutes").value_or(0);
    s.active_minutes = optional_int("active_minutes").value_or(0);
    // The basis the upload prices a row by.
    s.billable_minutes = optional_int("billable_minutes").value_or(s.duration_minutes);
    const auto amount = query.getColumn("billable_amount");
    s.amount = amount.isNull() ? std::nullopt : std::optional<double>(amount.getDouble());
    s.deep_work = query.getColumn("reached_deep_work").getInt() != 0;
    // The slot may still hold the languages of an older row of this session, and the loop below
    // only appends.
    s.languages.clear();
    // Splits the comma list and keeps the first of each language: ".PY,,py,ts" gives py, ts.
    // `rest` points into SQLite's buffer for the current row, so it must not be used after the
    // next step.
    for (std::string_view rest = query.getColumn("files_modified").getText(); !rest.empty();) {
      const auto comma = rest.find(',');
      const std::string lang = language_of(rest.substr(0, comma));
      if (!lang.empty() &&
          std::find(s.languages.begin(), s.languages.end(), lang) == s.languages.end()) {
        s.languages.push_back(lang);
      }
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    s.primary_language = language_of(query.getColumn("primary_language").getText());
  }
  // The map is ordered by start text, so the sessions come out oldest first.
  std::vector<Stored> out;
  out.reserve(by_start.size());
  for (auto& [start, newest] : by_start) out.push_back(std::move(newest.stored));
  return out;
}

// Unlike std::hash, this gives the same value in every build and run, which a lasting colour
// needs. The multiplication wraps at 32 bits by design of the hash, and reading bytes as unsigned
// keeps those above 127 from being sign-extended.
std::uint32_t name_hash(std::string_view text) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  return h;
}

// Colour slots that stay with a project whatever the range: every project
// the store has ever held, oldest first, takes the slot its name hashes to,
// or the next free one. A new project comes after all others, so a slot once
// given never moves. Two hops on the project index per project.
std::map<std::string, int> colour_slots(SQLite::Database* db,
                                        const std::map<std::string, std::string>& raw_names) {
  std::vector<std::pair<std::string, std::string>> order;  // first start, raw name
  if (db) {
    SQLite::Statement next(*db,
                           "SELECT project_name FROM session_events WHERE project_name > ? "
                           "ORDER BY project_name LIMIT 1");
    SQLite::Statement first(*db,
                            "SELECT MIN(started_at) FROM session_events WHERE project_name = ?");
    // Each step asks for the smallest name above the last one found, so rows A, A, B, C yield A,
    // B, C without reading every row.
    std::string after;
    next.bind(1, after);
    while (next.executeStep()) {
      after = next.getColumn(0).getString();
      // SQLite refuses new bindings on a statement that has been stepped and not reset. The name
      // is copied out first because the reset ends access to the row.
      next.reset();
      next.bind(1, after);
      first.bind(1, after);
      if (first.executeStep() && !first.getColumn(0).isNull()) {
        order.emplace_back(first.getColumn(0).getString(), after);
      }
      first.reset();
    }
  }
  // Names of the range the store no longer lists (none, unless it changed
  // in between) come last.
  for (const auto& [name, raw] : raw_names) {
    // "~" sorts behind any digit, so these names follow every project that has a stored start.
    if (std::none_of(order.begin(), order.end(), [&](const auto& o) { return o.second == raw; }))
      order.emplace_back("~", raw);
  }
  // Pairs compare by first start and then by raw name, so projects with the same first start still
  // come in a fixed order.
  std::stable_sort(order.begin(), order.end());
  std::map<std::string, int> slot_of_raw;
  std::array<bool, PROJECT_COLOURS> taken{};
  // Counts the names placed so far. At 0, 10, 20 and so on the `taken` table is emptied, so each
  // round of ten names gets ten different slots and the search below finds a free one.
  std::size_t given = 0;
  for (const auto& [at, raw] : order) {
    // More projects than colours: a new round of the same colours.
    if (given++ % PROJECT_COLOURS == 0) taken.fill(false);
    const int wanted = static_cast<int>(name_hash(support::to_valid_utf8(raw)) % PROJECT_COLOURS);
    int slot = wanted;
    // Probes upwards and wraps round: with 7 wanted and 7 and 8 taken, the slot moves to 8, then
    // to 9, and stops there. After 9 comes 0.
    for (int k = 0; k < PROJECT_COLOURS && taken[static_cast<std::size_t>(slot)]; ++k) {
      slot = (wanted + k + 1) % PROJECT_COLOURS;
    }
    taken[static_cast<std::size_t>(slot)] = true;
    slot_of_raw[raw] = slot;
  }
  std::map<std::string, int> slots;
  for (const auto& [name, raw] : raw_names) slots[name] = slot_of_raw[raw];
  return slots;
}

// Minutes and amount are fractions because sessions add to them piece by piece, while the counts
// grow once per session. `amount` stays empty until a session with an amount adds to it.
struct ProjectSum {
  std::string identity;
  double active = 0;
  double billable = 0;
  std::optional<double> amount;
  int sessions = 0;
  int deep_sessions = 0;
};

// A project without time on the day has no entry in `minutes`. The three counts belong to sessions
// whose first piece falls on this day.
struct DaySum {
  std::map<std::string, double> minutes;  // by project
  int sessions = 0;
  int deep_sessions = 0;
  int switches = 0;
};

// Minutes come from a session's primary language alone, sessions from every language it touched. A
// language can therefore show sessions with 0 minutes.
struct LanguageSum {
  double minutes = 0;
  int sessions = 0;
};

}  // namespace

// The length check comes first so that the fixed positions exist. "2026-02-30" passes the number
// checks and is turned away by ok().
std::optional<Date> parse_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int y = 0;
  unsigned m = 0;
  unsigned d = 0;
  // True only if all `n` characters were digits of the number. A month of "3 " stops after one
  // character and fails.
  const auto number = [&](std::size_t at, std::size_t n, auto& out) {
    const char* b = text.data() + at;
    const auto [end, ec] = std::from_chars(b, b + n, out);
    return ec == std::errc() && end == b + n;
  };
  if (!number(0, 4, y) || !number(5, 2, m) || !number(8, 2, d)) return std::nullopt;
  const Date date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!date.ok()) return std::nullopt;
  return date;
}

std::string date_text(Date date) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return buf;
}

Date local_date(Instant t) {
  return date_of(local_tm(t));
}

Instant local_midnight(Date date) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(date.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  // Lets mktime work out from the zone's rules whether summer time applies. A fixed 0 would put
  // midnight an hour off in summer.
  tm.tm_isdst = -1;
  const std::time_t s = std::mktime(&tm);
  return Instant(std::chrono::seconds(s));
}

std::string local_iso(Instant t) {
  const std::tm tm = local_tm(t);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // tm_gmtoff is in seconds east of UTC. An offset of -12600 gives -210 minutes and prints as
  // "-03:30", the sign being written once and the rest taken from the absolute value.
  const long offset = tm.tm_gmtoff / 60;
  char zone[40];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', std::labs(offset) / 60,
                std::labs(offset) % 60);
  return std::string(buf) + zone;
}

// Adds a calendar day and then looks up its midnight. Adding 24 hours to the last midnight would
// miss on days of 23 or 25 hours.
Instant Range::end() const {
  return local_midnight(Date(std::chrono::sys_days(last) + std::chrono::days(1)));
}

// 5 to 7 March is a difference of 2, plus 1 makes 3 days. A `last` before `first` gives 0 or less.
int Range::days() const {
  return static_cast<int>((std::chrono::sys_days(last) - std::chrono::sys_days(first)).count()) + 1;
}

// Chooses by start alone: a session that began before `from` and runs into the range is left out
// here, though window_figures counts its part.
std::vector<Session> fetch_sessions(const fs::path& store, Instant from, Instant to) {
  std::vector<Session> out;
  auto db = open_reader(store);
  if (!db) return out;
  for (auto& s : read_sessions(*db, from, to)) out.push_back(std::move(s.session));
  return out;
}

ordered_json window_figures(const fs::path& store, Range range, Date today) {
  const Instant r0 = range.begin();
  const Instant r1 = range.end();
  // A reversed range becomes zero days. A negative count would turn into a huge vector size below.
  const int day_count = std::max(0, range.days());
  const bool by_hour = day_count == 1;

  auto db = open_reader(store);
  std::vector<Stored> stored;
  // Sessions from the day before are read because they may run past the first midnight. Those that
  // ended earlier get no pieces and drop out in the loop.
  if (db) stored = read_sessions(*db, r0 - LONGEST_SESSION, r1);

  std::map<std::string, ProjectSum> projects;
  std::map<std::string, std::string> raw_names;
  std::vector<DaySum> days(static_cast<std::size_t>(day_count));
  std::vector<std::map<std::string, double>> hours(by_hour ? 24 : 0);
  std::array<std::array<double, 24>, 7> heat{};
  std::map<std::string, LanguageSum> languages;
  const auto first_day = std::chrono::sys_days(range.first);

  for (const auto& [s, raw] : stored) {
    const Instant start = s.started_at;
    const Instant end = s.ended_at();
    // Pieces of the session's wall time inside the range, cut at local
    // hours, each with its share of the session.
    std::vector<std::pair<Instant, double>> pieces;
    // Without wall time there is nothing to divide by, so the session counts in full at its start,
    // if that lies in the range.
    if (end <= start) {
      if (start >= r0 && start < r1) pieces.emplace_back(start, 1.0);
    } else {
      const Instant lo = std::max(start, r0);
      const Instant hi = std::min(end, r1);
      // The length before clipping, so shares refer to the entire session. From 23:30 to 01:00
      // with the range starting at midnight, one piece of 60/90 remains, and of 60 active minutes
      // 40 count.
      const double whole = static_cast<double>((end - start).count());
      for (Instant t = lo; t < hi;) {
        const Instant next = std::min(next_local_hour(t), hi);
        pieces.emplace_back(t, static_cast<double>((next - t).count()) / whole);
        t = next;
      }
    }
    // Leaves before any map is touched, so a project with no time in the range is not listed.
    if (pieces.empty()) continue;

    // Filled together with `projects`, so colour_slots returns an entry for each listed project
    // and the later slots.at(name) finds it.
    raw_names.emplace(s.project, raw);
    auto& project = projects[s.project];
    if (project.identity.empty()) project.identity = s.identity;
    for (const auto& [at, share] : pieces) {
      // A piece stays within one local hour, so its start alone settles day, weekday and hour.
      // When clocks go back, both passes of the repeated hour add to the same cell.
      const std::tm tm = local_tm(at);
      const auto day = (std::chrono::sys_days(date_of(tm)) - first_day).count();
      if (day < 0 || day >= day_count) continue;
      const double active = s.active_minutes * share;
      days[static_cast<std::size_t>(day)].minutes[s.project] += active;
      if (by_hour) hours[static_cast<std::size_t>(tm.tm_hour)][s.project] += active;
      // tm_wday starts with Sunday as 0. Adding 6 modulo 7 makes Monday 0 and Sunday 6, as in the
      // days' "weekday".
      heat[static_cast<std::size_t>((tm.tm_wday + 6) % 7)][static_cast<std::size_t>(tm.tm_hour)] +=
          active;
      project.active += active;
      project.billable += s.billable_minutes * share;
      if (s.amount) project.amount = project.amount.value_or(0.0) + *s.amount * share;
      if (!s.primary_language.empty()) languages[s.primary_language].minutes += active;
    }
    // Counts go to the session's first day in the range.
    const auto first =
        (std::chrono::sys_days(local_date(pieces.front().first)) - first_day).count();
    // A session begun the evening before the range is counted on the range's first day, where its
    // first remaining piece lies.
    if (first >= 0 && first < day_count) {
      auto& d = days[static_cast<std::size_t>(first)];
      d.sessions += 1;
      d.deep_sessions += s.deep_work ? 1 : 0;
      d.switches += s.status == tracking::status_text(tracking::SessionStatus::switched) ? 1 : 0;
    }
    project.sessions += 1;
    project.deep_sessions += s.deep_work ? 1 : 0;
    for (const auto& lang : s.languages) languages[lang].sessions += 1;
    // The primary language may be absent from the file list. It is counted here only then, so no
    // session counts twice for one language.
    if (!s.primary_language.empty() && std::find(s.languages.begin(), s.languages.end(),
                                                 s.primary_language) == s.languages.end()) {
      languages[s.primary_language].sessions += 1;
    }
  }

  // Projects by active time, then by name.
  std::vector<std::pair<std::string, const ProjectSum*>> order;
  // The pointers stay valid because `projects` is not changed after this.
  for (const auto& [name, sum] : projects) order.emplace_back(name, &sum);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.second->active > b.second->active;
  });
  const auto slots = colour_slots(db ? &*db : nullptr, raw_names);

  double total_active = 0;
  double total_billable = 0;
  std::optional<double> total_amount;
  int total_sessions = 0;
  int total_deep = 0;
  for (const auto& [name, p] : order) {
    total_active += p->active;
    total_billable += p->billable;
    if (p->amount) total_amount = total_amount.value_or(0.0) + *p->amount;
    total_sessions += p->sessions;
    total_deep += p->deep_sessions;
  }

  ordered_json doc = ordered_json::object();
  doc["today"] = date_text(today);
  doc["from"] = date_text(range.first);
  doc["to"] = date_text(range.last);
  doc["days_count"] = day_count;
  doc["empty"] = order.empty();

  ordered_json project_list = ordered_json::array();
  for (const auto& [name, p] : order) {
    // Shares have three decimals, 50 of 150 minutes giving 0.333, so they need not add up to
    // exactly 1.
    project_list.push_back(
        {{"name", name},
         {"identity", p->identity},
         {"color", slots.at(name)},
         {"active", static_cast<long long>(std::llround(p->active))},
         {"billable", static_cast<long long>(std::llround(p->billable))},
         {"amount", money(p->amount)},
         {"sessions", p->sessions},
         {"deep_sessions", p->deep_sessions},
         {"share",
          total_active > 0 ? std::round(p->active / total_active * 1000.0) / 1000.0 : 0.0}});
  }
  doc["projects"] = std::move(project_list);

  // Gives one number per project in the order of doc["projects"], with 0 where there was no time.
  // Entry i belongs to project i, so that order must not change between the lists.
  const auto per_project = [&](const std::map<std::string, double>& minutes) {
    ordered_json list = ordered_json::array();
    for (const auto& [name, p] : order) {
      const auto it = minutes.find(name);
      list.push_back(tenths(it == minutes.end() ? 0.0 : it->second));
    }
    return list;
  };

  ordered_json day_list = ordered_json::array();
  int active_days = 0;
  long long focus_sum = 0;
  int total_switches = 0;
  for (int i = 0; i < day_count; ++i) {
    const auto& d = days[static_cast<std::size_t>(i)];
    double total = 0;
    for (const auto& [name, m] : d.minutes) total += m;
    const Date date(first_day + std::chrono::days(i));
    const int active = static_cast<int>(std::lround(total));
    ordered_json focus = nullptr;
    // A day reached only by a session from the day before has minutes but no sessions and is still
    // scored. With under half a minute and no session, focus stays null and the day is not an
    // active one.
    if (active > 0 || d.sessions > 0) {
      const int score = tracking::focus_score(active, d.deep_sessions, d.switches);
      focus = score;
      focus_sum += score;
      ++active_days;
    }
    total_switches += d.switches;
    day_list.push_back(
        {{"date", date_text(date)},
         {"weekday", std::chrono::weekday(std::chrono::sys_days(date)).iso_encoding() - 1},
         {"total", tenths(total)},
         {"minutes", per_project(d.minutes)},
         {"sessions", d.sessions},
         {"deep_sessions", d.deep_sessions},
         {"switches", d.switches},
         {"focus", focus}});
  }
  doc["days"] = std::move(day_list);
  if (by_hour) {
    ordered_json hour_list = ordered_json::array();
    for (int h = 0; h < 24; ++h) {
      hour_list.push_back(per_project(hours[static_cast<std::size_t>(h)]));
    }
    doc["hours"] = std::move(hour_list);
  }

  ordered_json heat_list = ordered_json::array();
  ordered_json peak = nullptr;
  double peak_minutes = 0;
  for (int w = 0; w < 7; ++w) {
    ordered_json row = ordered_json::array();
    for (int h = 0; h < 24; ++h) {
      const double m = heat[static_cast<std::size_t>(w)][static_cast<std::size_t>(h)];
      row.push_back(tenths(m));
      // The tiny margin keeps rounding noise in the sums from moving the peak. Among equal cells
      // the earliest weekday and hour stays, and with no time at all the peak is null.
      if (m > peak_minutes + 1e-9) {
        peak_minutes = m;
        peak = {{"weekday", w}, {"hour", h}, {"minutes", tenths(m)}};
      }
    }
    heat_list.push_back(std::move(row));
  }
  doc["heatmap"] = std::move(heat_list);
  doc["peak"] = std::move(peak);

  std::vector<std::pair<std::string, LanguageSum>> langs(languages.begin(), languages.end());
  // Compares whole minutes first, so 30.2 and 30.4 count as equal and the sessions decide.
  // Remaining ties keep the map's name order because the sort is stable.
  std::stable_sort(langs.begin(), langs.end(), [](const auto& a, const auto& b) {
    if (std::lround(a.second.minutes) != std::lround(b.second.minutes)) {
      return a.second.minutes > b.second.minutes;
    }
    return a.second.sessions > b.second.sessions;
  });
  if (langs.size() > LANGUAGES_SHOWN) langs.resize(LANGUAGES_SHOWN);
  ordered_json lang_list = ordered_json::array();
  for (const auto& [name, l] : langs) {
    lang_list.push_back({{"name", name},
                         {"minutes", static_cast<long long>(std::llround(l.minutes))},
                         {"sessions", l.sessions}});
  }
  doc["languages"] = std::move(lang_list);

  // Rounded from the unrounded sums, so a total can differ from the sum of the rounded project
  // figures. Focus is the mean over active days with the fraction dropped: 70 and 75 give 145 / 2
  // = 72.
  doc["totals"] = {
      {"active", static_cast<long long>(std::llround(total_active))},
      {"billable", static_cast<long long>(std::llround(total_billable))},
      {"amount", money(total_amount)},
      {"sessions", total_sessions},
      {"deep_sessions", total_deep},
      {"switches", total_switches},
      {"active_days", active_days},
      {"focus", active_days > 0 ? ordered_json(static_cast<int>(focus_sum / active_days))
                                : ordered_json(nullptr)}};
  return doc;
}

std::string csv_text_field(std::string_view text) {
  std::string value = support::to_valid_utf8(text);
  // A spreadsheet runs a cell that begins so as a formula; the quote makes it text.
  if (!value.empty() &&
      std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos) {
    value.insert(0, 1, '\'');
  }
  // Tested after the apostrophe went in, so that ends up inside the quotes. Semicolons are quoted
  // too, since spreadsheets in some locales split fields at them.
  const bool quote = value.find_first_of(",;\"\r\n") != std::string::npos ||
                     (!value.empty() && (value.front() == ' ' || value.back() == ' '));
  if (!quote) return value;
  std::string out = "\"";
  for (char c : value) {
    // A quote inside a quoted field is doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

void write_sessions_csv(std::ostream& out, const std::vector<Session>& sessions) {
  out << "project,start,end,active_minutes,billable_minutes,amount,status\r\n";
  for (const auto& s : sessions) {
    // Stays an empty field when there is no amount, while an amount of 0 is written as 0.00.
    char amount[32] = "";
    if (s.amount) std::snprintf(amount, sizeof amount, "%.2f", *s.amount);
    out << csv_text_field(s.project) << ',' << local_iso(s.started_at) << ','
        << local_iso(s.ended_at()) << ',' << s.active_minutes << ',' << s.billable_minutes << ','
        << amount << ',' << csv_text_field(s.status) << "\r\n";
  }
}

}  // namespace pemberlux::tracking
