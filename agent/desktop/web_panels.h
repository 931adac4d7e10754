#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/platform/desktop.h"
#include "agent/platform/popover.h"
#include "agent/platform/web_view.h"
#include "agent/platform/window.h"
#include "agent/support/json_text.h"

// The agent's pages in web views: where they are found, how they are loaded,
// the hosts of the tray's two pages, the "dw" channel from the pages and the
// four calls into them. Everything here runs on the main thread.
namespace pemberlux::desktop {

inline constexpr std::string_view PANEL_PAGE = "menubar_panel.html";
inline constexpr std::string_view SETTINGS_PAGE = "settings_panel.html";
inline constexpr std::string_view ONBOARDING_PAGE = "onboarding.html";

inline constexpr int PANEL_WIDTH = 304;
inline constexpr int PANEL_HEIGHT = 310;
inline constexpr std::string_view SETTINGS_TITLE = "pemberlux \u00b7 Settings";
inline constexpr int SETTINGS_WIDTH = 360;
inline constexpr int SETTINGS_HEIGHT = 620;
inline constexpr int SETTINGS_MIN_WIDTH = 360;
inline constexpr int SETTINGS_MIN_HEIGHT = 340;

// The folder the pages and assets/ are looked up in: the package's
// share/pemberlux, or the pages folder of the source tree.
std::filesystem::path default_resource_dir();

// The four script texts. Arguments are written as JSON with every character
// outside ASCII as a \uXXXX escape (invalid UTF-8 becomes U+FFFD).
std::string script_json(const support::ordered_json& value);
std::string update_call(const support::ordered_json& state);
std::string init_call(const support::ordered_json& init);
std::string email_result_call(bool ok, std::string_view error);
std::string folder_added_call(std::string_view path);

// One message of the onboarding page: a JSON object's "action" member and
// the rest of its members, or a plain text as the action with no data.
struct OnboardingMessage {
  std::string action;
  support::ordered_json data = support::ordered_json::object();
};
OnboardingMessage parse_onboarding_message(std::string_view body);

// The popover's and the settings page's receiver: logs each message and
// hands it on as the action; until a callback is set, messages are dropped.
class MessageHandler {
 public:
  void set_callback(std::function<void(const std::string&)> callback) {
    callback_ = std::move(callback);
  }
  void receive(const std::string& body) const;

 private:
  std::function<void(const std::string&)> callback_;
};

namespace detail {

// `relative` under the resource folder.
std::filesystem::path resource(const std::filesystem::path& resources, std::string_view relative);

enum class PageLog { panel, settings, onboarding };
// Loads one page into `view` with its folder as the base; false (logged)
// when the file is missing or unreadable, the view then stays empty.
bool load_page(platform::WebView& view, const std::filesystem::path& resources,
               std::string_view page, PageLog log);

// The popover's page host: loads the page at once; `on_loaded` runs when it
// has loaded.
class Panel {
 public:
  Panel(platform::Popover& popover, const std::filesystem::path& resources,
        std::shared_ptr<const MessageHandler> receiver, std::function<void()> on_loaded);
  void update(const support::ordered_json& state);

 private:
  platform::Popover& popover_;
};

}  // namespace detail

// The settings window: built hidden, its page loaded on the first show that
// finds it, hidden (not closed) by its close button.
class SettingsWindow {
 public:
  SettingsWindow(platform::Desktop& desktop, std::filesystem::path resources,
                 std::shared_ptr<const MessageHandler> receiver);
  void show();
  bool is_visible() const { return window_->is_visible(); }
  void update(const support::ordered_json& state);

  platform::Window& window() { return *window_; }

 private:
  void load_html();

  std::unique_ptr<platform::Window> window_;
  std::filesystem::path resources_;
  bool loaded_ = false;
};

}  // namespace pemberlux::desktop
