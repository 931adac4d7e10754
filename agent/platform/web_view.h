#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace pemberlux::platform {

// What a web view reports. Each runs on the main thread; an unset one is
// skipped.
struct WebViewHandlers {
  // The body of one message a page posted to the "dw" channel, as text.
  // Only messages of the page the view loaded arrive here.
  std::function<void(const std::string& body)> on_message;
  // The page (and what it refers to) has loaded.
  std::function<void()> on_load_finished;
  // The page could not start loading (nothing was shown).
  std::function<void(const std::string& error)> on_load_failed;
  // The page failed after it had started showing.
  std::function<void(const std::string& error)> on_navigation_failed;
};

// One web view showing one of the agent's own pages. Main thread only;
// nothing blocks, failures arrive through the handlers.
class WebView {
 public:
  virtual ~WebView() = default;

  // Replaces the handlers (before the first load).
  virtual void set_handlers(WebViewHandlers handlers) = 0;
  // Shows `html`, resolving its relative references against `base_dir`. The
  // view navigates nowhere else: a link out opens in the browser.
  virtual void load_html(const std::string& html, const std::filesystem::path& base_dir) = 0;
  // Runs `script` in the page without waiting; results and script errors
  // are dropped.
  virtual void evaluate_script(const std::string& script) = 0;
};

}  // namespace pemberlux::platform
