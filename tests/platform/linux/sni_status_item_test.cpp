// The tray item on the test's private session bus, with a fake
// StatusNotifierWatcher; clicks reach the controller's real popover.
#include "agent/platform/linux/sni_status_item.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/desktop/menubar.h"
#include "tests/platform/gtk/gtk_test_support.h"
#include "tests/support/fake_tray_watcher.h"
#include "tests/support/temp_home.h"

namespace pemberlux::platform::linux_desktop {
namespace {

using testing::iterate_until;

using FakeWatcher = testing::FakeTrayWatcher;

// Calls a method of the item as a tray host would, waiting on this thread's
// loop (the item answers there).
GVariant* call(const std::string& name, const char* path, const char* iface, const char* method,
               GVariant* params) {
  // g_bus_get_sync returns the process's shared session connection with a reference for the
  // caller, which the unref at the end gives back.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  struct Out {
    bool done = false;
    // Kept apart from `done`: a failed call also has to end the wait, and it leaves this null.
    GVariant* reply = nullptr;
  } out;
  // Asynchronous on purpose: a blocking call would hold up the very loop that has to answer it,
  // until the 10-second limit ran out. A floating `params` is taken over by the call, so callers
  // build it inline and never free it.
  g_dbus_connection_call(
      bus, name.c_str(), path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
      nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        // With no GError to fill, a failure shows only as a null reply. A reply that did come
        // belongs to the caller of `call`, who must unref it.
        o->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
        o->done = true;
      },
      &out);
  iterate_until([&] { return out.done; });
  g_object_unref(bus);
  return out.reply;
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a display there is no desktop, and a skip in SetUp keeps the test body from running
    // at all.
    desktop_ = testing::test_desktop();  // also the private bus
    if (!desktop_) GTEST_SKIP() << "no display for GTK";
  }
  platform::gtk::GtkDesktop* desktop_ = nullptr;
};

TEST_F(TrayTest, RegistersWithTheWatcherAndServesItsMenu) {
  FakeWatcher watcher;
  SniStatusItem item(support::get("desktop"));
  // All four handlers write to one list, so the final check covers their order as well as their
  // arguments.
  std::vector<std::string> clicks;
  item.set_handlers(
      {[&](int x, int y) { clicks.push_back(std::to_string(x) + "," + std::to_string(y)); },
       [&] { clicks.push_back("open"); }, [&] { clicks.push_back("settings"); },
       [&] { clicks.push_back("quit"); }});
  // Registration takes messages in both directions, which move only while this thread's loop runs.
  // The rest of the test needs it done, hence the ASSERT.
  ASSERT_TRUE(iterate_until([&] { return item.registered(); }));
  EXPECT_EQ(watcher.items(), std::vector<std::string>{item.bus_name()});

  item.set_tooltip("Pemberlux", "api — 12m");
  // Properties.Get wraps the value in a variant. Searching its printed form finds the text without
  // unpacking the tooltip's nested structure; g_variant_print leaves printable characters such as
  // the dash as they are.
  GVariant* tip = call(item.bus_name(), SniStatusItem::ITEM_PATH, "org.freedesktop.DBus.Properties",
                       "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
  ASSERT_NE(tip, nullptr);
  gchar* printed = g_variant_print(tip, FALSE);
  EXPECT_NE(std::string(printed).find("api — 12m"), std::string::npos) << printed;
  g_free(printed);
  g_variant_unref(tip);

  // The two coordinates must reach the handler unchanged and in order: 700 and 12 become "700,12"
  // in `clicks`.
  g_variant_unref(call(item.bus_name(), SniStatusItem::ITEM_PATH, "org.kde.StatusNotifierItem",
                       "Activate", g_variant_new("(ii)", 700, 12)));
  // Asks for the whole menu: parent 0 is the root, depth -1 sets no limit, and the empty name list
  // asks for every property. "@as" takes a ready-made GVariant, which g_variant_new_strv(nullptr,
  // 0) supplies as an empty array.
  GVariant* layout =
      call(item.bus_name(), SniStatusItem::MENU_PATH, "com.canonical.dbusmenu", "GetLayout",
           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  printed = g_variant_print(layout, FALSE);
  const std::string text = printed;
  g_free(printed);
  g_variant_unref(layout);
  for (const char* label : {"Open Pemberlux", "Settings…", "Quit"}) {
    EXPECT_NE(text.find(label), std::string::npos) << text;
  }
  // The ids are the menu's own numbers for open, settings and quit, in that order, and a host
  // sends them back on a click. Renumbering the menu's entries means changing them here too.
  for (int id : {1, 2, 4}) {
    g_variant_unref(call(item.bus_name(), SniStatusItem::MENU_PATH, "com.canonical.dbusmenu",
                         "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)));
  }
  // Each call waited for its reply, so by now all four handlers must have run, the activation
  // first.
  EXPECT_EQ(clicks, (std::vector<std::string>{"700,12", "open", "settings", "quit"}));
}

// Hosts that ignore IconThemePath draw IconPixmap: the icon's drawings at a
// few sizes, ARGB32 in network byte order.
TEST_F(TrayTest, TheIconIsAlsoServedAsPixmaps) {
  FakeWatcher watcher;
  SniStatusItem item(support::get("desktop"));
  ASSERT_TRUE(iterate_until([&] { return item.registered(); }));
  const std::filesystem::path svg = std::filesystem::path(PEMBERLUX_SOURCE_ROOT) /
                                    "agent/desktop/pages/assets/pemberlux-symbolic.svg";
  // The last two rows have no drawing to offer and must give an empty list. They follow the good
  // icon on the same item, so pixmaps left over from it would show up as wrong sizes.
  const struct {
    std::filesystem::path icon;
    std::vector<int> sizes;
  } cases[] = {{svg, {16, 22, 32, 48}}, {"/nonexistent/icon.svg", {}}, {"", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.icon.string());
    item.set_icon(c.icon);
    GVariant* reply =
        call(item.bus_name(), SniStatusItem::ITEM_PATH, "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"));
    ASSERT_NE(reply, nullptr);
    GVariant* boxed = nullptr;
    // Takes the property value out of Get's one-element tuple and its variant. `boxed` is a new
    // reference, released separately from `reply`.
    g_variant_get(reply, "(v)", &boxed);
    std::vector<int> sizes;
    GVariantIter iter;
    // The iterator holds no reference to the array, so `boxed` has to stay alive until the loop
    // ends.
    g_variant_iter_init(&iter, boxed);
    gint w = 0;
    gint h = 0;
    GVariant* bytes = nullptr;
    // Each round hands out a new reference in `bytes`, which g_variant_iter_next leaves to the
    // caller; hence the unref at the end of the body. `argb` points into it and is valid only
    // until then.
    while (g_variant_iter_next(&iter, "(ii@ay)", &w, &h, &bytes)) {
      gsize n = 0;
      const auto* argb = static_cast<const guchar*>(g_variant_get_fixed_array(bytes, &n, 1));
      // Four bytes a pixel with no padding between rows: a 16 by 16 picture is 1024 bytes.
      EXPECT_EQ(n, static_cast<gsize>(w) * h * 4);
      EXPECT_EQ(w, h);
      // The clock face is drawn: some pixels opaque, in the icon's grey.
      bool drawn = false;
      // Steps pixel by pixel. Writing the bound as i + 3 < n also holds for an empty array, where
      // the unsigned n - 3 would wrap round to a huge number.
      for (gsize i = 0; i + 3 < n; i += 4) {
        // In network order the bytes are alpha, red, green, blue, so this reads an opaque pixel
        // with red and green at 0xbe. Pixels left in a little-endian machine's own order would
        // have blue first and alpha last, and fail.
        if (argb[i] == 0xff && argb[i + 1] == 0xbe && argb[i + 2] == 0xbe) drawn = true;
      }
      EXPECT_TRUE(drawn) << w;
      sizes.push_back(w);
      g_variant_unref(bytes);
    }
    // The order counts too: smallest first. For the rows without a drawing this is the only check
    // on the pixmaps, as the loop above never runs.
    EXPECT_EQ(sizes, c.sizes);
    g_variant_unref(boxed);
    g_variant_unref(reply);
  }
}

TEST_F(TrayTest, AWatcherStartedLaterStillGetsTheItem) {
  auto item = std::make_unique<SniStatusItem>(support::get("desktop"));
  // Non-blocking turns of the loop give the item a chance to register wrongly. There is no event
  // to wait for here, since nothing is supposed to happen.
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(item->registered());
  {
    // The inner scope is the first panel's lifetime: its end destroys the watcher while the item
    // lives on.
    FakeWatcher watcher;
    ASSERT_TRUE(iterate_until([&] { return item->registered(); }));
  }
  // The panel restarts: the item goes, then registers with the new one.
  ASSERT_TRUE(iterate_until([&] { return !item->registered(); }));
  // Created only after the item has noticed the loss. Otherwise the next wait could be satisfied
  // by the old registration and prove nothing about this watcher.
  FakeWatcher again;
  ASSERT_TRUE(iterate_until([&] { return item->registered(); }));
  EXPECT_EQ(again.items(), std::vector<std::string>{item->bus_name()});
}

TEST_F(TrayTest, ActivateTogglesTheControllersPopover) {
  testing::TempHome home;
  FakeWatcher watcher;
  desktop::MenuBarServices services;
  services.desktop = desktop_;
  // Runs each job at once on the calling thread, so no work is left pending on another thread when
  // the checks run.
  services.run_in_background = [](std::function<void()> job) { job(); };
  services.login_item_enabled = [] { return false; };
  desktop::PemberluxMenuBar bar([] {}, [](const auto&) {}, "", {}, std::move(services));
  ASSERT_TRUE(iterate_until([&] { return bar.tray_registered(); }));
  // The menu bar creates its own tray item, so the bus name is learnt from the watcher, which has
  // it once tray_registered() is true.
  const std::string name = watcher.items().at(0);

  auto activate = [&] {
    g_variant_unref(call(name, SniStatusItem::ITEM_PATH, "org.kde.StatusNotifierItem", "Activate",
                         g_variant_new("(ii)", 1200, 10)));
  };
  // The same call opens and then closes. The state is read right after each reply, so the popover
  // must have changed by the time Activate is answered.
  activate();
  EXPECT_TRUE(bar.popover_shown());
  activate();
  EXPECT_FALSE(bar.popover_shown());
}

}  // namespace
}  // namespace pemberlux::platform::linux_desktop
