/*
 * Runs the sampler in two ways: wrapped in Stepped, where the test lets each wait end by calling
 * time.step(), and bare, with its real wait. The callbacks record slices or count ticks, and the
 * expectations are read after a step or a join.
 */
#include "agent/tracking/presence.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "tests/support/captured_log.h"
#include "tests/support/stepped_wait.h"

namespace pemberlux::tracking {
namespace {

using testing::CapturedLog;
using testing::Stepped;

TEST(PresenceSampler, TicksEveryThirtySecondsAndSurvivesAFailingTick) {
  CapturedLog log;
  std::vector<double> slices;
  int calls = 0;
  Stepped<PresenceSampler> sampler([&](double slice) {
    // The throw comes before push_back, so the first of the three ticks leaves no slice and two
    // values of 30.0 remain.
    if (++calls == 1) throw std::runtime_error("database is locked");
    slices.push_back(slice);
  });
  sampler.start();
  EXPECT_TRUE(log.has(spdlog::level::debug, "Presence sampler started (interval=30s)"));

  ASSERT_TRUE(sampler.time.step());
  EXPECT_EQ(log.count(spdlog::level::err,
                      "Presence tick failed (tracking continues): database is locked"),
            1u);
  ASSERT_TRUE(sampler.time.step());
  ASSERT_TRUE(sampler.time.step());
  EXPECT_EQ(slices, (std::vector<double>{30.0, 30.0}));
  for (double asked : sampler.time.asked()) EXPECT_EQ(asked, 30.0);
}

TEST(PresenceSampler, StopEndsTheThreadWithoutAnotherTick) {
  int ticks = 0;
  Stepped<PresenceSampler> sampler([&](double) { ++ticks; });
  sampler.start();
  ASSERT_TRUE(sampler.time.step());
  sampler.stop();
  sampler.time.finish();
  sampler.join();
  EXPECT_EQ(ticks, 1);
  EXPECT_TRUE(sampler.finished());
}

TEST(PresenceSampler, RealWaitEndsAtOnceOnStop) {
  int ticks = 0;
  PresenceSampler sampler([&](double) { ++ticks; });
  sampler.start();
  sampler.stop();
  sampler.join();
  // Zero ticks show that stop cut the 30-second wait short instead of letting it run out.
  EXPECT_EQ(ticks, 0);
}

}  // namespace
}  // namespace pemberlux::tracking
