#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/platform/file_observer.h"
#include "agent/platform/settings.h"
#include "agent/support/clock.h"
#include "agent/tracking/database.h"
#include "agent/tracking/insight.h"

namespace pemberlux::tracking {

// A classified file event as the watcher hands it over.
struct FileActivity {
  std::string path;
  std::string project;  // display name
  std::string root;     // the watched folder it came from
  platform::FileEvent event_type = platform::FileEvent::edit;
  std::string identity;  // stable project key
};

// A milestone insight: deep work or context switching, and its text.
using Insight = tracking::Insight;

// A file the running session touched: when, how and its name.
struct RecentFile {
  support::Instant at;
  platform::FileEvent type = platform::FileEvent::edit;
  std::string name;

  bool operator==(const RecentFile&) const = default;
};

// Whether a session runs, and whether the user paused tracking.
enum class SessionState { idle, active, paused };

// What the menu bar shows of the engine.
struct Snapshot {
  SessionState state = SessionState::idle;
  std::string project;
  long long elapsed_seconds = 0;
  long long active_seconds = 0;
  tracking::TodayStats stats;
  std::vector<RecentFile> recent_files;  // newest first
  std::string started_hm;                // local "HH:MM" of the start
  long long billable_seconds = 0;
  bool idle_now = false;
};

// Receives snapshots on whichever thread entered the engine, after the
// engine's lock is released; two threads may deliver at once. It must only
// store what it gets.
using MenubarCallback = std::function<void(const Snapshot&)>;

// A background monitor the engine owns: started by the constructor, stopped
// by `stop`. `stop` only asks the thread to end and returns at once.
class Monitor {
 public:
  virtual ~Monitor() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
};

// Wraps any object with start() and stop() as a Monitor, so a monitor class
// needs no base of ours: MonitorOf<tracking::PresenceSampler>(callback).
template <class T>
class MonitorOf final : public Monitor {
 public:
  template <class... Args>
  explicit MonitorOf(Args&&... args) : monitor_(std::forward<Args>(args)...) {}
  void start() override { monitor_.start(); }
  void stop() override { monitor_.stop(); }
  T& get() { return monitor_; }

 private:
  T monitor_;
};

// Why nothing on this desktop can tell which application is in front, and
// what the user can enable to change that.
struct FrontSignalGap {
  std::string reason;
  std::string fix;
};

// Everything the engine asks of the rest of the agent. A member left empty is
// a no-op (a probe then answers "nothing in front" and 0.0 seconds idle).
struct Services {
  // The wall clock every decision reads; empty: the machine's.
  std::shared_ptr<const support::Clock> clock;
  // Where the rows go (the agent's SQLite store); required.
  std::shared_ptr<tracking::Store> store;

  // Probes; any thread, never throw. (bundle identifier, application name).
  std::function<std::optional<std::pair<std::string, std::string>>()> frontmost_app;
  std::function<double()> seconds_since_last_input;
  // The idle window in seconds, asked on every presence tick (the user may
  // change it while the agent runs); empty: the default window.
  std::function<int()> idle_timeout_seconds;
  // Nothing while a signal tells which application is in front; otherwise
  // why not. Without that signal a save in a watched folder is taken as made
  // in a coding application. Any thread; never blocks.
  std::function<std::optional<FrontSignalGap>()> front_signal_gap;

  // Notifications; posted at once. Failures reach the thread in the engine.
  std::function<void(const std::string& project, int duration_minutes)> notify_deep_work;
  std::function<void(const std::string& project, int elapsed_minutes)> notify_break_reminder;
  std::function<void(int switch_count, int minutes)> notify_context_switch;
  std::function<void(const std::string& new_project)> notify_switched;
  std::function<void()> notify_session_paused;

  // Insights; called on the engine's insight worker only, never under its
  // lock. The generators may block on the network and throw on failure.
  std::function<Insight(const std::string& project, int duration_minutes)>
      generate_deep_work_insight;
  std::function<Insight(int switch_count, int minutes)> generate_context_switch_insight;
  std::function<void(const Insight& insight, const std::string& user_id)> save_insight;

  // Whether anything shows snapshots now (a menu bar whose popover is
  // open); empty: always. While it answers no, pushes are skipped before a
  // snapshot is built. Any thread, after the engine's lock is released.
  std::function<bool()> snapshot_wanted;

  // The two monitors the engine owns, built around the engine's callbacks:
  // the sleep monitor calls `on_sleep`, the presence sampler `on_tick` with
  // the slice length (30.0).
  std::function<std::unique_ptr<Monitor>(std::function<void()> on_sleep)> make_sleep_monitor;
  std::function<std::unique_ptr<Monitor>(std::function<void(double)> on_tick)>
      make_presence_sampler;
};

struct Options {
  // How long `stop` waits for queued insight requests before dropping them.
  double insight_drain_seconds = 5.0;
  // Stamped on every row.
  std::string agent_version{platform::FALLBACK_VERSION};
};

// The session engine: turns file events, coding-application reports,
// presence ticks and sleep reports into sessions and their rows.
//
// One non-re-entrant lock guards the session state. Entry points take it and
// may wait for each other; none returns a value. A failure of the local store
// or of a notification reaches the calling thread with the lock released and
// the state as far as the step had got. Insight requests run on the engine's
// own worker thread, so a slow network never holds the lock.
class SessionManager {
 public:
  // Agent thread, after the local store is initialised. Starts the sleep
  // monitor, then the presence sampler.
  SessionManager(std::string user_id, MenubarCallback on_menubar_update, Services services,
                 Options options = {});
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // File observer thread. Probes the front before taking the lock.
  void on_activity(const FileActivity& activity);
  // Application monitor thread. The application name is not used.
  void on_app_activity(const std::string& app_name, const std::string& bundle_id);
  // Agent thread, every minute: writes a "still_working" row when one is due.
  void flush_if_due();
  // Agent thread at the end (or the main thread at a shutdown that cannot
  // wait for it): writes the running session's final row, stops the monitors
  // and drains the insight worker within its bound. Only the first call acts;
  // afterwards the engine starts no session.
  void stop();
  // Main thread: the user's pause (true) and resume (false).
  void set_paused(bool paused);
  // What the menu bar would be shown now. Any thread; takes the lock and
  // reads today's figures from the store (a failure reaches the caller).
  Snapshot snapshot();

 private:
  struct ActiveSession {
    std::string project;
    support::Instant started_at;
    std::string identity;
    double active_seconds = 0.0;
    double last_active_tick = 0.0;
    int file_saves_count = 1;
    std::vector<std::pair<std::string, int>> extension_counter;  // first-seen order
    bool reached_deep_work = false;
    bool break_notified = false;
    bool is_placeholder = false;
    std::optional<long long> started_row_id;
    std::vector<support::Instant> switch_timestamps;
    std::optional<support::Instant> last_checkpoint_at;
    std::vector<RecentFile> recent_files;
  };

  struct SwitchCandidate {
    std::string project;
    std::string identity;
    double first_at = 0.0;
    support::Instant first_dt;
  };

  class InsightWorker;

  // A coding application was reported within the last minute or is in front,
  // or nothing can tell what is in front: a save may start a session. Probes
  // the front; no lock needed.
  bool coding_evidence() const;
  // The callers hold lock_. A save in the running session's project (or the
  // first one) is noted; one elsewhere waits for a second before switching.
  void note_save(const FileActivity& activity, support::Instant now);
  void save_elsewhere(const FileActivity& activity, const std::string& ext, const std::string& name,
                      support::Instant now);

  // Presence sampler thread: one slice of `slice_seconds`.
  void presence_tick(double slice_seconds);
  // Sleep monitor thread.
  void pause_session();

  // The callers hold lock_.
  tracking::SessionEvent build_event(const ActiveSession& s, tracking::SessionStatus status,
                                     int duration_minutes, support::Instant now) const;
  void start_session(const std::string& project, const std::string& extension,
                     const std::string& file_name, platform::FileEvent event_type,
                     const std::string& identity, std::optional<support::Instant> start,
                     bool placeholder, support::Instant now);
  void continue_session(const std::string& extension, const std::string& file_name,
                        platform::FileEvent event_type, support::Instant now);
  void switch_session(const std::string& project, const std::string& extension,
                      const std::string& file_name, platform::FileEvent event_type,
                      const std::string& identity, support::Instant start, support::Instant now);
  // Writes the running session's final "paused" row; returns its duration.
  // The session goes on running until end_session, so a failed write loses
  // nothing.
  int write_paused_row(support::Instant now);
  // The running session ends for want of activity (idle window, sleep): its
  // paused row, the paused notice and a snapshot.
  void pause_locked(support::Instant now);
  void end_session();
  Snapshot snapshot_locked() const;
  // Notifications and snapshot pushes are decided under the lock and
  // performed once it is released, in the order decided: `locked` runs
  // `decide` under the lock, then the effects it deferred. A failure of
  // either reaches the caller after every effect has run.
  template <class Decide>
  void locked(Decide&& decide);
  void defer(std::function<void()> effect);  // the caller holds lock_
  void push_snapshot();                      // the caller holds lock_

  void request_deep_work_insight(const std::string& project, int duration_minutes);
  void request_context_switch_insight(int switch_count, int minutes);

  const std::string user_id_;
  const MenubarCallback on_menubar_update_;
  const Services services_;
  const std::shared_ptr<const support::Clock> clock_;
  const std::shared_ptr<tracking::Store> store_;
  const Options options_;

  std::mutex lock_;
  std::optional<ActiveSession> active_;
  std::string last_project_;
  std::string last_identity_;
  double last_file_save_at_ = 0.0;
  std::optional<SwitchCandidate> switch_candidate_;
  std::vector<std::function<void()>> effects_;  // deferred under lock_

  // Read without the lock by the entry points' first checks.
  std::atomic<bool> user_paused_{false};
  std::atomic<double> last_coding_app_at_{0.0};
  std::atomic<bool> session_running_{false};
  std::atomic<bool> stopped_{false};
  mutable std::atomic<bool> front_gap_warned_{false};

  std::unique_ptr<InsightWorker> insights_;
  std::unique_ptr<Monitor> sleep_monitor_;
  std::unique_ptr<Monitor> presence_;
};

// The extension counted for a file name: its last suffix without the dot, in
// lower case; "" for ".env", "name." and names without a dot.
std::string file_extension(std::string_view file_name);

}  // namespace pemberlux::tracking
