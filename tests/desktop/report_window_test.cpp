/*
 * Drives the report window through fake desktop parts: the tests post the strings the page would
 * send and read the answers back from the scripts pushed into its view. The fixture fixes the time
 * zone, the clock and a seeded month, so periods and figures come out the same on any day. A test
 * calls build() first, since window() and last_push() need the window that it creates.
 */
#include "agent/desktop/report_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "agent/support/iso_time.h"
#include "agent/tracking/report_data.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_desktop.h"
#include "tests/support/report_fixture.h"
#include "tests/support/temp_home.h"

namespace pemberlux::desktop {
namespace {

namespace fs = std::filesystem;
using support::ordered_json;
using ::testing::HasSubstr;

class ReportWindowTest : public testing::HomeTest {
 protected:
  // The zone variable is already set when the tz_ member is constructed; tzset() makes the C
  // library read it before any local date is worked out.
  void SetUp() override {
    ::tzset();
    fs::create_directories(pages_);
    std::ofstream(pages_ / "report.html") << "<p>report</p>";
    testing::seed_report_month(testing::home_store(), *tracking::parse_date("2026-03-10"));
  }
  void TearDown() override {
    // Reset by hand so that the old zone is back before tzset() runs. Left to the destructor, it
    // would return only after that call, and the C library would keep Berlin for later tests.
    tz_.reset();
    ::tzset();
  }
  ReportWindow& build() {
    // The theme is a callback that reads theme_ when called, so a test can change the member after
    // the window is built.
    win_.emplace(desktop_, pages_,
                 ReportWindow::Services{.store = testing::home_store(),
                                        .clock = clock_.get(),
                                        .theme = [this] { return theme_; }});
    return *win_;
  }
  testing::FakeWindow& window() { return *desktop_.windows.at(0); }
  // Cuts off the guard in front and the closing parenthesis behind, leaving the JSON argument. At
  // least one script must have been pushed, because back() on an empty list is undefined.
  ordered_json last_push() {
    const std::string& s = window().view.scripts.back();
    const std::string head = "window.dwUpdate && window.dwUpdate(";
    EXPECT_TRUE(s.starts_with(head)) << s;
    return ordered_json::parse(s.substr(head.size(), s.size() - head.size() - 1));
  }

  std::optional<testing::ScopedEnv> tz_{std::in_place, "TZ", "Europe/Berlin"};
  fs::path pages_ = home_.path() / "pages";
  // 15:00 UTC is 16:00 in Berlin on this date, so both zones agree that today is 2026-03-10.
  testing::TestClock clock_{*support::parse_iso("2026-03-10T15:00:00Z")};
  testing::FakeDesktop desktop_;
  std::string theme_ = "dark";
  // Declared after the desktop, clock and theme it uses, so it is destroyed before them.
  std::optional<ReportWindow> win_;
  testing::CapturedLog log_;
};

TEST_F(ReportWindowTest, ShowsThePageAndAnswersItsPeriods) {
  auto& win = build();
  EXPECT_EQ(window().layout.title, "pemberlux \u00b7 Report");
  EXPECT_EQ(std::tie(window().layout.width, window().layout.height, window().layout.min_width,
                     window().layout.min_height),
            std::make_tuple(760, 560, 560, 400));
  EXPECT_TRUE(window().layout.resizable);
  EXPECT_TRUE(window().view.loads.empty());  // nothing before the first show
  win.show();
  win.show();
  EXPECT_EQ(window().view.loads.size(), 1u);
  EXPECT_TRUE(win.is_visible());

  // The page's first word: the last seven days, with the theme.
  window().view.post("report:ready");
  auto figures = last_push();
  EXPECT_EQ(figures["from"], "2026-03-04");
  EXPECT_EQ(figures["to"], "2026-03-10");
  EXPECT_EQ(figures["today"], "2026-03-10");
  EXPECT_EQ(figures["theme"], "dark");
  EXPECT_EQ(figures["projects"].size(), 5u);

  // Both ends count: 20 days from 9 to 28 February and 10 in March make 30.
  window().view.post("report:range:2026-02-09:2026-03-10");
  EXPECT_EQ(last_push()["days"].size(), 30u);

  // What the page can never send is dropped with a line in the log.
  const auto pushes = window().view.scripts.size();
  // In turn: a reversed period, a day that February lacks, a missing end, an export without real
  // dates and an unknown word.
  for (const char* bad :
       {"report:range:2026-03-10:2026-03-01", "report:range:2026-02-30:2026-03-01",
        "report:range:x", "report:export_csv:1:2", "nonsense"}) {
    window().view.post(bad);
    EXPECT_TRUE(
        log_.has(spdlog::level::warn, std::string("Report page: unknown action '") + bad + "'"))
        << bad;
  }
  EXPECT_EQ(window().view.scripts.size(), pushes);

  theme_ = "light";
  win.theme_changed();
  // A theme change pushes the theme alone; the figures are not sent again.
  EXPECT_EQ(last_push(), (ordered_json{{"theme", "light"}}));
}

TEST_F(ReportWindowTest, ExportsThePeriodsSessionsToTheChosenFolder) {
  auto& win = build();
  win.show();
  // Cancelled: nothing written, nothing said.
  window().view.post("report:export_csv:2026-03-09:2026-03-10");
  EXPECT_EQ(desktop_.chooser->asked, 1);
  EXPECT_TRUE(window().view.scripts.empty());

  desktop_.chooser->next = home_.path().string();
  window().view.post("report:export_csv:2026-03-09:2026-03-10");
  const fs::path file = home_.path() / "pemberlux-sessions-2026-03-09-to-2026-03-10.csv";
  EXPECT_EQ(last_push()["export"], (ordered_json{{"ok", true}, {"path", file.string()}}));
  const std::string csv = testing::slurp(file);
  EXPECT_TRUE(
      csv.starts_with("project,start,end,active_minutes,billable_minutes,amount,status\r\n"));
  // The leading comma ties the match to the start of a column. The day before the period must not
  // appear.
  EXPECT_THAT(csv, HasSubstr(",2026-03-09T"));
  EXPECT_THAT(csv, ::testing::Not(HasSubstr(",2026-03-08T")));

  // A folder that cannot be written: the page is told why.
  desktop_.chooser->next = (home_.path() / "missing" / "folder").string();
  window().view.post("report:export_csv:2026-03-09:2026-03-10");
  EXPECT_EQ(last_push()["export"]["ok"], false);
  EXPECT_FALSE(last_push()["export"]["error"].get<std::string>().empty());
}

}  // namespace
}  // namespace pemberlux::desktop
