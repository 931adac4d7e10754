#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/platform/desktop.h"
#include "agent/platform/window.h"
#include "agent/support/clock.h"
#include "agent/support/json_text.h"

namespace pemberlux::desktop {

inline constexpr std::string_view REPORT_PAGE = "report.html";
inline constexpr std::string_view REPORT_TITLE = "pemberlux \u00b7 Report";
inline constexpr int REPORT_WIDTH = 760;
inline constexpr int REPORT_HEIGHT = 560;
inline constexpr int REPORT_MIN_WIDTH = 560;
inline constexpr int REPORT_MIN_HEIGHT = 400;
// The period the page shows first: the last seven days.
inline constexpr int REPORT_FIRST_DAYS = 7;

// The report window: built hidden, its page loaded on the first show that
// finds it, hidden (not closed) by its close button. It answers its page's
// own actions — "report:ready", "report:range:FROM:TO" and
// "report:export_csv:FROM:TO" — from the local store, which it only reads.
// Main thread only.
class ReportWindow {
 public:
  struct Services {
    std::filesystem::path store;
    std::shared_ptr<const support::Clock> clock = support::system_clock();
    std::function<std::string()> theme;  // "light", "dark" or "auto"
  };

  ReportWindow(platform::Desktop& desktop, std::filesystem::path resources, Services services);
  void show();
  bool is_visible() const { return window_->is_visible(); }
  // One message of the page; anything else is logged and dropped.
  void handle_action(const std::string& action);
  // The theme changed: the page follows.
  void theme_changed();

  platform::Window& window() { return *window_; }

 private:
  void push(support::ordered_json state);
  void export_csv(const std::string& from, const std::string& to);

  platform::Desktop& desktop_;
  std::unique_ptr<platform::Window> window_;
  std::filesystem::path resources_;
  Services services_;
  bool loaded_ = false;
};

}  // namespace pemberlux::desktop
