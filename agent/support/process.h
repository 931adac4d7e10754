#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/support/unique_fd.h"

namespace pemberlux::support {

struct ProcessResult {
  bool started = false;    // false: the program could not be run (see `error`)
  bool timed_out = false;  // killed after the time limit
  int exit_code = -1;      // the exit status; -1 when killed by a signal or not started
  std::string out;         // captured standard output
  std::string err;         // captured standard error
  std::string error;       // why it could not be started or waited for

  bool ok() const { return started && !timed_out && exit_code == 0; }
};

struct ProcessOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> input;  // written to standard input, which is then closed
};

// Runs argv[0] (looked up on PATH) with the given arguments, no shell, and
// waits for it. On time-out the child's process group is killed. Blocks the
// calling thread; any thread; never throws for a failing program.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Starts argv[0] (looked up on PATH) in a session of its own, with its
// standard streams on /dev/null, and returns at once: never waited for and
// never killed, so a URL opener that hands over to a browser, or a browser
// it starts, lives on. Its exit status is not known. False when it could not
// be started, with why in `why` when given. Any thread; no shell.
bool start_detached(const std::vector<std::string>& argv, std::string* why = nullptr);

// A helper program that talks to this process over a socket pair: its pid
// and this process's end of the socket.
struct SocketChild {
  pid_t pid = -1;
  UniqueFd socket;
};

// Starts argv[0] (a path, not looked up) with its end of a new connected
// stream socket on descriptor `child_fd`, standard input and output on
// /dev/null, standard error shared, and signals as any program starts with
// (none blocked, SIGPIPE default). The caller lets it go by closing the
// socket and then waits for it (reap_child). Throws std::system_error with
// why it could not start (a program that cannot be run included). Any
// thread; never blocks.
SocketChild start_with_socket(const std::vector<std::string>& argv, int child_fd);

// How a child ended, from its wait status: "exit status N" or "killed by
// SIGNAME".
std::string exit_text(int wait_status);

// Waits for a child that was let go (it was asked to end: its socket closed)
// for `grace` at most, then kills it; says how it ended. Blocks the calling
// thread.
std::string reap_child(pid_t pid, std::chrono::milliseconds grace);

// Who runs a command for code that must also run where its commands do not
// exist (the macOS steps): tests hand such code a recording stand-in.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual ProcessResult run(const std::vector<std::string>& argv,
                            const ProcessOptions& options) = 0;
};

// The real one: run_process. Stateless; any thread.
class SystemProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options) override;
};

// Runs a command that must succeed; throws std::runtime_error naming the
// command ("cp -R") with why: not started, timed out, or its status and first
// error line.
void run_checked(ProcessRunner& runner, const std::vector<std::string>& argv,
                 std::chrono::milliseconds timeout);
// Runs a command whose exit status does not matter (24 h at most); one that
// cannot start still throws.
void run_unchecked(ProcessRunner& runner, const std::vector<std::string>& argv);

}  // namespace pemberlux::support
