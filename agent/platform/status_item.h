#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace pemberlux::platform {

// What the tray item reports; each on the main thread.
struct StatusItemHandlers {
  // A primary click at a point on the screen (0, 0 when the host gives none).
  std::function<void(int x, int y)> on_activate;
  // The item's menu: Open, Settings, Quit.
  std::function<void()> on_open;
  std::function<void()> on_settings;
  std::function<void()> on_quit;
};

// The agent's item in the desktop's tray. It registers with the tray host
// as soon as one appears and again whenever a new host appears. Main
// thread only; nothing blocks beyond one bus round trip.
class StatusItem {
 public:
  virtual ~StatusItem() = default;

  virtual void set_handlers(StatusItemHandlers handlers) = 0;
  // A monochrome icon file; an empty path leaves the item without one.
  virtual void set_icon(const std::filesystem::path& icon) = 0;
  virtual void set_tooltip(const std::string& title, const std::string& text) = 0;
  // Whether a tray host has taken the item.
  virtual bool registered() const = 0;
};

}  // namespace pemberlux::platform
