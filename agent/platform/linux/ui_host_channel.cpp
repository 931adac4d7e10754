/*
 * Carries framed message texts over a non-blocking socket, woken by a GLib watch or by the poll
 * loop in serve_until(). send() appends a frame to out_ and flush() writes what the kernel takes
 * at once; the rest waits for the socket to become writable. Incoming bytes gather in in_, from
 * which on_readable() hands on whole frames. Write errors, end of stream and broken frames meet in
 * fail(), which closes first and reports afterwards.
 */
#include "agent/platform/linux/ui_host_channel.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "agent/platform/linux/ui_host_wire.h"

namespace pemberlux::platform::linux_desktop {

UiHostChannel::UiHostChannel(support::UniqueFd socket, Handlers handlers)
    : fd_(std::move(socket)), handlers_(std::move(handlers)) {
  ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
  ::fcntl(fd_.get(), F_SETFD, FD_CLOEXEC);
  update_watch();
}

UiHostChannel::~UiHostChannel() {
  *alive_ = false;
  close();
}

void UiHostChannel::close() {
  // The watch goes before the descriptor, so GLib never polls a closed or reused number.
  if (watch_) g_source_remove(watch_);
  watch_ = 0;
  watched_ = GIOCondition(0);
  fd_.reset();
  out_.clear();
  out_sent_ = 0;
}

void UiHostChannel::update_watch() {
  if (!fd_) return;
  // An idle socket is nearly always writable, so G_IO_OUT is asked for only while bytes are
  // unsent; otherwise the loop would spin.
  const auto want =
      GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR | (out_sent_ < out_.size() ? G_IO_OUT : 0));
  if (watch_ && want == watched_) return;
  if (watch_) g_source_remove(watch_);
  watched_ = want;
  watch_ = g_unix_fd_add(
      fd_.get(), want,
      [](gint, GIOCondition condition, gpointer data) -> gboolean {
        auto* self = static_cast<UiHostChannel*>(data);
        // The handlers may close the channel or end its owner.
        const std::shared_ptr<bool> alive = self->alive_;
        if (condition & G_IO_OUT) self->flush();
        if (*alive && self->fd_ && (condition & (G_IO_IN | G_IO_HUP | G_IO_ERR)))
          self->on_readable();
        // If flush() replaced the watch, this source is already removed and returning CONTINUE
        // does not revive it.
        return G_SOURCE_CONTINUE;
      },
      this);
}

void UiHostChannel::fail(const std::string& why) {
  // close() empties fd_, so a second failure stops here and on_closed runs once at most.
  if (!fd_) return;
  close();
  // A copy: the handler may destroy this channel.
  if (auto on_closed = handlers_.on_closed) on_closed(why);
}

void UiHostChannel::send(std::string_view text) {
  if (!fd_) return;
  if (out_sent_ == out_.size()) {
    out_.clear();
    out_sent_ = 0;
  }
  linux_desktop::append_frame(out_, text);
  flush();
}

void UiHostChannel::flush() {
  while (fd_ && out_sent_ < out_.size()) {
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE. A partial write
    // only advances out_sent_: with 100 bytes queued and 60 taken, the next try starts at byte 60.
    const ssize_t n = ::send(fd_.get(), out_.data() + out_sent_, out_.size() - out_sent_,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_sent_ += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      fail(std::string("cannot write to it: ") + std::strerror(errno));
      return;
    }
  }
  if (!fd_) return;
  if (out_sent_ == out_.size()) {
    out_.clear();
    out_sent_ = 0;
  }
  update_watch();
}

void UiHostChannel::on_readable() {
  char buffer[65536];
  bool ended = false;
  while (true) {
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      in_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ended = true;  // end of file, or a reset connection
    break;
  }
  // Whole frames first: what the peer said before it went still counts.
  std::size_t at = 0;
  while (true) {
    std::size_t used = 0;
    std::optional<std::string_view> text;
    try {
      text = linux_desktop::next_frame(std::string_view(in_).substr(at), used);
    } catch (const linux_desktop::WireError& e) {
      fail(e.what());
      return;
    }
    if (!text) break;
    at += used;
    // The handler may close or destroy this channel: nothing of it is used
    // after a closing handler.
    const std::shared_ptr<bool> alive = alive_;
    if (handlers_.on_message) handlers_.on_message(*text);
    if (!*alive || !fd_) return;
  }
  // Erased after the loop because each text is a view into in_. With frames using 10 and 20 bytes
  // and 5 more behind them, 30 go and 5 wait for the next read.
  in_.erase(0, at);
  if (ended) fail(in_.empty() ? "it closed the connection" : "it closed the connection mid-frame");
}

bool UiHostChannel::serve_until(const std::function<bool()>& done,
                                std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Tested first, so a condition already met wins over a closed channel or a spent timeout.
  while (!done()) {
    if (!fd_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // A negative value would make poll() wait without limit.
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), short(POLLIN | (out_sent_ < out_.size() ? POLLOUT : 0)), 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    const std::shared_ptr<bool> alive = alive_;
    if (p.revents & POLLOUT) flush();
    if (!*alive) return false;
    if (fd_ && (p.revents & (POLLIN | POLLHUP | POLLERR))) on_readable();
  }
  return true;
}

}  // namespace pemberlux::platform::linux_desktop
