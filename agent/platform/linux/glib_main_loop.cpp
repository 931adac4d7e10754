#include "agent/platform/linux/glib_main_loop.h"

#include <glib-unix.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

namespace pemberlux::platform::linux_desktop {

struct GlibMainLoop::Callback {
  GlibMainLoop* loop;
  std::function<void()> fn;

  // Nothing crosses into GLib: a failure ends the loop and run() throws it.
  void call() {
    try {
      fn();
    } catch (...) {
      loop->escape(std::current_exception());
    }
  }
};

struct GlibMainLoop::Timer {
  GlibMainLoop* loop;
  TimerId id;
  bool repeat;
  std::function<void()> fn;
};

GlibMainLoop::GlibMainLoop()
    : loop_(g_main_loop_new(nullptr, FALSE)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
  wake_source_ = g_unix_fd_add(
      wake_fd_.get(), G_IO_IN,
      [](gint, GIOCondition, gpointer self) -> gboolean {
        static_cast<GlibMainLoop*>(self)->run_posted();
        return G_SOURCE_CONTINUE;
      },
      this);
  // A posted job may wait in a loop of its own (a modal chooser): later
  // posts still run there, as idles would.
  g_source_set_can_recurse(g_main_context_find_source_by_id(nullptr, wake_source_), TRUE);
}

GlibMainLoop::~GlibMainLoop() {
  {
    // Posts made from now on are dropped.
    std::lock_guard guard(posted_lock_);
    ended_ = true;
    posted_.clear();
  }
  // Removing a source erases it from the maps: take the ids first.
  std::vector<guint> sources;
  for (const auto& [id, source] : sources_) sources.push_back(source);
  sources.insert(sources.end(), watches_.begin(), watches_.end());
  for (guint source : sources) g_source_remove(source);
  g_source_remove(wake_source_);
  g_main_loop_unref(loop_);
}

void GlibMainLoop::escape(std::exception_ptr failure) {
  if (!escaped_) escaped_ = std::move(failure);
  g_main_loop_quit(loop_);
}

void GlibMainLoop::post(std::function<void()> fn) {
  {
    std::lock_guard guard(posted_lock_);
    if (ended_) return;
    posted_.push_back(std::move(fn));
  }
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_.get(), &one, sizeof one);
}

void GlibMainLoop::run_posted() {
  uint64_t count = 0;
  [[maybe_unused]] auto n = ::read(wake_fd_.get(), &count, sizeof count);
  // Only what was there now: work posted by this work waits for the next
  // turn, so timers and the bus are served in between.
  std::size_t due = 0;
  {
    std::lock_guard guard(posted_lock_);
    due = posted_.size();
  }
  for (std::size_t i = 0; i < due; ++i) {
    std::function<void()> fn;
    {
      std::lock_guard guard(posted_lock_);
      if (posted_.empty()) break;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    Callback{this, std::move(fn)}.call();
    if (escaped_) break;
  }
  bool more = false;
  bool quit = false;
  {
    std::lock_guard guard(posted_lock_);
    more = !posted_.empty();
    quit = std::exchange(quit_asked_, false);
  }
  if (more) {
    const uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wake_fd_.get(), &one, sizeof one);
  }
  if (quit) g_main_loop_quit(loop_);
}

MainLoop::TimerId GlibMainLoop::add_timer(double seconds, bool repeat, std::function<void()> fn) {
  const TimerId id = ++next_;
  auto* t = new Timer{this, id, repeat, std::move(fn)};
  auto fire = [](gpointer data) -> gboolean {
    auto* timer = static_cast<Timer*>(data);
    try {
      timer->fn();
    } catch (...) {
      timer->loop->escape(std::current_exception());
    }
    return timer->repeat ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  };
  auto destroy = [](gpointer data) {
    auto* timer = static_cast<Timer*>(data);
    timer->loop->sources_.erase(timer->id);
    timer->loop->timers_.erase(timer->id);
    delete timer;
  };
  // Whole seconds share the system's wake-ups.
  const double whole = std::round(seconds);
  const guint source =
      (whole >= 1 && std::abs(seconds - whole) < 1e-9)
          ? g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, static_cast<guint>(whole), fire, t,
                                       destroy)
          : g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(seconds * 1000), fire, t,
                               destroy);
  sources_[id] = source;
  timers_[id] = t;
  return id;
}

void GlibMainLoop::remove_timer(TimerId id) {
  auto it = sources_.find(id);
  if (it == sources_.end()) return;
  // Removing from inside its own callback: stop repeating, GLib frees it.
  timers_[id]->repeat = false;
  g_source_remove(it->second);
}

void GlibMainLoop::watch_readable(int fd, std::function<void()> fn) {
  const guint source = g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, fd, G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        static_cast<Callback*>(data)->call();
        return G_SOURCE_CONTINUE;
      },
      new Callback{this, std::move(fn)}, [](gpointer p) { delete static_cast<Callback*>(p); });
  watches_.push_back(source);
}

void GlibMainLoop::run() {
  g_main_loop_run(loop_);
  if (auto failure = std::exchange(escaped_, nullptr)) std::rethrow_exception(failure);
}

void GlibMainLoop::quit() {
  // Through the loop, so a quit asked before run() still ends the next run.
  {
    std::lock_guard guard(posted_lock_);
    quit_asked_ = true;
  }
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_.get(), &one, sizeof one);
}

}  // namespace pemberlux::platform::linux_desktop
