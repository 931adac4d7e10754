#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "agent/platform/probes.h"
#include "agent/support/clock.h"

namespace pemberlux::platform {

// The terminal devices this user is logged in on, from the login records
// (what `w` lists), each owned by the user.
std::vector<std::filesystem::path> user_login_terminals();

// The probes of a machine without a display, where the developer works in
// a terminal: the input idle is the age of the newest access time of the
// user's terminals (reading input touches it), and the front is the
// terminal ("tty") while that input is recent.
class TerminalProbes final : public Probes {
 public:
  using TerminalList = std::function<std::vector<std::filesystem::path>()>;
  using IdleSource = std::function<Probed<double>()>;

  // `desktop_idle`, when given and working, answers the idle question
  // instead of the terminals (a desktop session without X).
  explicit TerminalProbes(TerminalList terminals = user_login_terminals,
                          IdleSource desktop_idle = nullptr,
                          std::shared_ptr<const support::Clock> clock = support::system_clock());

  Probed<FrontmostApp> frontmost_app() override;
  Probed<double> seconds_since_last_input() override;
  std::string frontmost_source() const override { return "terminal front"; }
  std::string idle_source() const override {
    return desktop_idle_ ? "GNOME idle monitor" : "terminal idle";
  }
  std::optional<std::string> front_signal() const override { return "terminal"; }
  std::string idle_signal() const override { return desktop_idle_ ? "mutter" : "terminal"; }

 private:
  Probed<double> terminal_idle();

  TerminalList terminals_;
  IdleSource desktop_idle_;
  std::shared_ptr<const support::Clock> clock_;
};

}  // namespace pemberlux::platform
