#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pemberlux::testing {

// A program running beside the test (the agent, the test backend), its
// standard output and error going to one file. Killed and reaped with the
// object unless the test waited for it.
class ChildProcess {
 public:
  // Starts argv[0] (a path) with the test's environment; standard input is
  // /dev/null.
  ChildProcess(const std::vector<std::string>& argv, std::filesystem::path output);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status once the program has ended within `timeout` (128 + the
  // signal number when a signal ended it); nothing when it still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Everything the program has written so far.
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path output_;
};

// The test backend run as a program (`program`, seeded with the project's
// test data), and the address and key it printed; both empty when it
// printed none in time.
struct BackendProgram {
  std::unique_ptr<ChildProcess> process;
  std::string url;
  std::string anon_key;
};
BackendProgram start_backend_program(const std::string& program,
                                     const std::filesystem::path& output);

// Polls `done` every `every` until it holds or `timeout` has passed.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20),
                std::chrono::milliseconds every = std::chrono::milliseconds(20));

}  // namespace pemberlux::testing
