#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pemberlux::platform {

struct FolderChoice {
  std::optional<std::string> path;  // the chosen folder; nothing when cancelled or failed
  std::string error;                // why the chooser could not be shown; "" otherwise
};

// The system's folder chooser. Called on the main thread; blocks until the
// user closes it or `timeout` has passed (that is a failure). Never throws.
class FolderChooser {
 public:
  virtual ~FolderChooser() = default;
  virtual FolderChoice choose_folder(std::string_view prompt, std::chrono::seconds timeout) = 0;
};

}  // namespace pemberlux::platform
