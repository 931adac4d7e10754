#include "tests/support/private_display.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "agent/support/unique_fd.h"

namespace pemberlux::testing {

XServer::XServer() {
  int fds[2];
  if (pipe(fds) != 0) return;
  support::UniqueFd read_end(fds[0]);
  support::UniqueFd write_end(fds[1]);
  pid_ = fork();
  if (pid_ == 0) {
    // The server ends with the test process, even when the test crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    read_end.reset();
    const std::string fd = std::to_string(write_end.get());
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten",
           "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Only the server may hold the write end, or the read below never ends.
  write_end.reset();
  if (pid_ < 0) return;
  // Xvfb writes its display number once it accepts connections.
  std::string number;
  char c = 0;
  while (read(read_end.get(), &c, 1) == 1 && c != '\n') number += c;
  if (!number.empty()) display_ = ":" + number;
}

XServer::~XServer() {
  kill();
}

void XServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string use_private_x_display() {
  static XServer server;
  static std::once_flag once;
  std::call_once(once, [] {
    if (!server.display().empty()) setenv("DISPLAY", server.display().c_str(), 1);
  });
  return server.display();
}

}  // namespace pemberlux::testing
