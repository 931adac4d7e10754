// The program's entry: the one place that picks the platform's services.
#include <memory>
#include <string_view>

#include "agent/platform/headless/headless_folder_chooser.h"
#include "agent/platform/headless/log_notification_center.h"
#include "agent/platform/linux/desktop_loader.h"
#include "agent/platform/linux/linux_platform.h"
#include "agent/platform/linux/ui_host.h"
#include "agent/platform/linux/xdg_url_opener.h"
#include "agent/runtime/cli.h"

// Takes one of two routes. With the UI host argument alone, the process becomes a window host and
// its exit code is that host's result; with anything before or after that argument it goes to the
// command line. There it passes on the arguments with two callables, one building the platform's
// services and one loading the desktop, neither of which is called here.
int main(int argc, char** argv) {
  using namespace pemberlux;
  // The agent's windows run in a copy of this program (internal, never a
  // user's command).
  if (argc == 2 && std::string_view(argv[1]) == platform::linux_desktop::UI_HOST_ARGUMENT) {
    return platform::linux_desktop::run_ui_host(platform::linux_desktop::UI_HOST_FD);
  }
  // Captures nothing, so it stays usable wherever it is copied. The data folder is left out: run()
  // in main.cpp sets it after calling its make_env.
  auto make_env = [](const platform::Settings& settings, bool headless) {
    platform::Env env;
    env.settings = settings;
    env.probes = platform::make_probes();
    if (headless) {
      env.notification_center = std::make_shared<platform::LogNotificationCenter>();
    } else {
      env.notification_center = platform::make_notification_center();
    }
    env.folder_chooser = std::make_shared<platform::headless::HeadlessFolderChooser>();
    env.make_file_observer = platform::make_file_observer;
    env.http = std::make_shared<support::HttpClient>(support::user_agent(settings.agent_version));
    env.url_opener = std::make_shared<platform::XdgUrlOpener>();
    return env;
  };
  return runtime::run(argc, argv, make_env, platform::load_desktop);
}
