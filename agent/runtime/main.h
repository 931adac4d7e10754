#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/cloud/ai.h"
#include "agent/cloud/auth.h"
#include "agent/cloud/sync.h"
#include "agent/desktop/notifications.h"
#include "agent/platform/desktop.h"
#include "agent/platform/env.h"
#include "agent/projects/watcher.h"
#include "agent/runtime/signals.h"
#include "agent/support/clock.h"
#include "agent/support/file_stamp.h"
#include "agent/support/json_text.h"
#include "agent/tracking/session.h"

namespace pemberlux::main {

// A shared holder of one object or of nothing, read and replaced from
// several threads. Readers get their own reference, so the object lives as
// long as anyone still uses it.
template <class T>
class OneSlot {
 public:
  std::shared_ptr<T> get() const {
    std::lock_guard guard(lock_);
    return value_;
  }
  void set(std::shared_ptr<T> value) {
    std::lock_guard guard(lock_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<T> value_;
};

// Whatever shows the engine's snapshots (the tray's menu bar). Called on
// whichever thread entered the engine, possibly under the engine's lock.
class MenubarReceiver {
 public:
  virtual ~MenubarReceiver() = default;
  virtual void update_session(const session::Snapshot& snapshot) = 0;
  // False while nothing of it shows the engine (the popover closed): the
  // engine then builds no snapshots. Any thread.
  virtual bool wants_snapshots() const { return true; }
};

struct AgentOptions {
  // The pause before each cycle; tests shorten it.
  double sync_interval_seconds = 60.0;
  // Services handed to the session engine; empty members are filled with
  // the machine's own (probes, notifications, insights, monitors).
  session::Services services;
  // The machine's services: probes, notification centre, file observers.
  platform::Env env;
  // The process's notifications; built from `env` when not given.
  std::shared_ptr<notifications::Notifications> notifications;
};

// The agent's state shared between the thread that runs it and the threads
// that steer it (the control socket, the tray, signal handling).
class Agent {
 public:
  // `credentials`: the stored user, or nothing for local tracking.
  Agent(std::optional<auth::AuthCredentials> credentials,
        std::vector<std::filesystem::path> watched_roots, AgentOptions options = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The agent thread's body: start-up, the cycle until stop() and the end
  // steps. Returns false when a failure ended it early (already logged). A
  // store that fails, at start or in a cycle, ends nothing: it is tried
  // again with back-off while rows wait in memory.
  bool run_agent();

  // Ends the cycle: a pause in progress is cut short and the end steps run.
  // Any thread; returns at once.
  void stop();

  // Restarts the file watcher over `folders`; nothing before the engine
  // exists. Serialised with the start-up's first watcher. Any thread except
  // a watcher callback; blocks while the old watcher stops.
  void on_folders_changed(const std::vector<std::filesystem::path>& folders);
  // The user's pause (true) or resume; false when the engine does not exist
  // yet (nothing happened). Any thread.
  bool on_pause(bool paused);
  // The stored user may have changed (a sign-in or sign-out from the command
  // line): read again now. Any thread; reads .env.
  void credentials_changed();

  // Writes the running session's final row at once, without the agent
  // thread: for a shutdown that cannot wait for it. Any thread.
  void write_final_row();

  // The live status: state, project, times, recent files, today's figures,
  // unsynced rows, the account. Any thread; reads the store.
  // `tray` says whether the tray is registered; empty while this run has
  // none.
  support::ordered_json status(const signals::TrayState& tray = {});
  // Where each signal comes from now, for the status. Any thread.
  signals::Sources signal_sources(const signals::TrayState& tray = {}) const;

  // Where the tray publishes its menu bar; empty while none shows snapshots.
  OneSlot<MenubarReceiver>& menubar_ref() { return menubar_ref_; }
  // The process's notifications (the tray registers its buttons there).
  const std::shared_ptr<notifications::Notifications>& notifications() const {
    return options_.notifications;
  }
  const platform::Env& env() const { return options_.env; }

 private:
  void start_up();
  void cycle();
  void cycle_steps();  // the cycle's work, without the memory hand-back
  void end();
  void on_menubar_update(const session::Snapshot& snapshot);
  void refresh_credentials();
  std::function<void()> on_session_dead() const;
  std::string user_id() const;
  session::Services make_services();
  std::shared_ptr<watcher::Watcher> start_watcher(const std::vector<std::filesystem::path>& roots,
                                                  std::shared_ptr<session::SessionManager> engine);

  const std::vector<std::filesystem::path> watched_roots_;
  AgentOptions options_;

  support::StopFlag stop_event_;
  // Wakes the cycle's pause: a stop, or a store that went out and is due
  // its retries.
  std::mutex wake_lock_;
  std::condition_variable wake_;
  bool store_out_ = false;
  OneSlot<MenubarReceiver> menubar_ref_;
  std::shared_ptr<const ai::Transport> ai_;  // the Messages API requests
  // The rows' store: kept by the agent so that a store failure in the cycle
  // and the status see the same state as the engine's writes.
  std::shared_ptr<database::SqliteStore> store_;
  OneSlot<session::SessionManager> session_manager_ref_;
  OneSlot<watcher::Watcher> watcher_ref_;
  // Held while a watcher is built, started and published, so a folder change
  // never overlaps the start-up's first watcher and two never run at once.
  std::mutex watcher_lock_;

  mutable std::mutex account_lock_;
  std::optional<auth::AuthCredentials> credentials_;
  // The .env as it was when credentials_ was last read from it.
  std::optional<support::FileStamp> credentials_read_at_;  // under account_lock_
  bool ended_ = false;  // under watcher_lock_: the end steps stopped watching
  std::atomic<bool> credentials_changed_{false};
  std::atomic<int> watching_{0};
  sync::UploadState uploads_;  // agent thread only
  // Saves seen by the watcher, and the count at the last cycle (agent
  // thread): a cycle with none after a spell of work hands pages back.
  std::shared_ptr<std::atomic<std::uint64_t>> saves_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t saves_at_last_cycle_ = 0;
  bool worked_ = true;  // start-up counts: its first quiet cycle hands back too
  // The store's rows_written() when it last had nothing to send, and with
  // the week when no insight was due (agent thread).
  std::optional<std::uint64_t> nothing_to_send_at_;
  std::optional<std::pair<std::uint64_t, std::string>> no_insight_due_at_;
};

// Builds the machine's services, chosen by the program's entry: without a
// display (`headless`) notifications become log lines.
using MakeEnv = std::function<platform::Env(bool headless)>;

// Opens the windowed desktop (the tray); nothing, with why, when it cannot.
using LoadDesktop = std::function<std::unique_ptr<platform::Desktop>(std::string& why)>;

struct RunOptions {
  // The data folder; the environment made by `make_env` is given it.
  support::DataDir data_dir = support::DataDir::of_home();
  bool headless = true;
  MakeEnv make_env;  // empty: an environment with nothing of the machine's
  // Asked unless `headless`; empty or failing: the agent runs headless.
  LoadDesktop load_desktop;
};

// The agent process: one instance per user, the agent thread, the control
// socket, and an ordered end on quit, SIGINT, SIGTERM or SIGHUP. Blocks
// until the agent has ended; the process's exit status (0 after a requested
// stop, 1 when it could not start or a failure ended it). The caller blocks
// SIGINT, SIGTERM and SIGHUP before any thread exists.
int run(const RunOptions& options);

struct SignOutResult {
  std::optional<std::string> local_failure;    // the user may still be signed in here
  std::optional<std::string> backend_failure;  // the backend was not told
};
// The sign-out steps after the agent has stopped: the stored session and the
// stored user in the data folder `dir` go first, whatever the backend does;
// then the session is revoked at the backend within a few seconds. Both
// failures are logged.
SignOutResult sign_out(supabase_client::Backend& backend, const support::DataDir& dir);

namespace detail {
// The log line of a start without a usable stored user.
inline constexpr const char* LOCAL_TRACKING =
    "Not signed in — tracking locally; run `pemberlux login` to upload";

// The account from the settings, when the environment brought none.
void use_settings_backend_if_none(platform::Env& env);

// What the control socket may ask of the tray; empty members: no tray (a
// headless agent). Each is called on the control socket's thread.
struct DesktopControl {
  std::function<void()> open;      // show the popover
  std::function<void()> settings;  // show the settings window
  std::function<void()> report;    // show the report window
  std::function<bool()> tray_registered;
  std::function<std::string()> theme;                 // the pages' theme
  std::function<void(const std::string&)> set_theme;  // "light", "dark", "auto"
  std::function<void()> settings_changed;             // a setting changed on disk
};

// Answers one control request ({"cmd": ...}) of a client of the same user;
// `quit` asks for the ordered end. Runs on the control socket's thread.
support::ordered_json handle_request(Agent& agent, const support::ordered_json& request,
                                     const std::function<void()>& quit,
                                     const DesktopControl& desktop = {});

// What start-up finds of the stored user's backend session.
enum class StoredSession {
  none,         // no stored user: the backend is not asked
  valid,        // the backend has a session for the user
  refused,      // no session stored, or the service refused it
  unreachable,  // the backend could not be asked (network, time-out, 5xx)
};
// Blocks for the backend (a refresh of an expired session); failures logged.
StoredSession check_stored_session(supabase_client::Backend& backend,
                                   const std::optional<auth::AuthCredentials>& credentials);

// Drops the USER_ID and USER_EMAIL lines from ~/.pemberlux/.env, keeping the
// others in order. Throws when an existing file cannot be read or written.
void clear_credentials(const support::DataDir& dir);
}  // namespace detail

}  // namespace pemberlux::main
