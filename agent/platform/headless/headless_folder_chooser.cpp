/*
 * Answers each request at once with an empty choice, so the timeout never runs.
 */
#include "agent/platform/headless/headless_folder_chooser.h"

namespace pemberlux::platform::headless {

FolderChoice HeadlessFolderChooser::choose_folder(std::string_view /*prompt*/,
                                                  std::chrono::seconds /*timeout*/) {
  return {};
}

}  // namespace pemberlux::platform::headless
