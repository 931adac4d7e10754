// The program's entry: the Linux platform's services for the core.
#include <memory>

#include "agent/platform/headless/headless_folder_chooser.h"
#include "agent/platform/headless/log_notification_center.h"
#include "agent/platform/linux/linux_platform.h"
#include "agent/runtime/cli.h"

int main(int argc, char** argv) {
  using namespace pemberlux;
  main::Platform services{
      .make_probes = platform::make_probes,
      .make_notification_center =
          [](bool headless) -> std::shared_ptr<platform::NotificationCenter> {
        if (headless) return std::make_shared<platform::LogNotificationCenter>();
        return platform::make_notification_center();
      },
      .make_folder_chooser = []() -> std::shared_ptr<platform::FolderChooser> {
        return std::make_shared<platform::headless::HeadlessFolderChooser>();
      },
      .make_file_observer = platform::make_file_observer,
  };
  return cli::run(argc, argv, services);
}
