#include "agent/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace pemberlux::support {

namespace {

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

std::string errno_text(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// The child's three standard streams as seen from here.
struct Pipes {
  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
  bool open() {
    return make_pipe(in_r, in_w) && make_pipe(out_r, out_w) && make_pipe(err_r, err_w);
  }
};

// posix_spawn's two set-up objects, made and freed together; each child
// takes the parts it needs.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void put(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  void put_null(int target, int flags) {
    posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0);
  }
  void change_dir(const std::filesystem::path& dir) {
    posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str());
  }
  // Own process group, so a time-out kills whatever the child started too.
  void own_group() {
    posix_spawnattr_setpgroup(&attr_, 0);
    flags_ |= POSIX_SPAWN_SETPGROUP;
  }
  // This process ignores SIGPIPE (a gone peer is an error here); the child
  // gets the default, as from a shell.
  void default_sigpipe() {
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    flags_ |= POSIX_SPAWN_SETSIGDEF;
  }
  // The agent blocks its stop signals for its own reader; the child takes
  // them as any program does.
  void unblock_signals() {
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    flags_ |= POSIX_SPAWN_SETSIGMASK;
  }

  // Starts argv[0], looked up on PATH when `search` holds. The child's pid,
  // or posix_spawn's error number as a negative value.
  pid_t spawn(const std::vector<std::string>& argv, bool search) {
    posix_spawnattr_setflags(&attr_, flags_);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = search ? ::posix_spawnp(&pid, args[0], &actions_, &attr_, args.data(), environ)
                          : ::posix_spawn(&pid, args[0], &actions_, &attr_, args.data(), environ);
    return rc == 0 ? pid : -rc;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  short flags_ = 0;
};

// Starts argv[0] in a process group of its own with the pipes as its
// standard streams; the child's ends are closed here either way. Gives the
// child's pid, or posix_spawn's error number as a negative value.
pid_t spawn(const std::vector<std::string>& argv, const ProcessOptions& options, Pipes& pipes) {
  SpawnSetup setup;
  setup.put(pipes.in_r.get(), STDIN_FILENO);
  setup.put(pipes.out_w.get(), STDOUT_FILENO);
  setup.put(pipes.err_w.get(), STDERR_FILENO);
  if (options.cwd) setup.change_dir(*options.cwd);
  setup.own_group();
  setup.default_sigpipe();
  const pid_t pid = setup.spawn(argv, true);
  pipes.in_r.reset();
  pipes.out_w.reset();
  pipes.err_w.reset();
  return pid;
}

using Deadline = std::chrono::steady_clock::time_point;

int remaining_ms(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

// Feeds the input and collects both outputs until the child closes them or
// the deadline passes.
void exchange(Pipes& pipes, std::string_view input, Deadline deadline, ProcessResult& result) {
  if (input.empty()) pipes.in_w.reset();
  if (pipes.in_w) ::fcntl(pipes.in_w.get(), F_SETFL, O_NONBLOCK);
  char buf[8192];
  while (pipes.out_r || pipes.err_r) {
    pollfd fds[3];
    nfds_t n = 0;
    UniqueFd* owners[3];
    std::string* sinks[3] = {nullptr, nullptr, nullptr};
    if (pipes.out_r) {
      owners[n] = &pipes.out_r, sinks[n] = &result.out, fds[n++] = {pipes.out_r.get(), POLLIN, 0};
    }
    if (pipes.err_r) {
      owners[n] = &pipes.err_r, sinks[n] = &result.err, fds[n++] = {pipes.err_r.get(), POLLIN, 0};
    }
    if (pipes.in_w) owners[n] = &pipes.in_w, fds[n++] = {pipes.in_w.get(), POLLOUT, 0};

    const int left = remaining_ms(deadline);
    if (left == 0) {
      result.timed_out = true;
      break;
    }
    if (::poll(fds, n, left) < 0) {
      if (errno == EINTR) continue;
      result.error = errno_text("poll", errno);
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (sinks[i]) {
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
          sinks[i]->append(buf, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          owners[i]->reset();
        }
      } else {
        ssize_t put = ::write(fds[i].fd, input.data(), input.size());
        if (put > 0) {
          input.remove_prefix(static_cast<size_t>(put));
          if (input.empty()) owners[i]->reset();
        } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
          owners[i]->reset();  // the child closed its input
        }
      }
    }
  }
  pipes.in_w.reset();
}

// Waits for the child (killing its group once the deadline has passed) and
// records how it ended.
void reap(pid_t pid, Deadline deadline, ProcessResult& result) {
  int status = 0;
  for (;;) {
    if (result.timed_out) ::kill(-pid, SIGKILL);
    pid_t done = ::waitpid(pid, &status, result.timed_out ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      result.error = errno_text("waitpid", errno);
      return;
    }
    if (done == 0) {
      if (remaining_ms(deadline) == 0) {
        result.timed_out = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  if (result.timed_out) {
    ::kill(-pid, SIGKILL);  // leftovers of the group
    result.exit_code = -1;
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  }
}

}  // namespace

std::string exit_text(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(wait_status));
    return std::string("killed by SIG") + (name ? name : std::to_string(WTERMSIG(wait_status)));
  }
  return "exit status " + std::to_string(WEXITSTATUS(wait_status));
}

std::string reap_child(pid_t pid, std::chrono::milliseconds grace) {
  const auto until = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return "it could not be waited for";
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exit_text(status);
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty()) {
    result.error = "empty command";
    return result;
  }
  Pipes pipes;
  if (!pipes.open()) {
    result.error = errno_text("pipe", errno);
    return result;
  }
  const pid_t pid = spawn(argv, options, pipes);
  if (pid < 0) {
    result.error = errno_text(argv[0].c_str(), -pid);
    return result;
  }
  result.started = true;
  const Deadline deadline = std::chrono::steady_clock::now() + options.timeout;
  exchange(pipes, options.input ? std::string_view(*options.input) : std::string_view(), deadline,
           result);
  reap(pid, deadline, result);
  return result;
}

SocketChild start_with_socket(const std::vector<std::string>& argv, int child_fd) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    throw std::system_error(errno, std::generic_category(), "socketpair");
  }
  SocketChild child;
  child.socket.reset(sv[0]);
  UniqueFd theirs(sv[1]);
  // A dup2 onto itself would leave the descriptor close-on-exec: the
  // child's end goes elsewhere first.
  if (theirs.get() == child_fd) {
    theirs.reset(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, child_fd + 1));
    if (!theirs) throw std::system_error(errno, std::generic_category(), "fcntl");
  }
  SpawnSetup setup;
  setup.put(theirs.get(), child_fd);
  setup.put_null(STDIN_FILENO, O_RDONLY);
  setup.put_null(STDOUT_FILENO, O_WRONLY);
  setup.unblock_signals();
  setup.default_sigpipe();
  const pid_t pid = setup.spawn(argv, false);
  if (pid < 0) throw std::system_error(-pid, std::generic_category(), "posix_spawn");
  child.pid = pid;
  return child;
}

ProcessResult SystemProcessRunner::run(const std::vector<std::string>& argv,
                                       const ProcessOptions& options) {
  return run_process(argv, options);
}

void run_checked(ProcessRunner& runner, const std::vector<std::string>& argv,
                 std::chrono::milliseconds timeout) {
  auto result = runner.run(argv, {.timeout = timeout});
  std::string what = argv[0] + (argv.size() > 1 ? " " + argv[1] : std::string());
  if (!result.started) throw std::runtime_error(what + ": " + result.error);
  if (result.timed_out) throw std::runtime_error(what + " timed out");
  if (result.exit_code != 0) {
    std::string err = result.err.substr(0, result.err.find('\n'));
    throw std::runtime_error(what + " exited with status " + std::to_string(result.exit_code) +
                             (err.empty() ? "" : ": " + err));
  }
}

void run_unchecked(ProcessRunner& runner, const std::vector<std::string>& argv) {
  auto result = runner.run(argv, {.timeout = std::chrono::hours(24)});
  if (!result.started) throw std::runtime_error(argv[0] + ": " + result.error);
}

bool start_detached(const std::vector<std::string>& argv, std::string* why) {
  auto fail = [why](std::string text) {
    if (why) *why = std::move(text);
    return false;
  };
  if (argv.empty()) return fail("empty command");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return fail(errno_text("/dev/null", errno));
  // A pipe that closes on a successful exec tells whether the program ran;
  // one that did not sends its error number.
  UniqueFd ran_r, ran_w;
  if (!make_pipe(ran_r, ran_w)) return fail(errno_text("pipe", errno));

  // Twice forked: the intermediate child ends at once and is reaped here,
  // so the program is nobody's child of ours. Between fork and exec only
  // async-signal-safe calls.
  const pid_t middle = ::fork();
  if (middle < 0) return fail(errno_text("fork", errno));
  if (middle == 0) {
    ::setsid();
    const pid_t program = ::fork();
    if (program == 0) {
      ::dup2(null.get(), STDIN_FILENO);
      ::dup2(null.get(), STDOUT_FILENO);
      ::dup2(null.get(), STDERR_FILENO);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      ::execvp(args[0], args.data());
      const int failed = errno;
      [[maybe_unused]] ssize_t n = ::write(ran_w.get(), &failed, sizeof failed);
      ::_exit(127);
    }
    ::_exit(program < 0 ? 1 : 0);
  }
  ran_w.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("fork failed");
  int failed = 0;
  ssize_t n;
  while ((n = ::read(ran_r.get(), &failed, sizeof failed)) < 0 && errno == EINTR) {
  }
  if (n == 0) return true;  // closed by the exec: the program runs
  return fail(errno_text(args[0], n == sizeof failed ? failed : EIO));
}

}  // namespace pemberlux::support
