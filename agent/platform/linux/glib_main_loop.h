#pragma once

#include <glib.h>

#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/platform/main_loop.h"
#include "agent/support/unique_fd.h"

namespace pemberlux::platform::linux_desktop {

// The agent's desktop loop on GLib's default main context, with no GTK: the
// tray item and the UI host's channel are served there. Everything runs on
// the thread that calls run(), except post and quit.
class GlibMainLoop final : public MainLoop {
 public:
  GlibMainLoop();
  ~GlibMainLoop() override;
  GlibMainLoop(const GlibMainLoop&) = delete;
  GlibMainLoop& operator=(const GlibMainLoop&) = delete;

  void post(std::function<void()> fn) override;
  TimerId add_timer(double seconds, bool repeat, std::function<void()> fn) override;
  void remove_timer(TimerId id) override;
  void watch_readable(int fd, std::function<void()> fn) override;
  void run() override;
  void quit() override;

 private:
  struct Timer;
  struct Callback;
  // Runs what other threads handed over (main thread).
  void run_posted();
  // Ends the running loop with a failure that escaped a callback.
  void escape(std::exception_ptr failure);

  GMainLoop* loop_;
  // Posts and quits from any thread go through this queue and one eventfd
  // watched from the start, so no GLib source is made off the main thread
  // and every hand-off is under a lock the thread checker sees.
  support::UniqueFd wake_fd_;
  guint wake_source_ = 0;
  std::mutex posted_lock_;
  std::deque<std::function<void()>> posted_;
  bool quit_asked_ = false;  // under posted_lock_
  bool ended_ = false;       // under posted_lock_: posts are dropped
  std::exception_ptr escaped_;
  std::map<TimerId, guint> sources_;
  std::map<TimerId, Timer*> timers_;
  std::vector<guint> watches_;
  TimerId next_ = 0;
};

}  // namespace pemberlux::platform::linux_desktop
