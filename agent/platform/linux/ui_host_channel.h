#pragma once

#include <glib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/support/unique_fd.h"

namespace pemberlux::platform::linux_desktop {

// One end of the socket between the agent and its UI host: message texts
// (ui_host_wire's) in its frames. Reads and writes never
// block; what the peer cannot take yet waits in a buffer and goes out when
// the socket is writable again, so two busy ends never wait on each other.
// Served on the thread that runs GLib's default main context; the channel
// is used there only.
class UiHostChannel {
 public:
  struct Handlers {
    // One message's text from the peer (ui_host_wire decodes it).
    std::function<void(std::string_view text)> on_message;
    // The peer went away (end of file, a socket error or a broken frame);
    // `why` says which. Called once; the channel is closed by then.
    std::function<void(const std::string& why)> on_closed;
  };

  // Takes `socket` (a connected stream socket) and makes it non-blocking.
  UiHostChannel(support::UniqueFd socket, Handlers handlers);
  ~UiHostChannel();
  UiHostChannel(const UiHostChannel&) = delete;
  UiHostChannel& operator=(const UiHostChannel&) = delete;

  // Queues one message's text (linux_desktop::encode). Never blocks;
  // dropped once the channel is closed.
  void send(std::string_view text);
  // Closes the socket now (the peer sees the end); no handler is called.
  void close();
  bool open() const { return static_cast<bool>(fd_); }

  // Serves the socket on the calling thread, outside the main loop, until
  // `done` holds, the channel closes or `timeout` passes. True when `done`
  // held. For the one wait before the main loop runs.
  bool serve_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

 private:
  void on_readable();
  void flush();
  void update_watch();
  void fail(const std::string& why);

  support::UniqueFd fd_;
  Handlers handlers_;
  // False once destroyed: a handler may end the channel's owner.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  guint watch_ = 0;
  GIOCondition watched_ = GIOCondition(0);
  std::string in_;
  std::string out_;
  std::size_t out_sent_ = 0;
};

}  // namespace pemberlux::platform::linux_desktop
