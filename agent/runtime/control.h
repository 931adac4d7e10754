#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "agent/support/json_text.h"
#include "agent/support/paths.h"
#include "agent/support/unique_fd.h"

namespace pemberlux::runtime {
class Agent;
}

namespace pemberlux::runtime {

// One agent per user: an exclusive lock on agent.lock in the data folder, held for
// the life of the object. The file holds the owner's pid.
class InstanceLock {
 public:
  // Takes the lock, or nothing when another process holds it (then
  // `holder_pid` tells who, when it can be read).
  static std::optional<InstanceLock> acquire(const support::DataDir& dir,
                                             std::optional<long>* holder_pid = nullptr);
  InstanceLock(InstanceLock&& other) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock() = default;  // closing the file releases the lock

 private:
  explicit InstanceLock(support::UniqueFd fd) : fd_(std::move(fd)) {}
  support::UniqueFd fd_;
};

std::filesystem::path socket_path(const support::DataDir& dir);  // control.sock

// The pid of the agent that holds the instance lock now (-1 when it cannot
// be read), or nothing when none runs. Does not take the lock. Any thread.
std::optional<long> running_agent_pid(const support::DataDir& dir);

// Answers one request object with one reply object. Runs on the server's
// thread; an exception becomes an error reply.
using Handler = std::function<support::ordered_json(const support::ordered_json& request)>;

// How the server keeps clients that say nothing from crowding out the rest.
struct ServerLimits {
  // A client that sends nothing for this long is closed.
  std::chrono::milliseconds idle_timeout{2000};
  // Connections held at once; a newcomer beyond it closes the client idle
  // the longest.
  std::size_t max_clients = 16;
};

// The running agent's control socket: a UNIX socket (mode 0600) that takes one
// JSON object per line and answers each with one JSON object per line. Only
// peers of the same user are served, all of them from one thread that
// multiplexes the connections. stop() wakes and joins it.
class Server {
 public:
  Server(support::DataDir dir, Handler handler, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the socket (replacing a stale one) and starts the thread. Throws
  // std::system_error when the socket cannot be made.
  void start();
  void stop();

 private:
  void run();
  std::string answer(std::string_view line);

  const support::DataDir dir_;
  Handler handler_;
  const ServerLimits limits_;
  support::UniqueFd listen_fd_;
  support::UniqueFd wake_fd_;
  std::thread thread_;
};

// Sends one request to the running agent and returns its reply; nothing when
// no agent listens or it does not answer within `timeout_seconds`.
std::optional<support::ordered_json> request(const support::DataDir& dir,
                                             const support::ordered_json& req,
                                             double timeout_seconds = 5.0);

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
support::ordered_json handle_request(runtime::Agent& agent, const support::ordered_json& request,
                                     const std::function<void()>& quit,
                                     const DesktopControl& desktop = {});

}  // namespace pemberlux::runtime
