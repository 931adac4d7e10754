#include "agent/runtime/main.h"

#include <SQLiteCpp/Exception.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "agent/cloud/ai.h"
#include "agent/cloud/supabase_client.h"
#include "agent/cloud/sync.h"
#include "agent/desktop/menubar.h"
#include "agent/desktop/notifications.h"
#include "agent/desktop/onboarding.h"
#include "agent/install/updater.h"
#include "agent/projects/folder_manager.h"
#include "agent/runtime/cli_output.h"
#include "agent/runtime/config.h"
#include "agent/runtime/control.h"
#include "agent/support/atomic_file.h"
#include "agent/support/iso_time.h"
#include "agent/support/log.h"
#include "agent/support/package.h"
#include "agent/support/paths.h"
#include "agent/support/text.h"
#include "agent/support/unique_fd.h"
#include "agent/tracking/app_monitor.h"
#include "agent/tracking/database.h"
#include "agent/tracking/presence.h"
#include "agent/tracking/sleep_monitor.h"

namespace pemberlux::main {

namespace {

constexpr auto logger = log::unit_logger<"main">;

// More folders than anyone watches: a request beyond it is not the tray's.
constexpr size_t MAX_WATCHED_FOLDERS = 1000;

constexpr const char* kLocalTracking =
    "Not signed in — tracking locally; run `pemberlux login` to upload";

// On a desktop a start without a valid session shows the sign-in window.
constexpr const char* kDesktopSignInHint =
    "Quit Pemberlux from the tray and start it again to sign in and keep tracking your work.";

// How long an ordered end waits for the agent thread before the main thread
// writes the final row itself and leaves.
constexpr double SHUTDOWN_WAIT_SECONDS = 5.0;

// Where text from the file system enters the session record: names that
// are not UTF-8 (a Latin-1 folder) become valid text here, once, so no row,
// snapshot or upload ever holds bytes a JSON encoder refuses.
session::FileActivity to_session_activity(const watcher::FileActivity& a) {
  return {support::to_valid_utf8(a.path.string()), support::to_valid_utf8(a.project),
          support::to_valid_utf8(a.watched_root.string()), a.event_type,
          support::to_valid_utf8(a.identity)};
}

// The backend session refresh, with a backend that cannot even be set up
// (a malformed SUPABASE_URL) counted as unreachable rather than fatal: the
// local record must go on.
void refresh_backend_session(supabase_client::Backend& backend,
                             const std::function<void()>& on_session_dead) {
  try {
    backend.ensure_session(on_session_dead);
  } catch (const std::exception& e) {
    logger()->error("Backend unavailable: {}", e.what());
  }
}

void use_settings_backend_if_none(platform::Env& env) {
  if (!env.backend) {
    env.backend = std::make_shared<supabase_client::Backend>(
        supabase_client::Backend::from_settings(env.data_dir));
  }
}

}  // namespace

// ---- Agent ----

Agent::Agent(std::optional<auth::AuthCredentials> credentials,
             std::vector<std::filesystem::path> watched_roots, AgentOptions options)
    : watched_roots_(std::move(watched_roots)),
      options_(std::move(options)),
      store_(std::make_shared<database::SqliteStore>(options_.env.store_path(),
                                                     std::function<double()>(),
                                                     [this] {
                                                       {
                                                         std::lock_guard guard(wake_lock_);
                                                         store_out_ = true;
                                                       }
                                                       wake_.notify_all();
                                                     })),
      credentials_(std::move(credentials)) {
  use_settings_backend_if_none(options_.env);
  ai_ = std::make_shared<const ai::Transport>(options_.env.http);
  if (!options_.notifications) {
    options_.notifications = std::make_shared<notifications::Notifications>(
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

session::Services Agent::make_services() {
  session::Services s = options_.services;
  if (!s.clock) s.clock = options_.env.clock;
  if (!s.store) s.store = store_;
  if (!s.idle_timeout_seconds) {
    s.idle_timeout_seconds = [dir = options_.env.data_dir] {
      return config::get_idle_timeout_seconds(dir);
    };
  }
  auto probes = options_.env.probes;
  if (!s.frontmost_app) {
    s.frontmost_app = [probes]() -> std::optional<std::pair<std::string, std::string>> {
      auto app = app_monitor::frontmost_app(probes.get());
      if (!app) return std::nullopt;
      return std::pair{app->bundle_id, app->name};
    };
  }
  if (!s.front_signal_gap && probes) {
    s.front_signal_gap = [probes]() -> std::optional<session::FrontSignalGap> {
      if (probes->front_signal() != "none") return std::nullopt;
      return session::FrontSignalGap{probes->front_signal_missing_reason(),
                                     probes->front_signal_fix()};
    };
  }
  if (!s.seconds_since_last_input) {
    s.seconds_since_last_input = [probes] {
      return app_monitor::detail::seconds_since_last_input(probes.get());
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
  const bool insights_on = !config::ANTHROPIC_API_KEY.empty();
  if (!s.generate_deep_work_insight && insights_on) {
    s.generate_deep_work_insight = [ai = ai_](const std::string& project, int minutes) {
      ai::Insight i = ai::generate_deep_work_insight(*ai, project, minutes);
      return session::Insight{i.type, i.content};
    };
  }
  if (!s.generate_context_switch_insight && insights_on) {
    s.generate_context_switch_insight = [ai = ai_](int switches, int minutes) {
      ai::Insight i = ai::generate_context_switch_insight(*ai, switches, minutes);
      return session::Insight{i.type, i.content};
    };
  }
  if (!s.save_insight) {
    // The user may sign in while the agent runs: store under today's user,
    // and keep nothing for a user that is not there.
    s.save_insight = [this](const session::Insight& insight, const std::string&) {
      const std::string user = user_id();
      if (user.empty()) {
        logger()->info("Insight not stored: not signed in");
        return;
      }
      sync::save_insight(*options_.env.backend, ai::Insight{insight.type, insight.content}, user);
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
        [clock = s.clock](std::function<void()> on_sleep) -> std::unique_ptr<session::Monitor> {
      return std::make_unique<session::MonitorOf<sleep_monitor::SleepMonitor>>(std::move(on_sleep),
                                                                               clock);
    };
  }
  if (!s.make_presence_sampler) {
    s.make_presence_sampler =
        [](std::function<void(double)> on_tick) -> std::unique_ptr<session::Monitor> {
      return std::make_unique<session::MonitorOf<presence::PresenceSampler>>(std::move(on_tick));
    };
  }
  return s;
}

std::shared_ptr<watcher::Watcher> Agent::start_watcher(
    const std::vector<std::filesystem::path>& roots,
    std::shared_ptr<session::SessionManager> engine) {
  auto w = std::make_shared<watcher::Watcher>(
      roots,
      [engine](const watcher::FileActivity& a) { engine->on_activity(to_session_activity(a)); },
      options_.env.make_file_observer());
  w->start();
  watching_ = static_cast<int>(roots.size());
  return w;
}

void Agent::on_menubar_update(const session::Snapshot& snapshot) {
  if (auto menubar = menubar_ref_.get()) menubar->update_session(snapshot);
}

bool Agent::run_agent() {
  bool ok = true;
  std::unique_ptr<app_monitor::AppMonitor> apps;
  try {
    // Start-up.
    if (watched_roots_.empty()) logger()->warn("No watched folders found.");
    // Unavailable (logged): tracking starts anyway, rows wait for the store.
    store_->open();
    if (!user_id().empty()) refresh_backend_session(*options_.env.backend, on_session_dead());
    auto engine = std::make_shared<session::SessionManager>(
        user_id(), [this](const session::Snapshot& s) { on_menubar_update(s); }, make_services());
    {
      // Published under the watcher lock, so a folder change that sees the
      // engine waits for the first watcher instead of racing it.
      std::lock_guard guard(watcher_lock_);
      session_manager_ref_.set(engine);
      watcher_ref_.set(start_watcher(watched_roots_, engine));
    }
    apps = std::make_unique<app_monitor::AppMonitor>(
        options_.env.probes, [engine](const std::string& name, const std::string& bundle_id) {
          engine->on_app_activity(name, bundle_id);
        });
    apps->start();
    logger()->info("Agent running — watching {} folder(s).", watched_roots_.size());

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
    log::failure(logger(), spdlog::level::err, "Agent failed — stopping", e);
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
    log::failure(logger(), spdlog::level::err, "Agent stop failed", e);
    ok = false;
  }
  logger()->info("Pemberlux agent stopped");
  return ok;
}

void Agent::cycle() {
  refresh_credentials();
  const std::string user = user_id();
  auto engine = session_manager_ref_.get();
  if (user.empty()) {
    engine->flush_if_due();
    return;
  }
  auto& backend = *options_.env.backend;
  refresh_backend_session(backend, on_session_dead());
  engine->flush_if_due();
  if (backend.is_session_dead()) return;
  if (!backend.has_stored_session()) return;  // signed out elsewhere: nothing to send with
  sync::sync_events(backend, options_.env.store_path(), user, uploads_);
  sync::maybe_generate_insights(
      backend, options_.env.store_path(), options_.env.data_dir, user, options_.env.clock->now(),
      [n = options_.notifications](const std::string& title, const std::string& body) {
        n->notify(title, body);
      });
}

std::function<void()> Agent::on_session_dead() const {
  return [n = options_.notifications] { n->notify_signin_required(); };
}

void Agent::refresh_credentials() {
  const bool asked = credentials_changed_.exchange(false);
  std::optional<auth::AuthCredentials> stored;
  try {
    stored = auth::load_credentials(options_.env.data_dir);
  } catch (const std::exception& e) {
    logger()->error("Could not read the stored user: {}", e.what());
    return;
  }
  std::lock_guard guard(account_lock_);
  if (stored == credentials_ && !asked) return;
  const bool had_user = credentials_.has_value();
  credentials_ = stored;
  if (stored) {
    // A sign-in from the command line happened in another process.
    options_.env.backend->clear_session_dead();
    logger()->info("Signed in as {} — uploads resume", stored->email);
  } else if (had_user) {
    logger()->info(kLocalTracking);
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

support::ordered_json Agent::status(const signals::TrayState& tray) {
  auto engine = session_manager_ref_.get();
  session::Snapshot snap;
  if (engine) {
    snap = engine->snapshot();
  } else {
    snap.state = "starting";
    snap.stats = store_->fetch_today_stats(options_.env.clock->now());
  }
  std::optional<auth::AuthCredentials> account;
  {
    std::lock_guard guard(account_lock_);
    account = credentials_;
  }
  cli::Status st;
  st.running = true;
  st.pid = static_cast<long long>(::getpid());
  st.version = config::AGENT_VERSION;
  st.state = snap.state;
  st.paused_by_user = snap.state == "paused";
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
  st.unsynced = st.waiting;
  std::optional<std::string> unavailable = store.unavailable;
  if (!unavailable) {
    try {
      st.unsynced += database::count_unsynced_events(options_.env.store_path());
    } catch (const SQLite::Exception& e) {
      store_->note_failure(e.what());
      unavailable = e.what();
    }
  }
  if (unavailable) {
    st.store = cli::store_unavailable(*unavailable);
  } else {
    try {
      st.rejected = database::count_rejected_events(options_.env.store_path());
    } catch (const SQLite::Exception& e) {
      store_->note_failure(e.what());
      st.store = cli::store_unavailable(e.what());
    }
  }
  st.signed_in = account.has_value() && !options_.env.backend->is_session_dead();
  st.email = account ? account->email : "";
  st.watching = watching_.load();
  st.signals = signals::collect(signal_sources(tray));
  return st.to_json();
}

signals::Sources Agent::signal_sources(const signals::TrayState& tray) const {
  signals::Sources sources;
  sources.probes = options_.env.probes.get();
  sources.notifications = options_.env.notification_center.get();
  sources.tray = tray;
  if (auto w = watcher_ref_.get()) sources.watches = w->health();
  return sources;
}

// ---- Sign-out ----

void sign_out(supabase_client::Backend& backend, const support::DataDir& dir) {
  backend.sign_out();
  detail::clear_credentials(dir);
}

namespace detail {

namespace {

support::ordered_json ok_reply() {
  return {{"ok", true}};
}

support::ordered_json error_reply(const std::string& message) {
  return {{"ok", false}, {"error", message}};
}

}  // namespace

support::ordered_json handle_request(Agent& agent, const support::ordered_json& request,
                                     const std::function<void()>& quit,
                                     const DesktopControl& desktop) {
  const std::string cmd = request["cmd"].get<std::string>();
  if (cmd == "status") {
    auto status = agent.status(desktop.tray_registered);
    status["tray_registered"] = desktop.tray_registered && desktop.tray_registered();
    return {{"ok", true}, {"status", std::move(status)}};
  }
  if (cmd == "config") {
    return {{"ok", true}, {"theme", desktop.theme ? desktop.theme() : std::string("auto")}};
  }
  if (cmd == "theme") {
    const auto it = request.find("theme");
    const std::string theme = it != request.end() && it->is_string() ? it->get<std::string>() : "";
    if (theme != "light" && theme != "dark" && theme != "auto") {
      return error_reply("theme must be light, dark or auto");
    }
    if (!desktop.set_theme) return error_reply("the agent runs without a desktop (headless)");
    desktop.set_theme(theme);
    return ok_reply();
  }
  if (cmd == "settings-changed") {
    if (desktop.settings_changed) desktop.settings_changed();
    return ok_reply();
  }
  if (cmd == "open" || cmd == "settings") {
    const auto& show = cmd == "open" ? desktop.open : desktop.settings;
    if (!show) return error_reply("the agent runs without a desktop (headless)");
    show();
    return ok_reply();
  }
  if (cmd == "pause" || cmd == "resume") {
    if (!agent.on_pause(cmd == "pause")) return error_reply("the agent is still starting");
    return ok_reply();
  }
  if (cmd == "folders-changed") {
    const auto it = request.find("folders");
    if (it == request.end() || !it->is_array()) {
      return error_reply("folders-changed needs a list of folders");
    }
    if (it->size() > MAX_WATCHED_FOLDERS) {
      return error_reply("at most " + std::to_string(MAX_WATCHED_FOLDERS) + " folders");
    }
    std::vector<std::filesystem::path> folders;
    for (const auto& f : *it) {
      // A NUL would cut the path short where the system sees it.
      if (!f.is_string() || f.get_ref<const std::string&>().find('\0') != std::string::npos ||
          !std::filesystem::path(f.get<std::string>()).is_absolute()) {
        return error_reply("folders must be absolute paths");
      }
      folders.emplace_back(f.get<std::string>());
    }
    agent.on_folders_changed(folders);
    return ok_reply();
  }
  if (cmd == "credentials-changed") {
    agent.credentials_changed();
    return ok_reply();
  }
  if (cmd == "quit") {
    quit();
    return ok_reply();
  }
  return error_reply("unknown request: " + cmd);
}

StoredSession check_stored_session(supabase_client::Backend& backend,
                                   const std::optional<auth::AuthCredentials>& credentials) {
  if (!credentials) return StoredSession::none;
  try {
    auto session = backend.client()->get_session();
    return session && session->user_id ? StoredSession::valid : StoredSession::refused;
  } catch (const supabase_client::BackendError& e) {
    logger()->error("Failed to read Supabase session: {}", e.what());
    return e.rejected() ? StoredSession::refused : StoredSession::unreachable;
  } catch (const std::exception& e) {
    logger()->error("Backend unavailable: {}", e.what());
    return StoredSession::unreachable;
  }
}

void clear_credentials(const support::DataDir& dir) {
  const auto path = dir.credentials();
  if (!std::filesystem::exists(path)) return;
  auto text = support::read_file(path);
  if (!text || std::filesystem::is_directory(path))
    throw std::runtime_error("cannot read " + path.string());
  std::string kept;
  for (std::string_view line : support::split_lines(*text)) {
    if (line.starts_with("USER_ID") || line.starts_with("USER_EMAIL")) continue;
    kept.append(line);
    kept += '\n';
  }
  if (kept.empty()) kept = "\n";
  support::write_file_atomic(path, kept);
  logger()->info("Credentials cleared — will show onboarding on next launch");
}

}  // namespace detail

// ---- The process ----

namespace {

// Wakes the main thread: a quit request, or the agent thread's end.
class Wake {
 public:
  Wake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  void signal() const {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
  }
  int fd() const { return fd_.get(); }

 private:
  support::UniqueFd fd_;
};

void flush_logs() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
}

// The stop signals, blocked by the caller before any thread existed, as a
// descriptor: they are taken one at a time, as an ordered end.
support::UniqueFd stop_signal_fd() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, s);
  support::UniqueFd fd(::signalfd(-1, &stop_signals, SFD_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "signalfd");
  return fd;
}

// The agent thread and what tells the main thread that it should end.
struct Running {
  Wake wake;
  std::atomic<bool> quit_requested{false};
  std::atomic<bool> agent_ok{true};
  support::StopFlag agent_done;
};

// Blocks the main thread until a stop signal, a quit request or the agent's
// own end; gives the reason.
std::string wait_for_end(int signal_fd, Running& running) {
  for (;;) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {running.wake.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return "poll failed";
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signal_fd, &info, sizeof info) == sizeof info) {
        const char* name = ::sigabbrev_np(static_cast<int>(info.ssi_signo));
        return std::string("SIG") + (name ? name : "?") + " received";
      }
    }
    if (fds[1].revents & POLLIN) {
      if (running.agent_done.is_set()) return "the agent ended";
      if (running.quit_requested) return "quit requested";
    }
  }
}

// The agent thread is stuck in a network call: ends its session here so the
// last row is a "paused" one, then leaves without it.
[[noreturn]] void abandon_agent(Agent& agent, control::Server& control_server, bool agent_ok) {
  logger()->warn("The agent did not stop within {:.0f} s — writing the final row and exiting",
                 SHUTDOWN_WAIT_SECONDS);
  bool written = true;
  try {
    agent.write_final_row();
  } catch (const std::exception& e) {
    log::failure(logger(), spdlog::level::err, "Could not write the final row", e);
    written = false;
  }
  control_server.stop();
  flush_logs();
  std::_Exit(written && agent_ok ? 0 : 1);
}

// Hands the engine's snapshots to the tray's controller until it goes.
class MenubarForwarder final : public MenubarReceiver {
 public:
  explicit MenubarForwarder(menubar::PemberluxMenuBar* bar) : bar_(bar) {}
  void update_session(const session::Snapshot& s) override {
    std::vector<std::string> recent;
    recent.reserve(s.recent_files.size());
    for (const auto& f : s.recent_files) {
      recent.push_back(support::local_hm(f.at) + "|" + f.type + "|" + f.name);
    }
    std::lock_guard guard(lock_);
    if (!bar_) return;
    bar_->update_session(s.state, s.project, s.elapsed_seconds, cli::today_json(s.stats), recent,
                         s.started_hm, s.active_seconds, s.billable_seconds, s.idle_now);
  }
  void detach() {
    std::lock_guard guard(lock_);
    bar_ = nullptr;
  }

 private:
  std::mutex lock_;
  menubar::PemberluxMenuBar* bar_;
};

// Reads one stop signal's name from the signal descriptor.
std::string read_stop_signal(int signal_fd) {
  signalfd_siginfo info{};
  if (::read(signal_fd, &info, sizeof info) != sizeof info) return "";
  const char* name = ::sigabbrev_np(static_cast<int>(info.ssi_signo));
  return std::string("SIG") + (name ? name : "?") + " received";
}

// The tray on the main thread until the end is asked for: returns why.
// Sign-out from the tray sets `signout`.
// What the tray's controller takes from the agent: its environment, its
// notifications and the updater. The caller adds how to end.
menubar::MenuBarServices menubar_services(platform::Desktop& desktop, Agent& agent) {
  const updater::Updater updater(
      updater::Settings::from_config(), support::running_executable(),
      [n = agent.notifications()](const std::string& title, const std::string& subtitle,
                                  const std::string& body, const std::string& category) {
        n->send(title, subtitle, body, category);
      });
  menubar::MenuBarServices services;
  services.desktop = &desktop;
  services.notifications = agent.notifications();
  services.clock = agent.env().clock;
  services.url_opener = agent.env().url_opener;
  services.data_dir = agent.env().data_dir;
  services.fetch_folder_stats = [store = agent.env().store_path()] {
    return database::fetch_folder_stats(store);
  };
  services.check_for_update = [updater] { return updater.check_for_update(); };
  services.download_and_apply = [updater](const updater::UpdateInfo& info, auto progress,
                                          auto ready, auto error) {
    updater.download_and_apply(info, std::move(progress), std::move(ready), std::move(error));
  };
  services.relaunch = [updater] { updater.relaunch(); };

  return services;
}

// The control socket's thread reaches the tray's controller only through
// this gate, closed before the controller goes.
struct TrayGate {
  std::mutex lock;
  menubar::PemberluxMenuBar* bar = nullptr;
};

// What the control socket may ask of the tray, run on the main thread.
detail::DesktopControl tray_control(platform::MainLoop& loop, std::shared_ptr<TrayGate> gate) {
  auto on_main = [&loop, gate](std::function<void(menubar::PemberluxMenuBar&)> fn) {
    loop.post([gate, fn = std::move(fn)] {
      std::lock_guard guard(gate->lock);
      if (gate->bar) fn(*gate->bar);
    });
  };
  detail::DesktopControl control;
  control.open = [on_main] {
    on_main([](menubar::PemberluxMenuBar& b) {
      if (!b.popover_shown()) b.toggle_popover();
    });
  };
  control.settings = [on_main] { on_main([](auto& b) { b.show_settings(); }); };
  control.tray_registered = [gate] {
    std::lock_guard guard(gate->lock);
    return gate->bar && gate->bar->tray_registered();
  };
  control.theme = [gate] {
    std::lock_guard guard(gate->lock);
    return gate->bar ? gate->bar->theme() : std::string("auto");
  };
  control.set_theme = [on_main](const std::string& theme) {
    on_main([theme](auto& b) { b.set_theme(theme); });
  };
  control.settings_changed = [on_main] {
    on_main([](auto& b) { b.handle_settings_action("settings:ready"); });
  };
  return control;
}

std::string run_desktop(platform::Desktop& desktop, Agent& agent,
                        std::function<void(const std::string&)>& on_stop_signal, Running& running,
                        const std::optional<auth::AuthCredentials>& credentials, bool& signout,
                        detail::DesktopControl& control, std::mutex& control_lock) {
  std::string reason;
  auto& loop = desktop.main_loop();
  auto end = [&](std::string why) {
    if (reason.empty()) reason = std::move(why);
    loop.quit();
  };
  on_stop_signal = end;
  loop.watch_readable(running.wake.fd(), [&] {
    uint64_t n = 0;
    [[maybe_unused]] auto r = ::read(running.wake.fd(), &n, sizeof n);
    if (running.agent_done.is_set()) end("the agent ended");
    if (running.quit_requested) end("quit requested");
  });

  auto services = menubar_services(desktop, agent);
  services.terminate = [&] { end("quit requested"); };

  auto bar = std::make_unique<menubar::PemberluxMenuBar>(
      [&] {
        signout = true;
        end("sign-out");
      },
      [&](const menubar::PemberluxMenuBar::FolderList& folders) {
        agent.on_folders_changed(folders);
      },
      credentials ? credentials->email : std::string(),
      [&](bool paused) { agent.on_pause(paused); }, std::move(services));
  auto forwarder = std::make_shared<MenubarForwarder>(bar.get());
  agent.menubar_ref().set(forwarder);
  auto gate = std::make_shared<TrayGate>();
  gate->bar = bar.get();
  {
    std::lock_guard guard(control_lock);
    control = tray_control(loop, gate);
  }

  // A failure of the loop still takes the controller out of every other
  // thread's reach before it goes.
  std::exception_ptr failure;
  try {
    bar->run();
  } catch (...) {
    failure = std::current_exception();
  }
  on_stop_signal = nullptr;

  {
    std::lock_guard guard(control_lock);
    control = {};
  }
  {
    std::lock_guard guard(gate->lock);
    gate->bar = nullptr;
  }
  agent.menubar_ref().set(nullptr);
  forwarder->detach();
  bar.reset();
  if (failure) std::rethrow_exception(failure);
  return reason.empty() ? "the desktop loop ended" : reason;
}

// The desktop, when the agent runs on one; the environment takes what it
// offers (the folder chooser, the sign-in hint).
std::unique_ptr<platform::Desktop> open_desktop(const RunOptions& options, platform::Env& env) {
  std::unique_ptr<platform::Desktop> desktop;
  if (!options.headless && options.load_desktop) {
    std::string why;
    desktop = options.load_desktop(why);
    if (!desktop) logger()->warn("No desktop user interface — running headless: {}", why);
  }
  if (!desktop) return nullptr;
  if (!env.folder_chooser) env.folder_chooser = desktop->folder_chooser();
  env.sign_in_hint = kDesktopSignInHint;
  return desktop;
}

// The sign-in window before tracking starts; a stop signal closes it. The
// signed-in user, or nothing when the user cancelled.
std::optional<auth::AuthCredentials> sign_in_on_desktop(
    platform::Desktop& desktop, const platform::Env& env,
    std::function<void(const std::string&)>& on_stop_signal) {
  on_stop_signal = [&](const std::string& why) {
    logger()->info("Stopping — {}", why);
    desktop.main_loop().quit();
  };
  onboarding::OnboardingServices services;
  services.desktop = &desktop;
  services.backend = env.backend;
  services.url_opener = env.url_opener;
  services.data_dir = env.data_dir;
  auto credentials = onboarding::run_onboarding(std::move(services));
  on_stop_signal = nullptr;
  return credentials;
}

// Tracking until quit, sign-out or a stop signal: the control socket, the
// agent thread, the tray's loop (or a wait for the end) and the ordered stop.
int run_until_stopped(Agent& agent, platform::Desktop* desktop, int signal_fd,
                      std::function<void(const std::string&)>& on_stop_signal,
                      const std::optional<auth::AuthCredentials>& credentials) {
  const support::DataDir& dir = agent.env().data_dir;
  Running running;
  std::mutex control_lock;
  detail::DesktopControl desktop_control;
  control::Server control_server(dir, [&](const support::ordered_json& request) {
    detail::DesktopControl tray;
    {
      std::lock_guard guard(control_lock);
      tray = desktop_control;
    }
    return detail::handle_request(
        agent, request,
        [&] {
          running.quit_requested = true;
          running.wake.signal();
        },
        tray);
  });
  try {
    control_server.start();
  } catch (const std::exception& e) {
    // Tracking matters more than the command line's reach.
    logger()->error("Control socket unavailable: {}", e.what());
  }

  std::thread agent_thread([&] {
    running.agent_ok = agent.run_agent();
    running.agent_done.set();
    running.wake.signal();
  });

  bool signout = false;
  std::string reason;
  // A failure of the main thread ends the agent in order too, then goes on
  // to the program's end.
  std::exception_ptr failure;
  try {
    reason = desktop ? run_desktop(*desktop, agent, on_stop_signal, running, credentials, signout,
                                   desktop_control, control_lock)
                     : wait_for_end(signal_fd, running);
  } catch (...) {
    failure = std::current_exception();
    reason = "a failure on the main thread";
  }
  if (!running.agent_done.is_set()) logger()->info("Stopping — {}", reason);
  agent.stop();
  if (!running.agent_done.wait_for(SHUTDOWN_WAIT_SECONDS)) {
    abandon_agent(agent, control_server, running.agent_ok);
  }
  agent_thread.join();
  control_server.stop();
  if (failure) std::rethrow_exception(failure);
  if (signout) {
    try {
      sign_out(*agent.env().backend, dir);
    } catch (const std::exception& e) {
      logger()->error("Sign-out failed\n{}", log::describe(e));
    }
  }
  return running.agent_ok ? 0 : 1;
}

}  // namespace

int run(const RunOptions& options) {
  std::optional<long> holder;
  auto instance = control::InstanceLock::acquire(options.data_dir, &holder);
  if (!instance) {
    std::cerr << "pemberlux: already running"
              << (holder ? " (pid " + std::to_string(*holder) + ")" : std::string()) << "\n";
    return 1;
  }
  logger()->info("Pemberlux agent starting — v{}", config::AGENT_VERSION);

  AgentOptions agent_options;
  if (options.make_env) agent_options.env = options.make_env(options.headless);
  agent_options.env.data_dir = options.data_dir;
  use_settings_backend_if_none(agent_options.env);
  auto credentials = auth::load_credentials(options.data_dir);
  // The tray, when there is a desktop to show it on.
  auto desktop = open_desktop(options, agent_options.env);

  const support::UniqueFd signal_fd = stop_signal_fd();
  // The loop watches the stop signals once; what one does depends on the
  // phase (onboarding, then the tray).
  std::function<void(const std::string&)> on_stop_signal;
  if (desktop) {
    desktop->main_loop().watch_readable(signal_fd.get(), [&] {
      const std::string why = read_stop_signal(signal_fd.get());
      if (!why.empty() && on_stop_signal) on_stop_signal(why);
    });
  }

  // The backend is asked only about a stored user; an unreachable one keeps
  // the user (the cycle retries), a refused or missing session asks again.
  const auto stored = detail::check_stored_session(*agent_options.env.backend, credentials);
  if (desktop &&
      (stored == detail::StoredSession::none || stored == detail::StoredSession::refused)) {
    credentials = sign_in_on_desktop(*desktop, agent_options.env, on_stop_signal);
    if (!credentials) {
      logger()->info("Onboarding cancelled — exiting");
      return 0;
    }
  } else if (stored != detail::StoredSession::valid) {
    logger()->info(kLocalTracking);
  }

  // Folders the user switched off stay off across restarts.
  Agent agent(credentials, folder_manager::load_enabled_folders(options.data_dir),
              std::move(agent_options));
  return run_until_stopped(agent, desktop.get(), signal_fd.get(), on_stop_signal, credentials);
}

}  // namespace pemberlux::main
