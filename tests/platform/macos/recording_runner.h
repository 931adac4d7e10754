#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/support/process.h"

namespace pemberlux::testing {

using Argv = std::vector<std::string>;

// Stands in for commands that exist only on macOS: the programs named with
// fake() are recorded and answered here; every other command really runs.
// One thread.
class RecordingRunner : public support::ProcessRunner {
 public:
  using Answer = std::function<support::ProcessResult(const Argv& argv)>;

  // Calls of `program` are recorded and answered by `answer` (by default, exit status 0).
  void fake(const std::string& program, Answer answer = {}) { fakes_[program] = std::move(answer); }

  support::ProcessResult run(const Argv& argv, const support::ProcessOptions& options) override {
    auto it = fakes_.find(argv.at(0));
    if (it == fakes_.end()) return support::run_process(argv, options);
    calls_.push_back(argv);
    return it->second ? it->second(argv) : exited(0);
  }

  // The faked calls so far, in order.
  const std::vector<Argv>& calls() const { return calls_; }
  void forget() { calls_.clear(); }

  static support::ProcessResult exited(int status) {
    support::ProcessResult result;
    result.started = true;
    result.exit_code = status;
    return result;
  }

 private:
  std::map<std::string, Answer> fakes_;
  std::vector<Argv> calls_;
};

}  // namespace pemberlux::testing
