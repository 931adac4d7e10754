#include "agent/platform/linux/glib_main_loop.h"

#include <glib-unix.h>

#include <cmath>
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

GlibMainLoop::GlibMainLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {
  posted_->loop = this;
}

GlibMainLoop::~GlibMainLoop() {
  {
    // Posts still queued, or made from now on, are dropped.
    std::lock_guard guard(posted_->lock);
    posted_->loop = nullptr;
    posted_->queue.clear();
  }
  // Removing a source erases it from the maps: take the ids first.
  std::vector<guint> sources;
  for (const auto& [id, source] : sources_) sources.push_back(source);
  for (const auto& [source, unused] : watches_) sources.push_back(source);
  for (guint source : sources) g_source_remove(source);
  g_main_loop_unref(loop_);
}

void GlibMainLoop::escape(std::exception_ptr failure) {
  if (!escaped_) escaped_ = std::move(failure);
  g_main_loop_quit(loop_);
}

void GlibMainLoop::post(std::function<void()> fn) {
  {
    std::lock_guard guard(posted_->lock);
    if (!posted_->loop) return;
    posted_->queue.push_back(std::move(fn));
  }
  // One idle per post, each running the oldest: the order stays the posts'.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& posted = **static_cast<std::shared_ptr<Posted>*>(data);
        std::function<void()> fn;
        GlibMainLoop* loop = nullptr;
        {
          std::lock_guard guard(posted.lock);
          if (posted.queue.empty() || !posted.loop) return G_SOURCE_REMOVE;
          fn = std::move(posted.queue.front());
          posted.queue.pop_front();
          loop = posted.loop;
        }
        Callback{loop, std::move(fn)}.call();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Posted>(posted_),
      [](gpointer p) { delete static_cast<std::shared_ptr<Posted>*>(p); });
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
  watches_[source] = true;
}

void GlibMainLoop::run() {
  g_main_loop_run(loop_);
  if (auto failure = std::exchange(escaped_, nullptr)) std::rethrow_exception(failure);
}

void GlibMainLoop::quit() {
  // Through the loop, so a quit asked before run() still ends the next run.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      g_main_loop_ref(loop_),
      [](gpointer loop) { g_main_loop_unref(static_cast<GMainLoop*>(loop)); });
}

}  // namespace pemberlux::platform::linux_desktop
