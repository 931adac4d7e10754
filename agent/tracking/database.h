#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/support/clock.h"

namespace pemberlux::database {

// What a row marks in its session's life.
enum class SessionStatus { started, still_working, deep_work, switched, hotfix, paused };
// The text form the store and the upload carry ("still_working").
std::string_view status_text(SessionStatus status);

// One row of the session record; every row describes the whole session from
// its start to the moment the row was built.
struct SessionEvent {
  std::string project_name;
  std::string status;  // status_text() of a SessionStatus, or what an older agent wrote
  support::Instant started_at;
  int week_number = 0;
  int year = 0;
  int hour_of_day = 0;
  int day_of_week = 0;
  std::optional<int> duration_minutes;
  int idle_minutes = 0;
  std::optional<int> active_minutes;
  std::optional<int> billable_minutes;
  int file_saves_count = 0;
  std::vector<std::string> files_modified;
  std::optional<std::string> primary_language;
  std::optional<double> billable_amount;
  std::optional<std::string> agent_version;
  std::optional<std::string> device_id;
  bool reached_deep_work = false;
  bool synced = false;
  std::optional<long long> id;
  std::optional<std::string> identity;  // column project_identity

  bool operator==(const SessionEvent&) const = default;
};

struct TodayStats {
  int focus = 0;
  int deep_minutes = 0;
  int deep_sessions = 0;
  int switches = 0;
  int active_minutes = 0;

  bool operator==(const TodayStats&) const = default;
};

// Unsynced rows the backend refused, and its reason for the newest of them.
struct RejectedRows {
  long long count = 0;
  std::string reason;
};

struct FolderStat {
  int count = 0;
  std::string last_at;  // the greatest started_at, as stored
};

// Every operation opens its own connection (busy time-out 5 s), commits or
// rolls back, and lets SQLite failures (SQLite::Exception) reach the caller.
// Any thread.
void init_db();
long long insert_event(const SessionEvent& event);
// Oldest start first; rows the backend refused only when asked for.
std::vector<SessionEvent> fetch_unsynced_events(bool include_rejected = false);
void mark_events_synced(const std::vector<long long>& ids);
// Synced rows whose stored started_at text is one of these, by id.
std::vector<SessionEvent> fetch_synced_events_started_at(
    const std::vector<std::string>& started_at);
// Keeps the row local with the backend's reason; it is no longer fetched as
// unsynced unless asked for.
void mark_event_rejected(long long id, const std::string& reason);
// Zero on a store that has never held such a row.
RejectedRows count_rejected_events();
// The figures of the UTC day of `now`, read through the index on started_at.
TodayStats fetch_today_stats(support::Instant now);
std::map<std::string, FolderStat> fetch_folder_stats();
// The newest rows of the seven days before `now`.
std::vector<SessionEvent> fetch_sessions(support::Instant now, int limit = 200);
// Rows started at or after `cutoff` (compared as stored text), by id.
std::vector<SessionEvent> fetch_events_since(support::Instant cutoff);
long long count_unsynced_events();
// With an identity (also ""), sets project_identity too; without, only the name.
void update_project_name(long long id, const std::string& name,
                         const std::optional<std::string>& identity);

// What the session engine writes and reads: the SQLite store above by
// default, a fake in tests. Same threads and failures as the functions.
class Store {
 public:
  virtual ~Store() = default;
  virtual long long insert_event(const SessionEvent& event) = 0;
  virtual void update_project_name(long long id, const std::string& name,
                                   const std::optional<std::string>& identity) = 0;
  virtual TodayStats fetch_today_stats(support::Instant now) = 0;
};

// Today's figures kept between reads: read again from the store only when
// the UTC date has changed or the store has been written since (by this
// process or another, as SQLite's data version tells), so the reads between
// two milestone rows query no rows. Holds one connection that only reads, opened
// again when the store file is replaced. Any thread; failures as
// fetch_today_stats.
class TodayFigures {
 public:
  TodayFigures();
  ~TodayFigures();
  TodayFigures(const TodayFigures&) = delete;
  TodayFigures& operator=(const TodayFigures&) = delete;

  TodayStats get(support::Instant now);

 private:
  struct Reader;
  std::mutex lock_;
  std::unique_ptr<Reader> reader_;
};

// The local SQLite store of the functions above.
class SqliteStore final : public Store {
 public:
  long long insert_event(const SessionEvent& event) override {
    return database::insert_event(event);
  }
  void update_project_name(long long id, const std::string& name,
                           const std::optional<std::string>& identity) override {
    database::update_project_name(id, name, identity);
  }
  TodayStats fetch_today_stats(support::Instant now) override { return today_.get(now); }

 private:
  TodayFigures today_;
};

// The focus score of a day's figures.
int focus_score(int total_active, int deep_sessions, int switches);

}  // namespace pemberlux::database
