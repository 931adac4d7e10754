/*
 * Runs a program as a child process with its output going to a file, and lets a test signal it,
 * poll for its end or read what it has written. pid_ holds the state: it is positive while the
 * child is unreaped and -1 once wait() has collected its status, and signal(), wait() and the
 * destructor check it first. start_backend_program() builds on this, polling the output file until
 * the program has printed its keys.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "agent/support/text.h"
#include "agent/support/unique_fd.h"
#include "tests/support/temp_home.h"

namespace pemberlux::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, std::filesystem::path output)
    : output_(std::move(output)) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const support::UniqueFd out(
        ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const support::UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // _exit skips the exit handlers and the buffered output the child inherited from the test. 127
    // is also what a shell reports for a command it cannot find.
    if (!out || !in) ::_exit(127);
    ::dup2(in.get(), STDIN_FILENO);
    ::dup2(out.get(), STDOUT_FILENO);
    ::dup2(out.get(), STDERR_FILENO);
    // Ends with the test even when the test dies without cleaning up.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The test may block signals for its own threads; the child starts clean.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  // After wait() the number may belong to another process, and kill(-1) would signal all processes
  // within reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ChildProcess::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) {
    return std::nullopt;
  }
  pid_ = -1;
  // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

std::string ChildProcess::output() const {
  return slurp(output_);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tried before the clock, so it gets one chance even with a zero timeout.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

BackendProgram start_backend_program(const std::string& program,
                                     const std::filesystem::path& output) {
  BackendProgram b;
  b.process = std::make_unique<ChildProcess>(
      std::vector<std::string>{program, "--seed", PEMBERLUX_TEST_DATA "/backend_seed.json"},
      output);
  // On a time-out b goes back with its process but without url or key, so the caller can still
  // read the output.
  if (!wait_until([&] { return b.process->output().find("api_key=") != std::string::npos; })) {
    return b;
  }
  const std::string printed = b.process->output();
  for (std::string_view line : support::split_lines(printed)) {
    if (line.starts_with("url=")) b.url = line.substr(4);
    if (line.starts_with("anon_key=")) b.anon_key = line.substr(9);
  }
  return b;
}

}  // namespace pemberlux::testing
