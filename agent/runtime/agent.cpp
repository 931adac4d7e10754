// The agent: its thread's cycle, the session engine and the watcher it
// builds, and the status it reports.
#include "agent/runtime/agent.h"

#include <SQLiteCpp/Exception.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>
#include <utility>

#include "agent/cloud/ai.h"
#include "agent/cloud/supabase_client.h"
#include "agent/cloud/sync.h"
#include "agent/desktop/notifications.h"
#include "agent/runtime/cli_output.h"
#include "agent/support/iso_time.h"
#include "agent/support/log.h"
#include "agent/support/memory.h"
#include "agent/support/package.h"
#include "agent/support/paths.h"
#include "agent/support/text.h"
#include "agent/tracking/app_monitor.h"
#include "agent/tracking/database.h"
#include "agent/tracking/idle_setting.h"
#include "agent/tracking/presence.h"
#include "agent/tracking/sleep_monitor.h"
#include "agent/tracking/sqlite_store.h"

namespace pemberlux::runtime {

namespace {

constexpr auto logger = support::unit_logger<"main">;

// Where text from the file system enters the session record: names that
// are not UTF-8 (a Latin-1 folder) become valid text here, once, so no row,
// snapshot or upload ever holds bytes a JSON encoder refuses.
tracking::FileActivity to_session_activity(const projects::FileActivity& a) {
  return {support::to_valid_utf8(a.path.string()), support::to_valid_utf8(a.project),
          support::to_valid_utf8(a.watched_root.string()), a.event_type,
          support::to_valid_utf8(a.identity)};
}

// The backend session refresh, with a backend that cannot even be set up
// (a malformed SUPABASE_URL) counted as unreachable rather than fatal: the
// local record must go on.
void refresh_backend_session(cloud::Backend& backend,
                             const std::function<void()>& on_session_dead) {
  try {
    backend.ensure_session(on_session_dead);
  } catch (const std::exception& e) {
    logger()->error("Backend unavailable: {}", e.what());
  }
}

}  // namespace

void detail::use_settings_backend_if_none(AgentOptions& options) {
  if (!options.backend) {
    options.backend = std::make_shared<cloud::Backend>(
        cloud::Backend::from_settings(options.env.settings, options.env.data_dir));
  }
}

// ---- Agent ----

Agent::Agent(std::optional<cloud::AuthCredentials> credentials,
             std::vector<std::filesystem::path> watched_roots, AgentOptions options)
    : watched_roots_(std::move(watched_roots)),
      options_(std::move(options)),
      store_(std::make_shared<tracking::SqliteStore>(
          options_.env.store_path(), std::function<double()>(),
          [this] {
            {
              std::lock_guard guard(wake_lock_);
              store_out_ = true;
            }
            wake_.notify_all();
          },
          options_.env.settings.agent_version)),
      credentials_(std::move(credentials)) {
  detail::use_settings_backend_if_none(options_);
  ai_ = std::make_shared<const cloud::Transport>(options_.env.settings.anthropic_api_key,
                                                 options_.env.http);
  if (!options_.notifications) {
    options_.notifications = std::make_shared<desktop::Notifications>(
        options_.env.notification_center, options_.env.sign_in_hint);
  }
}

Agent::~Agent() {
  // The watcher's and the engine's threads call back into this object: end
  // them while it is whole.
  {
    std::lock_guard guard(watcher_lock_);
    if (auto w = watcher_ref_.get(); w && !ended_) w->stop();
  }
  watcher_ref_.set(nullptr);
  session_manager_ref_.set(nullptr);
}

std::string Agent::user_id() const {
  std::lock_guard guard(account_lock_);
  return credentials_ ? credentials_->user_id : std::string();
}

tracking::Services Agent::make_services() {
  tracking::Services s = options_.services;
  if (!s.clock) s.clock = options_.env.clock;
  if (!s.store) s.store = store_;
  if (!s.idle_timeout_seconds) {
    s.idle_timeout_seconds = [dir = options_.env.data_dir] {
      return tracking::get_idle_timeout_seconds(dir);
    };
  }
  auto probes = options_.env.probes;
  if (!s.frontmost_app) {
    s.frontmost_app = [probes]() -> std::optional<std::pair<std::string, std::string>> {
      auto app = tracking::frontmost_app(probes.get());
      if (!app) return std::nullopt;
      return std::pair{app->bundle_id, app->name};
    };
  }
  if (!s.front_signal_gap && probes) {
    s.front_signal_gap = [probes]() -> std::optional<tracking::FrontSignalGap> {
      if (probes->front_signal()) return std::nullopt;
      return tracking::FrontSignalGap{probes->front_signal_missing_reason(),
                                      probes->front_signal_fix()};
    };
  }
  if (!s.seconds_since_last_input) {
    s.seconds_since_last_input = [probes] {
      return tracking::detail::seconds_since_last_input(probes.get());
    };
  }
  auto n = options_.notifications;
  if (!s.notify_deep_work) {
    s.notify_deep_work = [n](const std::string& p, int m) { n->notify_deep_work(p, m); };
  }
  if (!s.notify_break_reminder) {
    s.notify_break_reminder = [n](const std::string& p, int m) { n->notify_break_reminder(p, m); };
  }
  if (!s.notify_context_switch) {
    s.notify_context_switch = [n](int switches, int m) { n->notify_context_switch(switches, m); };
  }
  if (!s.notify_switched) {
    s.notify_switched = [n](const std::string& p) { n->notify_switched(p); };
  }
  if (!s.notify_session_paused) s.notify_session_paused = [n] { n->notify_session_paused(); };
  // Without a key the insights are off: no request at all.
  const bool insights_on = !options_.env.settings.anthropic_api_key.empty();
  if (!s.generate_deep_work_insight && insights_on) {
    s.generate_deep_work_insight = [ai = ai_](const std::string& project, int minutes) {
      return cloud::generate_deep_work_insight(*ai, project, minutes);
    };
  }
  if (!s.generate_context_switch_insight && insights_on) {
    s.generate_context_switch_insight = [ai = ai_](int switches, int minutes) {
      return cloud::generate_context_switch_insight(*ai, switches, minutes);
    };
  }
  if (!s.save_insight) {
    // The user may sign in while the agent runs: store under today's user,
    // and keep nothing for a user that is not there.
    s.save_insight = [this](const tracking::Insight& insight, const std::string&) {
      const std::string user = user_id();
      if (user.empty()) {
        logger()->info("Insight not stored: not signed in");
        return;
      }
      cloud::save_insight(*options_.backend, insight, user);
    };
  }
  if (!s.snapshot_wanted) {
    // Without a menu bar (headless), snapshots are built on request only.
    s.snapshot_wanted = [this] {
      auto menubar = menubar_ref_.get();
      return menubar && menubar->wants_snapshots();
    };
  }
  if (!s.make_sleep_monitor) {
    s.make_sleep_monitor =
        [clock = s.clock](std::function<void()> on_sleep) -> std::unique_ptr<tracking::Monitor> {
      return std::make_unique<tracking::MonitorOf<tracking::SleepMonitor>>(std::move(on_sleep),
                                                                           clock);
    };
  }
  if (!s.make_presence_sampler) {
    s.make_presence_sampler =
        [](std::function<void(double)> on_tick) -> std::unique_ptr<tracking::Monitor> {
      return std::make_unique<tracking::MonitorOf<tracking::PresenceSampler>>(std::move(on_tick));
    };
  }
  return s;
}

std::shared_ptr<projects::Watcher> Agent::start_watcher(
    const std::vector<std::filesystem::path>& roots,
    std::shared_ptr<tracking::SessionManager> engine) {
  auto w = std::make_shared<projects::Watcher>(
      roots,
      [engine, saves = saves_](const projects::FileActivity& a) {
        ++*saves;
        engine->on_activity(to_session_activity(a));
      },
      options_.env.make_file_observer());
  w->start();
  watching_ = static_cast<int>(roots.size());
  return w;
}

void Agent::on_menubar_update(const tracking::Snapshot& snapshot) {
  if (auto menubar = menubar_ref_.get()) menubar->update_session(snapshot);
}

bool Agent::run_agent() {
  bool ok = true;
  std::unique_ptr<tracking::AppMonitor> apps;
  try {
    // Start-up.
    if (watched_roots_.empty()) logger()->warn("No watched folders found.");
    // Unavailable (logged): tracking starts anyway, rows wait for the store.
    store_->open();
    if (!user_id().empty()) refresh_backend_session(*options_.backend, on_session_dead());
    auto engine = std::make_shared<tracking::SessionManager>(
        user_id(), [this](const tracking::Snapshot& s) { on_menubar_update(s); }, make_services(),
        tracking::Options{.agent_version = options_.env.settings.agent_version});
    {
      // Published under the watcher lock, so a folder change that sees the
      // engine waits for the first watcher instead of racing it.
      std::lock_guard guard(watcher_lock_);
      session_manager_ref_.set(engine);
      watcher_ref_.set(start_watcher(watched_roots_, engine));
    }
    apps = std::make_unique<tracking::AppMonitor>(
        options_.env.probes, [engine](const std::string& name, const std::string& bundle_id) {
          engine->on_app_activity(name, bundle_id);
        });
    apps->start();
    logger()->info("Agent running — watching {} folder(s).", watched_roots_.size());
    // Most of the code run so far (start-up, the watches) is not run again:
    // its pages go back now rather than when memory runs short.
    support::release_idle_memory();

    // The cycle. A stop cuts the pause short so that an ordered end is quick.
    // While the store is out it is tried again in between, with back-off.
    using Steady = std::chrono::steady_clock;
    const auto interval = std::chrono::duration_cast<Steady::duration>(
        std::chrono::duration<double>(options_.sync_interval_seconds));
    auto next_cycle = Steady::now() + interval;
    while (!stop_event_.is_set()) {
      double pause = std::chrono::duration<double>(next_cycle - Steady::now()).count();
      if (auto retry = store_->seconds_to_retry()) pause = std::min(pause, *retry);
      {
        std::unique_lock guard(wake_lock_);
        wake_.wait_for(guard, std::chrono::duration<double>(std::max(0.0, pause)),
                       [&] { return stop_event_.is_set() || store_out_; });
        store_out_ = false;
      }
      if (stop_event_.is_set()) break;
      store_->retry();
      if (Steady::now() < next_cycle) continue;
      try {
        cycle();
      } catch (const SQLite::Exception& e) {
        store_->note_failure(e.what());
      }
      next_cycle = Steady::now() + interval;
    }
  } catch (const std::exception& e) {
    support::failure(logger(), spdlog::level::err, "Agent failed — stopping", e);
    ok = false;
  }

  // End.
  try {
    {
      std::lock_guard guard(watcher_lock_);
      ended_ = true;
      if (auto w = watcher_ref_.get()) w->stop();
    }
    if (apps) {
      apps->stop();
      apps.reset();
    }
    if (auto engine = session_manager_ref_.get()) engine->stop();
    store_->close();
  } catch (const std::exception& e) {
    support::failure(logger(), spdlog::level::err, "Agent stop failed", e);
    ok = false;
  }
  logger()->info("Pemberlux agent stopped");
  return ok;
}

void Agent::cycle() {
  if (auto w = watcher_ref_.get()) w->recheck();
  const auto saves = saves_->load();
  const bool quiet = saves == saves_at_last_cycle_;
  saves_at_last_cycle_ = saves;
  cycle_steps();
  // After start-up or a spell of work, the first cycle without a save hands
  // back what they brought in: the quiet cycles after it read little.
  if (!quiet) {
    worked_ = true;
  } else if (std::exchange(worked_, false)) {
    support::release_idle_memory();
  }
}

void Agent::cycle_steps() {
  refresh_credentials();
  const std::string user = user_id();
  auto engine = session_manager_ref_.get();
  if (user.empty()) {
    engine->flush_if_due();
    return;
  }
  auto& backend = *options_.backend;
  refresh_backend_session(backend, on_session_dead());
  engine->flush_if_due();
  if (backend.is_session_dead()) return;
  if (!backend.has_stored_session()) return;  // signed out elsewhere: nothing to send with
  // A quiet cycle reads nothing: the store is asked again once rows have
  // been written since it last had nothing to send or no insight due.
  const std::uint64_t written = store_->rows_written();
  if (nothing_to_send_at_ != written) {
    nothing_to_send_at_.reset();
    if (cloud::sync_events(backend, options_.env.store_path(), user, uploads_)) {
      nothing_to_send_at_ = written;
    }
  }
  const auto now = options_.env.clock->now();
  const auto quiet = std::make_pair(written, cloud::detail::week_key(now));
  if (no_insight_due_at_ != quiet) {
    no_insight_due_at_.reset();
    if (cloud::maybe_generate_insights(
            backend, options_.env.store_path(), options_.env.data_dir, user, now,
            [n = options_.notifications](const std::string& title, const std::string& body) {
              n->notify(title, body);
            })) {
      no_insight_due_at_ = quiet;
    }
  }
}

std::function<void()> Agent::on_session_dead() const {
  return [n = options_.notifications] { n->notify_signin_required(); };
}

void Agent::refresh_credentials() {
  const bool asked = credentials_changed_.exchange(false);
  // Stamped before the read: a change made during it is read next time.
  const auto stamp = support::file_stamp(options_.env.data_dir.credentials());
  {
    std::lock_guard guard(account_lock_);
    if (!asked && credentials_read_at_ == stamp) return;
  }
  std::optional<cloud::AuthCredentials> stored;
  try {
    stored = cloud::load_credentials(options_.env.data_dir);
  } catch (const std::exception& e) {
    logger()->error("Could not read the stored user: {}", e.what());
    return;
  }
  std::lock_guard guard(account_lock_);
  credentials_read_at_ = stamp;
  if (stored == credentials_ && !asked) return;
  const bool had_user = credentials_.has_value();
  credentials_ = stored;
  if (stored) {
    // A sign-in from the command line happened in another process.
    options_.backend->clear_session_dead();
    logger()->info("Signed in as {} — uploads resume", stored->email);
  } else if (had_user) {
    logger()->info(detail::LOCAL_TRACKING);
  }
}

void Agent::stop() {
  stop_event_.set();
  {
    std::lock_guard guard(wake_lock_);  // the pause sees the flag or the call
  }
  wake_.notify_all();
}

void Agent::on_folders_changed(const std::vector<std::filesystem::path>& folders) {
  auto engine = session_manager_ref_.get();
  if (!engine) return;
  std::lock_guard guard(watcher_lock_);
  if (ended_) return;  // the end steps have stopped watching for good
  if (auto w = watcher_ref_.get()) w->stop();
  if (folders.empty()) {
    watching_ = 0;
  } else {
    watcher_ref_.set(start_watcher(folders, engine));
  }
  logger()->info("Watcher restarted with {} folder(s)", folders.size());
}

bool Agent::on_pause(bool paused) {
  auto engine = session_manager_ref_.get();
  if (!engine) return false;
  engine->set_paused(paused);
  logger()->info("User {} tracking", paused ? "paused" : "resumed");
  return true;
}

void Agent::credentials_changed() {
  credentials_changed_ = true;
  // Taken now, so `status` shows the new account at once; the next cycle
  // uploads with it.
  refresh_credentials();
}

void Agent::write_final_row() {
  {
    std::lock_guard guard(watcher_lock_);
    ended_ = true;
    if (auto w = watcher_ref_.get()) w->stop();
  }
  if (auto engine = session_manager_ref_.get()) engine->stop();
  store_->close();
}

support::ordered_json Agent::status(const runtime::TrayState& tray) {
  auto engine = session_manager_ref_.get();
  tracking::Snapshot snap;
  std::string state = "starting";
  if (engine) {
    snap = engine->snapshot();
    state = runtime::state_text(snap.state);
  } else {
    snap.stats = store_->fetch_today_stats(options_.env.clock->now());
  }
  std::optional<cloud::AuthCredentials> account;
  {
    std::lock_guard guard(account_lock_);
    account = credentials_;
  }
  runtime::Status st;
  st.running = true;
  st.pid = static_cast<long long>(::getpid());
  st.version = options_.env.settings.agent_version;
  st.state = state;
  st.paused_by_user = engine && snap.state == tracking::SessionState::paused;
  st.project = snap.project;
  st.elapsed_seconds = snap.elapsed_seconds;
  st.active_seconds = snap.active_seconds;
  st.billable_seconds = snap.billable_seconds;
  st.started = snap.started_hm;
  st.idle = snap.idle_now;
  st.recent_files = snap.recent_files;
  st.today = snap.stats;
  const auto store = store_->health();
  st.waiting = static_cast<long long>(store.waiting);
  if (store.waiting_file) st.waiting_file = store.waiting_file->string();
  st.unsynced = st.waiting;
  std::optional<std::string> unavailable = store.unavailable;
  if (!unavailable) {
    try {
      st.unsynced += tracking::count_unsynced_events(options_.env.store_path());
    } catch (const SQLite::Exception& e) {
      store_->note_failure(e.what());
      unavailable = e.what();
    }
  }
  if (unavailable) {
    st.store = runtime::store_unavailable(*unavailable);
  } else {
    try {
      st.rejected = tracking::count_rejected_events(options_.env.store_path());
    } catch (const SQLite::Exception& e) {
      store_->note_failure(e.what());
      st.store = runtime::store_unavailable(e.what());
    }
  }
  st.signed_in = account.has_value() && !options_.backend->is_session_dead();
  st.email = account ? account->email : "";
  st.watching = watching_.load();
  if (auto w = watcher_ref_.get()) {
    st.missing_folders = w->health().missing;
    *st.watching -= static_cast<int>(st.missing_folders.size());
  }
  st.signals = runtime::collect(signal_sources(tray));
  return st.to_json();
}

runtime::Sources Agent::signal_sources(const runtime::TrayState& tray) const {
  runtime::Sources sources;
  sources.probes = options_.env.probes.get();
  sources.notifications = options_.env.notification_center.get();
  sources.tray = tray;
  if (auto w = watcher_ref_.get()) sources.watches = w->health();
  return sources;
}

}  // namespace pemberlux::runtime
