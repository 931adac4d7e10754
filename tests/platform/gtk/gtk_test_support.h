#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent/platform/gtk/gtk_desktop.h"
#include "agent/platform/linux/sni_status_item.h"
#include "agent/support/log.h"
#include "tests/support/main_context.h"
#include "tests/support/private_bus.h"
#include "tests/support/private_display.h"

namespace pemberlux::testing {

// Runs a script in the page and gives its result as JSON text.
inline std::string eval_json(WebKitWebView* view, const std::string& script) {
  struct Out {
    bool done = false;
    std::string json;
  } out;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          gchar* text = jsc_value_to_json(value, 0);
          o->json = text ? text : "null";
          g_free(text);
          g_object_unref(value);
        } else {
          o->json = std::string("error: ") + (error ? error->message : "?");
          g_clear_error(&error);
        }
        o->done = true;
      },
      &out);
  iterate_until([&] { return out.done; });
  return out.json;
}

// Saves what the view shows as a PNG file.
inline bool save_snapshot(WebKitWebView* view, const std::filesystem::path& png) {
  struct Out {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } out;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        o->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        o->done = true;
      },
      &out);
  iterate_until([&] { return out.done; });
  if (!out.surface) return false;
  std::filesystem::create_directories(png.parent_path());
  const bool ok = cairo_surface_write_to_png(out.surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(out.surface);
  return ok;
}

// GTK on the test's own X server and session bus, once per process.
inline platform::gtk::GtkDesktop* test_desktop() {
  static platform::gtk::GtkDesktop* desktop = [] {
    use_private_session_bus();
    if (!std::getenv("DISPLAY")) use_private_x_display();
    std::string error;
    auto desktop = platform::gtk::open_desktop(support::get("desktop"), nullptr, error);
    // GTK in the test's own process, with the agent's tray beside it.
    if (desktop) {
      desktop->set_make_status_item([] {
        return std::make_unique<platform::linux_desktop::SniStatusItem>(support::get("desktop"));
      });
    }
    return desktop.release();
  }();
  return desktop;
}

// The private bus's watcher is a forked copy of this process that later
// calls exit(): forked while other threads run (a fixture's test backend),
// it can deadlock on a lock one of them held and keep the test's output
// open for good. So the desktop comes up before any test, with no thread
// running yet.
class DesktopFirst final : public ::testing::Environment {
 public:
  void SetUp() override { test_desktop(); }
};
inline ::testing::Environment* const desktop_first =
    ::testing::AddGlobalTestEnvironment(new DesktopFirst);

}  // namespace pemberlux::testing
