/*
 * Keeps at most one running work session and writes a store row when it starts, reaches a
 * checkpoint or deep work, switches project, or ends. Saves start a session, extend it or, once
 * confirmed by a second save, move it to another project; application reports and presence ticks
 * decide whether it stays open. The running session lives in active_ under lock_, with
 * session_running_ as its lock-free mirror. Most entry points go through locked(), which changes
 * state and writes rows under the lock and runs the queued notifications and snapshot pushes after
 * releasing it. Slow insight generation goes to a separate worker thread.
 */
#include "agent/tracking/session.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <stdexcept>
#include <thread>

#include "agent/platform/apps.h"
#include "agent/support/iso_time.h"
#include "agent/support/log.h"
#include "agent/support/text.h"
#include "agent/tracking/idle_setting.h"
#include "agent/tracking/timings.h"

namespace pemberlux::tracking {

using support::Instant;

namespace {

constexpr auto logger = support::unit_logger<"session">;

constexpr int RECENT_FILES_LIMIT = 5;
// The same span as RAPID_SWITCH_MINUTES, 20 × 60 = 1200: this one counts the switches, the other
// is quoted in the notice and the insight, so the two must change together.
constexpr int RAPID_SWITCH_WINDOW_SECONDS = 1200;
constexpr int RAPID_SWITCH_MINUTES = 20;
constexpr int RAPID_SWITCH_COUNT = 3;
constexpr double IDLE_NOW_INPUT_SECONDS = 90.0;

// Takes one tick of an Instant as a microsecond, so a difference of 1'500'000 gives 1.5. The
// result is negative when `to` lies before `from`.
double seconds_between(Instant from, Instant to) {
  return static_cast<double>((to - from).count()) / 1'000'000.0;
}

// Whole minutes, rounded down, of the time from `from` to `to`.
int whole_minutes(Instant from, Instant to) {
  // 119 seconds give 1. floor rounds towards minus infinity, so a clock set back by 30 seconds
  // gives -1, not 0.
  return static_cast<int>(std::chrono::floor<std::chrono::minutes>(to - from).count());
}

// Nearest whole number, halves to the even neighbour (the FPU's default mode).
int round_half_even(double x) {
  // 2.5 gives 2 and 3.5 gives 4.
  return static_cast<int>(std::nearbyint(x));
}

// Local "HH:MM" of an instant.
std::string file_name_of(const std::string& path) {
  // Keeps what follows the last slash: "/a/b.txt" gives "b.txt". A path without a slash is
  // returned whole, and one that ends in a slash gives an empty name, which the callers leave out
  // of the recent files.
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The text a failure prints as: its message.
std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// A vector searched in order instead of a map, because build_event relies on first-seen order to
// settle ties. An empty extension is not counted.
void count_extension(std::vector<std::pair<std::string, int>>& counter, const std::string& ext) {
  if (ext.empty()) return;
  for (auto& [name, count] : counter) {
    if (name == ext) {
      ++count;
      return;
    }
  }
  counter.emplace_back(ext, 1);
}

}  // namespace

std::string file_extension(std::string_view file_name) {
  // Leading dots belong to the name: "..env" has no extension.
  std::string ext = support::extension(file_name, support::LeadingDots::all);
  // The helper's result still carries its dot, while rows and counters use the bare suffix.
  if (!ext.empty()) ext.erase(0, 1);
  return ext;
}

// One thread that runs insight requests in order, away from the engine's
// lock. The queue lives in state shared with the thread, so a request still
// hanging in the network when the engine goes away can finish on its own.
class SessionManager::InsightWorker {
 public:
  // The thread captures its own shared_ptr to the state and not `this`, so the state outlives the
  // worker object if the thread is detached.
  InsightWorker() : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_] { run(*state); });
  }

  ~InsightWorker() {
    bool busy;
    {
      // Closing, clearing and reading `busy` happen in one hold. If no job is running here, none
      // can start afterwards: the queue is empty and post() refuses new ones, so the join below
      // waits just for the loop to return.
      std::lock_guard guard(state_->lock);
      state_->closing = true;
      state_->jobs.clear();
      busy = state_->busy;
    }
    state_->cv.notify_all();
    // A request stuck in the network ends with its own time-out; it must not
    // hold up the process's exit.
    if (busy) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard guard(state_->lock);
      // A request that comes in once the worker is closing is dropped silently.
      if (state_->closing) return;
      state_->jobs.push_back(std::move(job));
    }
    state_->cv.notify_all();
  }

  // Waits up to `seconds` for the queue to empty; drops what is still queued
  // after that. Any thread.
  void drain(double seconds) {
    std::unique_lock guard(state_->lock);
    // An empty queue is not enough: run() takes a job off the queue before it executes it, so
    // `busy` stands for the one in progress.
    auto idle = [this] { return state_->jobs.empty() && !state_->busy; };
    // With zero or less there is no wait and queued jobs are dropped at once. A job already
    // running is not interrupted in either case; its outcome is simply no longer awaited.
    if (seconds > 0) state_->cv.wait_for(guard, std::chrono::duration<double>(seconds), idle);
    if (!state_->jobs.empty()) {
      logger()->warn("Dropped {} pending insight request(s) at stop", state_->jobs.size());
      state_->jobs.clear();
    }
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool busy = false;
    bool closing = false;
  };

  static void run(State& s) {
    ::pthread_setname_np(::pthread_self(), "insight-worker");
    std::unique_lock guard(s.lock);
    for (;;) {
      // The predicate is checked before sleeping, so a job posted before the thread got here is
      // not missed.
      s.cv.wait(guard, [&s] { return s.closing || !s.jobs.empty(); });
      if (s.jobs.empty()) return;  // closing
      auto job = std::move(s.jobs.front());
      s.jobs.pop_front();
      // Set in the same hold that removed the job, so drain() cannot find an empty queue and an
      // idle worker while this job is about to run.
      s.busy = true;
      // The job runs unlocked, so post() and drain() are not held up by a slow network call.
      guard.unlock();
      try {
        job();
      } catch (...) {
        // An exception that left the thread function would terminate the process, so a failed job
        // is logged and the loop goes on.
        logger()->error("Insight request failed: {}", failure_text(std::current_exception()));
      }
      guard.lock();
      s.busy = false;
      // Wakes a drain() that waits for the worker to become idle.
      s.cv.notify_all();
    }
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

SessionManager::SessionManager(std::string user_id, MenubarCallback on_menubar_update,
                               Services services, Options options)
    : user_id_(std::move(user_id)),
      on_menubar_update_(std::move(on_menubar_update)),
      services_(std::move(services)),
      clock_(services_.clock ? services_.clock : support::system_clock()),
      store_(services_.store),
      options_(options),
      insights_(std::make_unique<InsightWorker>()) {
  // Checked before any monitor is built, because their callbacks end up writing to the store.
  if (!store_) throw std::invalid_argument("the session engine needs a store");
  if (services_.make_sleep_monitor) {
    sleep_monitor_ = services_.make_sleep_monitor([this] { pause_session(); });
  }
  if (services_.make_presence_sampler) {
    presence_ = services_.make_presence_sampler([this](double slice) { presence_tick(slice); });
  }
  // Started last: from here on the callbacks may arrive on other threads, even before the
  // constructor has returned, and need the members above in place.
  if (sleep_monitor_) sleep_monitor_->start();
  if (presence_) presence_->start();
}

// No row is written here. A session still running gets its final row from stop(), which therefore
// has to come first.
SessionManager::~SessionManager() {
  // The monitors' threads call into this object: end them before the rest goes.
  if (sleep_monitor_) sleep_monitor_->stop();
  if (presence_) presence_->stop();
  presence_.reset();
  sleep_monitor_.reset();
  // Drops the requests still queued without waiting; the bounded wait for them belongs to stop().
  insights_.reset();
}

// ---- Entry points ----

bool SessionManager::coding_evidence() const {
  // Until the first application report the stored time is 0.0, which makes the age the whole time
  // since the epoch, so the check fails as it should.
  const double age = clock_->epoch_seconds() - last_coding_app_at_.load();
  if (age <= platform::APP_ACTIVITY_TIMEOUT_SECONDS) return true;
  if (services_.frontmost_app) {
    auto front = services_.frontmost_app();
    if (front && platform::tracked_app_name(front->first).has_value()) return true;
  }
  if (services_.front_signal_gap) {
    if (auto gap = services_.front_signal_gap()) {
      // The watched folder and the tracked suffix are strong evidence
      // already; dropping every save would record nothing on this desktop.
      if (!front_gap_warned_.exchange(true)) {
        logger()->warn(
            "front application unknown on this desktop — saves are counted; enable {} for "
            "editor-aware tracking ({})",
            gap->fix, gap->reason);
      }
      return true;
    }
  }
  return false;
}

void SessionManager::on_activity(const FileActivity& activity) {
  // These first checks read atomics without the lock, so that most unwanted events cost little.
  // The state may change before the lock is taken, which is why the pause and the running project
  // are looked at again inside.
  if (user_paused_) return;
  // Removing files is not work begun: an `rm -rf` of a clone would start (or
  // switch to) a session named after whatever is left of it. Only the running
  // project takes deletions.
  const bool deletion = activity.event_type == platform::FileEvent::deletion;
  if (deletion && !session_running_) return;
  // Background changes (version control, sync tools, autosave) start nothing.
  if (!session_running_ && !coding_evidence()) return;
  const std::string name = file_name_of(activity.path);
  const std::string ext = file_extension(name);
  locked([&] {
    const Instant now = clock_->now();
    // The session may have ended or changed project since the check above, so a deletion has to
    // match the project that is running now. One that matches is then handled like a save.
    if (deletion && (!active_ || activity.project != active_->project)) return;
    if (!active_) {
      // A pause that came in since the check above wins.
      if (user_paused_) return;
      note_save(activity, now);
      start_session(activity.project, ext, name, activity.event_type, activity.identity,
                    std::nullopt, false, now);
    } else if (activity.project == active_->project) {
      note_save(activity, now);
      // A save in the running project cancels a pending switch. With saves in A, B, A, B the
      // second B is a first save again, and the session stays with A.
      switch_candidate_.reset();
      continue_session(ext, name, activity.event_type, now);
    } else {
      save_elsewhere(activity, ext, name, now);
    }
  });
}

// The save time feeds presence_tick and the idle display. Project and identity are remembered
// together beyond the session's end, so that on_app_activity can start the next one under a known
// project; an empty project does not replace them.
void SessionManager::note_save(const FileActivity& activity, Instant now) {
  last_file_save_at_ = support::epoch_seconds(now);
  if (activity.project.empty()) return;
  last_project_ = activity.project;
  last_identity_ = activity.identity;
}

void SessionManager::save_elsewhere(const FileActivity& activity, const std::string& ext,
                                    const std::string& name, Instant now) {
  const std::string& project = activity.project;
  // Confirmed means the same project again within the window, limit included. A save in a third
  // project, or one that comes too late, replaces the candidate and counts as a first save itself.
  const bool confirmed =
      switch_candidate_ && switch_candidate_->project == project &&
      seconds_between(switch_candidate_->first_dt, now) <= tracking::SWITCH_CONFIRM_WINDOW_SECONDS;
  if (!confirmed) {
    switch_candidate_ =
        SwitchCandidate{project, activity.identity, support::epoch_seconds(now), now};
    logger()->info(
        "Save in other project '{}' while working on '{}' — waiting for a second save before "
        "switching (background noise?)",
        project, active_->project);
    // An unconfirmed save leaves last_file_save_at_ and the last project alone, so background
    // writes elsewhere do not keep the running session open.
    return;
  }

  // Copied out before the reset destroys the candidate. It becomes the new session's start, so the
  // time between the two saves belongs to the new project.
  const Instant first_dt = switch_candidate_->first_dt;
  switch_candidate_.reset();
  last_file_save_at_ = support::epoch_seconds(now);
  last_project_ = project;
  last_identity_ = activity.identity;

  // A placeholder was started by an application report under the last known project, so its name
  // was an assumption. It is renamed in place and keeps its start and counters, with no switch row
  // or switch notice.
  if (active_->is_placeholder) {
    const std::string old_name = active_->project;
    active_->project = project;
    active_->identity = activity.identity;
    active_->is_placeholder = false;
    // The "started" row was already stored under the old name. Without an id, because that insert
    // failed, there is no row to rename.
    if (active_->started_row_id) {
      store_->update_project_name(*active_->started_row_id, project, activity.identity);
    }
    logger()->info("Resolved placeholder '{}' → '{}'", old_name, project);
    continue_session(ext, name, activity.event_type, now);
    return;
  }
  switch_session(project, ext, name, activity.event_type, activity.identity, first_dt, now);
}

void SessionManager::on_app_activity(const std::string& /*app_name*/,
                                     const std::string& bundle_id) {
  if (user_paused_) return;
  // Noted before the tests below, so a terminal or an assistant that may not start a session still
  // counts as evidence for the next save and still keeps a running session open.
  last_coding_app_at_ = clock_->epoch_seconds();

  locked([&] {
    if (!active_) {
      if (user_paused_) return;
      if (platform::is_terminal_app(bundle_id) || platform::is_ai_assistant_app(bundle_id)) return;
      // Never named after an application: without a known project, wait for a save.
      if (last_project_.empty()) return;
      // No file is involved, so extension and file name are empty and neither the extension
      // counter nor the recent files get an entry. The `true` marks the session as a placeholder.
      start_session(last_project_, "", "", platform::FileEvent::edit, last_identity_, std::nullopt,
                    true, clock_->now());
      return;
    }
    push_snapshot();
  });
}

void SessionManager::presence_tick(double slice_seconds) {
  locked([&] {
    if (!active_) return;
    Instant now = clock_->now();
    double now_s = support::epoch_seconds(now);
    // Without an input probe the idle time is 0.0, so the user counts as present and just the
    // missing coding signal can pause the session.
    double idle = services_.seconds_since_last_input ? services_.seconds_since_last_input() : 0.0;
    double window = services_.idle_timeout_seconds ? services_.idle_timeout_seconds()
                                                   : tracking::IDLE_TIMEOUT_SECONDS;

    // With a 30-second slice, input 12 seconds ago counts as present. Input 100 seconds ago counts
    // only if a file was saved recently and the idle window is longer than 100 seconds.
    bool present_now = idle < slice_seconds;
    bool recently_present = idle < window;
    bool code_written = now_s - last_file_save_at_ < tracking::CODE_ACTIVITY_WINDOW_SECONDS;
    // Age of the newer of the two signals, a save or an application report; either one alone keeps
    // the session open.
    double signal_age = now_s - std::max(last_file_save_at_, last_coding_app_at_.load());

    bool pause = false;
    if (signal_age >= tracking::CODING_SIGNAL_TIMEOUT_SECONDS) {
      // Keyboard and mouse use alone does not keep a session open.
      pause = true;
    } else if (present_now || (code_written && recently_present)) {
      active_->active_seconds += slice_seconds;
      // build_event bills up to this moment, so idle time at the end of a session is not billed,
      // while a gap followed by new activity is.
      active_->last_active_tick = now_s;
      // The time of last activity, not the start of the session, begins the idle window. Until it
      // has passed, a slice without activity adds nothing and pauses nothing.
      push_snapshot();
    } else if (now_s - active_->last_active_tick >= window) {
      pause = true;
    }
    // Written in this same hold, so that a session started in between is
    // never the one that gets paused.
    if (pause) pause_locked(now);
  });
}

void SessionManager::pause_session() {
  locked([&] {
    // A sleep report without a running session writes no row and sends no notice.
    if (active_) pause_locked(clock_->now());
  });
}

void SessionManager::flush_if_due() {
  // A plain guard is enough here because nothing below defers an effect; an effect queued outside
  // locked() would wait for the next locked() call.
  std::lock_guard guard(lock_);
  if (!active_) return;
  Instant now = clock_->now();
  Instant reference = active_->last_checkpoint_at.value_or(active_->started_at);
  if (seconds_between(reference, now) < tracking::CHECKPOINT_INTERVAL_SECONDS) return;
  // Counted from the start of the session, not from the last checkpoint: checkpoints at minutes 30
  // and 60 carry 30 and 60, so their durations must not be added up.
  int duration = whole_minutes(active_->started_at, now);
  store_->insert_event(
      build_event(*active_, tracking::SessionStatus::still_working, duration, now));
  // Moved on after the insert, so a failed write leaves the checkpoint due and the next call tries
  // again.
  active_->last_checkpoint_at = now;
  logger()->info("Checkpoint written: project={} elapsed={}min", active_->project, duration);
}

void SessionManager::stop() {
  // The exchange lets one caller through when two threads stop the engine at the same time.
  if (stopped_.exchange(true)) return;
  {
    std::lock_guard guard(lock_);
    // Nothing starts a session after the final row: a late file event or
    // application report is dropped like one during a pause.
    const bool was_paused = user_paused_.exchange(true);
    if (active_) {
      Instant now = clock_->now();
      int duration;
      try {
        duration = write_paused_row(now);
      } catch (...) {
        // The session runs on; a later stop tries again.
        user_paused_ = was_paused;
        stopped_ = false;
        throw;
      }
      logger()->info("Session flushed on stop: project={} duration={}min", active_->project,
                     duration);
      end_session();
    }
  }
  // Done with the lock released, since a monitor's callback may be waiting for it and the drain
  // below can take seconds. If the final row fails, the throw above skips all this and the
  // monitors keep running.
  if (sleep_monitor_) sleep_monitor_->stop();
  if (presence_) presence_->stop();
  insights_->drain(options_.insight_drain_seconds);
}

void SessionManager::set_paused(bool paused) {
  // A resume after stop would clear user_paused_, the flag that keeps late events from starting a
  // session.
  if (stopped_) return;
  locked([&] {
    user_paused_ = paused;
    if (paused && active_) {
      Instant now = clock_->now();
      int duration = write_paused_row(now);
      logger()->info("Session paused by user: project={} duration={}min", active_->project,
                     duration);
      // Unlike pause_locked, this sends no paused notice, as the user asked for the pause. A
      // resume starts no session by itself; the next save or application report does.
      end_session();
    }
    push_snapshot();
  });
}

// ---- Under the lock ----

tracking::SessionEvent SessionManager::build_event(const ActiveSession& s,
                                                   tracking::SessionStatus status, int duration,
                                                   Instant now) const {
  tracking::SessionEvent e;
  auto week = support::iso_week(now);
  // Started 10:00, last active 10:40, written 10:50 with 1800 active seconds: duration 50, active
  // 30, billable 40, idle 10. Duration is rounded down but these are rounded to nearest, so 29.7
  // minutes would give 30 against a duration of 29; the minimum keeps them within it.
  int active = std::min(duration, round_half_even(s.active_seconds / 60.0));
  double billable_seconds = s.last_active_tick - support::epoch_seconds(s.started_at);
  int billable = std::max(0, std::min(duration, round_half_even(billable_seconds / 60.0)));

  e.project_name = s.project;
  e.status = std::string(tracking::status_text(status));
  e.started_at = s.started_at;
  // Week and year come from the moment of writing, hour and weekday from the session's start in
  // UTC.
  e.week_number = week.week;
  e.year = week.year;
  e.hour_of_day = support::utc_hour(s.started_at);
  e.day_of_week = support::utc_weekday(s.started_at);
  e.duration_minutes = duration;
  e.idle_minutes = std::max(0, duration - billable);
  e.active_minutes = active;
  e.billable_minutes = billable;
  e.file_saves_count = s.file_saves_count;
  const std::pair<std::string, int>* primary = nullptr;
  for (const auto& entry : s.extension_counter) {
    // The list receives extensions, not file names, in the order they were first seen.
    e.files_modified.push_back(entry.first);
    // Strictly greater: a tie stays with the extension seen first.
    if (!primary || entry.second > primary->second) primary = &entry;
  }
  if (primary) e.primary_language = primary->first;
  e.agent_version = options_.agent_version;
  e.reached_deep_work = s.reached_deep_work;
  e.identity = s.identity;
  return e;
}

void SessionManager::start_session(const std::string& project, const std::string& extension,
                                   const std::string& file_name, platform::FileEvent event_type,
                                   const std::string& identity, std::optional<Instant> start,
                                   bool placeholder, Instant now) {
  ActiveSession s;
  s.project = project;
  // A confirmed switch passes the time of its first save; the other callers pass nothing and start
  // now.
  s.started_at = start.value_or(now);
  s.identity = identity;
  s.last_active_tick = support::epoch_seconds(now);  // never backdated
  count_extension(s.extension_counter, extension);
  if (!file_name.empty()) s.recent_files.push_back(RecentFile{s.started_at, event_type, file_name});
  s.is_placeholder = placeholder;
  // The session is in place before its row is written. If the insert throws, it runs on without a
  // started_row_id.
  active_ = std::move(s);
  session_running_ = true;

  active_->started_row_id =
      store_->insert_event(build_event(*active_, tracking::SessionStatus::started, 0, now));
  logger()->info("Session started: project={}", project);
  push_snapshot();
}

void SessionManager::continue_session(const std::string& extension, const std::string& file_name,
                                      platform::FileEvent event_type, Instant now) {
  ActiveSession& s = *active_;
  s.file_saves_count += 1;
  count_extension(s.extension_counter, extension);
  if (!file_name.empty()) {
    // Newest first; the resize then cuts off the oldest entry once there are more than five.
    s.recent_files.insert(s.recent_files.begin(), RecentFile{now, event_type, file_name});
    if (s.recent_files.size() > RECENT_FILES_LIMIT) s.recent_files.resize(RECENT_FILES_LIMIT);
  }

  // Time since the start, idle stretches included, and checked on saves alone, so a milestone is
  // noticed at the first save after it is reached.
  double elapsed = seconds_between(s.started_at, now);
  if (elapsed >= tracking::DEEP_WORK_THRESHOLD_SECONDS && !s.reached_deep_work) {
    // Set before build_event, which copies the flag into the row; it also limits the milestone to
    // once per session.
    s.reached_deep_work = true;
    int duration = whole_minutes(s.started_at, now);
    store_->insert_event(build_event(s, tracking::SessionStatus::deep_work, duration, now));
    if (services_.notify_deep_work) {
      // Captures copies, because the effect runs after the lock is released, when the session may
      // already be gone.
      defer([notify = services_.notify_deep_work, project = s.project, duration] {
        notify(project, duration);
      });
    }
    // A save that reports deep work skips the break reminder below; if that is due as well, a
    // later save sends it.
    request_deep_work_insight(s.project, duration);
  } else if (elapsed >= tracking::BREAK_REMINDER_SECONDS && !s.break_notified) {
    s.break_notified = true;
    if (services_.notify_break_reminder) {
      defer([notify = services_.notify_break_reminder, project = s.project,
             minutes = whole_minutes(s.started_at, now)] { notify(project, minutes); });
    }
    logger()->info("Break reminder sent: project={}", s.project);
  }
  push_snapshot();
}

void SessionManager::switch_session(const std::string& project, const std::string& extension,
                                    const std::string& file_name, platform::FileEvent event_type,
                                    const std::string& identity, Instant start, Instant now) {
  ActiveSession& old = *active_;
  double elapsed = seconds_between(old.started_at, now);
  int duration = whole_minutes(old.started_at, now);
  // Decided on exact seconds, not on the rounded-down minutes stored in the row.
  const tracking::SessionStatus status = elapsed < tracking::HOTFIX_THRESHOLD_SECONDS
                                             ? tracking::SessionStatus::hotfix
                                             : tracking::SessionStatus::switched;
  store_->insert_event(build_event(old, status, duration, now));
  logger()->info("Session {} written: project={} duration={}min → {}",
                 tracking::status_text(status), old.project, duration, project);

  old.switch_timestamps.push_back(now);
  // The switch just added counts too. Switches at 10:00, 10:08 and 10:19 make three, as the first
  // is 1140 seconds old; with the last at 10:21 it would be 1260 seconds old and the count two.
  int recent = static_cast<int>(std::count_if(
      old.switch_timestamps.begin(), old.switch_timestamps.end(),
      [&](Instant t) { return seconds_between(t, now) <= RAPID_SWITCH_WINDOW_SECONDS; }));
  if (recent >= RAPID_SWITCH_COUNT) {
    if (services_.notify_context_switch) {
      defer([notify = services_.notify_context_switch, recent] {
        notify(recent, RAPID_SWITCH_MINUTES);
      });
    }
    request_context_switch_insight(recent, RAPID_SWITCH_MINUTES);
    // Starts the count afresh, so the next notice needs three new switches and not just one more.
    old.switch_timestamps.clear();
  }
  if (services_.notify_switched) {
    defer([notify = services_.notify_switched, project] { notify(project); });
  }

  // Moved out before start_session replaces the contents of active_, which `old` refers to. A
  // pause discards the list with the session, so the count does not survive one.
  std::vector<Instant> switches = std::move(old.switch_timestamps);
  start_session(project, extension, file_name, event_type, identity, start, false, now);
  // Rapid switching is counted across sessions.
  active_->switch_timestamps = std::move(switches);
}

int SessionManager::write_paused_row(Instant now) {
  int duration = whole_minutes(active_->started_at, now);
  store_->insert_event(build_event(*active_, tracking::SessionStatus::paused, duration, now));
  return duration;
}

void SessionManager::pause_locked(Instant now) {
  // The row comes first: if the write throws, the session is still active and the next presence
  // tick can try the pause again.
  const int duration = write_paused_row(now);
  logger()->info("Session paused: project={} duration={}min", active_->project, duration);
  end_session();
  if (services_.notify_session_paused) defer(services_.notify_session_paused);
  push_snapshot();
}

void SessionManager::end_session() {
  active_.reset();
  // Changes together with active_, since on_activity reads this flag without the lock to decide
  // whether an event matters.
  session_running_ = false;
}

Snapshot SessionManager::snapshot_locked() const {
  Snapshot snap;
  // Reads the store while the lock is held, so other entry points wait for this query.
  snap.stats = store_->fetch_today_stats(clock_->now());
  if (active_) {
    Instant now = clock_->now();
    double now_s = support::epoch_seconds(now);
    snap.state = SessionState::active;
    snap.project = active_->project;
    snap.elapsed_seconds = static_cast<long long>(seconds_between(active_->started_at, now));
    snap.active_seconds = static_cast<long long>(active_->active_seconds);
    snap.recent_files = active_->recent_files;
    snap.started_hm = support::local_hm(active_->started_at);
    snap.billable_seconds = static_cast<long long>(
        std::max(0.0, active_->last_active_tick - support::epoch_seconds(active_->started_at)));
    // Display only: idle shows after more than 90 seconds without input and without a recent save.
    // It pauses nothing.
    double idle = services_.seconds_since_last_input ? services_.seconds_since_last_input() : 0.0;
    snap.idle_now = idle > IDLE_NOW_INPUT_SECONDS &&
                    now_s - last_file_save_at_ >= tracking::CODE_ACTIVITY_WINDOW_SECONDS;
  } else {
    snap.state = user_paused_ ? SessionState::paused : SessionState::idle;
  }
  return snap;
}

Snapshot SessionManager::snapshot() {
  // The lock is not re-entrant, so code that already holds it must call snapshot_locked instead.
  std::lock_guard guard(lock_);
  return snapshot_locked();
}

void SessionManager::defer(std::function<void()> effect) {
  effects_.push_back(std::move(effect));
}

void SessionManager::push_snapshot() {
  if (!on_menubar_update_) return;
  // The state is read again when the push runs, so it shows the newest.
  defer([this] {
    try {
      // Asked before the lock is taken, so an unwanted push costs neither a wait nor a store
      // query.
      if (services_.snapshot_wanted && !services_.snapshot_wanted()) return;
      Snapshot snap;
      {
        std::lock_guard guard(lock_);
        snap = snapshot_locked();
      }
      on_menubar_update_(snap);
    } catch (...) {
      // Caught here, so a display failure does not reach the thread that reported a save or a
      // tick.
      logger()->debug("menubar notify error: {}", failure_text(std::current_exception()));
    }
  });
}

template <class Decide>
void SessionManager::locked(Decide&& decide) {
  std::vector<std::function<void()>> effects;
  std::exception_ptr failure;
  {
    std::lock_guard guard(lock_);
    try {
      decide();
    } catch (...) {
      // What was decided before the failure still happens.
      failure = std::current_exception();
    }
    // Taken over while still under the lock, so each call runs its own effects and leaves the
    // queue empty for the next thread.
    effects.swap(effects_);
  }
  for (auto& effect : effects) {
    try {
      effect();
    } catch (...) {
      // The first failure is the one rethrown. If a switch queues its notice and the new session's
      // insert then throws, the notice still goes out and the caller gets the store's exception,
      // even if the notice fails too.
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// ---- Insights, on the worker ----

void SessionManager::request_deep_work_insight(const std::string& project, int duration_minutes) {
  if (!services_.generate_deep_work_insight) return;
  // Captures copies and not `this`, because a detached worker may still run the job after the
  // engine is gone.
  insights_->post([generate = services_.generate_deep_work_insight, save = services_.save_insight,
                   user_id = user_id_, project, duration_minutes] {
    try {
      Insight insight = generate(project, duration_minutes);
      logger()->info("Deep work insight: {}", insight.content);
      if (save) save(insight, user_id);
    } catch (...) {
      logger()->error("Failed to generate deep work insight: {}",
                      failure_text(std::current_exception()));
    }
  });
}

// Works like the deep work request: without a generator nothing is queued, and without a save
// function the insight is just logged.
void SessionManager::request_context_switch_insight(int switch_count, int minutes) {
  if (!services_.generate_context_switch_insight) return;
  insights_->post([generate = services_.generate_context_switch_insight,
                   save = services_.save_insight, user_id = user_id_, switch_count, minutes] {
    try {
      Insight insight = generate(switch_count, minutes);
      logger()->info("Context switch insight: {}", insight.content);
      if (save) save(insight, user_id);
    } catch (...) {
      logger()->error("Failed to generate context switch insight: {}",
                      failure_text(std::current_exception()));
    }
  });
}

}  // namespace pemberlux::tracking
