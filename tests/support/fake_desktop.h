/*
 * Implements the desktop interfaces in memory: what the code under test does is kept in public
 * fields, and the test plays the user by calling the stored handlers or by setting what a fake
 * answers. FakeDesktop makes the status item, popovers and windows and gives their ownership to
 * the caller, keeping raw pointers for checks. Popovers and windows report their destruction
 * through on_gone, which removes those pointers; the callbacks capture the desktop, so it must
 * outlive both. Posted tasks and timers do not run by themselves but wait for run_posted() and
 * fire().
 */
#pragma once

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/platform/desktop.h"
#include "agent/platform/url_opener.h"

namespace pemberlux::testing {

// A web view that records what it was given; the test plays the page.
class FakeWebView final : public platform::WebView {
 public:
  void set_handlers(platform::WebViewHandlers h) override { handlers = std::move(h); }
  void load_html(const std::string& html, const std::filesystem::path& base) override {
    loads.push_back({html, base});
  }
  void evaluate_script(const std::string& script) override { scripts.push_back(script); }

  // The page posts a message / finishes loading.
  void post(const std::string& body) {
    if (handlers.on_message) handlers.on_message(body);
  }
  void finish_load() {
    if (handlers.on_load_finished) handlers.on_load_finished();
  }

  struct Load {
    std::string html;
    std::filesystem::path base;
  };
  platform::WebViewHandlers handlers;
  std::vector<Load> loads;
  std::vector<std::string> scripts;
};

class FakePopover final : public platform::Popover {
 public:
  // The destructor body runs before the fields are destroyed, so the callback may still look at
  // them.
  ~FakePopover() override {
    if (on_gone) on_gone(this);
  }
  platform::WebView& web_view() override { return view; }
  bool is_shown() const override { return shown; }
  std::string show(std::optional<platform::ScreenPoint> near) override {
    // A failing show leaves shown and shown_near as they were; an empty string reports success.
    if (!fail_show.empty()) return fail_show;
    shown = true;
    shown_near = near;
    return "";
  }
  void close() override { shown = false; }
  void set_content_size(int w, int h) override { size = {w, h}; }

  FakeWebView view;
  bool shown = false;
  std::optional<platform::ScreenPoint> shown_near;
  std::pair<int, int> size{0, 0};
  std::string fail_show;  // set: show() fails with this
  std::function<void(FakePopover*)> on_gone;
};

class FakeWindow final : public platform::Window {
 public:
  explicit FakeWindow(platform::WindowLayout l) : layout(std::move(l)) {}
  ~FakeWindow() override {
    if (on_gone) on_gone(this);
  }
  platform::WebView& web_view() override { return view; }
  void center() override { ++centered; }
  void present() override { visible = true; }
  void hide() override { visible = false; }
  bool is_visible() const override { return visible; }
  void set_on_close(std::function<void()> fn) override { on_close = std::move(fn); }

  // The user clicks the close button.
  void click_close() {
    // Hidden before the callback, so on_close sees is_visible() as false and a present() made
    // inside it lasts.
    visible = false;
    if (on_close) on_close();
  }

  platform::WindowLayout layout;
  std::function<void()> on_close;
  FakeWebView view;
  bool visible = false;
  int centered = 0;
  std::function<void(FakeWindow*)> on_gone;
};

class FakeStatusItem final : public platform::StatusItem {
 public:
  void set_handlers(platform::StatusItemHandlers h) override { handlers = std::move(h); }
  void set_icon(const std::filesystem::path& p) override { icon = p; }
  void set_tooltip(const std::string& t, const std::string& text) override { tooltip = {t, text}; }
  bool registered() const override { return true; }

  platform::StatusItemHandlers handlers;
  std::filesystem::path icon;
  std::pair<std::string, std::string> tooltip;
};

// A loop the test turns by hand: fire(timer) runs one timer's callback.
class FakeMainLoop final : public platform::MainLoop {
 public:
  void post(std::function<void()> fn) override { posted.push_back(std::move(fn)); }
  TimerId add_timer(double seconds, bool repeat, std::function<void()> fn) override {
    // Counting up before use makes the first id 1, which leaves 0 free for timer_of() to mean no
    // such timer.
    timers[++next] = {seconds, repeat, std::move(fn)};
    return next;
  }
  void remove_timer(TimerId id) override { timers.erase(id); }
  // The descriptor and callback are dropped, so readiness does not reach the code under test
  // through this loop.
  void watch_readable(int, std::function<void()>) override {}
  void run() override {
    // Returns as soon as while_running does, whether or not quit() was called; quit() just leaves
    // a flag to check.
    ran = true;
    if (while_running) while_running();
  }
  void quit() override { quit_called = true; }

  // The id of the timer set to `seconds`, or 0.
  TimerId timer_of(double seconds) const {
    for (const auto& [id, t] : timers) {
      // An exact comparison, so ask with the same value the code passed to add_timer(). Among
      // equal timers the lowest id, the one added first, is found.
      if (t.seconds == seconds) return id;
    }
    return 0;
  }
  void fire(TimerId id) {
    auto it = timers.find(id);
    if (it == timers.end()) return;
    // The function is copied out because the callback may remove its own timer, which would
    // destroy a function while it runs. A one-shot timer is erased first, so it is already gone
    // from timers when its callback looks or adds a new one.
    auto fn = it->second.fn;
    if (!it->second.repeat) timers.erase(it);
    fn();
  }
  void run_posted() {
    while (!posted.empty()) {
      // Taken off the queue before it runs, as a task may post more. Those run in the same call,
      // so a task that keeps posting itself would keep this loop going.
      auto fn = std::move(posted.front());
      posted.pop_front();
      fn();
    }
  }

  struct Timer {
    double seconds;
    bool repeat;
    std::function<void()> fn;
  };
  std::map<TimerId, Timer> timers;
  TimerId next = 0;
  std::deque<std::function<void()>> posted;
  bool ran = false;
  bool quit_called = false;
  // What happens while run() blocks: the test plays the user.
  std::function<void()> while_running;
};

class FakeFolderChooser final : public platform::FolderChooser {
 public:
  platform::FolderChoice choose_folder(std::string_view, std::chrono::seconds) override {
    ++asked;
    // next is not used up: a second request gets the same answer until the test changes it.
    return {next, ""};
  }
  std::optional<std::string> next;  // what the user picks
  int asked = 0;
};

class FakeUrlOpener final : public platform::UrlOpener {
 public:
  void open(const std::string& url, std::function<void(const std::string&)> on_failure) override {
    // The address is recorded even when the open is set to fail, and on_failure then runs before
    // open() returns.
    opened.push_back(url);
    if (!fail.empty()) on_failure(fail);
  }
  std::vector<std::string> opened;
  std::string fail;
};

// The desktop of fakes; the objects it made stay reachable for checks.
class FakeDesktop final : public platform::Desktop {
 public:
  platform::MainLoop& main_loop() override { return loop; }
  std::unique_ptr<platform::StatusItem> make_status_item() override {
    auto p = std::make_unique<FakeStatusItem>();
    status_item = p.get();
    return p;
  }
  std::unique_ptr<platform::Popover> make_popover(int w, int h) override {
    auto p = std::make_unique<FakePopover>();
    p->size = {w, h};
    popover = p.get();
    ++popovers_made;
    p->on_gone = [this](FakePopover* gone) {
      // A new popover may be made before the old one is destroyed. The old one's farewell must
      // then leave the pointer to the new one alone.
      if (popover == gone) popover = nullptr;
    };
    return p;
  }
  std::unique_ptr<platform::Window> make_window(const platform::WindowLayout& layout) override {
    auto p = std::make_unique<FakeWindow>(layout);
    windows.push_back(p.get());
    p->on_gone = [this](FakeWindow* gone) { std::erase(windows, gone); };
    return p;
  }
  std::shared_ptr<platform::FolderChooser> folder_chooser() override { return chooser; }

  FakeMainLoop loop;
  FakeStatusItem* status_item = nullptr;
  FakePopover* popover = nullptr;  // the live one, if any
  int popovers_made = 0;
  std::vector<FakeWindow*> windows;  // the live ones
  std::shared_ptr<FakeFolderChooser> chooser = std::make_shared<FakeFolderChooser>();
};

}  // namespace pemberlux::testing
