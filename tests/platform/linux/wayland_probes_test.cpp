// The Wayland probes against a real headless sway with foot terminals of
// known app ids.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "agent/platform/linux/linux_platform.h"
#include "agent/tracking/app_monitor.h"
#include "tests/support/child_process.h"
#include "tests/support/private_sway.h"
#include "tests/support/temp_home.h"

namespace pemberlux::platform {
namespace {

using testing::PrivateSway;
using testing::wait_until;

constexpr SessionKind WLROOTS_SESSION{.wayland = true};

std::string front_id(Probes& probes) {
  auto front = probes.frontmost_app();
  return front.value ? front.value->bundle_id + "/" + front.value->name : "-";
}

class SwayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!PrivateSway::available()) return;
    sway_ = new PrivateSway();
    for (const char* app_id : {"code-url-handler", "other", "foot"}) sway_->open_terminal(app_id);
  }
  static void TearDownTestSuite() {
    delete sway_;
    sway_ = nullptr;
  }
  void SetUp() override {
    if (!sway_) GTEST_SKIP() << "sway or foot is not installed";
  }

  static PrivateSway* sway_;
};
PrivateSway* SwayTest::sway_ = nullptr;

TEST_F(SwayTest, FrontFollowsTheFocusedToplevel) {
  testing::ScopedEnv display("WAYLAND_DISPLAY", sway_->display());
  auto probes = make_probes(WLROOTS_SESSION);
  EXPECT_EQ(probes->front_signal(), "wlroots");

  // (app id, desktop-file id / name): VS Code's URL-handler window counts as
  // VS Code; an unknown app id stays itself, so it is never tracked.
  const struct {
    const char* app_id;
    const char* expected;
  } cases[] = {
      {"code-url-handler", "code/code-url-handler"},
      {"other", "other/other"},
      {"foot", "foot/foot"},
      {"code-url-handler", "code/code-url-handler"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_id);
    ASSERT_TRUE(sway_->command(std::string("[app_id=\"") + c.app_id + "\"] focus"));
    EXPECT_TRUE(
        wait_until([&] { return front_id(*probes) == c.expected; }, std::chrono::seconds(5)))
        << front_id(*probes);
  }
  // Through the monitor's own probe, as the engine sees it.
  auto app = tracking::frontmost_app(probes.get());
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->bundle_id, "code");
}

TEST_F(SwayTest, IdleTimeGrowsWithoutInput) {
  testing::ScopedEnv display("WAYLAND_DISPLAY", sway_->display());
  auto probes = make_probes(WLROOTS_SESSION);
  // sway 1.7 offers KDE's idle protocol; later ones ext-idle-notify too.
  const std::string idle = probes->idle_signal();
  EXPECT_TRUE(idle == "ext-idle-notify" || idle == "kde-idle") << idle;

  // The headless seat has no input device: the idle time only grows.
  double first = 0.0;
  ASSERT_TRUE(wait_until(
      [&] {
        first = probes->seconds_since_last_input().value.value_or(0.0);
        return first >= 1.0;
      },
      std::chrono::seconds(5)));
  EXPECT_TRUE(wait_until(
      [&] { return probes->seconds_since_last_input().value.value_or(0.0) >= first + 1.0; },
      std::chrono::seconds(5)));
}

TEST(SwayGone, AGoneCompositorLeavesNoFrontSignal) {
  if (!PrivateSway::available()) GTEST_SKIP() << "sway or foot is not installed";
  PrivateSway sway;
  sway.open_terminal("code");
  testing::ScopedEnv display("WAYLAND_DISPLAY", sway.display());
  auto probes = make_probes(WLROOTS_SESSION);
  ASSERT_TRUE(
      wait_until([&] { return front_id(*probes) == "code/code"; }, std::chrono::seconds(5)));

  sway.kill();
  // The agent then counts saves without a front signal, and the status says so.
  EXPECT_TRUE(wait_until([&] { return !probes->front_signal(); }, std::chrono::seconds(5)));
  EXPECT_FALSE(probes->frontmost_app().value.has_value());
  EXPECT_FALSE(probes->front_signal_fix().empty());
  EXPECT_EQ(probes->seconds_since_last_input().error, "Wayland compositor connection lost");
  EXPECT_EQ(tracking::detail::seconds_since_last_input(probes.get()), 0.0);
}

}  // namespace
}  // namespace pemberlux::platform
