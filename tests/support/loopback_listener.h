#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

#include "agent/support/unique_fd.h"

namespace pemberlux::testing {

// A TCP socket listening on a free loopback port, for hand-made servers.
struct LoopbackListener {
  explicit LoopbackListener(int backlog = 8) {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // sin_port stays zero, which asks the kernel for a free port; getsockname later overwrites
    // addr with the one it picked.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd.get(), backlog) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("no listening loopback socket");
    }
    port = ntohs(addr.sin_port);
  }

  support::UniqueFd fd;
  int port = 0;
};

}  // namespace pemberlux::testing
