#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "agent/platform/desktop.h"
#include "agent/platform/linux/glib_main_loop.h"
#include "agent/platform/url_opener.h"

// GTK 3 and WebKitGTK behind the platform interfaces. Built into the GTK
// module only; everything runs on the thread that called gtk_init (the main
// thread), except MainLoop::post and quit.
namespace pemberlux::platform::gtk {

using Logger = std::shared_ptr<spdlog::logger>;
using Opener = std::shared_ptr<UrlOpener>;

// A web view that shows one of the agent's pages and nothing else; a link
// the user follows to the web goes to `opener` (refused without one).
class GtkWebView final : public WebView {
 public:
  explicit GtkWebView(Logger logger, Opener opener = nullptr);
  ~GtkWebView() override;
  void set_handlers(WebViewHandlers handlers) override { handlers_ = std::move(handlers); }
  void load_html(const std::string& html, const std::filesystem::path& base_dir) override;
  void evaluate_script(const std::string& script) override;

  WebKitWebView* widget() const { return view_; }
  // The address of the page it shows ("file:///…/").
  const std::string& base_uri() const { return base_uri_; }
  // Whether the page given last has loaded (or failed: nothing more comes).
  bool settled() const { return settled_; }
  // Runs once, when the page has settled (at once when it has). For the
  // window around the view, which shows only then.
  void when_settled(std::function<void()> fn);

 private:
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error,
                                 gpointer self);

  Logger logger_;
  Opener opener_;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  void settle();

  std::string base_uri_;
  bool failed_ = false;
  bool settled_ = true;  // no page asked for: nothing to wait for
  std::function<void()> on_settled_;
  WebViewHandlers handlers_;
};

class GtkPopover final : public Popover {
 public:
  GtkPopover(Logger logger, int width, int height, Opener opener = nullptr);
  ~GtkPopover() override;
  WebView& web_view() override { return view_; }
  bool is_shown() const override;
  std::string show(std::optional<ScreenPoint> near) override;
  void close() override;
  void set_content_size(int width, int height) override;
  void set_on_closed(std::function<void()> on_closed) override {
    on_closed_ = std::move(on_closed);
  }
  void set_on_painted(std::function<void()> on_painted) override {
    on_painted_ = std::move(on_painted);
  }

  GtkWidget* window() const { return window_; }

 private:
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_draw(GtkWidget*, cairo_t*, gpointer self);
  void place(std::optional<ScreenPoint> near);
  void map_now();

  GtkWebView view_;
  GtkWidget* window_ = nullptr;
  int width_, height_;
  std::optional<ScreenPoint> near_;
  gint64 closed_by_focus_at_ = 0;
  std::function<void()> on_closed_;
  std::function<void()> on_painted_;
  bool paint_pending_ = false;
  bool show_pending_ = false;  // asked for, waiting for the page
};

class GtkPageWindow final : public Window {
 public:
  GtkPageWindow(Logger logger, const WindowLayout& layout, Opener opener = nullptr);
  ~GtkPageWindow() override;
  WebView& web_view() override { return view_; }
  void center() override;
  void present() override;
  void hide() override;
  bool is_visible() const override;
  void set_on_close(std::function<void()> on_close) override { on_close_ = std::move(on_close); }
  void set_on_painted(std::function<void()> on_painted) override {
    on_painted_ = std::move(on_painted);
  }

  GtkWidget* window() const { return window_; }

 private:
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer self);
  static gboolean on_draw(GtkWidget*, cairo_t*, gpointer self);
  void map_now();

  GtkWebView view_;
  GtkWidget* window_ = nullptr;
  int width_, height_;
  std::function<void()> on_close_;
  std::function<void()> on_painted_;
  bool paint_pending_ = false;
  bool present_pending_ = false;  // asked for, waiting for the page
};

// The folder chooser: a child of the window the user works in (transient
// and modal to it), opening in the home folder.
class GtkFolderChooser final : public FolderChooser {
 public:
  FolderChoice choose_folder(std::string_view prompt, std::chrono::seconds timeout) override;
};

// The chooser's title: the prompt without a trailing colon.
std::string chooser_title(std::string_view prompt);

class GtkDesktop final : public Desktop {
 public:
  using MakeStatusItem = std::function<std::unique_ptr<StatusItem>()>;

  GtkDesktop(Logger logger, Opener opener)
      : logger_(std::move(logger)), opener_(std::move(opener)) {}
  MainLoop& main_loop() override { return loop_; }
  // The tray is the agent's (GIO, outside this module): none unless a
  // maker is given, as when GTK runs in the agent's own process.
  std::unique_ptr<StatusItem> make_status_item() override {
    return make_status_item_ ? make_status_item_() : nullptr;
  }
  void set_make_status_item(MakeStatusItem make) { make_status_item_ = std::move(make); }
  std::unique_ptr<Popover> make_popover(int width, int height) override;
  std::unique_ptr<Window> make_window(const WindowLayout& layout) override;
  std::shared_ptr<FolderChooser> folder_chooser() override { return chooser_; }

 private:
  Logger logger_;
  Opener opener_;
  MakeStatusItem make_status_item_;
  linux_desktop::GlibMainLoop loop_;
  std::shared_ptr<GtkFolderChooser> chooser_ = std::make_shared<GtkFolderChooser>();
};

// Opens the display (gtk_init_check); nothing, with why, when it cannot.
// The pages' links open through `opener`.
std::unique_ptr<GtkDesktop> open_desktop(Logger logger, Opener opener, std::string& error);

}  // namespace pemberlux::platform::gtk
