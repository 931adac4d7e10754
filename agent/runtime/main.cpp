#include "agent/runtime/main.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <exception>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "agent/cloud/supabase_client.h"
#include "agent/desktop/menubar.h"
#include "agent/desktop/onboarding.h"
#include "agent/install/system_package.h"
#include "agent/install/updater.h"
#include "agent/projects/folder_manager.h"
#include "agent/runtime/cli_output.h"
#include "agent/runtime/control.h"
#include "agent/support/atomic_file.h"
#include "agent/support/iso_time.h"
#include "agent/support/log.h"
#include "agent/support/package.h"
#include "agent/support/paths.h"
#include "agent/support/text.h"
#include "agent/support/unique_fd.h"
#include "agent/tracking/database.h"

namespace pemberlux::runtime {

namespace {

constexpr auto logger = support::unit_logger<"main">;

// On a desktop a start without a valid session shows the sign-in window.
constexpr const char* kDesktopSignInHint =
    "Quit Pemberlux from the tray and start it again to sign in and keep tracking your work.";

// How long an ordered end waits for the agent thread before the main thread
// writes the final row itself and leaves.
constexpr double SHUTDOWN_WAIT_SECONDS = 5.0;

}  // namespace

// ---- Sign-out ----

namespace {

// The revoke only tells the backend: the user is signed out here already, so
// a backend that does not answer may delay the end by this much, no more.
constexpr support::HttpTimeouts REVOKE_TIMEOUTS{std::chrono::seconds(3), std::chrono::seconds(5)};
// Another process's refresh holds the session file this long at most before
// the session is removed without waiting for it.
constexpr std::chrono::seconds SESSION_LOCK_WAIT{2};

}  // namespace

SignOutResult sign_out(cloud::Backend& backend, const support::DataDir& dir) {
  SignOutResult result;
  // Local first: whatever the backend does, the user leaves this computer.
  std::optional<std::string> session;
  try {
    session = backend.take_stored_session(SESSION_LOCK_WAIT);
  } catch (const std::exception& e) {
    result.local_failure = "cannot remove the stored session: " + std::string(e.what());
  }
  try {
    detail::clear_credentials(dir);
  } catch (const std::exception& e) {
    const std::string why = "cannot clear the signed-in user: " + std::string(e.what());
    result.local_failure = result.local_failure ? *result.local_failure + "; " + why : why;
  }
  if (result.local_failure) {
    logger()->error("Sign-out failed — {}", *result.local_failure);
  }
  if (session) {
    result.backend_failure = backend.revoke(*session, REVOKE_TIMEOUTS);
    if (result.backend_failure) {
      logger()->warn(
          "The backend could not be told of the sign-out — signed out on this computer; the "
          "session ends at the backend when it expires: {}",
          *result.backend_failure);
    } else {
      logger()->info("Signed out at the backend");
    }
  }
  return result;
}

namespace detail {

StoredSession check_stored_session(cloud::Backend& backend,
                                   const std::optional<cloud::AuthCredentials>& credentials) {
  if (!credentials) return StoredSession::none;
  try {
    auto session = backend.client()->get_session();
    return session && session->user_id ? StoredSession::valid : StoredSession::refused;
  } catch (const cloud::BackendError& e) {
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
// last row is a "paused" one, runs `last_steps` (a sign-out; false: it
// failed), then leaves without the thread.
[[noreturn]] void abandon_agent(Agent& agent, runtime::Server& control_server, bool agent_ok,
                                const std::function<bool()>& last_steps) {
  logger()->warn("The agent did not stop within {:.0f} s — writing the final row and exiting",
                 SHUTDOWN_WAIT_SECONDS);
  bool written = true;
  try {
    agent.write_final_row();
  } catch (const std::exception& e) {
    support::failure(logger(), spdlog::level::err, "Could not write the final row", e);
    written = false;
  }
  const bool done = last_steps();
  control_server.stop();
  flush_logs();
  std::_Exit(written && agent_ok && done ? 0 : 1);
}

// Hands the engine's snapshots to the tray's controller until it goes.
class MenubarForwarder final : public MenubarReceiver {
 public:
  explicit MenubarForwarder(desktop::PemberluxMenuBar* bar) : bar_(bar) {}
  void update_session(const tracking::Snapshot& s) override {
    std::lock_guard guard(lock_);
    if (bar_) bar_->update_session(s);
  }
  void detach() {
    std::lock_guard guard(lock_);
    bar_ = nullptr;
  }

 private:
  std::mutex lock_;
  desktop::PemberluxMenuBar* bar_;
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
desktop::MenuBarServices menubar_services(platform::Desktop& desktop, Agent& agent) {
  const install::Updater updater(
      install::Settings::from(agent.env().settings), support::running_executable(),
      [n = agent.notifications()](const std::string& title, const std::string& subtitle,
                                  const std::string& body, const std::string& category) {
        n->send(title, subtitle, body, category);
      });
  desktop::MenuBarServices services;
  services.desktop = &desktop;
  services.notifications = agent.notifications();
  services.clock = agent.env().clock;
  services.url_opener = agent.env().url_opener;
  services.data_dir = agent.env().data_dir;
  services.version = agent.env().settings.agent_version;
  services.dashboard_url = agent.env().settings.dashboard_url;
  services.fetch_folder_stats = [store = agent.env().store_path(), dir = agent.env().data_dir] {
    std::vector<std::string> names;
    for (const auto& folder : projects::load_folders(dir)) {
      names.push_back(folder.filename().string());
    }
    return tracking::fetch_folder_stats(store, names);
  };
  // A check that fails says so (the settings page shows why).
  services.check_for_update = [updater] { return updater.find_update(); };
  services.download_and_apply = [updater](const install::UpdateInfo& info, auto progress,
                                          auto ready, auto error) {
    updater.download_and_apply(info, std::move(progress), std::move(ready), std::move(error));
  };
  services.relaunch = [updater] { updater.relaunch(); };
  services.update_by_package_manager = updater.installed_by_package_manager();
  services.update_note = install::UPDATE_NOTE;

  return services;
}

// The control socket's thread reaches the tray's controller only through
// this gate, closed before the controller goes.
struct TrayGate {
  std::mutex lock;
  desktop::PemberluxMenuBar* bar = nullptr;
};

// What the control socket may ask of the tray, run on the main thread.
runtime::DesktopControl tray_control(platform::MainLoop& loop, std::shared_ptr<TrayGate> gate) {
  auto on_main = [&loop, gate](std::function<void(desktop::PemberluxMenuBar&)> fn) {
    loop.post([gate, fn = std::move(fn)] {
      std::lock_guard guard(gate->lock);
      if (gate->bar) fn(*gate->bar);
    });
  };
  runtime::DesktopControl control;
  control.open = [on_main] {
    on_main([](desktop::PemberluxMenuBar& b) {
      if (!b.popover_shown()) b.toggle_popover();
    });
  };
  control.settings = [on_main] { on_main([](auto& b) { b.show_settings(); }); };
  control.report = [on_main] { on_main([](auto& b) { b.show_report(); }); };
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
  control.settings_changed = [on_main] { on_main([](auto& b) { b.settings_changed(); }); };
  return control;
}

std::string run_desktop(platform::Desktop& desktop, Agent& agent,
                        std::function<void(const std::string&)>& on_stop_signal, Running& running,
                        const std::optional<cloud::AuthCredentials>& credentials, bool& signout,
                        runtime::DesktopControl& control, std::mutex& control_lock) {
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

  auto bar = std::make_unique<desktop::PemberluxMenuBar>(
      [&] {
        signout = true;
        end("sign-out");
      },
      [&](const desktop::PemberluxMenuBar::FolderList& folders) {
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

// The desktop, when the agent runs on one.
std::unique_ptr<platform::Desktop> open_desktop(const RunOptions& options) {
  std::unique_ptr<platform::Desktop> desktop;
  if (!options.headless && options.load_desktop) {
    std::string why;
    desktop = options.load_desktop(why);
    if (!desktop) logger()->warn("No desktop user interface — running headless: {}", why);
  }
  return desktop;
}

// The environment takes what the desktop offers: the folder chooser, the
// sign-in hint.
void offer_desktop(platform::Desktop& desktop, platform::Env& env) {
  if (!env.folder_chooser) env.folder_chooser = desktop.folder_chooser();
  env.sign_in_hint = kDesktopSignInHint;
}

// The sign-in window before tracking starts; a stop signal closes it. The
// signed-in user, or nothing when the user cancelled.
std::optional<cloud::AuthCredentials> sign_in_on_desktop(
    platform::Desktop& desktop, const platform::Env& env, std::shared_ptr<cloud::Backend> backend,
    std::function<void(const std::string&)>& on_stop_signal) {
  on_stop_signal = [&](const std::string& why) {
    logger()->info("Stopping — {}", why);
    desktop.main_loop().quit();
  };
  desktop::OnboardingServices services;
  services.desktop = &desktop;
  services.backend = std::move(backend);
  services.url_opener = env.url_opener;
  services.data_dir = env.data_dir;
  services.version = env.settings.agent_version;
  services.dashboard_url = env.settings.dashboard_url;
  auto credentials = desktop::run_onboarding(std::move(services));
  on_stop_signal = nullptr;
  return credentials;
}

// Tracking until quit, sign-out or a stop signal: the control socket, the
// agent thread, the tray's loop (or a wait for the end) and the ordered stop.
int run_until_stopped(Agent& agent, platform::Desktop* desktop, int signal_fd,
                      std::function<void(const std::string&)>& on_stop_signal,
                      const std::optional<cloud::AuthCredentials>& credentials) {
  const support::DataDir& dir = agent.env().data_dir;
  Running running;
  std::mutex control_lock;
  runtime::DesktopControl desktop_control;
  runtime::Server control_server(dir, [&](const support::ordered_json& request) {
    runtime::DesktopControl tray;
    {
      std::lock_guard guard(control_lock);
      tray = desktop_control;
    }
    return runtime::handle_request(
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
  // After the agent's end steps, which may still use the session; before
  // the process ends, whether the agent thread stopped or not.
  const auto sign_out_if_asked = [&] {
    return !signout || !sign_out(agent.backend(), dir).local_failure;
  };
  if (!running.agent_done.wait_for(SHUTDOWN_WAIT_SECONDS)) {
    abandon_agent(agent, control_server, running.agent_ok, sign_out_if_asked);
  }
  agent_thread.join();
  control_server.stop();
  const bool signed_out = sign_out_if_asked();
  if (failure) std::rethrow_exception(failure);
  return running.agent_ok && signed_out ? 0 : 1;
}

}  // namespace

int run(const RunOptions& options) {
  std::optional<long> holder;
  auto instance = runtime::InstanceLock::acquire(options.data_dir, &holder);
  if (!instance) {
    std::cerr << "pemberlux: already running"
              << (holder ? " (pid " + std::to_string(*holder) + ")" : std::string()) << "\n";
    return 1;
  }
  logger()->info("Pemberlux agent starting — v{}", options.settings.agent_version);
  // The tray, when there is a desktop to show it on. First: its UI host
  // starts GTK and WebKit meanwhile, which takes far longer than the rest.
  auto desktop = open_desktop(options);

  AgentOptions agent_options;
  if (options.make_env) agent_options.env = options.make_env(options.settings, options.headless);
  agent_options.env.data_dir = options.data_dir;
  agent_options.env.settings = options.settings;
  if (desktop) offer_desktop(*desktop, agent_options.env);
  detail::use_settings_backend_if_none(agent_options);
  auto credentials = cloud::load_credentials(options.data_dir);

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
  const auto stored = detail::check_stored_session(*agent_options.backend, credentials);
  if (desktop &&
      (stored == detail::StoredSession::none || stored == detail::StoredSession::refused)) {
    try {
      credentials =
          sign_in_on_desktop(*desktop, agent_options.env, agent_options.backend, on_stop_signal);
    } catch (const desktop::WindowFailed& e) {
      // Not the user's cancel: a supervisor may try again.
      logger()->error("The sign-in window crashed — exiting: {}", e.what());
      std::cerr << "pemberlux: the sign-in window crashed: " << e.what() << "\n";
      return 1;
    }
    if (!credentials) {
      logger()->info("Onboarding cancelled — exiting");
      return 0;
    }
  } else if (stored != detail::StoredSession::valid) {
    logger()->info(detail::LOCAL_TRACKING);
  }

  // Folders the user switched off stay off across restarts.
  Agent agent(credentials, projects::load_enabled_folders(options.data_dir),
              std::move(agent_options));
  return run_until_stopped(agent, desktop.get(), signal_fd.get(), on_stop_signal, credentials);
}

}  // namespace pemberlux::runtime
