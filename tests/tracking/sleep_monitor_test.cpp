/*
 * Checks that a monitor reports system sleep when the wall clock moves much further than the 30 s
 * it asked to wait. Most tests script each wait and move a fake clock during it, so hours pass
 * without real delay. The last one runs the monitor on its real wait.
 */
#include "agent/tracking/sleep_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "tests/support/captured_log.h"
#include "tests/support/fake_clock.h"
#include "tests/support/stepped_wait.h"

namespace pemberlux::tracking {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::Stepped;

class SleepMonitorTest : public ::testing::Test {
 protected:
  // One check interval in which the wall clock moves by `moved`.
  bool wait_while_clock_moves(std::chrono::microseconds moved) {
    return monitor_.time.step([&] { clock_->advance(moved); });
  }

  testing::TestClock clock_{support::Instant{std::chrono::seconds(1'760'000'000)}};
  std::atomic<int> sleeps_{0};
  // Declared last so that it is destroyed before the counter and clock it uses.
  Stepped<SleepMonitor> monitor_{[this] { ++sleeps_; }, clock_.get()};
};

TEST_F(SleepMonitorTest, TwoHourJumpReportsOnce) {
  CapturedLog log;
  monitor_.start();
  EXPECT_TRUE(log.has(spdlog::level::debug, "Sleep monitor started"));
  ASSERT_TRUE(wait_while_clock_moves(30s + 2h));
  EXPECT_EQ(sleeps_, 1);
  EXPECT_TRUE(
      log.has(spdlog::level::info, "System sleep detected (drift=7200.0s) — pausing session"));
  ASSERT_TRUE(wait_while_clock_moves(30s));
  ASSERT_TRUE(wait_while_clock_moves(30s));
  EXPECT_EQ(sleeps_, 1);
  for (double asked : monitor_.time.asked()) EXPECT_EQ(asked, 30.0);
}

TEST_F(SleepMonitorTest, DriftOfAMinuteOrMoreIsSleep) {
  monitor_.start();
  // Counts are cumulative, since one monitor runs every row. Moving 89.9 s is 59.9 s of drift and
  // adds nothing; 90 s is exactly 60 s and counts. Backward or zero movement gives negative drift,
  // so the total stays at 2.
  struct Case {
    std::chrono::microseconds moved;
    int sleeps_after;
  } cases[] = {
      {30s, 0}, {30s + 59'900ms, 0}, {30s + 60s, 1}, {30s + 61s, 2},
      {-1h, 2},  // the clock set back
      {0s, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moved.count());
    ASSERT_TRUE(wait_while_clock_moves(c.moved));
    EXPECT_EQ(sleeps_, c.sleeps_after);
  }
}

TEST_F(SleepMonitorTest, WaitEndedByStopNeverReports) {
  CapturedLog log;
  monitor_.start();
  ASSERT_TRUE(wait_while_clock_moves(30s));
  monitor_.stop();
  EXPECT_TRUE(log.has(spdlog::level::debug, "Sleep monitor stopped"));
  // The jump lands after stop() but before finish(), so drift alone would look like sleep.
  clock_->advance(2h);
  monitor_.time.finish();
  monitor_.join();
  EXPECT_EQ(sleeps_, 0);
}

TEST(SleepMonitorThread, RealWaitEndsAtOnceOnStop) {
  std::atomic<int> sleeps{0};
  SleepMonitor monitor([&] { ++sleeps; });
  monitor.start();
  monitor.stop();
  monitor.join();
  EXPECT_TRUE(monitor.finished());
  EXPECT_EQ(sleeps, 0);
}

}  // namespace
}  // namespace pemberlux::tracking
