#pragma once

#include <cstdint>
#include <functional>

namespace pemberlux::platform {

// The desktop's event loop on the main thread: timers, hand-offs from other
// threads and watched descriptors all run there, one at a time.
class MainLoop {
 public:
  using TimerId = std::uint64_t;

  virtual ~MainLoop() = default;

  // Runs `fn` on the main thread soon, in the order posted. Any thread;
  // never blocks. Posts made after the loop has ended are dropped.
  virtual void post(std::function<void()> fn) = 0;

  // Calls `fn` on the main thread after `seconds`, then again every
  // `seconds` when `repeat`. Main thread. A timer never fires while the
  // thread is busy (a modal chooser); missed ticks are not made up.
  virtual TimerId add_timer(double seconds, bool repeat, std::function<void()> fn) = 0;
  // Main thread; an unknown or finished timer is ignored.
  virtual void remove_timer(TimerId id) = 0;

  // Calls `fn` on the main thread whenever `fd` is readable (the caller
  // drains it). Main thread; the descriptor stays the caller's.
  virtual void watch_readable(int fd, std::function<void()> fn) = 0;

  // Runs the loop on the calling (main) thread until quit(). Blocks. A
  // failure that escapes a callback ends the loop and is thrown from here,
  // so it reaches the program's end like any failure of the main thread.
  virtual void run() = 0;
  // Makes run() return. Any thread.
  virtual void quit() = 0;
};

}  // namespace pemberlux::platform
