/*
 * Exercises the desktop notification layer from end to end: a Notifications object posts through a
 * notification centre to a fake server on a private D-Bus session bus, and the tests read back the
 * calls that server recorded. The server has to be up before the centre is made, because a centre
 * that found none at load does not use one that comes later. Button clicks travel the other way,
 * as signals that reach the receiver only while the main context is iterated. Where no server can
 * be reached, the tests look for the posts as log lines instead. A separate check covers the form
 * of random UUIDs.
 */
#include "agent/desktop/notifications.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "agent/platform/headless/log_notification_center.h"
#include "agent/platform/linux/dbus_notification_center.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_notification_server.h"
#include "tests/support/private_bus.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/temp_home.h"

namespace pemberlux::desktop {
namespace {

using testing::CapturedLog;
using testing::FakeNotificationServer;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Handed to Notifications at load and expected back word for word after "Your session expired. "
// in the signin_required row, so the two texts must change together.
constexpr const char* kHint = "Run `pemberlux login` to keep tracking your work.";

// Both members are optionals so that a test can make, drop and remake either side midway. TearDown
// drops the client while the fake server still exists.
class NotificationsTest : public ::testing::Test {
 protected:
  // NoServerMeansLogLinesOnly relies on this bus having no notification server until a test puts
  // one there.
  void SetUp() override { testing::use_private_session_bus(); }
  void TearDown() override { n_.reset(); }

  void load(std::shared_ptr<platform::NotificationCenter> center) {
    // emplace destroys the previous Notifications before it builds the next, so two never exist
    // side by side.
    n_.emplace(std::move(center), kHint);
  }
  // A server on the bus and the D-Bus centre loaded as at process start.
  void start_server_and_load() {
    server_.emplace();
    load(std::make_shared<platform::DbusNotificationCenter>());
    // A failed ASSERT leaves only this helper: init_notifications is skipped, but the calling test
    // goes on.
    ASSERT_TRUE(n_->available());
    n_->init_notifications();
  }

  std::optional<FakeNotificationServer> server_;
  std::optional<Notifications> n_;
};

struct PostCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything and must take
  // all they need from n.
  void (*post)(Notifications&);
  std::string summary;
  std::string body;  // subtitle as first line, then the body
  // A flat list that alternates key and label, as D-Bus sends it: "SNOOZE_15", "Snooze 15m" is one
  // button, and the key is what comes back on a click.
  Strings actions;
};

// The break rows pin how minutes become text: 120 gives "2h", 150 also gives "2h" because the
// spare 30 minutes are dropped, and 45 and 0 stay below an hour as "45m" and "0m". The
// deep_work_default row leaves out the length and so expects 30 minutes.
const PostCase kPostCases[] = {
    {"break_2h",
     [](Notifications& n) { n.notify_break_reminder("api", 120); },
     "Time for a break?",
     "You've been deep in api for 2h.",
     {"SNOOZE_15", "Snooze 15m", "TAKE_BREAK", "Take a break"}},
    {"break_rounds_down",
     [](Notifications& n) { n.notify_break_reminder("api", 150); },
     "Time for a break?",
     "You've been deep in api for 2h.",
     {"SNOOZE_15", "Snooze 15m", "TAKE_BREAK", "Take a break"}},
    {"break_minutes",
     [](Notifications& n) { n.notify_break_reminder("api", 45); },
     "Time for a break?",
     "You've been deep in api for 45m.",
     {"SNOOZE_15", "Snooze 15m", "TAKE_BREAK", "Take a break"}},
    {"break_zero",
     [](Notifications& n) { n.notify_break_reminder("api", 0); },
     "Time for a break?",
     "You've been deep in api for 0m.",
     {"SNOOZE_15", "Snooze 15m", "TAKE_BREAK", "Take a break"}},
    {"deep_work_default",
     [](Notifications& n) { n.notify_deep_work("api"); },
     "Focus block complete",
     "30 minutes on api\nGreat focus block. Ready for another?",
     {"START_AGAIN", "Start another"}},
    {"deep_work_given",
     [](Notifications& n) { n.notify_deep_work("web", 45); },
     "Focus block complete",
     "45 minutes on web\nGreat focus block. Ready for another?",
     {"START_AGAIN", "Start another"}},
    {"context_switch",
     [](Notifications& n) { n.notify_context_switch(4, 20); },
     "Lots of switching",
     "4 projects in 20 minutes\nDeep focus works best on one thing at a time.",
     {}},
    {"switched",
     [](Notifications& n) { n.notify_switched("billing"); },
     "Switched project",
     "Now watching billing\nPrevious session saved.",
     {}},
    {"session_paused",
     [](Notifications& n) { n.notify_session_paused(); },
     "Session paused",
     "No activity for 10 minutes — session saved.",
     {}},
    {"signin_required",
     [](Notifications& n) { n.notify_signin_required(); },
     "Pemberlux — Please sign in again",
     "Your session expired. Run `pemberlux login` to keep tracking your work.",
     {}},
    {"plain",
     [](Notifications& n) { n.notify("Your week", "12h across 3 projects"); },
     "Your week",
     "12h across 3 projects",
     {}},
};

TEST_F(NotificationsTest, EachPostSendsItsExactNotifyCall) {
  start_server_and_load();
  for (const auto& c : kPostCases) {
    SCOPED_TRACE(c.name);
    // One server collects the calls of all rows, so each row is measured against the count before
    // it. Exactly one more call also rules out a post that is sent twice.
    const size_t before = server_->calls().size();
    c.post(*n_);
    auto calls = server_->calls();
    ASSERT_EQ(calls.size(), before + 1);
    const auto& n = calls.back();
    EXPECT_EQ(n.app_name, "Pemberlux");
    EXPECT_EQ(n.app_icon, "");
    EXPECT_EQ(n.summary, c.summary);
    EXPECT_EQ(n.body, c.body);
    EXPECT_EQ(n.actions, c.actions);
    // In the notification protocol -1 leaves the time on screen to the server.
    EXPECT_EQ(n.expire_timeout, -1);
  }
}

// The default sound is asked for by name, and only of a server that plays
// sounds.
TEST_F(NotificationsTest, DefaultSoundHintOnlyWhereTheServerHasSound) {
  struct Case {
    std::vector<std::string> capabilities;
    Strings hints;
  } cases[] = {
      {{"actions", "body", "sound"}, {"sound-name=message-new-instant"}},
      {{"actions", "body"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capabilities.size());
    // The old client goes before its server, and the new server is up before the new centre is
    // made, so a row meets only its own capabilities.
    n_.reset();
    server_.reset();
    server_.emplace(c.capabilities);
    load(std::make_shared<platform::DbusNotificationCenter>());
    n_->init_notifications();
    n_->notify_switched("api");
    n_->notify_break_reminder("api", 120);
    for (const auto& call : server_->calls()) EXPECT_EQ(call.hints, c.hints);
    // Without this count the loop above would also pass on a server that received nothing.
    EXPECT_EQ(server_->calls().size(), 2u);
  }
}

TEST_F(NotificationsTest, BreakReminderReplacesTheLastOneOthersAccumulate) {
  start_server_and_load();
  n_->notify_switched("a");
  n_->notify_break_reminder("api", 120);
  n_->notify_switched("b");
  n_->notify_break_reminder("api", 240);
  n_->notify_break_reminder("api", 360);
  auto calls = server_->calls();
  ASSERT_EQ(calls.size(), 5u);
  // An id of 0 means that the call replaces nothing and opens a notification of its own.
  EXPECT_EQ(calls[0].replaces_id, 0u);
  EXPECT_EQ(calls[1].replaces_id, 0u);
  EXPECT_EQ(calls[2].replaces_id, 0u);
  EXPECT_NE(calls[2].id, calls[0].id);
  // A server that replaces a notification keeps its id, so the third reminder names the same id as
  // the second. The "b" post in between does not disturb the remembered one.
  EXPECT_EQ(calls[3].replaces_id, calls[1].id);
  EXPECT_EQ(calls[4].replaces_id, calls[1].id);
}

TEST_F(NotificationsTest, ButtonsReachTheReceiverOnTheMainLoopDefaultClicksDoNot) {
  start_server_and_load();
  CapturedLog log;
  Strings received;
  n_->set_action_callback([&](const std::string& a) { received.push_back(a); });

  n_->notify_break_reminder("api", 120);
  n_->notify_deep_work("api");
  auto calls = server_->calls();
  ASSERT_EQ(calls.size(), 2u);

  // The two signals that must be dropped go out first. If either were let through, it would stand
  // ahead of TAKE_BREAK in the received list and fail the comparison.
  server_->emit_action_invoked(calls[0].id, "default");
  server_->emit_action_invoked(calls[0].id + 100, "SNOOZE_15");  // another program's notification
  server_->emit_action_invoked(calls[0].id, "TAKE_BREAK");
  server_->emit_action_invoked(calls[1].id, "START_AGAIN");
  // The signals cross the bus and are handled only while the main context runs, hence the wait
  // instead of a direct check.
  ASSERT_TRUE(testing::iterate_main_context_until([&] { return received.size() >= 2; }));
  EXPECT_EQ(received, (Strings{"TAKE_BREAK", "START_AGAIN"}));
  EXPECT_TRUE(log.has(spdlog::level::debug, "Notification action: TAKE_BREAK"));
}

TEST_F(NotificationsTest, LaterReceiverReplacesEarlierOne) {
  start_server_and_load();
  Strings first, second;
  n_->set_action_callback([&](const std::string& a) { first.push_back(a); });
  n_->set_action_callback([&](const std::string& a) { second.push_back(a); });
  n_->notify_break_reminder("api", 120);
  server_->emit_action_invoked(server_->calls().back().id, "SNOOZE_15");
  ASSERT_TRUE(testing::iterate_main_context_until([&] { return !second.empty(); }));
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second, Strings{"SNOOZE_15"});
}

TEST_F(NotificationsTest, NoServerMeansLogLinesOnly) {
  // Capturing starts before the load, since the warning is written while the centre is being taken
  // on.
  CapturedLog log;
  auto center = std::make_shared<platform::DbusNotificationCenter>();
  EXPECT_FALSE(center->available());
  load(center);
  EXPECT_FALSE(n_->available());
  auto lines = log.lines();
  // One line only, although available() is asked on the centre and again on the Notifications
  // object.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].message, "freedesktop notifications unavailable — notifications disabled: " +
                                  center->unavailable_reason());
  EXPECT_FALSE(center->unavailable_reason().empty());

  n_->init_notifications();  // does nothing
  n_->notify_switched("billing");
  n_->notify_session_paused();
  // A log line joins the title and the body but leaves out the subtitle, so "Now watching billing"
  // does not appear.
  EXPECT_TRUE(log.has(spdlog::level::info, "[notif] Switched project — Previous session saved."));
  EXPECT_TRUE(log.has(spdlog::level::info,
                      "[notif] Session paused — No activity for 10 minutes — session saved."));
  EXPECT_FALSE(log.has(spdlog::level::debug, "Notification categories registered"));
}

TEST_F(NotificationsTest, HeadlessCentreFallsBackToTheLog) {
  CapturedLog log;
  load(std::make_shared<platform::LogNotificationCenter>());
  EXPECT_TRUE(
      log.has(spdlog::level::warn,
              "Desktop notifications unavailable — notifications disabled: running headless"));
  n_->notify("Your week", "12h");
  EXPECT_TRUE(log.has(spdlog::level::info, "[notif] Your week — 12h"));
}

TEST_F(NotificationsTest, ServerStartedAfterLoadIsNotUsed) {
  // The load comes first on purpose: the centre finds no server, and the one started next must
  // stay without calls.
  load(std::make_shared<platform::DbusNotificationCenter>());
  server_.emplace();
  n_->notify_switched("late");
  EXPECT_TRUE(server_->calls().empty());
}

TEST_F(NotificationsTest, ABusThatGoesSendsPostsToTheLogUntilTheNextBusHasThem) {
  testing::ScratchDir scratch;
  testing::KillableSessionBus bus(scratch.path() / "bus");
  // Must be set before the server and the centre are made, so that both connect to the bus this
  // test can kill.
  testing::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
  start_server_and_load();
  CapturedLog log;
  Strings received;
  n_->set_action_callback([&](const std::string& a) { received.push_back(a); });
  n_->notify_break_reminder("api", 120);
  ASSERT_EQ(server_->calls().size(), 1u);

  server_.reset();
  bus.kill();
  ASSERT_TRUE(testing::iterate_main_context_until([&] { return !n_->available(); }));
  n_->notify_switched("web");
  EXPECT_TRUE(log.has(spdlog::level::info, "[notif] Switched project — Previous session saved."));

  bus.start();
  server_.emplace();
  // Nothing reloads n_ here; the same centre has to find the new bus by itself, which is why the
  // wait is given 20 seconds.
  ASSERT_TRUE(testing::iterate_main_context_until([&] { return n_->available(); }, 20s));
  n_->notify_break_reminder("api", 180);
  auto calls = server_->calls();
  // Only the new reminder arrives: the "web" post that went to the log is not sent again.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "Time for a break?");
  // The first server's id means nothing to this one; the buttons are kept.
  EXPECT_EQ(calls[0].replaces_id, 0u);
  EXPECT_EQ(calls[0].actions, (Strings{"SNOOZE_15", "Snooze 15m", "TAKE_BREAK", "Take a break"}));
  server_->emit_action_invoked(calls[0].id, "TAKE_BREAK");
  // The receiver was set before the bus died and is not set again, so it has to survive the
  // reconnection.
  ASSERT_TRUE(testing::iterate_main_context_until([&] { return !received.empty(); }));
  EXPECT_EQ(received, Strings{"TAKE_BREAK"});
}

TEST(RandomUuid, IsVersion4LowerCaseAndFresh) {
  // The fixed 4 is the version digit, and the fourth group must open with 8, 9, a or b, the
  // variant bits. regex_match covers the whole string, so extra characters or upper case fail.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string a = detail::random_uuid(), b = detail::random_uuid();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace pemberlux::desktop
