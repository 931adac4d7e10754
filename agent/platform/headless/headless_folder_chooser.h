#pragma once

#include <memory>

#include "agent/platform/folder_chooser.h"

namespace pemberlux::platform::headless {

// Without a display there is nothing to choose with: every call gives nothing,
// as a cancelled chooser does.
class HeadlessFolderChooser final : public FolderChooser {
 public:
  FolderChoice choose_folder(std::string_view prompt, std::chrono::seconds timeout) override;
};

}  // namespace pemberlux::platform::headless
