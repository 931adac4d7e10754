#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/platform/settings.h"
#include "agent/support/clock.h"
#include "agent/tracking/database.h"

namespace pemberlux::tracking {

// The local SQLite store of database.h, as the session engine
// writes it: the store is never the reason a row is lost. Rows the store
// cannot take (locked, disk full, unopenable) wait in memory, in order, and
// go in before any later row once it takes them again; a deleted store is
// made again, a damaged one moved aside. While rows wait, the store is tried
// again with back-off, not on every row. Any thread; calls are serialised.
class SqliteStore final : public Store {
 public:
  // More waiting rows than a week of work writes; beyond it a row is refused.
  static constexpr std::size_t MAX_WAITING_ROWS = 1000;
  static constexpr double FIRST_RETRY_SECONDS = 1.0;
  static constexpr double LAST_RETRY_SECONDS = 30.0;

  // `store`: the store file. `seconds_now`: a monotonic time for the
  // back-off; empty: the machine's. `on_unavailable`: called when the store goes out, so that its
  // owner can start calling retry(); under the store's lock, so it must only signal.
  // `agent_version`: stamped on the rows that close an earlier run's session.
  explicit SqliteStore(Path store, std::function<double()> seconds_now = {},
                       std::function<void()> on_unavailable = {},
                       std::string agent_version = std::string(platform::FALLBACK_VERSION));

  // Start-up: creates or upgrades the table (a store SQLite cannot read is
  // moved aside first) and closes the sessions an earlier run left open.
  // False when the store is unavailable (logged); later calls try again.
  bool open();

  // The row's id, or a key below 0 while it waits in memory; both are good
  // for update_project_name. Throws only when MAX_WAITING_ROWS already wait.
  long long insert_event(const SessionEvent& event) override;
  // A waiting row is renamed in memory. An uploaded row keeps its name; so
  // does one the store fails to rename (logged).
  void update_project_name(long long id, const std::string& name,
                           const std::optional<std::string>& identity) override;
  // The store's figures with the waiting rows added; while the store is
  // unavailable, the last figures it gave for today.
  TodayStats fetch_today_stats(support::Instant now) override;

  // Another step on the store failed (the upload's read): retried with
  // back-off like a failed write. Logged when the store was available.
  void note_failure(const std::string& reason);
  // Seconds until the store is due another try; nothing when all is well.
  std::optional<double> seconds_to_retry() const;
  // Tries the store again when due: opens it if needed, writes the rows
  // that wait. The owner calls it as seconds_to_retry() says; nothing else
  // tries a store that is out, so no row overtakes those that wait.
  void retry();
  // The end: one last try for the waiting rows; those that still cannot go
  // in stay in the waiting file, for the next start.
  void close();

  struct Health {
    std::optional<std::string> unavailable;  // why, while the store is out
    std::size_t waiting = 0;                 // rows kept in memory
    std::optional<Path> waiting_file;        // where they are kept too
  };
  Health health() const;

  // Rows written to the store so far; counted once they are in. Any thread.
  // A reader that found nothing to do can tell whether anything came since.
  std::uint64_t rows_written() const { return rows_written_.load(); }

 private:
  struct Waiting {
    long long key;  // below 0
    SessionEvent event;
    bool earlier = false;  // kept in the waiting file by an earlier run
  };

  // Checks and makes the table unless done (`again`: after a repair).
  // The caller holds lock_, or is the one writing the waiting rows.
  void prepare(bool again = false);
  // The rows in one transaction, their ids; with no rows, a read. A damaged
  // or deleted store is replaced and the rows written once more.
  // `earlier`: rows of an earlier run, which go in before its open session
  // is looked for.
  std::vector<long long> write(const std::vector<SessionEvent>& rows, bool earlier = false);
  // Keeps the waiting rows in the waiting file (none: removes it). The
  // caller holds lock_.
  void keep_waiting();
  // The same after a row was added at the end of the queue.
  void keep_new_waiting();
  // Takes the rows an earlier run left in the waiting file, once.
  void take_earlier_rows();
  // Writes the waiting rows when the store is out and a try is due (`now`:
  // whenever); true when the store is available afterwards.
  bool write_waiting(bool now);
  // The callers hold lock_.
  void failed(const std::string& reason);
  void recovered(std::size_t written);

  const Path store_;
  const std::function<double()> seconds_now_;
  const std::function<void()> on_unavailable_;
  const std::string agent_version_;
  mutable std::mutex lock_;
  bool ready_ = false;            // table made and checked since the last repair
  bool close_left_open_ = false;  // open() asked for, not yet done
  bool writing_ = false;          // write_waiting() is under way
  std::deque<Waiting> waiting_;
  bool earlier_taken_ = false;
  std::size_t earlier_waiting_ = 0;              // of the waiting rows, those of an earlier run
  bool kept_ = false;                            // the waiting file holds the waiting rows
  std::optional<std::string> keep_failure_;      // the last failure to keep them, logged once
  std::map<long long, long long> written_keys_;  // waiting key → row id
  long long next_key_ = -1;
  std::optional<std::string> unavailable_;
  double retry_at_ = 0.0;
  double backoff_ = FIRST_RETRY_SECONDS;
  std::atomic<std::uint64_t> rows_written_{0};
  std::string figures_date_;  // the last figures read from the store
  TodayStats figures_;
  TodayFigures today_;
};

// Where the rows a store could not take are kept across a stop: beside the
// store, one JSON object per row, oldest first.
Path waiting_file(const Path& store);
// The rows held in a waiting file (none when it is missing); bad lines are
// skipped and counted in `bad`.
std::vector<SessionEvent> read_waiting_file(const Path& file, std::size_t* bad = nullptr);

}  // namespace pemberlux::tracking
