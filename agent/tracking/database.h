#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/support/clock.h"

namespace pemberlux::tracking {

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

// Every operation opens its own connection to the store file `store`
// (busy time-out 5 s; the file and its folder are made private when
// missing), commits or rolls back, and lets SQLite failures
// (SQLite::Exception) reach the caller. Any thread.
using Path = std::filesystem::path;
void init_db(const Path& store);
long long insert_event(const Path& store, const SessionEvent& event);
// Oldest start first; rows the backend refused only when asked for.
std::vector<SessionEvent> fetch_unsynced_events(const Path& store, bool include_rejected = false);
// Also ends their unknown upload outcome.
void mark_events_synced(const Path& store, const std::vector<long long>& ids);
// Rows about to be sent (`unknown`: the reply may never come) or whose insert
// got a definite answer other than acceptance. Kept in the store, so a new
// process asks the backend about exactly the rows its predecessor may have
// stored and about no others.
void mark_upload_unknown(const Path& store, const std::vector<long long>& ids, bool unknown);
// Unsynced rows sent in an insert whose outcome never became known.
std::vector<long long> fetch_upload_unknown(const Path& store);
// Synced rows whose stored started_at text is one of these, by id.
std::vector<SessionEvent> fetch_synced_events_started_at(
    const Path& store, const std::vector<std::string>& started_at);
// Keeps the row local with the backend's reason; it is no longer fetched as
// unsynced unless asked for.
void mark_event_rejected(const Path& store, long long id, const std::string& reason);
// Zero on a store that has never held such a row.
RejectedRows count_rejected_events(const Path& store);
// The figures of the UTC day of `now`, read through the index on started_at.
TodayStats fetch_today_stats(const Path& store, support::Instant now);
// The rows of each of these project names that has any.
std::map<std::string, FolderStat> fetch_folder_stats(const Path& store,
                                                     const std::vector<std::string>& names);
// The newest rows of the seven days before `now`.
std::vector<SessionEvent> fetch_sessions(const Path& store, support::Instant now, int limit = 200);
// Rows started at or after `cutoff` (compared as stored text), by id.
std::vector<SessionEvent> fetch_events_since(const Path& store, support::Instant cutoff);
long long count_unsynced_events(const Path& store);
// With an identity (also ""), sets project_identity too; without, only the
// name. A row marked synced is left as the backend got it.
void update_project_name(const Path& store, long long id, const std::string& name,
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
  explicit TodayFigures(Path store);
  ~TodayFigures();
  TodayFigures(const TodayFigures&) = delete;
  TodayFigures& operator=(const TodayFigures&) = delete;

  TodayStats get(support::Instant now);

 private:
  struct Reader;
  const Path store_;
  std::mutex lock_;
  std::unique_ptr<Reader> reader_;
};

// The focus score of a day's figures.
int focus_score(int total_active, int deep_sessions, int switches);

}  // namespace pemberlux::tracking
