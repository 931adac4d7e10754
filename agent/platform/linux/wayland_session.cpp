#include "agent/platform/linux/wayland_session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent/platform/linux/app_ids.h"
#include "ext-idle-notify-v1-client-protocol.h"
#include "kde-idle-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace pemberlux::platform {
namespace {

void ignore_title(void*, zwlr_foreign_toplevel_handle_v1*, const char*) {}
void ignore_output(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
void ignore_parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}

}  // namespace

std::unique_ptr<WaylandSession> WaylandSession::connect(const std::string& display) {
  wl_display* d = wl_display_connect(display.empty() ? nullptr : display.c_str());
  if (!d) return nullptr;
  auto session = std::unique_ptr<WaylandSession>(new WaylandSession());
  session->display_ = d;
  static const wl_registry_listener registry_listener = {&WaylandSession::on_global,
                                                         &WaylandSession::on_global_remove};
  session->registry_ = wl_display_get_registry(d);
  wl_registry_add_listener(session->registry_, &registry_listener, session.get());
  // The globals; then the toplevels and the idle watch; then each
  // toplevel's state.
  if (wl_display_roundtrip(d) < 0) return nullptr;
  session->watch_idle();
  for (int i = 0; i < 2; ++i) {
    if (wl_display_roundtrip(d) < 0) return nullptr;
  }
  session->wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!session->wake_) return nullptr;
  session->thread_ = std::thread([s = session.get()] { s->run(); });
  return session;
}

WaylandSession::~WaylandSession() {
  stop_thread();
  if (!display_) return;
  if (kde_idle_timeout_) org_kde_kwin_idle_timeout_release(kde_idle_timeout_);
  if (kde_idle_) org_kde_kwin_idle_destroy(kde_idle_);
  if (idle_notification_) ext_idle_notification_v1_destroy(idle_notification_);
  if (idle_notifier_) ext_idle_notifier_v1_destroy(idle_notifier_);
  for (auto& [handle, t] : toplevels_) zwlr_foreign_toplevel_handle_v1_destroy(handle);
  if (toplevel_manager_) zwlr_foreign_toplevel_manager_v1_destroy(toplevel_manager_);
  if (seat_) wl_seat_destroy(seat_);
  if (registry_) wl_registry_destroy(registry_);
  wl_display_disconnect(display_);
}

void WaylandSession::stop_thread() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void WaylandSession::run() {
  pollfd fds[2] = {{wl_display_get_fd(display_), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  while (true) {
    while (wl_display_prepare_read(display_) != 0) {
      if (wl_display_dispatch_pending(display_) < 0) {
        lost_ = true;
        return;
      }
    }
    wl_display_flush(display_);
    if (::poll(fds, 2, -1) < 0) {
      wl_display_cancel_read(display_);
      if (errno == EINTR) continue;
      lost_ = true;
      return;
    }
    if (fds[1].revents) {
      wl_display_cancel_read(display_);
      return;
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) {
      wl_display_cancel_read(display_);
      lost_ = true;
      return;
    }
    if (wl_display_read_events(display_) < 0 || wl_display_dispatch_pending(display_) < 0) {
      lost_ = true;
      return;
    }
  }
}

void WaylandSession::on_global(void* data, wl_registry* registry, uint32_t name,
                               const char* interface, uint32_t version) {
  auto* self = static_cast<WaylandSession*>(data);
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat_) {
    self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0 &&
             !self->toplevel_manager_) {
    static const zwlr_foreign_toplevel_manager_v1_listener listener = {
        &WaylandSession::on_toplevel, &WaylandSession::on_manager_finished};
    self->toplevel_manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(wl_registry_bind(
        registry, name, &zwlr_foreign_toplevel_manager_v1_interface, std::min(version, 3u)));
    zwlr_foreign_toplevel_manager_v1_add_listener(self->toplevel_manager_, &listener, self);
  } else if (std::strcmp(interface, ext_idle_notifier_v1_interface.name) == 0 &&
             !self->idle_notifier_) {
    self->idle_notifier_ = static_cast<ext_idle_notifier_v1*>(
        wl_registry_bind(registry, name, &ext_idle_notifier_v1_interface, 1));
  } else if (std::strcmp(interface, org_kde_kwin_idle_interface.name) == 0 && !self->kde_idle_) {
    self->kde_idle_ = static_cast<org_kde_kwin_idle*>(
        wl_registry_bind(registry, name, &org_kde_kwin_idle_interface, 1));
  }
}

void WaylandSession::watch_idle() {
  if (!seat_) return;
  if (idle_notifier_) {
    static const ext_idle_notification_v1_listener listener = {
        [](void* s, ext_idle_notification_v1*) { static_cast<WaylandSession*>(s)->set_idle(true); },
        [](void* s, ext_idle_notification_v1*) {
          static_cast<WaylandSession*>(s)->set_idle(false);
        }};
    idle_notification_ =
        ext_idle_notifier_v1_get_idle_notification(idle_notifier_, IDLE_NOTIFY_MS, seat_);
    ext_idle_notification_v1_add_listener(idle_notification_, &listener, this);
  } else if (kde_idle_) {
    static const org_kde_kwin_idle_timeout_listener listener = {
        [](void* s, org_kde_kwin_idle_timeout*) {
          static_cast<WaylandSession*>(s)->set_idle(true);
        },
        [](void* s, org_kde_kwin_idle_timeout*) {
          static_cast<WaylandSession*>(s)->set_idle(false);
        }};
    kde_idle_timeout_ = org_kde_kwin_idle_get_idle_timeout(kde_idle_, seat_, IDLE_NOTIFY_MS);
    org_kde_kwin_idle_timeout_add_listener(kde_idle_timeout_, &listener, this);
  }
}

std::string WaylandSession::idle_protocol() const {
  if (idle_notification_) return "ext-idle-notify";
  if (kde_idle_timeout_) return "kde-idle";
  return "";
}

void WaylandSession::set_idle(bool idle) {
  std::lock_guard guard(lock_);
  idle_ = idle;
  // The compositor speaks after IDLE_NOTIFY_MS without input.
  if (idle)
    idle_since_ = std::chrono::steady_clock::now() - std::chrono::milliseconds(IDLE_NOTIFY_MS);
}

void WaylandSession::on_toplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                                 zwlr_foreign_toplevel_handle_v1* handle) {
  auto* self = static_cast<WaylandSession*>(data);
  static const zwlr_foreign_toplevel_handle_v1_listener listener = {ignore_title,
                                                                    &WaylandSession::on_app_id,
                                                                    ignore_output,
                                                                    ignore_output,
                                                                    &WaylandSession::on_state,
                                                                    &WaylandSession::on_done,
                                                                    &WaylandSession::on_closed,
                                                                    ignore_parent};
  {
    std::lock_guard guard(self->lock_);
    self->toplevels_[handle].handle = handle;
  }
  zwlr_foreign_toplevel_handle_v1_add_listener(handle, &listener, self);
}

void WaylandSession::on_manager_finished(void* data, zwlr_foreign_toplevel_manager_v1*) {
  // The compositor withdrew the list: no front from here on.
  auto* self = static_cast<WaylandSession*>(data);
  std::lock_guard guard(self->lock_);
  self->active_ = nullptr;
}

void WaylandSession::on_app_id(void* data, zwlr_foreign_toplevel_handle_v1* h, const char* app_id) {
  auto* self = static_cast<WaylandSession*>(data);
  std::lock_guard guard(self->lock_);
  self->toplevels_[h].pending_app_id = app_id ? app_id : "";
}

void WaylandSession::on_state(void* data, zwlr_foreign_toplevel_handle_v1* h, wl_array* state) {
  auto* self = static_cast<WaylandSession*>(data);
  bool activated = false;
  const auto* values = static_cast<const uint32_t*>(state->data);
  for (size_t i = 0; i < state->size / sizeof(uint32_t); ++i) {
    if (values[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) activated = true;
  }
  std::lock_guard guard(self->lock_);
  self->toplevels_[h].pending_activated = activated;
}

void WaylandSession::on_done(void* data, zwlr_foreign_toplevel_handle_v1* h) {
  auto* self = static_cast<WaylandSession*>(data);
  std::lock_guard guard(self->lock_);
  Toplevel& t = self->toplevels_[h];
  t.app_id = t.pending_app_id;
  t.activated = t.pending_activated;
  if (t.activated) {
    self->active_ = h;
  } else if (self->active_ == h) {
    self->active_ = nullptr;
  }
}

void WaylandSession::on_closed(void* data, zwlr_foreign_toplevel_handle_v1* h) {
  auto* self = static_cast<WaylandSession*>(data);
  {
    std::lock_guard guard(self->lock_);
    if (self->active_ == h) self->active_ = nullptr;
    self->toplevels_.erase(h);
  }
  zwlr_foreign_toplevel_handle_v1_destroy(h);
}

Probed<std::string> WaylandSession::active_app_id() {
  if (lost_) return Probed<std::string>::failed("Wayland compositor connection lost");
  std::lock_guard guard(lock_);
  if (!active_) return Probed<std::string>::none();
  return Probed<std::string>::of(toplevels_[active_].app_id);
}

Probed<double> WaylandSession::seconds_since_last_input() {
  if (lost_) return Probed<double>::failed("Wayland compositor connection lost");
  if (idle_protocol().empty()) return Probed<double>::failed("no idle protocol offered");
  std::lock_guard guard(lock_);
  if (!idle_) return Probed<double>::of(0.0);
  const std::chrono::duration<double> idle = std::chrono::steady_clock::now() - idle_since_;
  return Probed<double>::of(idle.count());
}

Probed<FrontmostApp> WaylandFront::frontmost_app() {
  auto id = session_->active_app_id();
  if (!id.value) return Probed<FrontmostApp>{std::nullopt, id.error};
  return Probed<FrontmostApp>::of(FrontmostApp{desktop_id_for_app_id(*id.value), *id.value});
}

}  // namespace pemberlux::platform
