#pragma once

namespace pemberlux::testing {

// Starts a D-Bus session bus of this test process's own (once per process)
// and points DBUS_SESSION_BUS_ADDRESS at it, so parallel test processes
// never meet on one bus. Call it before anything connects to the bus, and
// before the process starts a thread: GLib forks a watcher from it.
void use_private_session_bus();

}  // namespace pemberlux::testing
