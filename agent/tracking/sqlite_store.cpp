// The store as the session engine writes it: rows the store cannot take
// wait in memory and in the waiting file until it takes them again.
#include "agent/tracking/sqlite_store.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent/support/atomic_file.h"
#include "agent/support/iso_time.h"
#include "agent/support/json_text.h"
#include "agent/support/log.h"
#include "agent/support/paths.h"
#include "agent/support/text.h"
#include "agent/tracking/store_sql.h"

namespace pemberlux::tracking {

namespace fs = std::filesystem;

using namespace detail;

namespace {

constexpr auto logger = support::unit_logger<"database">;

// The retry of one step on the store: after a fresh store has taken the
// place of a damaged or deleted one, the step runs once more.
template <typename Prepare, typename Op>
auto repairing(const fs::path& store, Prepare&& prepare, Op&& op) {
  // Only the first attempt is guarded. An error that is no SQLite::Exception, one that
  // replace_broken_store turns down, and whatever the second attempt throws all go to the caller.
  // `op` may run twice, so it must bear being repeated.
  try {
    prepare();
    return op();
  } catch (const SQLite::Exception& e) {
    if (!replace_broken_store(store, e)) throw;
  }
  // The argument makes SqliteStore::prepare drop ready_, so the checks and the schema setup run
  // again on the new store.
  prepare(true);
  return op();
}

}  // namespace

fs::path waiting_file(const fs::path& store) {
  // The suffix follows the full file name: `a/s.db` gives `a/s.db.waiting`.
  return store.parent_path() / (store.filename().string() + ".waiting");
}

// A missing file gives no rows and leaves `*bad` untouched, so the caller sets it first. A file
// that cannot be read throws, while a bad line is only counted: three lines with a broken second
// one give two rows and a `*bad` of 1.
std::vector<SessionEvent> read_waiting_file(const fs::path& file, std::size_t* bad) {
  std::error_code ec;
  // symlink_status does not follow a link, so a link whose target is gone counts as present, not
  // as an empty queue.
  if (!fs::exists(fs::symlink_status(file, ec))) return {};
  // Up to a thousand rows of a few hundred bytes each, several runs over.
  auto text = support::read_file(file, std::size_t{64} << 20);
  if (!text) throw std::runtime_error("cannot read " + file.string());
  std::vector<SessionEvent> rows;
  std::size_t skipped = 0;
  for (std::string_view line : support::split_lines(*text)) {
    if (line.empty()) continue;
    try {
      auto parsed = support::parse_json(line);
      if (!parsed) throw std::invalid_argument("not JSON");
      rows.push_back(row_from_json(*parsed));
    } catch (const std::exception& e) {
      ++skipped;
      logger()->warn("Skipping a line of {} that is not a row: {}", file.string(), e.what());
    }
  }
  if (bad) *bad = skipped;
  return rows;
}

SqliteStore::SqliteStore(fs::path store, std::function<double()> seconds_now,
                         std::function<void()> on_unavailable, std::string agent_version)
    : store_(std::move(store)),
      seconds_now_(seconds_now ? std::move(seconds_now) : [] {
        // Retry times need only spans, and setting the machine's clock does not move the steady
        // clock, so it neither hastens nor delays a retry.
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
      }),
      on_unavailable_(std::move(on_unavailable)),
      agent_version_(std::move(agent_version)),
      today_(store_) {}

void SqliteStore::prepare(bool again) {
  if (again) ready_ = false;
  if (ready_) return;
  check_store(store_);
  init_db(store_);
  // Set last: if either call above throws, the next step on the store prepares it again.
  ready_ = true;
}

std::vector<long long> SqliteStore::write(const std::vector<SessionEvent>& rows, bool earlier) {
  return repairing(
      store_, [&](bool again = false) { prepare(again); },
      [&]() -> std::vector<long long> {
        // An earlier run's rows go in first: its last session may close in them.
        if (!earlier && close_left_open_) {
          close_left_open_sessions(store_, agent_version_);
          // Cleared only once the closing has succeeded; if it throws, a later write tries it
          // again.
          close_left_open_ = false;
        }
        if (!rows.empty()) {
          auto ids = insert_rows(store_, rows);
          rows_written_ += ids.size();
          return ids;
        }
        // Nothing to write: a read shows whether the store answers.
        in_transaction(store_, SQLite::TransactionBehavior::DEFERRED, [](SQLite::Database& db) {
          db.execAndGet("SELECT COUNT(*) FROM session_events WHERE id = 0");
        });
        return {};
      });
}

// Runs with lock_ held, and so does on_unavailable_, which must not wait for a thread that needs
// this store. The first failure of an outage notifies and sets the first delay F; later ones
// double it, so the waits are F, 2F, 4F and so on up to LAST_RETRY_SECONDS.
void SqliteStore::failed(const std::string& reason) {
  if (!unavailable_) {
    logger()->error(
        "The local store is unavailable — tracking goes on, rows wait in memory and the store "
        "is tried again: {}",
        reason);
    backoff_ = FIRST_RETRY_SECONDS;
    if (on_unavailable_) on_unavailable_();
  } else {
    backoff_ = std::min(backoff_ * 2, LAST_RETRY_SECONDS);
  }
  unavailable_ = reason;
  retry_at_ = seconds_now_() + backoff_;
}

void SqliteStore::recovered(std::size_t written) {
  // Without an outage there is nothing to report, so a normal start that writes an earlier run's
  // rows logs no recovery.
  if (!unavailable_) return;
  unavailable_.reset();
  backoff_ = FIRST_RETRY_SECONDS;
  logger()->info("The local store is available again — {} waiting row(s) written", written);
}

bool SqliteStore::open() {
  {
    std::lock_guard guard(lock_);
    close_left_open_ = true;
    ready_ = false;
    take_earlier_rows();
    if (!unavailable_ && waiting_.empty()) {
      try {
        write({});
        return true;
      } catch (const std::exception& e) {
        failed(e.what());
        return false;
      }
    }
  }
  // write_waiting takes lock_ itself, which is why the block above ends first.
  if (!write_waiting(true)) return false;
  std::lock_guard guard(lock_);
  // If only an earlier run's rows waited, they were written with `earlier` set, which skips the
  // closing of left-open sessions. The empty write does it now that those rows are in.
  if (close_left_open_) {
    try {
      write({});
    } catch (const std::exception& e) {
      failed(e.what());
      return false;
    }
  }
  return true;
}

void SqliteStore::take_earlier_rows() {
  if (earlier_taken_) return;
  // Set before the file is read, so a second open() cannot queue the same rows again.
  earlier_taken_ = true;
  const fs::path file = waiting_file(store_);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return;
  std::vector<SessionEvent> rows;
  std::size_t bad = 0;
  try {
    rows = read_waiting_file(file, &bad);
  } catch (const std::exception& e) {
    // A file that cannot be read at all is moved aside like one with a bad line.
    bad = 1;
    logger()->error("{}", e.what());
  }
  if (bad > 0) {
    // Kept for a person to read; the rows that could be read go on.
    const fs::path aside = stamped_beside(file, ".unreadable-");
    fs::rename(file, aside, ec);
    logger()->warn("{} held {} unreadable line(s) — kept as {}", file.string(), bad,
                   aside.string());
  }
  // Pushed in reverse to keep the file's order at the front of the queue: for A, B, C it pushes C,
  // then B, then A.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    waiting_.push_front(Waiting{next_key_--, std::move(*it), true});
  }
  earlier_waiting_ = rows.size();
  // After a bad line the old file has been put aside, so kept_ stays false until keep_waiting has
  // written the readable rows to a new one.
  kept_ = bad == 0 && !rows.empty();
  if (bad > 0) keep_waiting();
  if (!rows.empty()) {
    logger()->info("{} row(s) kept in {} by an earlier run go into the local store first",
                   rows.size(), file.string());
  }
}

void SqliteStore::keep_waiting() {
  const fs::path file = waiting_file(store_);
  try {
    if (waiting_.empty()) {
      if (kept_) fs::remove(file);
      kept_ = false;
      return;
    }
    std::string text;
    for (const auto& w : waiting_) text += row_json(w.event).dump() + '\n';
    support::ensure_private_dir(file.parent_path());
    support::write_file_atomic(file, text);
    kept_ = true;
    keep_failure_.reset();
  } catch (const std::exception& e) {
    // With kept_ false the next new row rewrites the file whole instead of appending to one that
    // may lack rows. The same reason is logged once, not for each row.
    kept_ = false;
    if (keep_failure_ != e.what()) {
      logger()->error("The rows that wait for the local store cannot be kept in {}: {}",
                      file.string(), e.what());
      keep_failure_ = e.what();
    }
  }
}

void SqliteStore::keep_new_waiting() {
  // The new row goes at the end: rewriting the whole file for each row would
  // cost the square of the queue's length.
  if (kept_) {
    try {
      support::append_file(waiting_file(store_), row_json(waiting_.back().event).dump() + '\n');
      return;
    } catch (const std::exception& e) {
      // The append may have left half a line behind; the rewrite below replaces it.
      logger()->debug("Rewriting the waiting file whole: {}", e.what());
    }
  }
  keep_waiting();
}

// Returns the row's id in the store or, if it has to wait, a negative key that update_project_name
// accepts in its place. A row whose write fails here joins the queue too; with the queue full, the
// call throws.
long long SqliteStore::insert_event(const SessionEvent& event) {
  std::lock_guard guard(lock_);
  if (!unavailable_) {
    try {
      return write({event}).front();
    } catch (const std::exception& e) {
      failed(e.what());
    }
  }
  // The store is out: only retry() tries it, so no row jumps the queue.
  if (waiting_.size() - earlier_waiting_ >= MAX_WAITING_ROWS) {
    logger()->error("{} rows already wait for the local store — this {} row of {} is lost",
                    waiting_.size(), event.status, event.project_name);
    throw std::runtime_error("the local store is unavailable and " +
                             std::to_string(waiting_.size()) +
                             " rows wait already: " + unavailable_.value_or(""));
  }
  waiting_.push_back(Waiting{next_key_, event});
  logger()->warn("{} row(s) wait in memory for the local store", waiting_.size());
  keep_new_waiting();
  return next_key_--;
}

void SqliteStore::update_project_name(long long id, const std::string& name,
                                      const std::optional<std::string>& identity) {
  std::lock_guard guard(lock_);
  // A negative id is a queue key. The row is looked for in the queue, then in written_keys_, which
  // gives the id it got on being written. A key found in neither is ignored.
  if (id < 0) {
    for (auto& w : waiting_) {
      if (w.key != id) continue;
      // A row that write_waiting is just writing is still in the queue, so it is changed here and
      // the difference is noticed there.
      w.event.project_name = name;
      if (identity) w.event.identity = *identity;
      logger()->debug("Updated a waiting row project_name → '{}'", name);
      keep_waiting();
      return;
    }
    const auto it = written_keys_.find(id);
    if (it == written_keys_.end()) return;
    id = it->second;
  }
  try {
    tracking::update_project_name(store_, id, name, identity);
  } catch (const std::exception& e) {
    // Only a name: the session and its later rows carry the new one.
    logger()->warn("Row {} keeps its name — the store did not take '{}': {}", id, name, e.what());
  }
}

TodayStats SqliteStore::fetch_today_stats(support::Instant now) {
  std::lock_guard guard(lock_);
  const std::string today = support::utc_date(now);
  if (!unavailable_) {
    try {
      figures_ = repairing(
          store_, [&](bool again = false) { prepare(again); }, [&] { return today_.get(now); });
      figures_date_ = today;
    } catch (const std::exception& e) {
      failed(e.what());
    }
  }
  // During an outage the store's last answer still serves for the same UTC day; on a new day the
  // count starts from zero. The waiting rows are added to a copy, since adding them to figures_
  // would count them again at the next call.
  TodayStats stats = figures_date_ == today ? figures_ : TodayStats{};
  for (const auto& w : waiting_) {
    const SessionEvent& e = w.event;
    if (support::utc_date(e.started_at) != today) continue;
    const int active = e.active_minutes.value_or(0);
    stats.active_minutes += active;
    if (e.status == status_text(SessionStatus::switched)) ++stats.switches;
    if (e.reached_deep_work) ++stats.deep_sessions;
    if (e.status == status_text(SessionStatus::deep_work) ||
        e.status == status_text(SessionStatus::still_working)) {
      stats.deep_minutes += active;
    }
  }
  // Worked out last, because the totals now include the waiting rows.
  stats.focus = focus_score(stats.active_minutes, stats.deep_sessions, stats.switches);
  return stats;
}

void SqliteStore::note_failure(const std::string& reason) {
  std::lock_guard guard(lock_);
  // During an outage this counts as one more failed try: the delay doubles and runs anew from now.
  failed(reason);
}

// No value means the store is available; 0 means a try is due, as a time already past is cut to 0.
std::optional<double> SqliteStore::seconds_to_retry() const {
  std::lock_guard guard(lock_);
  if (!unavailable_) return std::nullopt;
  return std::max(0.0, retry_at_ - seconds_now_());
}

void SqliteStore::retry() {
  write_waiting(false);
}

// `now` ignores the retry time. A call that finds another thread writing returns at once with
// whether the store counts as available, so true does not prove the queue empty.
bool SqliteStore::write_waiting(bool now) {
  std::vector<Waiting> batch;
  {
    std::lock_guard guard(lock_);
    if (writing_) return !unavailable_;
    if (!unavailable_ && waiting_.empty()) return true;
    if (unavailable_ && !now && seconds_now_() < retry_at_) return false;
    writing_ = true;
  }
  // The store is tried without the lock: a store that makes us wait holds
  // up neither the status nor today's figures. Rows that come meanwhile
  // wait behind these.
  std::size_t written = 0;
  try {
    for (;;) {
      {
        // An earlier run's rows alone, then this run's.
        std::lock_guard guard(lock_);
        batch.clear();
        for (const auto& w : waiting_) {
          // From E1, E2, N1, with E of an earlier run, the first pass takes E1 and E2 and the next
          // takes N1, so write() can close left-open sessions in between.
          if (w.earlier != waiting_.front().earlier) break;
          batch.push_back(w);
        }
      }
      const bool earlier = batch.front().earlier;
      std::vector<SessionEvent> rows;
      rows.reserve(batch.size());
      for (const auto& w : batch) rows.push_back(w.event);
      const auto ids = write(rows, earlier);
      std::vector<std::pair<long long, Waiting>> renamed;
      bool done = false;
      {
        std::lock_guard guard(lock_);
        // New rows join at the back while a batch is written, so the front of the queue is
        // batch[i] at each step and belongs to ids[i].
        for (std::size_t i = 0; i < batch.size(); ++i) {
          written_keys_[batch[i].key] = ids[i];
          // Renamed while it was being written.
          const Waiting& now_held = waiting_.front();
          if (now_held.event.project_name != batch[i].event.project_name ||
              now_held.event.identity != batch[i].event.identity) {
            // Kept as a copy, because pop_front destroys the row; the store gets the new name
            // after the lock is released.
            renamed.emplace_back(ids[i], now_held);
          }
          waiting_.pop_front();
        }
        // Only the running session's first row is ever renamed.
        while (written_keys_.size() > MAX_WAITING_ROWS) {
          // Keys count down, so the highest is the oldest: of -3, -2 and -1, the -1 goes first.
          written_keys_.erase(std::prev(written_keys_.end()));
        }
        if (earlier) {
          earlier_waiting_ = 0;
          logger()->info("{} row(s) of an earlier run written to the local store", batch.size());
        } else {
          written += batch.size();
        }
        keep_waiting();
        if (waiting_.empty()) {
          recovered(written);
          // Cleared under the same lock that saw the queue empty, so the next row finds the store
          // available and goes straight to it.
          writing_ = false;
          done = true;
        }
      }
      for (const auto& [id, w] : renamed) {
        tracking::update_project_name(store_, id, w.event.project_name, w.event.identity);
      }
      if (done) return true;
    }
  } catch (const std::exception& e) {
    std::lock_guard guard(lock_);
    // Left set, it would turn away every later try. A batch whose write threw has not been popped
    // and keeps its place in the queue.
    writing_ = false;
    failed(e.what());
    return false;
  }
}

void SqliteStore::close() {
  if (write_waiting(true)) return;
  std::lock_guard guard(lock_);
  if (waiting_.empty()) return;
  // One more attempt at the file, since the rows exist only in memory if the last one failed.
  if (!kept_) keep_waiting();
  if (kept_) {
    logger()->error(
        "{} row(s) could not be written to the local store — kept in {}; the next start adds "
        "them to the store: {}",
        waiting_.size(), waiting_file(store_).string(), unavailable_.value_or(""));
  } else {
    logger()->error("{} row(s) could not be written to the local store and are lost: {}",
                    waiting_.size(), unavailable_.value_or(""));
  }
}

SqliteStore::Health SqliteStore::health() const {
  std::lock_guard guard(lock_);
  return Health{unavailable_, waiting_.size(),
                kept_ ? std::optional(waiting_file(store_)) : std::nullopt};
}

}  // namespace pemberlux::tracking
