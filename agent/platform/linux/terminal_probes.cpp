/*
 * Answers how long the user has been idle, and whether the terminal counts as the app in front, on
 * a machine where that must be read from login terminals. The login records give the devices, the
 * newest access time among them gives the idle time, and that time decides the front app. A
 * desktop idle source, if set, is asked first for the idle question but plays no part in the front
 * app.
 */
#include "agent/platform/linux/terminal_probes.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agent/platform/apps.h"
#include "agent/support/clock.h"

namespace pemberlux::platform {
namespace {

constexpr std::string_view TERMINAL_ID = "tty";

// A return of 0 with no entry found means the user is unknown, so both are checked. The name
// points into the local buffer and is copied before that goes away.
std::optional<std::string> user_name() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

}  // namespace

std::vector<std::filesystem::path> user_login_terminals() {
  std::vector<std::filesystem::path> out;
  // The login-record reader keeps one static cursor for the process.
  static std::mutex utmp_lock;
  std::lock_guard guard(utmp_lock);
  // Looked up once: the user database is a file read (or a directory
  // service) that five-second polling has no need to repeat.
  static std::optional<std::string> name;
  // A failed lookup is not kept, so the next call tries again.
  if (!name) name = user_name();
  if (!name) return out;
  // Rewinds the cursor, which is shared, so each call reads the records from the start.
  setutxent();
  while (const struct utmpx* entry = getutxent()) {
    if (entry->ut_type != USER_PROCESS) continue;
    // These fields have a fixed width and no ending zero when full, so the length is bounded.
    std::string user(entry->ut_user, strnlen(entry->ut_user, sizeof(entry->ut_user)));
    std::string line(entry->ut_line, strnlen(entry->ut_line, sizeof(entry->ut_line)));
    if (user != *name || line.empty() || line.find("..") != std::string::npos) continue;
    // "pts/3" becomes /dev/pts/3.
    std::filesystem::path device = std::filesystem::path("/dev") / line;
    struct stat st {};
    // A stale record may name a device that now belongs to someone else.
    if (stat(device.c_str(), &st) != 0 || st.st_uid != getuid()) continue;
    if (std::find(out.begin(), out.end(), device) == out.end()) out.push_back(device);
  }
  endutxent();
  return out;
}

TerminalProbes::TerminalProbes(TerminalList terminals, IdleSource desktop_idle,
                               std::shared_ptr<const support::Clock> clock)
    : terminals_(std::move(terminals)),
      desktop_idle_(std::move(desktop_idle)),
      clock_(std::move(clock)) {}

Probed<double> TerminalProbes::terminal_idle() {
  std::optional<std::chrono::nanoseconds> newest;
  for (const auto& device : terminals_ ? terminals_() : std::vector<std::filesystem::path>{}) {
    struct stat st {};
    if (stat(device.c_str(), &st) != 0) continue;
    auto atime =
        std::chrono::seconds(st.st_atim.tv_sec) + std::chrono::nanoseconds(st.st_atim.tv_nsec);
    if (!newest || atime > *newest) newest = atime;
  }
  if (!newest) return Probed<double>::failed("no terminal");
  const auto now = clock_->now().time_since_epoch();
  // With access times of 100 and 160 seconds and a clock at 175, the idle time is 15. A time ahead
  // of the clock would come out negative and counts as 0.
  const double idle = std::chrono::duration<double>(now - *newest).count();
  return Probed<double>::of(std::max(0.0, idle));
}

Probed<FrontmostApp> TerminalProbes::frontmost_app() {
  auto idle = terminal_idle();
  if (!idle.value) return Probed<FrontmostApp>::failed(idle.error);
  // Exactly at the limit already counts as away. That is an answer of its own, unlike the failure
  // above, where no terminal could be read.
  if (*idle.value >= platform::APP_ACTIVITY_TIMEOUT_SECONDS) return Probed<FrontmostApp>::none();
  const auto name = platform::tracked_app_name(TERMINAL_ID).value_or("Terminal");
  return Probed<FrontmostApp>::of({std::string(TERMINAL_ID), std::string(name)});
}

Probed<double> TerminalProbes::seconds_since_last_input() {
  if (desktop_idle_) {
    auto idle = desktop_idle_();
    // A failing desktop source falls through to the terminals.
    if (idle.value) return idle;
  }
  return terminal_idle();
}

}  // namespace pemberlux::platform
