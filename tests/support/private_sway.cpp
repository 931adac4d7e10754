/*
 * Runs a headless sway and its terminals as child processes in a throwaway folder under /tmp. The
 * constructor writes the configuration, starts sway in a cleared environment and polls until the
 * Wayland socket exists and IPC answers. Later calls build on what it found: swaymsg() talks to
 * sway through ipc_, while open_terminal() starts foot on display_ and then watches the window
 * tree through swaymsg(). Terminals are ended before sway, and the folder goes last.
 */
#include "tests/support/private_sway.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace pemberlux::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t NOBODY = 65534;

bool executable(const char* path) {
  return ::access(path, X_OK) == 0;
}

}  // namespace

bool PrivateSway::available() {
  return executable("/usr/bin/sway") && executable("/usr/bin/foot") &&
         executable("/usr/bin/swaymsg") && (::getuid() != 0 || executable("/usr/bin/setpriv"));
}

PrivateSway::PrivateSway() {
  char tmpl[] = "/tmp/pemberlux-sway-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  runtime_ = dir_ / "run";
  fs::create_directory(runtime_);
  const bool root = ::getuid() == 0;
  // The unprivileged user must reach its folder and read the configuration.
  ::chmod(dir_.c_str(), 0755);
  ::chmod(runtime_.c_str(), 0700);
  if (root && ::chown(runtime_.c_str(), NOBODY, NOBODY) != 0) {
    throw std::runtime_error("cannot hand the runtime folder to the unprivileged user");
  }
  // This path is chosen here and handed to sway as SWAYSOCK, so only the Wayland socket's name has
  // to be discovered later.
  ipc_ = (runtime_ / "sway-ipc.sock").string();
  {
    // The inner block closes the stream, so the file is complete on disk before sway starts and
    // reads it.
    std::ofstream config(dir_ / "config");
    config << "xwayland disable\n"
           // Ends sway when the test process is gone, killed or crashed.
           << "exec sh -c 'while [ -d /proc/" << ::getpid()
           << " ]; do sleep 1; done; swaymsg exit'\n";
  }
  ::chmod((dir_ / "config").c_str(), 0644);

  // env and setpriv each replace themselves with the next program, so the child's process id ends
  // up as sway's own and a signal sent through sway_ reaches sway.
  std::vector<std::string> argv = {"/usr/bin/env",
                                   "-i",
                                   "PATH=/usr/bin:/bin",
                                   "HOME=" + dir_.string(),
                                   "XDG_RUNTIME_DIR=" + runtime_.string(),
                                   "SWAYSOCK=" + ipc_,
                                   "WLR_BACKENDS=headless",
                                   "WLR_LIBINPUT_NO_DEVICES=1",
                                   "WLR_RENDERER=pixman"};
  if (root) {
    // These ids must equal NOBODY, the owner of runtime_, or sway could not create its sockets
    // there.
    for (const char* a : {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}) {
      argv.emplace_back(a);
    }
  }
  for (const char* a : {"/usr/bin/sway", "-c"}) argv.emplace_back(a);
  argv.push_back((dir_ / "config").string());
  sway_ = std::make_unique<ChildProcess>(argv, dir_ / "sway.log");

  const bool up = wait_until(
      [&] {
        // sway picks this name itself: "wayland-1" is taken, its "wayland-1.lock" passed over.
        // Once found it is kept, and later rounds only ask IPC.
        if (display_.empty()) {
          for (const auto& entry : fs::directory_iterator(runtime_)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("wayland-") && !name.ends_with(".lock")) {
              display_ = entry.path().string();
            }
          }
        }
        return !display_.empty() &&
               swaymsg({"-t", "get_version"}).find("sway") != std::string::npos;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50));
  if (!up) throw std::runtime_error("sway did not start:\n" + sway_->output());
}

PrivateSway::~PrivateSway() {
  // The processes have their logs and sockets in dir_, so they end before it is removed. The error
  // code keeps remove_all from throwing out of the destructor.
  clients_.clear();
  sway_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void PrivateSway::kill() {
  clients_.clear();
  if (sway_) sway_->signal(SIGKILL);
  if (sway_) sway_->wait(std::chrono::seconds(5));
}

std::string PrivateSway::swaymsg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/swaymsg", "-s", ipc_};
  argv.insert(argv.end(), args.begin(), args.end());
  // Every call writes to this one file, so calls must not overlap.
  const fs::path out = dir_ / "swaymsg.out";
  ChildProcess msg(argv, out);
  // Any result but exit code 0 gives an empty string, which the callers' find() takes as no match,
  // so a polling caller simply tries again.
  if (msg.wait(std::chrono::seconds(5)) != 0) return "";
  return msg.output();
}

bool PrivateSway::command(const std::string& command) {
  // The reply is matched as text, so the space after the colon counts.
  return swaymsg({command}).find("\"success\": true") != std::string::npos;
}

void PrivateSway::open_terminal(const std::string& app_id) {
  // Without env's -i, foot inherits the test's environment apart from these two variables. There
  // is no setpriv either, so under root it runs as root.
  std::vector<std::string> argv = {"/usr/bin/env",
                                   "XDG_RUNTIME_DIR=" + runtime_.string(),
                                   "WAYLAND_DISPLAY=" + display_,
                                   "/usr/bin/foot",
                                   "--app-id",
                                   app_id,
                                   "sleep",
                                   "600"};
  clients_.push_back(std::make_unique<ChildProcess>(
      argv, dir_ / ("foot-" + std::to_string(clients_.size()) + ".log")));
  // The closing quote keeps an id such as "a" from matching a window called "ab".
  const std::string needle = "\"app_id\": \"" + app_id + "\"";
  if (!wait_until(
          [&] {
            return swaymsg({"-t", "get_tree"}).find(needle) != std::string::npos;
          },
          std::chrono::seconds(10), std::chrono::milliseconds(50))) {
    throw std::runtime_error("foot " + app_id + " did not map:\n" + clients_.back()->output());
  }
}

}  // namespace pemberlux::testing
