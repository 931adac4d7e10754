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
#include "agent/cloud/supabase_client.h"
#include "agent/cloud/sync.h"
#include "agent/desktop/notifications.h"
#include "agent/platform/env.h"
#include "agent/projects/watcher.h"
#include "agent/runtime/signals.h"
#include "agent/support/clock.h"
#include "agent/support/file_stamp.h"
#include "agent/support/json_text.h"
#include "agent/tracking/session.h"
#include "agent/tracking/sqlite_store.h"

namespace pemberlux::runtime {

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
  virtual void update_session(const tracking::Snapshot& snapshot) = 0;
  // False while nothing of it shows the engine (the popover closed): the
  // engine then builds no snapshots. Any thread.
  virtual bool wants_snapshots() const { return true; }
};

struct AgentOptions {
  // The pause before each cycle; tests shorten it.
  double sync_interval_seconds = cloud::SYNC_INTERVAL_SECONDS;
  // Services handed to the session engine; empty members are filled with
  // the machine's own (probes, notifications, insights, monitors).
  tracking::Services services;
  // The machine's services: probes, notification centre, file observers;
  // the settings start-up read.
  platform::Env env;
  // The user's account at the hosted backend; empty: one built from the
  // settings.
  std::shared_ptr<cloud::Backend> backend;
  // The process's notifications; built from `env` when not given.
  std::shared_ptr<desktop::Notifications> notifications;
};

// The agent's state shared between the thread that runs it and the threads
// that steer it (the control socket, the tray, signal handling).
class Agent {
 public:
  // `credentials`: the stored user, or nothing for local tracking.
  Agent(std::optional<cloud::AuthCredentials> credentials,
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
  support::ordered_json status(const runtime::TrayState& tray = {});
  // Where each signal comes from now, for the status. Any thread.
  runtime::Sources signal_sources(const runtime::TrayState& tray = {}) const;

  // Where the tray publishes its menu bar; empty while none shows snapshots.
  OneSlot<MenubarReceiver>& menubar_ref() { return menubar_ref_; }
  // The process's notifications (the tray registers its buttons there).
  const std::shared_ptr<desktop::Notifications>& notifications() const {
    return options_.notifications;
  }
  const platform::Env& env() const { return options_.env; }
  cloud::Backend& backend() const { return *options_.backend; }

 private:
  void start_up();
  void cycle();
  void cycle_steps();  // the cycle's work, without the memory hand-back
  void end();
  void on_menubar_update(const tracking::Snapshot& snapshot);
  void refresh_credentials();
  std::function<void()> on_session_dead() const;
  std::string user_id() const;
  tracking::Services make_services();
  std::shared_ptr<projects::Watcher> start_watcher(
      const std::vector<std::filesystem::path>& roots,
      std::shared_ptr<tracking::SessionManager> engine);

  const std::vector<std::filesystem::path> watched_roots_;
  AgentOptions options_;

  support::StopFlag stop_event_;
  // Wakes the cycle's pause: a stop, or a store that went out and is due
  // its retries.
  std::mutex wake_lock_;
  std::condition_variable wake_;
  bool store_out_ = false;
  OneSlot<MenubarReceiver> menubar_ref_;
  std::shared_ptr<const cloud::Transport> ai_;  // the Messages API requests
  // The rows' store: kept by the agent so that a store failure in the cycle
  // and the status see the same state as the engine's writes.
  std::shared_ptr<tracking::SqliteStore> store_;
  OneSlot<tracking::SessionManager> session_manager_ref_;
  OneSlot<projects::Watcher> watcher_ref_;
  // Held while a watcher is built, started and published, so a folder change
  // never overlaps the start-up's first watcher and two never run at once.
  std::mutex watcher_lock_;

  mutable std::mutex account_lock_;
  std::optional<cloud::AuthCredentials> credentials_;
  // The .env as it was when credentials_ was last read from it.
  std::optional<support::FileStamp> credentials_read_at_;  // under account_lock_
  bool ended_ = false;  // under watcher_lock_: the end steps stopped watching
  std::atomic<bool> credentials_changed_{false};
  std::atomic<int> watching_{0};
  cloud::UploadState uploads_;  // agent thread only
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

namespace detail {
// The log line of a start without a usable stored user.
inline constexpr const char* LOCAL_TRACKING =
    "Not signed in — tracking locally; run `pemberlux login` to upload";

// The account from the settings, when the options brought none.
void use_settings_backend_if_none(AgentOptions& options);

}  // namespace detail

}  // namespace pemberlux::runtime
