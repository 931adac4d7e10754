// The tray's two pages in a real WebKitGTK view under the test's X server:
// state pushed through the real call texts, the DOM read back, controls
// clicked by script and the posted actions checked; PNG snapshots saved.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gdk/gdkx.h>

#include "agent/desktop/web_panels.h"
#include "tests/platform/gtk/gtk_test_support.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_desktop.h"
#include "tests/support/scratch_dir.h"

namespace pemberlux::desktop {
namespace {

namespace fs = std::filesystem;
using support::ordered_json;
using testing::eval_json;
using testing::iterate_until;

// The build passes this directory in as a macro. Snapshots and screen pictures go below it, with
// the theme or the case in the file name so that one picture does not overwrite another.
const fs::path kShots = PEMBERLUX_SCREENSHOT_DIR;

// The theme is spliced in between two halves of a raw JSON text, so it must be a plain word: a
// quote in it would break the string and make the parse throw. Tests rely on the counts here, two
// folders and three recent files, and change single fields of the returned object for their own
// cases.
ordered_json panel_state(const std::string& theme) {
  return ordered_json::parse(R"({
    "active": true, "paused": false, "project": "billing-service", "elapsed": 4521,
    "tracked": 3900, "billable": 3720, "idle_now": false, "email": "ada@example.com",
    "version": "3.2.6", "stats": {"focus": 82, "deep_minutes": 95, "switches": 3},
    "update": "3.3.0", "folders": ["/home/ada/code", "/home/ada/Projects/clients"],
    "launch_at_startup": true, "update_progress": null,
    "recent_files": ["14:05|save|invoice_controller.py", "14:02|edit|models/ledger.py",
                     "13:58|create|tests/test_ledger.py"],
    "started_hm": "12:50", "theme": ")" +
                             theme + R"("})");
}

// Like panel_state, this splices the theme into the JSON text unescaped. Of the three folders only
// the second is disabled, and the update is on offer, so a test can expect one row marked off and
// a visible install button.
ordered_json settings_state(const std::string& theme) {
  return ordered_json::parse(R"({
    "folders": [
      {"path": "/home/ada/code", "name": "code", "enabled": true, "signals": 124, "last_ago": "now"},
      {"path": "/home/ada/Projects/clients", "name": "clients", "enabled": false, "signals": 7,
       "last_ago": "2d ago"},
      {"path": "/home/ada/src/api", "name": "api", "enabled": true, "signals": 0, "last_ago": "–"}],
    "launch_at_startup": true, "update_state": "available", "current_version": "3.2.6",
    "latest_version": "3.3.0", "last_checked_ago": "just now", "theme": ")" +
                             theme + R"(",
    "email": "ada@example.com", "idle_minutes": 10})");
}

// One page in a shown popover or window, with what it posted.
class PageTest : public ::testing::Test {
 protected:
  // test_desktop() gives null where GTK has no display. The skip then keeps the test body from
  // running, so the bodies use desktop_ without checking it.
  void SetUp() override {
    desktop_ = testing::test_desktop();
    if (!desktop_) GTEST_SKIP() << "no display for GTK";
  }

  // Builds the panel as the program would and returns once its page has loaded. The callback is
  // set before the Panel exists, so nothing the page posts while loading is missed. The wait
  // depends on loaded_ being false on entry: a test that opens the panel twice must reset it in
  // between.
  void open_panel() {
    popover_ = std::make_unique<platform::gtk::GtkPopover>(support::get("desktop"), 304, 310);
    receiver_->set_callback([this](const std::string& a) {
      // Height messages are recorded like the rest, then acted on. The prefix is 13 characters
      // long, so "panel:height:420" leaves "420" for stoi and the popover becomes 304 by 420. A
      // page shorter than 200 still gets 200.
      posted_.push_back(a);
      // As the controller does: the page sets its own height.
      if (a.starts_with("panel:height:"))
        popover_->set_content_size(304, std::max(200, std::stoi(a.substr(13))));
    });
    panel_ = std::make_unique<detail::Panel>(*popover_, default_resource_dir(), receiver_,
                                             [this] { loaded_ = true; });
    popover_->show(std::nullopt);
    ASSERT_TRUE(iterate_until([this] { return loaded_; }));
    // The common web view interface does not give out the widget, and the scripts need the WebKit
    // view itself, hence the cast. The pointer is borrowed from the popover and is of no use once
    // that is destroyed.
    view_ = popover_->window()
                ? static_cast<platform::gtk::GtkWebView&>(popover_->web_view()).widget()
                : nullptr;
  }

  // Opens the settings window and waits for the page's own "settings:ready" message instead of a
  // load callback. The callback is in place before show(), so the message cannot slip by. Since
  // has_posted() searches everything recorded, an older "settings:ready" in posted_ would end the
  // wait too early.
  void open_settings() {
    settings_ = std::make_unique<SettingsWindow>(*desktop_, default_resource_dir(), receiver_);
    receiver_->set_callback([this](const std::string& a) { posted_.push_back(a); });
    settings_->show();
    view_ = static_cast<platform::gtk::GtkWebView&>(settings_->window().web_view()).widget();
    ASSERT_TRUE(iterate_until([this] { return has_posted("settings:ready"); }));
  }

  // Looks for an exact text anywhere in the record and says nothing about order or number. Tests
  // therefore clear posted_ before each click, or a message from an earlier step could pass for
  // the new one.
  bool has_posted(const std::string& a) const {
    return std::find(posted_.begin(), posted_.end(), a) != posted_.end();
  }
  // Results come back as JSON text, so a string keeps its quotes ("\"1h 05m\"") while numbers and
  // booleans are bare ("3", "false"). Expected values have to be written the same way.
  std::string js(const std::string& script) { return eval_json(view_, script); }
  // Lets the page run what a push or a click queued.
  void settle() { js("1"); }

  // Borrowed from the test support code and not freed here; the GtkLoop test below gets its
  // desktop from the same function.
  platform::gtk::GtkDesktop* desktop_ = nullptr;
  std::shared_ptr<MessageHandler> receiver_ = std::make_shared<MessageHandler>();
  // Members are destroyed in reverse order, so at the end of a test panel_ goes before the popover
  // it was built on.
  std::unique_ptr<platform::gtk::GtkPopover> popover_;
  std::unique_ptr<detail::Panel> panel_;
  std::unique_ptr<SettingsWindow> settings_;
  // Borrowed from whichever page is open. The open_ helpers set it; a test that builds its own
  // popover must set it before calling js() or settle().
  WebKitWebView* view_ = nullptr;
  bool loaded_ = false;
  std::vector<std::string> posted_;
};

TEST_F(PageTest, PanelShowsStateAndPostsEveryAction) {
  open_panel();
  // Before the first push the page shows the text it was written with, which proves that the
  // values below come from update().
  EXPECT_EQ(js("document.getElementById('project').textContent"), "\"Not tracking\"");
  panel_->update(panel_state("light"));
  settle();
  EXPECT_EQ(js("document.getElementById('project').textContent"), "\"billing-service\"");
  // 4521 seconds are one hour (3600), 15 minutes (900) and 21 seconds, shown as 1:15:21. The
  // tracked time of 3900 seconds is 3600 + 300 and is shown without seconds, as 1h 05m.
  EXPECT_EQ(js("document.getElementById('elapsed').textContent"), "\"1:15:21\"");
  EXPECT_EQ(js("document.getElementById('tracked').textContent"), "\"1h 05m\"");
  EXPECT_EQ(js("document.querySelectorAll('#recent li').length"), "3");
  EXPECT_EQ(js("document.querySelectorAll('#folders li').length"), "2");
  EXPECT_EQ(js("document.getElementById('update').classList.contains('hidden')"), "false");
  // The height posted last must be the one the panel has now. Earlier heights may be in the record
  // too, so the exact current number is looked up.
  EXPECT_TRUE(has_posted("panel:height:" + std::to_string(std::stoi(js(
                                               "document.getElementById('panel').offsetHeight")))));

  // Here `script` holds only an element's id; the loop builds the click around it. No controller
  // is attached, so actions such as "quit" and "signout" are recorded and have no further effect.
  // The update button is there to click because the pushed state names a version.
  struct Click {
    const char* script;
    const char* action;
  } clicks[] = {
      {"pause", "pause"},
      {"settings", "settings"},
      {"dashboard", "dashboard"},
      {"quit", "quit"},
      {"add-folder", "add_folder"},
      {"update-go", "update"},
      {"m-startup", "toggle_startup"},
      {"m-switch", "switch_folder"},
      {"m-signout", "signout"},
  };
  for (const auto& c : clicks) {
    posted_.clear();
    js(std::string("document.getElementById('") + c.script + "').click()");
    settle();
    EXPECT_TRUE(has_posted(c.action)) << c.script;
  }
  for (const char* theme : {"light", "dark", "auto"}) {
    posted_.clear();
    js(std::string("document.querySelector('#m-theme [data-theme-choice=") + theme + "]').click()");
    settle();
    EXPECT_TRUE(has_posted(std::string("theme:") + theme));
  }
  posted_.clear();
  // The message carries the row's zero-based index, not its path, so the second of the two folders
  // posts 1. The page and the receiver must therefore agree on the order of the folder list.
  js("document.querySelectorAll('#folders .rm')[1].click()");
  settle();
  EXPECT_TRUE(has_posted("rm_folder:1"));
}

TEST_F(PageTest, ThemesLongNamesAndSnapshots) {
  open_panel();
  ordered_json state = panel_state("dark");
  panel_->update(state);
  settle();
  // The computed style gives colours as rgb() text whatever notation the stylesheet uses, so the
  // comparison is with that form.
  EXPECT_EQ(js("getComputedStyle(document.body).backgroundColor"), "\"rgb(25, 25, 29)\"");
  ASSERT_TRUE(testing::save_snapshot(view_, kShots / "menubar_panel-dark.png"));
  state["theme"] = "light";
  panel_->update(state);
  settle();
  EXPECT_EQ(js("getComputedStyle(document.body).backgroundColor"), "\"rgb(247, 247, 249)\"");
  ASSERT_TRUE(testing::save_snapshot(view_, kShots / "menubar_panel-light.png"));

  // A 300-character project name and path stay inside 304 px.
  state["project"] = std::string(300, 'w');
  state["folders"] = {"/home/ada/" + std::string(300, 'p')};
  state["recent_files"] = {"14:05|save|" + std::string(300, 'f') + ".py"};
  panel_->update(state);
  settle();
  // The popover is 304 wide, so a document that is wider would have to scroll sideways. Content
  // cut off by a parent does not widen the document, which is why the boxes of the name and the
  // rows are measured on their own below.
  EXPECT_EQ(js("document.documentElement.scrollWidth <= 304"), "true");
  EXPECT_EQ(js("document.getElementById('project').getBoundingClientRect().right <= 304"), "true");
  // `every` is also true for an empty list; the check means something only because the state just
  // pushed has a folder row and a recent file row.
  EXPECT_EQ(
      js("[...document.querySelectorAll('li')].every(e => e.getBoundingClientRect().right <= 304)"),
      "true");
  ASSERT_TRUE(testing::save_snapshot(view_, kShots / "menubar_panel-long-names.png"));
}

// The popover is as tall as its page, after a longer page and after a
// shorter one alike.
TEST_F(PageTest, PanelFollowsThePageHeightBothWays) {
  // The chain under test: update() changes the page, the page posts its new height, the callback
  // in open_panel() resizes the popover, and GTK applies the size some turns of the loop later.
  open_panel();
  auto window_height = [this] {
    int w = 0;
    int h = 0;
    gtk_window_get_size(GTK_WINDOW(popover_->window()), &w, &h);
    return h;
  };
  auto page_height = [this] {
    return std::stoi(js("document.getElementById('panel').offsetHeight"));
  };
  auto state = panel_state("light");
  std::vector<int> heights;
  // The same short list comes before and after the long one. Growing alone would pass with a
  // popover that never shrinks; the third round catches that.
  for (int folders : {1, 4, 1}) {
    state["folders"] = ordered_json::array();
    for (int i = 0; i < folders; ++i)
      state["folders"].push_back("/home/ada/code/p" + std::to_string(i));
    // The long round also gets the three recent files, which makes the difference in height larger
    // than the folders alone would.
    state["recent_files"] =
        folders > 1 ? panel_state("light")["recent_files"] : ordered_json::array();
    panel_->update(state);
    settle();
    const int page = page_height();
    // The resize arrives after settle() has returned, so the loop runs for up to five seconds
    // until both heights agree. Because the callback never goes below 200, they can agree only
    // while the page is at least 200 tall, even with one folder and no recent files.
    EXPECT_TRUE(iterate_until([&] { return window_height() == page; }, 5))
        << folders << " folder(s): window " << window_height() << ", page " << page;
    heights.push_back(page);
  }
  EXPECT_GT(heights[1], heights[0]);
  EXPECT_EQ(heights[2], heights[0]);
}

TEST_F(PageTest, PushBeforeLoadIsLost) {
  // Built by hand because open_panel() returns only after the load, and this test has to push
  // before it. The popover is not shown either: the page loads all the same.
  popover_ = std::make_unique<platform::gtk::GtkPopover>(support::get("desktop"), 304, 310);
  panel_ = std::make_unique<detail::Panel>(*popover_, default_resource_dir(), receiver_,
                                           [this] { loaded_ = true; });
  panel_->update(panel_state("light"));  // the page has not defined dwUpdate yet
  ASSERT_TRUE(iterate_until([this] { return loaded_; }));
  view_ = static_cast<platform::gtk::GtkWebView&>(popover_->web_view()).widget();
  // The early push is neither kept nor replayed, so the page still has its initial text. Whoever
  // owns the panel has to push the state again when the loaded callback comes.
  EXPECT_EQ(js("document.getElementById('project').textContent"), "\"Not tracking\"");
}

TEST_F(PageTest, OnlyTheAgentsOwnPageIsShown) {
  open_panel();
  const std::string own = js("location.href");
  // Two ways out of the page are tried: moving the view itself and opening a second window on a
  // local file. The address read beforehand must still be there afterwards.
  js("location.href = 'https://example.com/'");
  js("window.open('file:///etc/passwd')");
  // A navigation starts after the script that asked for it has returned. Twenty round trips to the
  // page give one that was wrongly let through time to change the address.
  for (int i = 0; i < 20; ++i) settle();
  EXPECT_EQ(js("location.href"), own);
}

// The tooltip the pointer brings up over the element `selector` of `view`:
// where it shows on the screen, once it shows.
std::optional<GdkRectangle> hover(WebKitWebView* view, const std::string& selector) {
  // The centre of the element in the page's own coordinates: a box at x 280 that is 16 wide gives
  // 288. The selector is placed between single quotes in the script, so it must not contain one.
  const auto box = ordered_json::parse(eval_json(
      view,
      "(() => { const r = document.querySelector('" + selector +
          "').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()"));
  int x = 0;
  int y = 0;
  // Page coordinates start at the view's corner and the pointer is moved in root window
  // coordinates, so the view's origin is added to them. This takes one page pixel to be one screen
  // pixel.
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &x, &y);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const Window root = DefaultRootWindow(display);
  // From outside the view, so the move into it is seen.
  XWarpPointer(display, None, root, 0, 0, 0, 0, 0, 0);
  // Xlib buffers requests, and without the flush the pointer might not move before the wait. The
  // condition that is always false simply runs the loop for 0.2 seconds, so GTK handles the
  // pointer's leaving before it comes back.
  XFlush(display);
  iterate_until([] { return false; }, 0.2);
  XWarpPointer(display, None, root, 0, 0, 0, 0, x + box[0].get<int>(), y + box[1].get<int>());
  XFlush(display);
  GtkWidget* tooltip = nullptr;
  iterate_until(
      [&] {
        // A tooltip is a toplevel window of its own, known by its type hint. GTK can keep one
        // around unmapped, so only a mapped one counts. The list belongs to the caller and is
        // freed on each pass; the widgets in it do not.
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
          GtkWidget* w = GTK_WIDGET(l->data);
          if (gtk_window_get_type_hint(GTK_WINDOW(w)) == GDK_WINDOW_TYPE_HINT_TOOLTIP &&
              gtk_widget_get_mapped(w)) {
            tooltip = w;
          }
        }
        g_list_free(all);
        return tooltip != nullptr;
      },
      5);
  if (!tooltip) return std::nullopt;
  // Placed and drawn before it is measured and the picture taken.
  iterate_until([] { return false; }, 0.5);
  GdkWindow* w = gtk_widget_get_window(tooltip);
  // Width and height come from the window itself, while its position has to be asked for in root
  // coordinates, so that the result can be compared with screen_of() and joined with extents().
  GdkRectangle r{0, 0, gdk_window_get_width(w), gdk_window_get_height(w)};
  gdk_window_get_origin(w, &r.x, &r.y);
  return r;
}

// The screen around `area` as a PNG, tooltips and all.
void save_screen(GdkRectangle area, const fs::path& png) {
  // The picture is taken from the root window because a tooltip is a separate toplevel, which a
  // snapshot of the web view would not contain.
  GdkWindow* root = gdk_get_default_root_window();
  const int margin = 16;
  const int x = std::max(0, area.x - margin);
  const int y = std::max(0, area.y - margin);
  // The margin is cut at the edges of the root window, since the area must lie within it. With a
  // root 1280 wide and an area at x 1000 that is 304 wide, x becomes 984 and the width the smaller
  // of 296 and 336, so 296.
  const int w = std::min(gdk_window_get_width(root) - x, area.width + 2 * margin);
  const int h = std::min(gdk_window_get_height(root) - y, area.height + 2 * margin);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, x, y, w, h);
  ASSERT_NE(shot, nullptr);
  // The screenshot directory may not exist yet, and the PNG writer does not create it.
  fs::create_directories(png.parent_path());
  EXPECT_TRUE(gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr));
  g_object_unref(shot);
}

// The monitor that holds the window, not the whole root: with several monitors a tooltip could be
// within the root and still be partly on a neighbour. The window must be realized, as its GDK
// window is what is looked up.
GdkRectangle screen_of(GtkWidget* window) {
  GdkRectangle r{};
  gdk_monitor_get_geometry(
      gdk_display_get_monitor_at_window(gdk_display_get_default(), gtk_widget_get_window(window)),
      &r);
  return r;
}

// For failure messages only, in the form "304x310 at 976,0".
std::string text(GdkRectangle r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height) + " at " + std::to_string(r.x) +
         "," + std::to_string(r.y);
}

// Touching edges count as inside: on a screen 1280 wide a tooltip at x 1180 may be 100 wide, since
// 1280 <= 1280, but not 101.
bool inside(GdkRectangle inner, GdkRectangle outer) {
  return inner.x >= outer.x && inner.y >= outer.y &&
         inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

// The window with the frame a window manager puts around it, in root coordinates. Measuring only
// the content would place the settings window too far to the right and leave the frame out of the
// pictures.
GdkRectangle extents(GtkWidget* window) {
  GdkRectangle r{};
  gdk_window_get_frame_extents(gtk_widget_get_window(window), &r);
  return r;
}

constexpr const char* kLongPath =
    "/home/ada/Projects/clients/northwind-traders-international/services/"
    "billing-and-invoicing-backend/api";

// Tooltips in the panel at the screen's corner (the More button at its
// edge, a long folder path) and in the settings window stay on the screen.
TEST_F(PageTest, TooltipsStayOnTheScreen) {
  for (const std::string theme : {"dark", "light"}) {
    SCOPED_TRACE(theme);
    open_panel();
    auto state = panel_state(theme);
    state["folders"] = {kLongPath, "/home/ada/code"};
    // Runs parallel to "folders": entry i is the short form of folder i, so both lists need the
    // same length and order.
    state["folders_shown"] = {
        "~/Projects/clients/northwind-traders-international/services/"
        "billing-and-invoicing-backend/api",
        "~/code"};
    panel_->update(state);
    settle();
    // Each file name prefix ends in a dash, and the theme is appended to it, so the two selectors
    // and two themes give four pictures.
    struct Hover {
      const char* selector;
      const char* shot;
    } hovers[] = {{"#more", "menubar_panel-more-tooltip-"},
                  {"#folders li", "menubar_panel-path-tooltip-"}};
    for (const auto& h : hovers) {
      SCOPED_TRACE(h.selector);
      const auto tip = hover(view_, h.selector);
      ASSERT_TRUE(tip.has_value()) << "no tooltip shown";
      EXPECT_TRUE(inside(*tip, screen_of(popover_->window())))
          << text(*tip) << " on " << text(screen_of(popover_->window()));
      GdkRectangle both{};
      const GdkRectangle panel = extents(popover_->window());
      // The smallest rectangle around panel and tooltip, so the saved picture shows where the
      // tooltip sits relative to the panel.
      gdk_rectangle_union(&panel, &*tip, &both);
      save_screen(both, kShots / (std::string(h.shot) + theme + ".png"));
    }
    popover_.reset();
    panel_.reset();
    // Without this the next round's open_panel() would find loaded_ still true and go on before
    // the new page is there.
    loaded_ = false;
  }

  open_settings();
  auto state = settings_state("dark");
  state["folders"][0]["path"] = kLongPath;
  settings_->update(state);
  settle();
  // At the screen's right edge.
  auto* window = static_cast<platform::gtk::GtkPageWindow&>(settings_->window()).window();
  const GdkRectangle screen = screen_of(window);
  // The window's right edge is put on the screen's: for a screen 1280 wide and a window 360 wide,
  // x is 920. The position is a request that is carried out later, so the loop runs for up to two
  // seconds before the pointer moves.
  gtk_window_move(GTK_WINDOW(window), screen.x + screen.width - extents(window).width, screen.y);
  iterate_until([&] { return extents(window).x + extents(window).width == screen.width; }, 2);
  const auto tip = hover(view_, "#folders li .info");
  ASSERT_TRUE(tip.has_value()) << "no tooltip shown";
  EXPECT_TRUE(inside(*tip, screen_of(window))) << text(*tip) << " on " << text(screen_of(window));
  GdkRectangle both{};
  const GdkRectangle area = extents(window);
  gdk_rectangle_union(&area, &*tip, &both);
  save_screen(both, kShots / "settings_panel-path-tooltip-dark.png");
}

// A click of the first button on the element `selector`, as the user makes
// it (script clicks are not the user's).
void click(WebKitWebView* view, const std::string& selector) {
  // The events are built by hand and given to GTK, so WebKit takes them for the user's input,
  // which a click() from a script is not. The coordinates are relative to the view's window, so
  // unlike in hover() no screen origin is added.
  const auto at = ordered_json::parse(eval_json(
      view,
      "(() => { const r = document.querySelector('" + selector +
          "').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()"));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(view));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    // The event owns a reference to its window and gdk_event_free() drops it. Without the extra
    // reference here the view's window would lose one with every event.
    e->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(view))));
    e->button.send_event = TRUE;
    e->button.time = GDK_CURRENT_TIME;
    e->button.x = at[0].get<double>();
    e->button.y = at[1].get<double>();
    e->button.button = 1;
    // The state describes the buttons just before the event: none are held at the press, the first
    // one is held at the release.
    e->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
    gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
    gtk_main_do_event(e);
    gdk_event_free(e);
    // The page lives in another process; running the loop between press and release lets each
    // event reach it in turn.
    iterate_until([] { return false; }, 0.05);
  }
}

// A link the user follows to the web goes to the program's opener, whose
// failure is logged; a link elsewhere is refused.
TEST_F(PageTest, LinksTheUserFollowsGoToTheOpener) {
  // The opener records what it is given and fails with this text, so one click shows both that the
  // link was handed over and that the failure is logged.
  auto opener = std::make_shared<testing::FakeUrlOpener>();
  opener->fail = "no application opens it";
  popover_ = std::make_unique<platform::gtk::GtkPopover>(support::get("desktop"), 304, 310, opener);
  auto& web = static_cast<platform::gtk::GtkWebView&>(popover_->web_view());
  // The page here is a bare pair of links, so there is no Panel to report the load and the handler
  // is set on the view directly, before load_html() starts it.
  web.set_handlers({.on_load_finished = [this] { loaded_ = true; }});
  web.load_html(R"(<a id="web" href="http://127.0.0.1:4380/dashboard">web</a>
                   <a id="file" href="file:///etc/passwd">file</a>)",
                default_resource_dir());
  popover_->show(std::nullopt);
  ASSERT_TRUE(iterate_until([this] { return loaded_; }));
  view_ = web.widget();
  testing::CapturedLog log;
  // The refused link is clicked first. If it were passed on, it would be in the opener's list by
  // the time the web link arrives, and the comparison with a list of exactly one entry would fail.
  click(view_, "#file");
  click(view_, "#web");
  ASSERT_TRUE(iterate_until([&] { return !opener->opened.empty(); }, 10));
  // A few more round trips after the first opening, so that a late second one would still be seen.
  for (int i = 0; i < 5; ++i) settle();
  EXPECT_EQ(opener->opened, std::vector<std::string>{"http://127.0.0.1:4380/dashboard"});
  EXPECT_EQ(log.count("desktop", spdlog::level::err,
                      "Could not open http://127.0.0.1:4380/dashboard: no application opens it"),
            1u);
}

TEST_F(PageTest, SettingsShowsStateAndPostsEveryAction) {
  open_settings();
  settings_->update(settings_state("light"));
  settle();
  EXPECT_EQ(js("document.querySelectorAll('#folders li').length"), "3");
  EXPECT_EQ(js("document.querySelectorAll('#folders li.off').length"), "1");
  // An input's value is text in the DOM, so the number 10 comes back in quotes.
  EXPECT_EQ(js("document.getElementById('idle').value"), "\"10\"");
  EXPECT_EQ(js("document.getElementById('install').classList.contains('hidden')"), "false");
  EXPECT_EQ(js("document.getElementById('email').textContent"), "\"ada@example.com\"");
  ASSERT_TRUE(testing::save_snapshot(view_, kShots / "settings_panel-light.png"));

  // Unlike in the panel test, `script` is the whole script. The indexes are zero-based positions
  // in the three pushed folders. Setting an input's value from a script fires no event, so the
  // idle case dispatches the change event itself.
  struct Click {
    const char* script;
    const char* action;
  } clicks[] = {
      {"document.getElementById('add-folder').click()", "settings:add_folder"},
      {"document.querySelectorAll('#folders .rm')[2].click()", "settings:rm_folder:2"},
      {"document.querySelectorAll('#folders .switch')[1].click()", "settings:toggle_folder:1"},
      {"document.getElementById('startup').click()", "settings:toggle_startup"},
      {"document.getElementById('check').click()", "settings:check_now"},
      {"document.getElementById('install').click()", "settings:install_update"},
      {"document.getElementById('dashboard').click()", "settings:dashboard"},
      {"document.getElementById('signout').click()", "settings:signout"},
      {"document.querySelector('[data-theme-choice=dark]').click()", "settings:theme:dark"},
      {"(() => { const i = document.getElementById('idle'); i.value = 25;"
       " i.dispatchEvent(new Event('change')); })()",
       "settings:idle_timeout:25"},
  };
  for (const auto& c : clicks) {
    posted_.clear();
    js(c.script);
    settle();
    EXPECT_TRUE(has_posted(c.action)) << c.action;
  }
  auto state = settings_state("dark");
  // The cancel button belongs to a check in progress, so that state is pushed before it is
  // clicked.
  state["update_state"] = "checking";
  settings_->update(state);
  settle();
  posted_.clear();
  js("document.getElementById('cancel').click()");
  settle();
  EXPECT_TRUE(has_posted("settings:cancel_check"));

  // The progress travels inside the state text, after the colon: "downloading:42" is shown as 42%.
  state["update_state"] = "downloading:42";
  settings_->update(state);
  settle();
  EXPECT_EQ(js("document.getElementById('update-detail').textContent"), "\"42%\"");
  EXPECT_EQ(js("getComputedStyle(document.body).backgroundColor"), "\"rgb(25, 25, 29)\"");
  // A copy the system's package manager installed: announced, no install button.
  state["update_state"] = "package_manager";
  // The page shows this note word for word as the update's detail, while the title is still made
  // from latest_version.
  state["update_note"] =
      "This copy of Pemberlux was installed with the system's package manager: "
      "install the new version with it.";
  settings_->update(state);
  settle();
  EXPECT_EQ(js("document.getElementById('update-title').textContent"),
            "\"Pemberlux 3.3.0 is available\"");
  EXPECT_EQ(js("document.getElementById('update-detail').textContent"),
            "\"" + state["update_note"].get<std::string>() + "\"");
  EXPECT_EQ(js("document.getElementById('install').classList.contains('hidden')"), "true");
  ASSERT_TRUE(testing::save_snapshot(view_, kShots / "settings_panel-package-manager-dark.png"));
  state["update_state"] = "available";
  settings_->update(state);
  settle();
  ASSERT_TRUE(testing::save_snapshot(view_, kShots / "settings_panel-dark.png"));
}

// A window and the popover map only once their page has loaded, so they
// never show a blank frame; then they report their first paint.
TEST_F(PageTest, WindowsShowOnlyOnceTheirPageHasLoaded) {
  platform::gtk::GtkPageWindow window(support::get("desktop"), {"page", 360, 620, 360, 340, true});
  bool loaded = false;
  platform::WebViewHandlers h;
  // The handlers and the paint callback are set before load_page(), so neither signal can come
  // before there is someone to hear it.
  h.on_load_finished = [&] { loaded = true; };
  window.web_view().set_handlers(h);
  bool painted = false;
  window.set_on_painted([&] { painted = true; });
  ASSERT_TRUE(detail::load_page(window.web_view(), default_resource_dir(), SETTINGS_PAGE,
                                detail::PageLog::settings));
  window.present();
  // Two different questions: GTK's flag says whether the widget is really shown, is_visible()
  // whether the window has been asked for. Until the page has loaded they disagree, and a caller
  // must not take is_visible() as proof that something is on the screen.
  EXPECT_FALSE(gtk_widget_get_visible(window.window()));
  EXPECT_TRUE(window.is_visible());  // asked for: counts as shown
  ASSERT_TRUE(iterate_until([&] { return painted; }));
  // Loading has to come before the first paint; a paint without it would be the blank frame.
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(gtk_widget_get_visible(window.window()));
  window.hide();
  window.present();  // loaded: at once
  EXPECT_TRUE(gtk_widget_get_visible(window.window()));
  window.hide();

  platform::gtk::GtkPopover popover(support::get("desktop"), 304, 310);
  bool popover_painted = false;
  popover.set_on_painted([&] { popover_painted = true; });
  detail::Panel panel(popover, default_resource_dir(), receiver_, [] {});
  popover.show(std::nullopt);
  EXPECT_FALSE(gtk_widget_get_visible(popover.window()));
  EXPECT_TRUE(popover.is_shown());
  ASSERT_TRUE(iterate_until([&] { return popover_painted; }));
  EXPECT_TRUE(gtk_widget_get_visible(popover.window()));
  popover.close();

  // A window whose page is missing has nothing to wait for.
  platform::gtk::GtkPageWindow empty(support::get("desktop"), {"empty", 200, 200, 200, 200, true});
  // No load was started, so no finished load will ever come. Waiting for one would keep this
  // window hidden for good, and present() shows it at once.
  empty.present();
  EXPECT_TRUE(gtk_widget_get_visible(empty.window()));
}

// The usual settings (three folders, an update on offer, signed in) fit the
// window's first size: the Account card and its buttons are in view.
TEST_F(PageTest, SettingsFitTheWindowWithThreeFolders) {
  open_settings();
  for (const char* theme : {"light", "dark"}) {
    settings_->update(settings_state(theme));
    settle();
    // Pins the height the fit is measured against; in a taller view the checks below would pass
    // too easily.
    EXPECT_EQ(js("window.innerHeight"), "620");
    // The scroll height is the height of the whole content. If it is no more than the view's,
    // there is nothing to scroll; the value is printed on failure to show by how much it is too
    // tall.
    EXPECT_EQ(js("document.scrollingElement.scrollHeight <= window.innerHeight"), "true")
        << js("document.scrollingElement.scrollHeight");
    for (const char* id : {"signout", "dashboard", "email"}) {
      EXPECT_EQ(js(std::string("document.getElementById('") + id +
                   "').getBoundingClientRect().bottom <= window.innerHeight"),
                "true")
          << id;
    }
    ASSERT_TRUE(testing::save_snapshot(
        view_, kShots / (std::string("settings_panel-fit-") + theme + ".png")));
  }
  // Paths are shown from the home folder; the whole path is the tooltip.
  auto state = settings_state("light");
  // When present, "shown" replaces the path in the row, and "path" stays the source of the
  // tooltip.
  state["folders"][0]["shown"] = "~/code";
  state["update_state"] = "check_failed";
  state["update_error"] = "Could not resolve host";
  state["last_checked_ago"] = "2h ago";
  state["startup_error"] = "Only an installed copy of Pemberlux can start at login.";
  state["open_error"] = "The dashboard could not be opened: no application opens it";
  settings_->update(state);
  settle();
  EXPECT_EQ(js("document.querySelector('#folders .path').textContent"), "\"~/code\"");
  // The tooltip text may hold zero-width spaces, which are invisible but would make the comparison
  // fail, so they are taken out first. The C++ literal already turns the escape into the
  // character, and the regular expression matches it as such.
  EXPECT_EQ(js("document.querySelector('#folders .info').title.replace(/\u200b/g, '')"),
            "\"/home/ada/code\"");
  EXPECT_EQ(js("document.getElementById('update-detail').textContent"),
            "\"Check failed: Could not resolve host \u00b7 last checked 2h ago\"");
  // After a failed check the button stays available, so the user can try again.
  EXPECT_EQ(js("document.getElementById('check').classList.contains('hidden')"), "false");
  EXPECT_EQ(js("document.getElementById('startup-error').textContent"),
            "\"Only an installed copy of Pemberlux can start at login.\"");
  ASSERT_TRUE(testing::save_snapshot(view_, kShots / "settings_panel-failures.png"));
}

// The panel shows folders from the home folder and says what failed.
TEST_F(PageTest, PanelShowsShortPathsAndFailures) {
  open_panel();
  auto state = panel_state("dark");
  state["folders_shown"] = {"~/code", "~/Projects/clients"};
  state["open_error"] = "The dashboard could not be opened: no application opens it";
  state["startup_error"] = "Only an installed copy of Pemberlux can start at login.";
  panel_->update(state);
  settle();
  EXPECT_EQ(js("[...document.querySelectorAll('#folders .path')].map(e => e.textContent)"),
            "[\"~/code\",\"~/Projects/clients\"]");
  EXPECT_EQ(js("document.getElementById('open-error').classList.contains('hidden')"), "false");
  // The startup error is in the menu behind the More button. Its text could be read while the menu
  // is closed, but the snapshot needs it open.
  js("document.getElementById('more').click()");
  settle();
  EXPECT_EQ(js("document.getElementById('m-startup-error').textContent"),
            "\"Only an installed copy of Pemberlux can start at login.\"");
  settle();
  ASSERT_TRUE(testing::save_snapshot(view_, kShots / "menubar_panel-failures-dark.png"));
}

// The chooser is a modal child of the window in use, opens in the home
// folder and is titled without the prompt's colon; a fixed-size window
// offers no maximise.
TEST_F(PageTest, FolderChooserBelongsToItsWindowAndFixedWindowsDoNotMaximise) {
  platform::gtk::GtkPageWindow window(support::get("desktop"),
                                      {"fixed", 520, 602, 520, 602, false});
  window.present();
  // The X window, and with it the property read below, exists only once the widget is realized.
  ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_realized(window.window()); }));

  Display* x = GDK_WINDOW_XDISPLAY(gtk_widget_get_window(window.window()));
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The window manager learns from this property which functions a window offers. Xlib returns
  // 32-bit items as an array of unsigned long, whatever the size of that type, hence the cast
  // below. A missing property leaves `data` null. In the first item bit 0 says that the functions
  // are given; in the second bit 4 is maximise and bit 5 is close.
  XGetWindowProperty(x, GDK_WINDOW_XID(gtk_widget_get_window(window.window())),
                     XInternAtom(x, "_MOTIF_WM_HINTS", False), 0, 5, False, AnyPropertyType, &type,
                     &format, &count, &after, &data);
  ASSERT_NE(data, nullptr);
  ASSERT_GE(count, 2u);
  const auto* hints = reinterpret_cast<unsigned long*>(data);
  EXPECT_TRUE(hints[0] & 1) << "functions given";
  EXPECT_FALSE(hints[1] & (1 << 4)) << "no maximise";
  EXPECT_TRUE(hints[1] & (1 << 5)) << "close";
  XFree(data);

  // Filled in by the timer while choose_folder() blocks, and read after it returns.
  struct Seen {
    GtkWindow* parent = nullptr;
    bool modal = false;
    std::string title;
    std::string folder;
    int polls = 0;
  } seen;
  // choose_folder() returns only when the dialog is answered but keeps the main loop running
  // meanwhile. A timer is therefore the way to look at the dialog and to close it.
  const guint inspect = g_timeout_add(
      200,
      [](gpointer data) -> gboolean {
        auto* seen = static_cast<Seen*>(data);
        GList* all = gtk_window_list_toplevels();
        GtkWidget* dialog = nullptr;
        for (GList* l = all; l; l = l->next) {
          if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            dialog = GTK_WIDGET(l->data);
        }
        g_list_free(all);
        if (!dialog) return G_SOURCE_CONTINUE;
        // The returned string is the caller's to free and is null while the folder is unknown.
        // Polling stops after 50 tries at 200 ms, about ten seconds, well within the chooser's
        // limit of twenty, so an empty folder ends in a failed comparison and not in a timeout.
        gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
        seen->folder = folder ? folder : "";
        g_free(folder);
        // The folder is read in the background: ask again until it is there.
        if (seen->folder.empty() && ++seen->polls < 50) return G_SOURCE_CONTINUE;
        seen->parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
        seen->modal = gtk_window_get_modal(GTK_WINDOW(dialog));
        seen->title = gtk_window_get_title(GTK_WINDOW(dialog));
        // Answers the dialog as its Cancel button would, which ends the blocking call.
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        return G_SOURCE_REMOVE;
      },
      &seen);
  const auto choice = desktop_->folder_chooser()->choose_folder(
      "Select a folder for Pemberlux to watch:", std::chrono::seconds(20));
  // The timer removes itself once it has seen the dialog, and its id must not be removed again. If
  // it never saw one it is still active and has to go, as it points to `seen` on this stack frame.
  if (!seen.parent && seen.title.empty()) g_source_remove(inspect);
  EXPECT_FALSE(choice.path.has_value());
  // Cancelling is not a failure: there is neither a path nor an error text.
  EXPECT_EQ(choice.error, "");
  EXPECT_EQ(seen.parent, GTK_WINDOW(window.window()));
  EXPECT_TRUE(seen.modal);
  EXPECT_EQ(seen.title, "Select a folder for Pemberlux to watch");
  EXPECT_EQ(seen.folder, g_get_home_dir());
}

// Keys as the user types them, delivered to the window with the focus.
void press(GtkWidget* window, guint keyval, GdkModifierType mods = GdkModifierType(0)) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  // Finds a physical key that produces the symbol in the current layout. If there is none, n is 0
  // and the event goes out with key code 0 and only its symbol. GDK allocates the array, so it is
  // freed at the end.
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    e->key.send_event = TRUE;
    e->key.time = GDK_CURRENT_TIME;
    e->key.state = mods;
    e->key.keyval = keyval;
    e->key.hardware_keycode = n > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
    gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
  g_free(keys);
}

// A folder typed into the chooser's location bar is the one chosen.
TEST_F(PageTest, FolderChooserTakesATypedPath) {
  testing::ScratchDir scratch;
  // The space in the name shows that the path is taken as typed, without being split or escaped.
  const fs::path typed = scratch.path() / "typed folder";
  fs::create_directories(typed);
  // Shared with the timer below. `done` means that the timer has removed itself, either after
  // pressing Enter or after giving up; `polls` counts only the ticks without a dialog.
  struct Typing {
    std::string path;
    int step = 0;
    int polls = 0;
    bool done = false;
  } typing{typed.string()};
  const guint typist = g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Typing*>(data);
        GList* all = gtk_window_list_toplevels();
        GtkWidget* dialog = nullptr;
        for (GList* l = all; l; l = l->next) {
          if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
            dialog = GTK_WIDGET(l->data);
        }
        g_list_free(all);
        if (!dialog) {
          // Gives up after 100 ticks of 100 ms, ten seconds. The chooser then ends by its own
          // limit and the checks on its answer fail.
          t->done = ++t->polls >= 100;
          return t->done ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        }
        // One step a tick, as a person would: open the location bar, type
        // the path, press Enter.
        if (t->step == 0) {
          press(dialog, GDK_KEY_l, GDK_CONTROL_MASK);
        } else if (t->step == 1) {
          // Types byte by byte, which is right only for ASCII paths: a character of several bytes
          // in UTF-8 would become several wrong keys.
          for (const char c : t->path) press(dialog, gdk_unicode_to_keyval(c));
        } else {
          press(dialog, GDK_KEY_Return);
          t->done = true;
          return G_SOURCE_REMOVE;
        }
        ++t->step;
        return G_SOURCE_CONTINUE;
      },
      &typing);
  const auto choice = desktop_->folder_chooser()->choose_folder(
      "Select a folder for Pemberlux to watch:", std::chrono::seconds(20));
  // Runs only if the dialog closed before the typing was finished; the timer must not outlive
  // `typing`.
  if (!typing.done) g_source_remove(typist);
  EXPECT_EQ(choice.error, "");
  ASSERT_TRUE(choice.path.has_value());
  EXPECT_EQ(*choice.path, typed.string());
}

TEST(GtkLoop, AFailureInACallbackEndsTheLoopAndIsThrownFromRun) {
  auto* desktop = testing::test_desktop();
  if (!desktop) GTEST_SKIP() << "no display for GTK";
  auto& loop = desktop->main_loop();
  bool later = false;
  // The callback runs from within GLib's C code, which an exception cannot usefully cross. The
  // loop has to hold on to the failure, stop, and throw it from run().
  loop.post([] { throw std::runtime_error("tick failed"); });
  const auto timer = loop.add_timer(30, false, [&] { later = true; });  // the loop ends first
  // The inner catch checks the message and throws again, because EXPECT_THROW only looks at the
  // type and must still see the exception.
  EXPECT_THROW(
      {
        try {
          loop.run();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "tick failed");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_FALSE(later);
  // The timer holds a reference to `later` and the loop is the shared desktop's, so it must not
  // fire during the next run() or after this test.
  loop.remove_timer(timer);
  // The failure is handed on once; the loop runs again afterwards.
  loop.post([&] { loop.quit(); });
  EXPECT_NO_THROW(loop.run());
}

}  // namespace
}  // namespace pemberlux::desktop
