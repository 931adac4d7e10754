#include "agent/platform/gtk/gtk_desktop.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace pemberlux::platform::gtk {

namespace {

// A click on the tray icon while the popover is open first takes its focus
// (which closes it) and then arrives as a click: within this window the
// popover still counts as shown, so the click closes rather than reopens it.
constexpr gint64 FOCUS_CLOSE_GRACE_US = 350'000;

GdkRectangle workarea_at(std::optional<ScreenPoint> point) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = nullptr;
  if (point) monitor = gdk_display_get_monitor_at_point(display, point->x, point->y);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{0, 0, 1280, 800};
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// Views alive now: a new one joins the web process of one of them, so a
// window opens without starting a web process of its own.
std::vector<WebKitWebView*> live_views;

// The page window presented last (cleared when it goes): the folder
// chooser's parent when no window has the focus.
GtkWidget* last_presented = nullptr;

void remember_presented(GtkWidget* window) {
  if (last_presented == window) return;
  if (last_presented)
    g_object_remove_weak_pointer(G_OBJECT(last_presented), (gpointer*)&last_presented);
  last_presented = window;
  g_object_add_weak_pointer(G_OBJECT(window), (gpointer*)&last_presented);
}

// The window the user works in: the focused one of ours, else the page
// window shown last.
GtkWindow* chooser_parent() {
  GtkWindow* parent = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && gtk_window_is_active(w) &&
        gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL) {
      parent = w;
      break;
    }
  }
  g_list_free(toplevels);
  if (!parent && last_presented && gtk_widget_get_visible(last_presented)) {
    parent = GTK_WINDOW(last_presented);
  }
  return parent;
}

// The window keeps exactly this size (the user cannot change it).
void fix_size(GtkWindow* window, int width, int height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &hints,
                                GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// Runs a handler the caller keeps; nothing crosses into GLib.
void call_quietly(const std::function<void()>& fn) {
  if (!fn) return;
  try {
    auto copy = fn;
    copy();
  } catch (...) {
    // The handler logs its own failures.
  }
}

// GTK places a tooltip by the size its window had before the new text was
// laid out: a long one (a folder's path) then grows past the screen's edge.
// Moved back inside its monitor whenever it changes.
gboolean keep_on_screen(GtkWidget* tooltip, GdkEventConfigure* event, gpointer) {
  GdkDisplay* display = gtk_widget_get_display(tooltip);
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_point(display, event->x + event->width / 2, event->y);
  if (!monitor) return FALSE;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  const int x = std::clamp(event->x, area.x, std::max(area.x, area.x + area.width - event->width));
  const int y =
      std::clamp(event->y, area.y, std::max(area.y, area.y + area.height - event->height));
  if (x != event->x || y != event->y) gtk_window_move(GTK_WINDOW(tooltip), x, y);
  return FALSE;
}

// Before a view's tooltip shows: each tooltip window is watched once.
gboolean watch_tooltips(GtkWidget*, gint, gint, gboolean, GtkTooltip*, gpointer) {
  static const char* const kWatched = "pemberlux-kept-on-screen";
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (gtk_window_get_type_hint(w) != GDK_WINDOW_TYPE_HINT_TOOLTIP ||
        g_object_get_data(G_OBJECT(w), kWatched)) {
      continue;
    }
    g_object_set_data(G_OBJECT(w), kWatched, GINT_TO_POINTER(1));
    g_signal_connect(w, "configure-event", G_CALLBACK(keep_on_screen), nullptr);
  }
  g_list_free(all);
  return FALSE;  // the view's own handler gives the text
}

// The pages keep nothing between runs: no cookies, caches or storage on
// disk (nothing of the agent's lives outside its own folder), and a first
// window does not wait for them to be made.
WebKitWebContext* page_context() {
  static WebKitWebContext* const context = webkit_web_context_new_ephemeral();
  return context;
}

}  // namespace

// ---- Web view ----

GtkWebView::GtkWebView(Logger logger, Opener opener)
    : logger_(std::move(logger)), opener_(std::move(opener)) {
  content_ = webkit_user_content_manager_new();
  g_signal_connect(content_, "script-message-received::dw", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler(content_, "dw");
  if (live_views.empty()) {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", page_context(),
                                         "user-content-manager", content_, nullptr));
  } else {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_,
                                         "related-view", live_views.front(), nullptr));
  }
  g_object_ref_sink(view_);
  live_views.push_back(view_);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // The pages read their own style sheets and scripts beside them.
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The pages are plain documents: compositing them on the GPU would map a GL
  // driver (with LLVM, tens of MB) into the agent and the web process.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(view_, "query-tooltip", G_CALLBACK(watch_tooltips), nullptr);
  gtk_widget_show(GTK_WIDGET(view_));
}

GtkWebView::~GtkWebView() {
  std::erase(live_views, view_);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  webkit_user_content_manager_unregister_script_message_handler(content_, "dw");
  gtk_widget_destroy(GTK_WIDGET(view_));
  g_object_unref(view_);
  g_object_unref(content_);
}

void GtkWebView::load_html(const std::string& html, const std::filesystem::path& base_dir) {
  gchar* uri = g_filename_to_uri(base_dir.c_str(), nullptr, nullptr);
  base_uri_ = uri ? std::string(uri) + "/" : std::string();
  g_free(uri);
  settled_ = false;
  webkit_web_view_load_html(view_, html.c_str(), base_uri_.c_str());
}

void GtkWebView::when_settled(std::function<void()> fn) {
  if (settled_) {
    call_quietly(fn);
    return;
  }
  on_settled_ = std::move(fn);
}

void GtkWebView::settle() {
  if (settled_) return;
  settled_ = true;
  call_quietly(std::exchange(on_settled_, nullptr));
}

void GtkWebView::evaluate_script(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkWebView::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                            gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  // Only the page the view was given may speak to the agent.
  const gchar* uri = webkit_web_view_get_uri(self->view_);
  if (!uri || self->base_uri_.empty() || self->base_uri_ != uri) {
    self->logger_->warn("Message from a foreign page dropped ({})", uri ? uri : "no page");
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  gchar* text = jsc_value_to_string(value);
  std::string body = text ? text : "";
  g_free(text);
  try {
    if (self->handlers_.on_message) self->handlers_.on_message(body);
  } catch (const std::exception& e) {
    self->logger_->error("Page message failed: {}", e.what());
  }
}

gboolean GtkWebView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target == self->base_uri_) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // A link the user clicked to the outside opens in the browser.
  const bool web = target.starts_with("https://") || target.starts_with("http://");
  if (web && webkit_navigation_action_is_user_gesture(action) && self->opener_) {
    // The failure comes from the opener's thread; the log is written here.
    self->opener_->open(target, [logger = self->logger_, target](const std::string& why) {
      struct Line {
        Logger logger;
        std::string text;
      };
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto* line = static_cast<Line*>(data);
            line->logger->error("{}", line->text);
            return G_SOURCE_REMOVE;
          },
          new Line{logger, fmt::format("Could not open {}: {}", target, why)},
          [](gpointer data) { delete static_cast<Line*>(data); });
    });
  } else {
    self->logger_->warn("Navigation refused: {}", target);
  }
  return TRUE;
}

void GtkWebView::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  if (event == WEBKIT_LOAD_STARTED) self->failed_ = false;
  if (event != WEBKIT_LOAD_FINISHED) return;
  // The window around it shows now: the page is laid out, or it failed and
  // nothing better comes.
  self->settle();
  if (self->failed_) return;
  try {
    if (self->handlers_.on_load_finished) self->handlers_.on_load_finished();
  } catch (const std::exception& e) {
    self->logger_->error("Page load callback failed: {}", e.what());
  }
}

gboolean GtkWebView::on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar*, GError* error,
                                    gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  // A navigation this view refused is not a failure of the page.
  if (error && (error->domain == WEBKIT_POLICY_ERROR ||
                g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))) {
    return TRUE;
  }
  self->failed_ = true;
  self->settle();
  const std::string message = error ? error->message : "unknown error";
  try {
    const auto& fn = event == WEBKIT_LOAD_STARTED ? self->handlers_.on_load_failed
                                                  : self->handlers_.on_navigation_failed;
    if (fn) fn(message);
  } catch (const std::exception& e) {
    self->logger_->error("Page failure callback failed: {}", e.what());
  }
  return TRUE;  // no error page
}

// ---- Popover ----

GtkPopover::GtkPopover(Logger logger, int width, int height, Opener opener)
    : view_(std::move(logger), std::move(opener)), width_(width), height_(height) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), "Pemberlux");
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  // Sized by its page through fixed min = max hints: a window that is not
  // resizable grows with its content but never shrinks back.
  fix_size(GTK_WINDOW(window_), width, height);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
  gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_widget_set_size_request(GTK_WIDGET(view_.widget()), width, height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_.widget()));
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect_after(window_, "draw", G_CALLBACK(on_draw), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
}

GtkPopover::~GtkPopover() {
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_.widget()));
  gtk_widget_destroy(window_);
  g_object_unref(window_);
}

bool GtkPopover::is_shown() const {
  if (show_pending_ || gtk_widget_get_visible(window_)) return true;
  return closed_by_focus_at_ != 0 &&
         g_get_monotonic_time() - closed_by_focus_at_ < FOCUS_CLOSE_GRACE_US;
}

gboolean GtkPopover::on_focus_out(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkPopover*>(data);
  if (gtk_widget_get_visible(widget)) {
    gtk_widget_hide(widget);
    self->closed_by_focus_at_ = g_get_monotonic_time();
    if (self->on_closed_) {
      try {
        auto on_closed = self->on_closed_;
        on_closed();
      } catch (...) {
        // Nothing crosses into GLib; the handler logs its own failures.
      }
    }
  }
  return FALSE;
}

gboolean GtkPopover::on_draw(GtkWidget*, cairo_t*, gpointer data) {
  auto* self = static_cast<GtkPopover*>(data);
  if (self->paint_pending_) {
    self->paint_pending_ = false;
    call_quietly(self->on_painted_);
  }
  return FALSE;
}

void GtkPopover::place(std::optional<ScreenPoint> near) {
  const GdkRectangle wa = workarea_at(near);
  const int margin = 6;
  int x = 0;
  int y = 0;
  if (near) {
    x = std::clamp(near->x - width_ / 2, wa.x + margin, wa.x + wa.width - width_ - margin);
    const bool below = near->y < wa.y + wa.height / 2;
    y = below ? std::max(near->y + margin, wa.y + margin)
              : std::min(near->y - height_ - margin, wa.y + wa.height - height_ - margin);
  } else {
    // No click point: the corner where trays usually are.
    x = wa.x + wa.width - width_ - margin;
    y = wa.y + margin;
  }
  gtk_window_move(GTK_WINDOW(window_), x, std::max(y, wa.y));
}

std::string GtkPopover::show(std::optional<ScreenPoint> near) {
  if (!gdk_display_get_default()) return "no display";
  near_ = near;
  closed_by_focus_at_ = 0;
  show_pending_ = true;
  view_.when_settled([this] { map_now(); });
  return "";
}

void GtkPopover::map_now() {
  if (!show_pending_) return;
  show_pending_ = false;
  paint_pending_ = true;
  place(near_);
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkPopover::close() {
  closed_by_focus_at_ = 0;
  show_pending_ = false;
  gtk_widget_hide(window_);
}

void GtkPopover::set_content_size(int width, int height) {
  width_ = width;
  height_ = height;
  gtk_widget_set_size_request(GTK_WIDGET(view_.widget()), width, height);
  fix_size(GTK_WINDOW(window_), width, height);
  gtk_window_resize(GTK_WINDOW(window_), width, height);
  if (gtk_widget_get_visible(window_)) place(near_);
}

// ---- Titled window ----

GtkPageWindow::GtkPageWindow(Logger logger, const WindowLayout& layout, Opener opener)
    : view_(std::move(logger), std::move(opener)), width_(layout.width), height_(layout.height) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), layout.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), layout.width, layout.height);
  if (layout.resizable) {
    GdkGeometry hints{};
    hints.min_width = layout.min_width;
    hints.min_height = layout.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  } else {
    // A fixed window is as big as its page asks, no more, no less.
    gtk_widget_set_size_request(GTK_WIDGET(view_.widget()), layout.width, layout.height);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    // Nothing to maximise: the window manager offers move, minimise, close.
    g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                       gdk_window_set_functions(
                           gtk_widget_get_window(w),
                           GdkWMFunction(GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));
                     }),
                     nullptr);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_.widget()));
  // The close button hides: the page stays loaded for the next show.
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect_after(window_, "draw", G_CALLBACK(on_draw), this);
}

gboolean GtkPageWindow::on_draw(GtkWidget*, cairo_t*, gpointer data) {
  auto* self = static_cast<GtkPageWindow*>(data);
  if (self->paint_pending_) {
    self->paint_pending_ = false;
    call_quietly(self->on_painted_);
  }
  return FALSE;
}

gboolean GtkPageWindow::on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkPageWindow*>(data);
  self->present_pending_ = false;
  gtk_widget_hide(widget);
  if (self->on_close_) {
    try {
      // A copy: the handler may drop the window's handler.
      auto on_close = self->on_close_;
      on_close();
    } catch (...) {
      // Nothing crosses into GLib; the handler logs its own failures.
    }
  }
  return TRUE;
}

GtkPageWindow::~GtkPageWindow() {
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_.widget()));
  gtk_widget_destroy(window_);
  g_object_unref(window_);
}

void GtkPageWindow::center() {
  int w = width_;
  int h = height_;
  if (gtk_widget_get_realized(window_)) gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  const GdkRectangle wa = workarea_at(std::nullopt);
  gtk_window_move(GTK_WINDOW(window_), wa.x + std::max(0, (wa.width - w) / 2),
                  wa.y + std::max(0, (wa.height - h) / 2));
}

void GtkPageWindow::present() {
  present_pending_ = true;
  view_.when_settled([this] { map_now(); });
}

void GtkPageWindow::map_now() {
  if (!present_pending_) return;
  present_pending_ = false;
  if (!gtk_widget_get_visible(window_)) paint_pending_ = true;
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
  remember_presented(window_);
  // Keys go to the page at once.
  gtk_widget_grab_focus(GTK_WIDGET(view_.widget()));
  // Already on screen: nothing new to draw, the present itself is the answer.
  if (!paint_pending_) call_quietly(on_painted_);
}

void GtkPageWindow::hide() {
  present_pending_ = false;
  gtk_widget_hide(window_);
}

bool GtkPageWindow::is_visible() const {
  return present_pending_ || gtk_widget_get_visible(window_);
}

// ---- Folder chooser ----

FolderChoice GtkFolderChooser::choose_folder(std::string_view prompt,
                                             std::chrono::seconds timeout) {
  struct Run {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    gint response = GTK_RESPONSE_NONE;
    bool timed_out = false;
  } run;
  const std::string title = chooser_title(prompt);
  GtkWindow* parent = chooser_parent();
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel");
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), g_get_home_dir());
  // Only folders can be chosen; a typed path is taken as it is.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog*, gint response, gpointer r) {
                     auto* run = static_cast<Run*>(r);
                     run->response = response;
                     g_main_loop_quit(run->loop);
                   }),
                   &run);
  const guint timer = g_timeout_add_seconds(
      static_cast<guint>(timeout.count()),
      [](gpointer r) -> gboolean {
        auto* run = static_cast<Run*>(r);
        run->timed_out = true;
        g_main_loop_quit(run->loop);
        return G_SOURCE_REMOVE;
      },
      &run);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  g_main_loop_run(run.loop);
  if (!run.timed_out) g_source_remove(timer);

  FolderChoice choice;
  if (run.timed_out) {
    choice.error = "the folder chooser timed out";
  } else if (run.response == GTK_RESPONSE_ACCEPT) {
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    if (path) choice.path = path;
    g_free(path);
  }
  gtk_native_dialog_hide(GTK_NATIVE_DIALOG(chooser));
  g_signal_handlers_disconnect_by_data(chooser, &run);
  g_object_unref(chooser);
  g_main_loop_unref(run.loop);
  return choice;
}

std::string chooser_title(std::string_view prompt) {
  std::string title(prompt);
  while (!title.empty() && (title.back() == ':' || title.back() == ' ')) title.pop_back();
  return title;
}

// ---- Desktop ----

std::unique_ptr<Popover> GtkDesktop::make_popover(int width, int height) {
  return std::make_unique<GtkPopover>(logger_, width, height, opener_);
}

std::unique_ptr<Window> GtkDesktop::make_window(const WindowLayout& layout) {
  return std::make_unique<GtkPageWindow>(logger_, layout, opener_);
}

std::unique_ptr<GtkDesktop> open_desktop(Logger logger, Opener opener, std::string& error) {
  g_set_prgname("pemberlux");
  g_set_application_name("Pemberlux");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("WAYLAND_DISPLAY");
    if (!display) display = g_getenv("DISPLAY");
    error = std::string("cannot open the display ") + (display ? display : "(none set)");
    return nullptr;
  }
  return std::make_unique<GtkDesktop>(std::move(logger), std::move(opener));
}

}  // namespace pemberlux::platform::gtk
