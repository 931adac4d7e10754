#pragma once

#include <memory>

#include "agent/platform/folder_chooser.h"
#include "agent/platform/main_loop.h"
#include "agent/platform/popover.h"
#include "agent/platform/status_item.h"
#include "agent/platform/window.h"

namespace pemberlux::platform {

// A desktop with windows: the event loop, the tray item, the popover and
// titled windows holding web views, the folder chooser. Built on the main
// thread, used there only (the loop's post and quit excepted).
class Desktop {
 public:
  virtual ~Desktop() = default;

  virtual MainLoop& main_loop() = 0;
  virtual std::unique_ptr<StatusItem> make_status_item() = 0;
  // Not shown until asked; holds a web view of the same size.
  virtual std::unique_ptr<Popover> make_popover(int width, int height) = 0;
  // Not shown until asked.
  virtual std::unique_ptr<Window> make_window(const WindowLayout& layout) = 0;
  virtual std::shared_ptr<FolderChooser> folder_chooser() = 0;
};

}  // namespace pemberlux::platform
