#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace pemberlux::testing {

class ChildProcess;

// Starts a D-Bus session bus of this test process's own (once per process)
// and points DBUS_SESSION_BUS_ADDRESS at it, so parallel test processes
// never meet on one bus. Call it before anything connects to the bus, and
// before the process starts a thread: GLib forks a watcher from it.
void use_private_session_bus();

// A session bus daemon at a socket of the test's choosing, which the test
// can kill and start again at the same address, as a desktop's bus may go
// and come back. Killed with the object.
class KillableSessionBus {
 public:
  // Starts the daemon and waits for its socket; `socket` must not exist.
  explicit KillableSessionBus(std::filesystem::path socket);
  ~KillableSessionBus();
  KillableSessionBus(const KillableSessionBus&) = delete;
  KillableSessionBus& operator=(const KillableSessionBus&) = delete;

  // "unix:path=<socket>", for DBUS_SESSION_BUS_ADDRESS.
  std::string address() const { return "unix:path=" + socket_.string(); }
  // Kills the daemon (SIGKILL: no goodbye to its peers) and removes its
  // socket; start() brings a new one at the same address.
  void kill();
  void start();

 private:
  std::filesystem::path socket_;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace pemberlux::testing
