// The report page in a real WebKitGTK window of the report's size, fed by
// the figures of a seeded store as the page asks for them: the ranges, the
// sorting, the empty state, names shown as text, light and dark. PNG
// snapshots are saved for a person to look at.
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/desktop/web_panels.h"
#include "agent/tracking/report_data.h"
#include "tests/platform/gtk/gtk_test_support.h"
#include "tests/support/report_fixture.h"
#include "tests/support/temp_home.h"

namespace pemberlux::tracking {
namespace {

namespace fs = std::filesystem;
using support::ordered_json;
using testing::eval_json;
using testing::iterate_until;

// Stands in for the agent behind the report page: the page posts text messages, receive() records
// them and answers a request for a period with figures from the seeded store, and push() hands
// those to the page with the theme. Messages and answers travel only while the main context turns,
// which js() and settle() do, so a check on new figures follows a settle(). The day and the time
// zone are pinned, which lets the tests spell out exact dates. Each theme gets its own window, and
// posted_ and loaded_ must be cleared before open() is called again.
const fs::path kShots = PEMBERLUX_SCREENSHOT_DIR;
// Passed wherever a current day is needed, so the expected ranges and labels do not depend on when
// the test runs. It is a Tuesday.
const Date kToday = *parse_date("2026-03-10");

class ReportPageTest : public testing::HomeTest {
 protected:
  // The member tz_ has set TZ by now; tzset makes the C library take it up before the month is
  // seeded.
  void SetUp() override {
    ::tzset();
    desktop_ = testing::test_desktop();
    if (!desktop_) GTEST_SKIP() << "no display for GTK";
    testing::seed_report_month(testing::home_store(), kToday);
  }
  // The window goes first, as its handlers hold this fixture. The zone override ends before tzset,
  // which then reads the environment without it.
  void TearDown() override {
    window_.reset();
    tz_.reset();
    ::tzset();
  }

  // Opens the page; it asks for its first period itself.
  void open(const std::string& theme) {
    // Set before the page loads, because receive() may answer the page's first message while
    // open() is still waiting.
    theme_ = theme;
    window_ = desktop_->make_window({.title = "pemberlux \u00b7 Report",
                                     .width = 760,
                                     .height = 560,
                                     .min_width = 560,
                                     .min_height = 400});
    auto& web = window_->web_view();
    // The handlers are in place before load_html, or the page's "report:ready" could be missed and
    // the wait below would run out.
    web.set_handlers({.on_message = [this](const std::string& body) { receive(body); },
                      .on_load_finished = [this] { loaded_ = true; }});
    const fs::path page = desktop::default_resource_dir() / "report.html";
    web.load_html(testing::slurp(page), page.parent_path());
    window_->present();
    // The pointer away from the window, so no tooltip shows unasked.
    GdkDisplay* display = gdk_display_get_default();
    gdk_device_warp(gdk_seat_get_pointer(gdk_display_get_default_seat(display)),
                    gdk_display_get_default_screen(display), 0, 0);
    ASSERT_TRUE(iterate_until([this] { return loaded_ && has_posted("report:ready"); }));
    view_ = static_cast<platform::gtk::GtkWebView&>(web).widget();
    settle();
  }

  // As the agent answers: the figures of the period asked for, with the theme.
  void receive(const std::string& body) {
    posted_.push_back(body);
    // Seven days with both ends counted: 10 March less six days gives 4 to 10 March. This is the
    // answer to "report:ready".
    Range range{Date(std::chrono::sys_days(kToday) - std::chrono::days(6)), kToday};
    if (body.starts_with("report:range:")) {
      // The prefix is 13 characters long, so in "report:range:2026-02-09:2026-03-10" the first
      // date starts at 13, the colon is at 23 and the second date starts at 24.
      range = Range{*parse_date(body.substr(13, 10)), *parse_date(body.substr(24, 10))};
    } else if (body != "report:ready") {
      // Other messages, such as the export request, are recorded but get no answer from here.
      return;
    }
    push(window_figures(testing::home_store(), range, kToday));
  }
  // Takes the figures by value, since it adds the theme to them before sending.
  void push(ordered_json figures) {
    figures["theme"] = theme_;
    window_->web_view().evaluate_script(desktop::update_call(figures));
  }

  // Looks for the exact text among all messages since posted_ was last cleared, so an earlier
  // equal message counts as well.
  bool has_posted(const std::string& a) const {
    return std::find(posted_.begin(), posted_.end(), a) != posted_.end();
  }
  std::string js(const std::string& script) { return eval_json(view_, script); }
  // Each round trip turns the main context until the page answers, which gives posted messages and
  // the figures sent back a chance to arrive. It waits for no particular state.
  void settle() {
    for (int i = 0; i < 3; ++i) js("1");
  }
  // The selector is put inside a double-quoted script string, so attribute values are written
  // without quotes, as in [data-preset=last30].
  void click(const std::string& selector) {
    js("document.querySelector(\"" + selector + "\").click()");
    settle();
  }
  void shot(const std::string& name) {
    ASSERT_TRUE(testing::save_snapshot(view_, kShots / ("report-" + name + "-" + theme_ + ".png")));
  }
  // No two labels of the chart `id` overlap, and each lies inside the window.
  void expect_no_overlap(const std::string& id) {
    // The script gives 'none' or names the offending labels, so a failure says which they were.
    // Labels of zero width are left out, and up to half a pixel of overlap is allowed: one ending
    // at 100.3 beside one starting at 100 passes. The window check looks at the left and right
    // edges only.
    EXPECT_EQ(
        js("(() => { const t = [...document.querySelectorAll('#" + id +
           " text')].filter(e => e.getBoundingClientRect().width > 0);"
           " const r = t.map(e => e.getBoundingClientRect());"
           " for (let i = 0; i < r.length; i++) for (let j = i + 1; j < r.length; j++) {"
           " const a = r[i], b = r[j];"
           " if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5"
           " && b.top < a.bottom - 0.5) return t[i].textContent + ' on ' + t[j].textContent; }"
           " const out = t.find(e => e.getBoundingClientRect().left < 0 ||"
           " e.getBoundingClientRect().right > window.innerWidth);"
           " return out ? out.textContent + ' outside' : 'none'; })()"),
        "\"none\"")
        << id;
  }
  std::string bar_labels() {
    return js(
        "[...document.querySelectorAll('#per-day text[text-anchor=middle]')]"
        ".map(t => t.textContent).join(' ')");
  }

  // Built with the fixture, before SetUp runs; optional so that TearDown can end it early.
  std::optional<testing::ScopedEnv> tz_{std::in_place, "TZ", "Europe/Berlin"};
  platform::gtk::GtkDesktop* desktop_ = nullptr;
  std::unique_ptr<platform::Window> window_;
  // Borrowed from window_, so it is good only until that window is reset; open() sets it anew.
  WebKitWebView* view_ = nullptr;
  bool loaded_ = false;
  std::string theme_;
  std::vector<std::string> posted_;
};

TEST_F(ReportPageTest, RangesOfASeededMonthInBothThemes) {
  for (const std::string theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    // Left over from the first theme, these would satisfy the wait in open() before the second
    // page had loaded.
    posted_.clear();
    loaded_ = false;
    open(theme);
    EXPECT_EQ(js("getComputedStyle(document.body).backgroundColor"),
              theme == "dark" ? "\"rgb(25, 25, 29)\"" : "\"rgb(247, 247, 249)\"");
    // The last seven days, answered to the page's first word.
    EXPECT_EQ(js("document.getElementById('range-label').textContent"), "\"4 – 10 Mar 2026\"");
    EXPECT_EQ(bar_labels(), "\"Wed 4 Thu 5 Fri 6 Sat 7 Sun 8 Mon 9 Tue 10\"");
    EXPECT_EQ(js("document.querySelector('[data-preset=last7]').classList.contains('selected')"),
              "true");
    EXPECT_EQ(js("document.getElementById('next').disabled"), "true");
    expect_no_overlap("per-day");
    expect_no_overlap("focus");
    expect_no_overlap("heatmap");
    shot("last7");

    // A name with markup is text, and no script of it runs.
    EXPECT_EQ(js("[...document.querySelectorAll('#projects td.name .text')].some("
                 "e => e.textContent === \"<script>alert('x')</script>\")"),
              "true");
    EXPECT_EQ(js("[...document.querySelectorAll('#projects td.name .text')].some("
                 "e => e.textContent === 'Zürich Kartendienst ☕')"),
              "true");
    // The count would rise if the project name with markup had become a script element.
    EXPECT_EQ(js("document.scripts.length"), "2");
    // Only billing-service has amounts: the column shows.
    EXPECT_EQ(js("document.getElementById('projects').classList.contains('no-amount')"), "false");

    // Each project keeps its colour in the month.
    const std::string colours =
        "Object.fromEntries([...document.querySelectorAll('#projects td.name')].map("
        "td => [td.textContent, td.querySelector('.swatch').className]))";
    // Maps each project's name to its swatch class. The week's names are looked up in the month,
    // which may list more projects.
    const auto week_colours = ordered_json::parse(js(colours));
    click("[data-preset=last30]");
    EXPECT_TRUE(has_posted("report:range:2026-02-09:2026-03-10"));
    settle();
    EXPECT_EQ(js("document.getElementById('range-label').textContent"), "\"9 Feb – 10 Mar 2026\"");
    // 9 to 28 February is 20 days and 1 to 10 March is 10, so 30 in all; the empty day has its
    // band too.
    EXPECT_EQ(js("document.querySelectorAll('#per-day .band').length"), "30");
    const auto month_colours = ordered_json::parse(js(colours));
    for (const auto& [name, cls] : week_colours.items())
      EXPECT_EQ(month_colours[name], cls) << name;
    // The empty day has no bar and no focus point.
    EXPECT_EQ(js("document.querySelectorAll('#per-day g.stack:not([clip-path])').length"), "1");
    expect_no_overlap("per-day");
    expect_no_overlap("focus");
    shot("last30");
    // A snapshot takes in the visible region only, so the lower part of the report needs a scroll
    // and a picture of its own.
    js("window.scrollTo(0, document.body.scrollHeight)");
    settle();
    shot("last30-lower");
    js("window.scrollTo(0, 0)");

    // A day's tooltip: the day's total and its projects.
    js("(() => { const b = document.querySelectorAll('#per-day .band')[25];"
       " const r = b.getBoundingClientRect();"
       " b.dispatchEvent(new MouseEvent('mousemove', {clientX: r.x + r.width / 2,"
       " clientY: r.y + r.height / 2, bubbles: true})); })()");
    settle();
    EXPECT_EQ(js("document.getElementById('tip').classList.contains('hidden')"), "false");
    // Bands count from zero at 9 February: 19 is 28 February, 20 is 1 March, so 25 is 6 March.
    EXPECT_EQ(js("document.querySelector('#tip .t-head').firstChild.textContent"), "\"Fri 6 Mar\"");
    shot("last30-tooltip");
    js("document.querySelectorAll('#per-day .band')[25].dispatchEvent(new "
       "MouseEvent('mouseleave'))");

    // Sorting by name, then back.
    click("th[data-sort=name]");
    // '<' sorts ahead of letters, so the name with markup leads; the second click turns the order
    // round and Zürich comes first.
    EXPECT_EQ(js("document.querySelector('#projects tbody td.name').textContent"),
              "\"<script>alert('x')</script>\"");
    click("th[data-sort=name]");
    EXPECT_EQ(js("document.querySelector('#projects tbody td.name').textContent"),
              "\"Zürich Kartendienst ☕\"");

    // Today, per hour; the month and the one before it.
    click("[data-preset=today]");
    EXPECT_TRUE(has_posted("report:range:2026-03-10:2026-03-10"));
    settle();
    EXPECT_EQ(js("document.getElementById('per-day-title').textContent"), "\"Time per hour\"");
    EXPECT_EQ(js("document.querySelectorAll('#per-day .band').length"), "24");
    expect_no_overlap("per-day");
    shot("today");
    click("[data-preset=month]");
    EXPECT_TRUE(has_posted("report:range:2026-03-01:2026-03-31"));
    click("#prev");
    // Going back from a month gives the whole calendar month before it, 1 to 28 February, not a
    // shift by 31 days.
    EXPECT_TRUE(has_posted("report:range:2026-02-01:2026-02-28"));
    settle();
    EXPECT_EQ(js("document.getElementById('next').disabled"), "false");
    click("[data-preset=week]");
    // A week runs from Monday to Sunday, so it reaches past today, 10 March. Back and then forward
    // ends on this same week, which the export below relies on.
    EXPECT_TRUE(has_posted("report:range:2026-03-09:2026-03-15"));
    click("#prev");
    EXPECT_TRUE(has_posted("report:range:2026-03-02:2026-03-08"));
    click("#next");
    settle();
    expect_no_overlap("per-day");
    shot("week");

    // Export asks the agent; its answer shows briefly.
    posted_.clear();
    click("#export");
    EXPECT_TRUE(has_posted("report:export_csv:2026-03-09:2026-03-15"));
    // The test answers the export itself, as receive() does not; the toast is expected to show
    // just the last part of the path.
    window_->web_view().evaluate_script(desktop::update_call(
        {{"export", {{"ok", true}, {"path", "/home/ada/Documents/sessions.csv"}}}}));
    settle();
    EXPECT_EQ(js("document.getElementById('toast').textContent"), "\"Saved sessions.csv\"");
    window_.reset();
  }
}

TEST_F(ReportPageTest, AnEmptyPeriodSaysSoInBothThemes) {
  for (const std::string theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    posted_.clear();
    loaded_ = false;
    open(theme);
    // Pushed without the page having asked: a week in January, well before the seeded days,
    // replaces the seven days that open() brought up.
    push(window_figures(testing::home_store(),
                        Range{*parse_date("2026-01-05"), *parse_date("2026-01-11")}, kToday));
    settle();
    EXPECT_EQ(js("document.getElementById('empty').classList.contains('hidden')"), "false");
    EXPECT_EQ(js("document.getElementById('report').classList.contains('hidden')"), "true");
    EXPECT_EQ(js("document.getElementById('empty-text').textContent.startsWith("
                 "'Nothing was recorded for 5 – 11 Jan 2026.')"),
              "true");
    shot("empty");
    // The button on the empty screen asks for the last 30 days, and receive() answers with seeded
    // figures, so the empty state must go away again.
    click("#empty-last30");
    EXPECT_TRUE(has_posted("report:range:2026-02-09:2026-03-10"));
    settle();
    EXPECT_EQ(js("document.getElementById('empty').classList.contains('hidden')"), "true");
    window_.reset();
  }
}

}  // namespace
}  // namespace pemberlux::tracking
