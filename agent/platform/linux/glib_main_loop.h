#pragma once

#include <glib.h>

#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include "agent/platform/main_loop.h"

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
  // Work posted from any thread. Handed over under our own lock, not only
  // GLib's, so the hand-off is plain to the thread checker too.
  struct Posted {
    std::mutex lock;
    std::deque<std::function<void()>> queue;
    GlibMainLoop* loop = nullptr;  // nullptr once the loop is gone
  };
  // Ends the running loop with a failure that escaped a callback.
  void escape(std::exception_ptr failure);

  GMainLoop* loop_;
  std::shared_ptr<Posted> posted_ = std::make_shared<Posted>();
  std::exception_ptr escaped_;
  std::map<TimerId, guint> sources_;
  std::map<TimerId, Timer*> timers_;
  std::map<guint, bool> watches_;
  TimerId next_ = 0;
};

}  // namespace pemberlux::platform::linux_desktop
