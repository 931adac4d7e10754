#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "agent/platform/desktop.h"
#include "agent/platform/linux/glib_main_loop.h"
#include "agent/platform/linux/ui_host_wire.h"

namespace pemberlux::platform::linux_desktop {

// The hidden argument that makes the program a UI host: `<program>
// --internal-ui-host` serves the socket on descriptor 3 (internal, not a
// command of the user's).
inline constexpr const char* UI_HOST_ARGUMENT = "--internal-ui-host";
inline constexpr int UI_HOST_FD = 3;

class UiHost;
class RemotePage;

// The agent's desktop when GTK and WebKit live in another process: the loop
// (plain GLib) and the tray item stay here; popovers, windows, their web
// views and the folder chooser are proxies for the real ones in a UI host
// process, the same program started with UI_HOST_ARGUMENT. The host starts
// with the first popover or window and ends when the agent holds none; one
// that dies is logged, its pages report it through their failure handlers,
// and the next show starts a new one. Main thread only (the loop's post and
// quit excepted).
class UiHostDesktop final : public Desktop {
 public:
  struct Options {
    std::filesystem::path program;  // started as the UI host
    std::shared_ptr<spdlog::logger> logger;
    // How long start() waits for a host to open the display.
    std::chrono::milliseconds start_timeout{30'000};
  };

  explicit UiHostDesktop(Options options);
  ~UiHostDesktop() override;
  UiHostDesktop(const UiHostDesktop&) = delete;
  UiHostDesktop& operator=(const UiHostDesktop&) = delete;

  // Starts a host and waits (outside the loop) until it has opened the
  // display. The host stays for the pages made next. False, with why,
  // otherwise.
  bool start(std::string& why);
  // Starts a host without waiting for it: the agent goes on while GTK and
  // WebKit come up, and the first page finds the host (nearly) ready. One
  // that cannot open the display says why in the log.
  void launch();

  MainLoop& main_loop() override { return loop_; }
  std::unique_ptr<StatusItem> make_status_item() override;
  std::unique_ptr<Popover> make_popover(int width, int height) override;
  std::unique_ptr<Window> make_window(const WindowLayout& layout) override;
  std::shared_ptr<FolderChooser> folder_chooser() override { return chooser_; }

  // The running host's process id, 0 when none runs.
  pid_t host_pid() const;

 private:
  friend class RemotePage;
  friend class RemoteFolderChooser;

  // The running host, started when none runs; nullptr with why when it
  // cannot be started.
  UiHost* ensure_host(std::string& why);
  void send(const linux_desktop::Request& request);
  void on_message(UiHost& host, std::string_view text);
  void on_host_closed(UiHost& host, const std::string& why);
  // A page's event from the host of `generation` (0: the agent's own).
  void deliver(long generation, const linux_desktop::Event& event);
  // The host of `generation` went: its pages hear why.
  void lose_pages(long generation, const std::string& why);
  void forget(long id);
  // Ends the host once no page needs it (run from the loop, so a page made
  // right after the last one went keeps the host).
  void release_if_unused();

  Options options_;
  GlibMainLoop loop_;
  std::shared_ptr<FolderChooser> chooser_;
  std::unique_ptr<UiHost> host_;
  long next_id_ = 0;
  long generation_ = 0;  // of the running host; each start gets a new one
  std::map<long, RemotePage*> pages_;
  // The files the last host mapped when it was let go, read ahead when the
  // next one starts.
  std::vector<std::string> last_host_files_;
  int choosing_ = 0;
  bool starting_ = false;  // start() waits: a host that fails says why there
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The UI host's side: serves the socket at `fd` with the GTK module's real
// popovers, windows, web views and folder chooser until the agent closes it.
// Returns the process's exit status.
int run_ui_host(int fd);

}  // namespace pemberlux::platform::linux_desktop
