/*
 * Gives tests session buses of their own: one from GLib, brought up once per process, and a
 * dbus-daemon child that can be killed and started again at one socket path. start() and kill()
 * both go by daemon_, so start() does nothing while it is set and kill() nothing while it is null.
 */
#include "tests/support/private_bus.h"

#include <gio/gio.h>
#include <signal.h>

#include <chrono>
#include <mutex>
#include <stdexcept>

#include "tests/support/child_process.h"

namespace pemberlux::testing {

void use_private_session_bus() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Kept for the life of the process; GLib's watcher ends the daemon
    // when the process ends.
    GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
  });
}

KillableSessionBus::KillableSessionBus(std::filesystem::path socket) : socket_(std::move(socket)) {
  start();
}

KillableSessionBus::~KillableSessionBus() {
  kill();
}

void KillableSessionBus::start() {
  if (daemon_) return;
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                               "--address=" + address()},
      socket_.string() + ".out");
  std::error_code ec;
  // The socket file appearing is taken as the sign that the daemon listens.
  if (!wait_until([&] { return std::filesystem::exists(socket_, ec); }, std::chrono::seconds(10))) {
    throw std::runtime_error("dbus-daemon did not listen at " + socket_.string() + ": " +
                             daemon_->output());
  }
}

void KillableSessionBus::kill() {
  if (!daemon_) return;
  daemon_->signal(SIGKILL);
  daemon_->wait(std::chrono::seconds(10));
  daemon_.reset();
  std::error_code ec;
  // A daemon ended by SIGKILL leaves its socket file behind, and the next start() would take that
  // file for the new daemon's.
  std::filesystem::remove(socket_, ec);
}

}  // namespace pemberlux::testing
