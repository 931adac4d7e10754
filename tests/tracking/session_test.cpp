/*
 * Drives the session engine from outside. Tests feed it saves, application reports, presence
 * ticks, sleep reports and pauses, move a fake clock by hand, and compare the rows in the store,
 * the notifications, insights, snapshots and log lines that result. The fixture catches the
 * monitors' callbacks while an engine is being built, so tick() and sleep_report_() speak to the
 * newest engine. Insights come from a worker, which is why tests stop the engine before reading
 * them. The last tests use real threads to check stalls and overlapping calls.
 */
#include "agent/tracking/session.h"

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "agent/support/iso_time.h"
#include "agent/support/log.h"
#include "agent/support/paths.h"
#include "agent/tracking/database.h"
#include "agent/tracking/idle_setting.h"
#include "agent/tracking/sqlite_store.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_home.h"

namespace pemberlux::tracking {
namespace {

using support::Instant;
using tracking::SessionEvent;
using namespace std::chrono_literals;

// The text must be a valid time: the result is dereferenced without a check.
Instant at(const char* iso) {
  return *support::parse_iso(iso);
}

// Recent files as the panel shows them: "HH:MM|type|name".
std::vector<std::string> texts(const std::vector<RecentFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files)
    out.push_back(support::local_hm(f.at) + "|" + std::string(platform::file_event_text(f.type)) +
                  "|" + f.name);
  return out;
}

std::string state_text(SessionState state) {
  switch (state) {
    case SessionState::active:
      return "active";
    case SessionState::paused:
      return "paused";
    case SessionState::idle:
      break;
  }
  return "idle";
}

// Records what the engine logs, level and message.
class LogCapture final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy made under the sink's own mutex, because other threads may log while a test
  // reads.
  std::vector<std::string> lines(spdlog::level::level_enum level) {
    std::lock_guard guard(mutex_);
    std::vector<std::string> out;
    for (const auto& [l, text] : lines_) {
      if (l == level) out.push_back(text);
    }
    return out;
  }
  bool has(spdlog::level::level_enum level, const std::string& text) {
    // Compares whole messages. lines() takes the mutex, which is not recursive, so it must not be
    // held here.
    auto all = lines(level);
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  // Searches all levels and everything captured since the fixture was built. The list does not
  // shrink, so tests with several cases compare against a count taken beforehand.
  size_t count_containing(const std::string& part) {
    std::lock_guard guard(mutex_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& e) {
      return e.second.find(part) != std::string::npos;
    }));
  }

 protected:
  // base_sink calls this with mutex_ already held, so locking here would hang. The text is copied
  // because the payload is a view that need not outlive the call.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.level, std::string(msg.payload.begin(), msg.payload.end()));
  }
  void flush_() override {}

 private:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines_;
};

// Fires nothing by itself. It records that the engine started and stopped it, while the test calls
// the captured callback in its place.
class FakeMonitor final : public Monitor {
 public:
  void start() override { started = true; }
  void stop() override { stopped = true; }
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
};

// A fixture with a real store in a temporary HOME, a fake clock, fake probes,
// recording notifier and insight service, and the monitors' callbacks in hand.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    ::tzset();
    // The store has to exist before SetUp builds the engine on it. The log level is lowered to
    // debug further down because one test expects a debug message.
    tracking::init_db(testing::home_store());
    capture_ = std::make_shared<LogCapture>();
    support::add_sink(capture_);
    support::set_level(spdlog::level::debug);
  }

  ~SessionTest() override {
    // The engine goes first, while the sink is still attached and the members its callbacks write
    // to are still alive.
    engine_.reset();
    support::remove_sink(capture_);
    support::set_level(spdlog::level::info);
    ::tzset();
  }

  void SetUp() override { make_engine(); }

  // Builds the engine's whole surroundings from lambdas that reach the fixture. They may run on
  // engine threads, so the probes are locked or atomic and the recorders take record_lock_.
  Services services() {
    Services s;
    s.clock = clock_.get();
    s.store = std::make_shared<tracking::SqliteStore>(testing::home_store());
    // The setting is read at each call instead of being captured once, which lets a test change
    // the idle window while a session runs.
    s.idle_timeout_seconds = [] {
      return tracking::get_idle_timeout_seconds(testing::home_data());
    };
    s.frontmost_app = [this]() -> std::optional<std::pair<std::string, std::string>> {
      std::lock_guard guard(probe_lock_);
      // An empty front_ stands for nothing in front, so tests can use a plain string for both
      // situations.
      if (front_.empty()) return std::nullopt;
      return std::make_pair(front_, std::string("App"));
    };
    s.seconds_since_last_input = [this] { return idle_.load(); };
    s.front_signal_gap = [this]() -> std::optional<FrontSignalGap> {
      std::lock_guard guard(probe_lock_);
      return gap_;
    };
    s.notify_deep_work = [this](const std::string& p, int m) {
      post("deep_work " + p + " " + std::to_string(m));
    };
    s.notify_break_reminder = [this](const std::string& p, int m) {
      post("break " + p + " " + std::to_string(m));
    };
    s.notify_context_switch = [this](int n, int m) {
      post("context_switch " + std::to_string(n) + " " + std::to_string(m));
    };
    s.notify_switched = [this](const std::string& p) { post("switched " + p); };
    s.notify_session_paused = [this] { post("paused"); };
    // The request is recorded before the answer is returned, so insights() lists "deep_work ..."
    // ahead of the matching "save ..." entry.
    s.generate_deep_work_insight = [this](const std::string& p, int m) {
      record_insight("deep_work " + p + " " + std::to_string(m));
      return Insight{tracking::InsightType::deep_work, "Nice block on " + p};
    };
    s.generate_context_switch_insight = [this](int n, int m) {
      record_insight("context_switch " + std::to_string(n) + " " + std::to_string(m));
      return Insight{tracking::InsightType::context_switch, "Lots of hopping"};
    };
    s.save_insight = [this](const Insight& i, const std::string& user) {
      record_insight("save " + std::string(tracking::insight_type_text(i.type)) + " " + user);
    };
    // The factory hands the monitor to the engine and keeps a bare pointer to it. That pointer is
    // good for as long as this engine holds the monitor, so its flags must be read before the
    // engine is replaced.
    s.make_sleep_monitor = [this](std::function<void()> on_sleep) {
      sleep_report_ = std::move(on_sleep);
      auto m = std::make_unique<FakeMonitor>();
      sleep_monitor_ = m.get();
      return m;
    };
    s.make_presence_sampler = [this](std::function<void(double)> on_tick) {
      tick_ = std::move(on_tick);
      auto m = std::make_unique<FakeMonitor>();
      presence_ = m.get();
      return m;
    };
    return s;
  }

  // The old engine is destroyed before the new one is built. Plain assignment would do it the
  // other way round: two engines would be alive together, and the old one would go after the new
  // one had already taken over tick_ and sleep_report_.
  void make_engine(Services s, Options options = {}) {
    engine_.reset();
    engine_ = std::make_unique<SessionManager>(
        "user-1",
        [this](const Snapshot& snap) {
          std::lock_guard guard(record_lock_);
          snapshots_.push_back(snap);
        },
        std::move(s), options);
  }
  void make_engine() { make_engine(services()); }

  void post(std::string what) {
    std::lock_guard guard(record_lock_);
    notifications_.push_back(std::move(what));
  }
  void record_insight(std::string what) {
    std::lock_guard guard(record_lock_);
    insights_.push_back(std::move(what));
  }
  std::vector<std::string> notifications() {
    std::lock_guard guard(record_lock_);
    return notifications_;
  }
  std::vector<std::string> insights() {
    std::lock_guard guard(record_lock_);
    return insights_;
  }
  std::vector<Snapshot> snapshots() {
    std::lock_guard guard(record_lock_);
    return snapshots_;
  }
  size_t snapshot_count() { return snapshots().size(); }
  // Fails the test when nothing was pushed, yet returns an empty snapshot, so the caller goes on
  // without reading the back of an empty vector.
  Snapshot last_snapshot() {
    auto all = snapshots();
    EXPECT_FALSE(all.empty());
    return all.empty() ? Snapshot{} : all.back();
  }

  void set_front(std::string bundle_id) {
    std::lock_guard guard(probe_lock_);
    front_ = std::move(bundle_id);
  }

  // Every row in the order written.
  static std::vector<SessionEvent> rows() {
    auto all = tracking::fetch_unsynced_events(testing::home_store());
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return *a.id < *b.id; });
    return all;
  }
  static std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& r : rows()) out.push_back(r.status + " " + r.project_name);
    return out;
  }

  // The identity defaults to one derived from the project name, so repeated saves agree on it. A
  // test passes its own when it checks which identity ends up in a row.
  void save(const std::string& project, const std::string& path = "src/app.py",
            platform::FileEvent type = platform::FileEvent::save,
            const std::string& identity = "") {
    engine_->on_activity(FileActivity{"/home/dev/" + project + "/" + path, project, "/home/dev",
                                      type, identity.empty() ? "id:" + project : identity});
  }
  void advance(std::chrono::microseconds d) { clock_->advance(d); }
  void set_time(const char* iso) { clock_->set(at(iso)); }
  void tick() { tick_(30.0); }
  // Ticks every 30 s from now to `until` (inclusive), with input `idle` old.
  void tick_until(Instant until) {
    while (clock_->now() + 30s <= until) {
      advance(30s);
      tick();
    }
  }

  // Members are built in this order before the constructor's body runs, so HOME and TZ are in
  // place when it calls tzset and creates the store.
  testing::TempHome home_;
  testing::ScopedEnv tz_{"TZ", "UTC"};
  testing::TestClock clock_{at("2026-03-02T10:00:00+00:00")};  // a Monday
  std::shared_ptr<LogCapture> capture_;

  // Guards front_ and gap_, which tests change while the engine may be reading them. idle_ is
  // atomic and needs no lock.
  std::mutex probe_lock_;
  std::string front_ = "code";
  std::optional<FrontSignalGap> gap_;  // nothing: a front signal exists
  std::atomic<double> idle_{0.0};

  // Guards the three lists below. The accessors return copies, so a test can walk a result while
  // the worker is still adding to the list.
  std::mutex record_lock_;
  std::vector<std::string> notifications_;
  std::vector<std::string> insights_;
  std::vector<Snapshot> snapshots_;

  std::function<void()> sleep_report_;
  std::function<void(double)> tick_;
  FakeMonitor* sleep_monitor_ = nullptr;
  FakeMonitor* presence_ = nullptr;
  // Declared last and therefore destroyed first, while the locks and lists its callbacks use still
  // exist.
  std::unique_ptr<SessionManager> engine_;
};

// ---- Starting: the front / recent-coding gate ----

TEST_F(SessionTest, FileEventStartsOnlyWithCodingInFrontOrRecent) {
  // The ages probe the edge of the window: an application report 60 seconds old still lets a save
  // start a session, one of 61 seconds does not. A terminal in front is enough on its own.
  struct Case {
    const char* front;              // "" = nothing in front
    std::optional<int> report_age;  // seconds since an application report
    bool starts;
  } cases[] = {
      {"firefox", std::nullopt, false},
      {"", std::nullopt, false},
      {"code", std::nullopt, true},
      {"org.gnome.Terminal", std::nullopt, true},  // terminals are tracked fronts
      {"com.openai.chat", std::nullopt, true},
      {"firefox", 59, true},
      {"firefox", 60, true},
      {"firefox", 61, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.front) + " " + (c.report_age ? std::to_string(*c.report_age) : "-"));
    // A fresh engine for each case, so that an application report from the case before cannot open
    // the gate.
    make_engine();
    if (c.report_age) {
      engine_->on_app_activity("VS Code", "code");  // no project known: starts nothing
      advance(std::chrono::seconds(*c.report_age));
    }
    set_front(c.front);
    size_t before = rows().size();
    size_t info_before = capture_->lines(spdlog::level::info).size();
    save("api");
    EXPECT_EQ(rows().size() - before, c.starts ? 1u : 0u);
    // A refused save leaves no message at info level either, since files also change while nobody
    // is coding.
    if (!c.starts) {
      EXPECT_EQ(capture_->lines(spdlog::level::info).size(), info_before);
    }
    engine_->stop();
    advance(1h);
  }
}

TEST_F(SessionTest, WithoutAFrontSignalASaveCountsAndOneWarningSaysWhy) {
  const FrontSignalGap gap{"the GNOME Shell extension is not on the session bus",
                           "the GNOME Shell extension (run `pemberlux desktop-setup`)"};
  // The same front value gives opposite results depending on the signal: "firefox" blocks a start
  // when a signal reports it, but is ignored when there is no signal to trust.
  struct Case {
    const char* front;
    bool no_signal;
    bool starts;
  } cases[] = {
      {"", true, true},           // nothing can tell what is in front
      {"firefox", true, true},    // an XWayland window seen while no signal exists
      {"", false, false},         // a signal that sees nothing in front
      {"firefox", false, false},  // a signal that reports another application
      {"code", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.front) + (c.no_signal ? " no signal" : " signal"));
    {
      std::lock_guard guard(probe_lock_);
      gap_ = c.no_signal ? std::optional(gap) : std::nullopt;
    }
    make_engine();
    set_front(c.front);
    const size_t before = rows().size();
    save("api");
    EXPECT_EQ(rows().size() - before, c.starts ? 1u : 0u);
    engine_->stop();
    advance(1h);
  }

  // Once per run, with the reason and the fix: the second session starts
  // without a second warning.
  {
    std::lock_guard guard(probe_lock_);
    gap_ = gap;
  }
  make_engine();
  set_front("");
  const size_t before = rows().size();
  // The cases above built engines that may each have warned, so the check is on the increase, not
  // on the total.
  const size_t warnings = capture_->lines(spdlog::level::warn).size();
  save("api");
  // Pausing ends the session and resuming allows a new one, so the next save passes the gate a
  // second time within the same engine.
  engine_->set_paused(true);
  engine_->set_paused(false);
  save("api");
  EXPECT_EQ(rows().size() - before, 3u);  // started, paused, started
  const auto warned = capture_->lines(spdlog::level::warn);
  ASSERT_EQ(warned.size() - warnings, 1u);
  EXPECT_EQ(warned.back(),
            "front application unknown on this desktop — saves are counted; enable the GNOME "
            "Shell extension (run `pemberlux desktop-setup`) for editor-aware tracking (the "
            "GNOME Shell extension is not on the session bus)");
}

// What is in front matters for starting. Once api runs, a save is taken with a browser in front,
// so both files are listed.
TEST_F(SessionTest, RunningSessionTakesEverySaveWhateverIsInFront) {
  save("api");
  set_front("firefox");
  advance(10s);
  save("api", "src/b.ts");
  EXPECT_EQ(last_snapshot().recent_files.size(), 2u);
}

// ---- Rows ----

TEST_F(SessionTest, StartedRowDescribesTheFirstSave) {
  make_engine(services(), {.agent_version = "9.9.9"});
  save("api", "src/Main.PY", platform::FileEvent::save, "github.com/acme/api");
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, "started");
  EXPECT_EQ(r[0].project_name, "api");
  EXPECT_EQ(r[0].identity, "github.com/acme/api");
  EXPECT_EQ(r[0].started_at, at("2026-03-02T10:00:00Z"));
  // The row is written with the first save itself, so all times are still zero while the save is
  // already counted.
  EXPECT_EQ(r[0].duration_minutes, 0);
  EXPECT_EQ(r[0].active_minutes, 0);
  EXPECT_EQ(r[0].billable_minutes, 0);
  EXPECT_EQ(r[0].idle_minutes, 0);
  EXPECT_EQ(r[0].file_saves_count, 1);
  EXPECT_EQ(r[0].files_modified, std::vector<std::string>{"py"});
  EXPECT_EQ(r[0].primary_language, "py");
  EXPECT_EQ(r[0].agent_version, "9.9.9");
  EXPECT_EQ(r[0].week_number, 10);
  EXPECT_EQ(r[0].year, 2026);
  EXPECT_EQ(r[0].hour_of_day, 10);
  // Weekdays count from Monday as 0.
  EXPECT_EQ(r[0].day_of_week, 0);
  EXPECT_FALSE(r[0].billable_amount);
  EXPECT_FALSE(r[0].device_id);
  EXPECT_FALSE(r[0].synced);
  EXPECT_TRUE(capture_->has(spdlog::level::info, "Session started: project=api"));
}

TEST_F(SessionTest, ExtensionsInFirstSeenOrderAndTiesGoToTheFirst) {
  // ts and py both reach two, with "c.PY" counted as py, and ts wins because it came first. The
  // last three names give no extension but are still saves, which makes seven.
  for (const char* f : {"a.ts", "b.py", "c.PY", "d.ts", ".env", "Makefile", "e."}) {
    save("api", f);
    advance(5s);
  }
  engine_->stop();
  auto last = rows().back();
  EXPECT_EQ(last.files_modified, (std::vector<std::string>{"ts", "py"}));
  EXPECT_EQ(last.primary_language, "ts");
  EXPECT_EQ(last.file_saves_count, 7);
}

TEST_F(SessionTest, SessionWithoutExtensionsHasNoPrimaryLanguage) {
  save("api", "Dockerfile");
  EXPECT_EQ(rows()[0].files_modified, std::vector<std::string>{});
  EXPECT_FALSE(rows()[0].primary_language);
}

// The suffix starts after the last dot, unless only dots stand before it: "..env" gives nothing,
// while ".eslintrc.json" gives "json". A name that ends in a dot has no suffix.
TEST(FileExtension, LastSuffixLowered) {
  struct Case {
    const char* name;
    const char* ext;
  } cases[] = {
      {"app.ts", "ts"}, {"App.TSX", "tsx"},      {"a.test.JS", "js"}, {".env", ""},
      {"name.", ""},    {"Makefile", ""},        {"..env", ""},       {".eslintrc.json", "json"},
      {"", ""},         {"archive.tar.gz", "gz"}};
  for (const auto& c : cases) EXPECT_EQ(file_extension(c.name), c.ext) << c.name;
}

TEST_F(SessionTest, WeekIsTakenWhenTheRowIsBuilt) {
  // Sunday 23:50 UTC, ISO week 9; the checkpoint comes on Monday, week 10.
  set_time("2026-03-01T23:50:00Z");
  save("api");
  set_time("2026-03-02T00:21:00Z");
  engine_->flush_if_due();
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].week_number, 9);
  EXPECT_EQ(r[1].status, "still_working");
  EXPECT_EQ(r[1].week_number, 10);
  // Hour and weekday still describe the start, Sunday at 23, while the week has moved on with the
  // checkpoint. The duration runs across midnight: 23:50 to 00:21 is 31 minutes.
  EXPECT_EQ(r[1].hour_of_day, 23);
  EXPECT_EQ(r[1].day_of_week, 6);
  EXPECT_EQ(r[1].duration_minutes, 31);
}

TEST_F(SessionTest, ActiveMinutesRoundHalvesToEven) {
  // Slices last 30 seconds, so odd counts end on a half: 3 slices are 1.5 and become 2, 5 are 2.5
  // and become 2, 7 are 3.5 and become 4, 9 are 4.5 and become 4.
  struct Case {
    int slices;
    int active_minutes;
  } cases[] = {{3, 2}, {5, 2}, {7, 4}, {9, 4}, {2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slices);
    save("api");
    for (int i = 0; i < c.slices; ++i) {
      advance(30s);
      tick();
    }
    // The end is pinned to ten minutes after the start, so the duration is the same in each case
    // and active minutes are the one figure that varies.
    clock_->set(rows().back().started_at + 10min);
    engine_->set_paused(true);
    auto last = rows().back();
    EXPECT_EQ(last.status, "paused");
    EXPECT_EQ(last.duration_minutes, 10);
    EXPECT_EQ(last.active_minutes, c.active_minutes);
    // Tracking stays off until it is resumed, and the next case could not start its session.
    engine_->set_paused(false);
    advance(1h);
  }
}

TEST_F(SessionTest, BillableStopsAtTheLastActiveSlice) {
  // Start 10:00:00, last active slice 10:44:30, paused at 10:55:10.
  save("api");
  tick_until(at("2026-03-02T10:44:30Z"));
  set_time("2026-03-02T10:55:10Z");
  sleep_report_();
  auto last = rows().back();
  EXPECT_EQ(last.status, "paused");
  EXPECT_EQ(last.duration_minutes, 55);
  EXPECT_EQ(last.billable_minutes, 44);  // 2670 s = 44.5 min
  // Idle time is the duration less the billable part: 55 - 44. Billable time ends at the last
  // active slice, so the ten minutes and forty seconds after it are not billed.
  EXPECT_EQ(last.idle_minutes, 11);
  EXPECT_EQ(last.active_minutes, 44);
}

// ---- Continuing: milestones ----

TEST_F(SessionTest, DeepWorkAtThirtyMinutesAndOneBreakReminder) {
  save("api");
  set_time("2026-03-02T10:29:59Z");
  // One second short of thirty minutes: the save is counted but writes no row.
  save("api");
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(notifications().empty());

  set_time("2026-03-02T10:30:00Z");
  save("api");
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].status, "deep_work");
  EXPECT_EQ(r[1].duration_minutes, 30);
  EXPECT_TRUE(r[1].reached_deep_work);
  // The milestone row repeats the start of the session, which marks it as a later state of that
  // session, not a new one.
  EXPECT_EQ(r[1].started_at, r[0].started_at);
  EXPECT_EQ(notifications(), std::vector<std::string>{"deep_work api 30"});

  // Again a second early, this time for the two-hour reminder. The save at 12:05 brings it with
  // the duration reached by then, 125 minutes, and the one at 12:30 does not repeat it.
  set_time("2026-03-02T11:59:59Z");
  save("api");
  set_time("2026-03-02T12:05:00Z");
  save("api");
  set_time("2026-03-02T12:30:00Z");
  save("api");
  EXPECT_EQ(rows().size(), 2u);  // never a second deep-work row
  EXPECT_EQ(notifications(), (std::vector<std::string>{"deep_work api 30", "break api 125"}));
  EXPECT_TRUE(capture_->has(spdlog::level::info, "Break reminder sent: project=api"));

  // Insights are made on a worker. Stopping gives the queue time to empty, so the list can be
  // compared afterwards.
  engine_->stop();
  EXPECT_EQ(insights(), (std::vector<std::string>{"deep_work api 30", "save deep_work user-1"}));
  EXPECT_TRUE(capture_->has(spdlog::level::info, "Deep work insight: Nice block on api"));
}

TEST_F(SessionTest, MilestonesComeOnlyWithASave) {
  // Saves in the first five minutes, then only application reports and
  // presence: the milestone waits for the next save, with its duration then.
  save("api");
  set_time("2026-03-02T10:05:00Z");
  save("api");
  for (int i = 0; i < 24; ++i) {  // every five minutes until 12:05
    advance(5min);
    // The reports keep the coding signal fresh. With input alone the session would be paused an
    // hour after the last save, before the loop is over.
    engine_->on_app_activity("VS Code", "code");
    tick();
  }
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(notifications().empty());
  save("api");
  EXPECT_EQ(rows().back().status, "deep_work");
  // The row carries the duration at the save that passed the mark, 5 + 24 * 5 = 125, not the
  // thirty minutes of the mark itself.
  EXPECT_EQ(rows().back().duration_minutes, 125);
  // The save that passes the deep-work milestone does not also remind.
  EXPECT_EQ(notifications(), std::vector<std::string>{"deep_work api 125"});
  // The next save is enough for the reminder that was held back, and a second later the duration
  // still rounds down to 125.
  advance(1s);
  save("api");
  EXPECT_EQ(notifications(), (std::vector<std::string>{"deep_work api 125", "break api 125"}));
}

TEST_F(SessionTest, InsightFailureIsLoggedByTheWorker) {
  Services s = services();
  // Replaces the recording version, so insights() stays empty unless something is saved after the
  // failure.
  s.generate_deep_work_insight = [](const std::string&, int) -> Insight {
    throw std::runtime_error("API key missing");
  };
  make_engine(std::move(s));
  save("api");
  advance(30min);
  save("api");
  engine_->stop();
  EXPECT_TRUE(
      capture_->has(spdlog::level::err, "Failed to generate deep work insight: API key missing"));
  // The notification does not depend on the insight: it was sent although the request failed.
  EXPECT_EQ(notifications(), std::vector<std::string>{"deep_work api 30"});
  EXPECT_TRUE(insights().empty());
}

// ---- Switching ----

TEST_F(SessionTest, SwitchNeedsASecondSaveWithin120Seconds) {
  const std::string waiting =
      "Save in other project 'web' while working on 'api' — waiting for a second save before "
      "switching (background noise?)";
  // The second save confirms up to and including 120 seconds after the first; at 121 the first has
  // expired. A save in the running project cancels the candidate, even when the second one comes
  // well within the limit.
  struct Case {
    int second_after;       // seconds after the first save in "web"
    bool own_save_between;  // a save in "api" between the two
    bool switches;
  } cases[] = {{120, false, true}, {121, false, false}, {60, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second_after);
    make_engine();
    save("api");
    advance(60s);
    size_t rows_before = rows().size();
    // The capture spans all cases, so each case compares with the count at this point.
    size_t logged = capture_->count_containing(waiting);
    save("web", "index.ts");
    EXPECT_EQ(rows().size(), rows_before);  // the candidate is counted nowhere
    EXPECT_EQ(capture_->count_containing(waiting), logged + 1);
    if (c.own_save_between) {
      advance(10s);
      save("api");
      // Takes off the ten seconds already spent, so that second_after stays the distance between
      // the two web saves.
      advance(std::chrono::seconds(c.second_after - 10));
    } else {
      advance(std::chrono::seconds(c.second_after));
    }
    save("web", "index.ts");
    if (c.switches) {
      EXPECT_EQ(statuses().back(), "started web");
      EXPECT_EQ(capture_->count_containing(waiting), logged + 1);
    } else {
      EXPECT_EQ(statuses().back(), "started api");
      // The late save became a new candidate and said so again.
      EXPECT_EQ(capture_->count_containing(waiting), logged + 2);
    }
    engine_->stop();
    advance(1h);
  }
}

TEST_F(SessionTest, HotfixUnderFifteenMinutes) {
  // The limit is fifteen full minutes and durations are rounded down: 899 seconds are 14 minutes
  // and a hotfix, 900 are 15 and a switch. The candidate comes 30 seconds earlier in both cases,
  // so the old session is measured up to the confirming save.
  struct Case {
    int confirm_after;  // seconds of the old session at the confirming save
    const char* status;
    int duration;
  } cases[] = {{899, "hotfix", 14}, {900, "switched", 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    make_engine();
    Instant start = clock_->now();
    save("api");
    clock_->set(start + std::chrono::seconds(c.confirm_after - 30));
    save("web");
    clock_->set(start + std::chrono::seconds(c.confirm_after));
    save("web");
    auto r = rows();
    ASSERT_GE(r.size(), 2u);
    // A confirmed switch writes two rows, the end of the old session and then the start of the new
    // one, so the ended row is the last but one.
    const auto& ended = r[r.size() - 2];
    EXPECT_EQ(ended.status, c.status);
    EXPECT_EQ(ended.project_name, "api");
    EXPECT_EQ(ended.duration_minutes, c.duration);
    EXPECT_EQ(r.back().status, "started");
    EXPECT_EQ(r.back().project_name, "web");
    EXPECT_TRUE(capture_->has(spdlog::level::info, "Session " + std::string(c.status) +
                                                       " written: project=api duration=" +
                                                       std::to_string(c.duration) + "min → web"));
    EXPECT_EQ(notifications().back(), "switched web");
    engine_->stop();
    advance(1h);
  }
}

TEST_F(SessionTest, SwitchedSessionStartsAtTheFirstSaveOfThePair) {
  save("api");
  set_time("2026-03-02T10:14:50Z");
  save("web", "old.py", platform::FileEvent::save, "github.com/acme/web");
  set_time("2026-03-02T10:15:05Z");
  save("web", "new.ts", platform::FileEvent::create, "github.com/acme/web");
  auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].status, "started");
  EXPECT_EQ(r[2].started_at, at("2026-03-02T10:14:50Z"));
  EXPECT_EQ(r[2].identity, "github.com/acme/web");
  // The first save of the pair lends the session its time and nothing else. old.py appears neither
  // in the count nor among the extensions, and the recent file is new.ts shown with the earlier
  // time, 10:14.
  EXPECT_EQ(r[2].file_saves_count, 1);
  EXPECT_EQ(r[2].files_modified, std::vector<std::string>{"ts"});
  auto snap = last_snapshot();
  EXPECT_EQ(snap.project, "web");
  EXPECT_EQ(texts(snap.recent_files), std::vector<std::string>{"10:14|create|new.ts"});
  EXPECT_EQ(snap.started_hm, "10:14");
  EXPECT_EQ(snap.elapsed_seconds, 15);
  EXPECT_EQ(snap.billable_seconds, 15);  // the last active tick is never backdated
}

TEST_F(SessionTest, RapidSwitchingIsCountedAcrossSessions) {
  save("p0");
  const char* projects[] = {"p1", "p2", "p3", "p4"};
  // Switches are confirmed at 2, 4, 6 and 8 minutes. The third makes three within twenty minutes
  // and brings the notice; the fourth is inside the same window and does not bring another.
  for (const char* p : projects) {  // one confirmed switch every two minutes
    advance(110s);
    save(p);
    advance(10s);
    save(p);
  }
  auto n = notifications();
  EXPECT_EQ(std::count(n.begin(), n.end(), "context_switch 3 20"), 1);
  EXPECT_EQ(std::count_if(n.begin(), n.end(),
                          [](const auto& s) { return s.rfind("context_switch", 0) == 0; }),
            1);
  EXPECT_EQ(
      std::count_if(n.begin(), n.end(), [](const auto& s) { return s.rfind("switched ", 0) == 0; }),
      4);
  // The context-switch notice comes before that switch's "switched" notice.
  EXPECT_EQ(n[2], "context_switch 3 20");
  EXPECT_EQ(n[3], "switched p3");
  engine_->stop();
  EXPECT_EQ(insights(),
            (std::vector<std::string>{"context_switch 3 20", "save context_switch user-1"}));
  EXPECT_TRUE(capture_->has(spdlog::level::info, "Context switch insight: Lots of hopping"));
}

TEST_F(SessionTest, SwitchesOlderThanTwentyMinutesDoNotCount) {
  save("p0");
  // The switches lie 11 minutes and 5 seconds apart. At the third, the first is more than 22
  // minutes old, so no twenty-minute window holds three.
  for (const char* p : {"p1", "p2", "p3"}) {  // one switch every 11 minutes
    advance(11min);
    save(p);
    advance(5s);
    save(p);
  }
  for (const auto& n : notifications()) EXPECT_EQ(n.rfind("context_switch", 0), std::string::npos);
}

TEST_F(SessionTest, CreateCountsLikeASaveAndDeleteWithinTheRunningProject) {
  save("api", "a.py", platform::FileEvent::create);
  advance(60s);
  save("api", "b.py", platform::FileEvent::deletion);
  advance(60s);
  save("web", "c.ts", platform::FileEvent::create);
  advance(60s);
  save("web", "d.ts", platform::FileEvent::create);
  auto snap = last_snapshot();
  EXPECT_EQ(snap.project, "web");
  // The two creates confirm each other as two saves would, and the entry again pairs the first
  // one's time with the second one's name.
  EXPECT_EQ(texts(snap.recent_files), std::vector<std::string>{"10:02|create|d.ts"});
  auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1].status, "hotfix");
  // The create and the delete in api both count. A delete is work when it happens in the project
  // that is already running.
  EXPECT_EQ(r[1].file_saves_count, 2);
  // While "api" ran, its recent files held both events.
  auto all = snapshots();
  // The second snapshot belongs to the delete, the first to the start. The newest event stands
  // first.
  EXPECT_EQ(texts(all[1].recent_files),
            (std::vector<std::string>{"10:01|delete|b.py", "10:00|create|a.py"}));
}

// Deleting a clone (rm -rf) reports every file; none of it is work begun.
TEST_F(SessionTest, DeletionsNeverStartOrSwitchASession) {
  struct Event {
    const char* project;
    platform::FileEvent type;
  };
  // The last two cases mirror each other: a delete does not complete a pair begun by a save, nor
  // does it begin one that a later save could complete.
  struct Case {
    const char* name;
    std::vector<Event> events;  // 30 s apart
    std::vector<std::string> statuses;
  } cases[] = {
      {"no session",
       {{"repo", platform::FileEvent::deletion},
        {"repo", platform::FileEvent::deletion},
        {"repo", platform::FileEvent::deletion}},
       {}},
      {"elsewhere twice",
       {{"api", platform::FileEvent::save},
        {"web", platform::FileEvent::deletion},
        {"web", platform::FileEvent::deletion}},
       {"started api"}},
      {"save, then a delete confirms nothing",
       {{"api", platform::FileEvent::save},
        {"web", platform::FileEvent::save},
        {"web", platform::FileEvent::deletion}},
       {"started api"}},
      {"a delete is no candidate either",
       {{"api", platform::FileEvent::save},
        {"web", platform::FileEvent::deletion},
        {"web", platform::FileEvent::save}},
       {"started api"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_engine();
    const size_t before = rows().size();
    for (const auto& e : c.events) {
      save(e.project, "src/gone.py", e.type);
      advance(30s);
    }
    const auto all = statuses();
    // Earlier cases left rows in the same store, so the comparison starts at the count taken
    // before this one.
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        c.statuses);
    engine_->stop();
    advance(1h);
  }
}

TEST_F(SessionTest, SameDisplayNameIsOneProject) {
  save("api", "a.py", platform::FileEvent::save, "github.com/one/api");
  advance(60s);
  save("api", "b.py", platform::FileEvent::save, "github.com/two/api");
  engine_->stop();
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].file_saves_count, 2);
  // Projects are told apart by name, so the second save joins the running session, and the
  // identity of the first save stays.
  EXPECT_EQ(r[1].identity, "github.com/one/api");
  EXPECT_EQ(capture_->count_containing("Save in other project"), 0u);
}

TEST_F(SessionTest, RecentFilesKeepTheNewestFive) {
  // Seven saves a minute apart, from 10:00 to 10:06. The two oldest fall off the end of the list.
  for (int i = 0; i < 7; ++i) {
    save("api", "f" + std::to_string(i) + ".py");
    advance(60s);
  }
  EXPECT_EQ(texts(last_snapshot().recent_files),
            (std::vector<std::string>{"10:06|save|f6.py", "10:05|save|f5.py", "10:04|save|f4.py",
                                      "10:03|save|f3.py", "10:02|save|f2.py"}));
}

// ---- Application reports and placeholders ----

TEST_F(SessionTest, ApplicationReportStartsAPlaceholderForTheLastProject) {
  // Starting from an application report is stricter than letting a save through: a terminal in
  // front is enough for the latter but starts nothing here. Without a known project there is
  // nothing to name the session after.
  struct Case {
    const char* bundle_id;
    bool project_known;
    bool starts;
  } cases[] = {{"code", true, true},
               {"org.gnome.Terminal", true, false},
               {"com.anthropic.claudefordesktop", true, false},
               {"code", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bundle_id) + (c.project_known ? " known" : " unknown"));
    make_engine();
    if (c.project_known) {
      save("api", "a.py", platform::FileEvent::save, "github.com/acme/api");
      advance(1min);
      // Sleep ends the session and leaves tracking on. A pause by the user would make the engine
      // ignore the report below.
      sleep_report_();
    }
    advance(1min);
    size_t before = rows().size();
    engine_->on_app_activity("Whatever", c.bundle_id);
    auto r = rows();
    ASSERT_EQ(r.size() - before, c.starts ? 1u : 0u);
    if (c.starts) {
      EXPECT_EQ(r.back().status, "started");
      EXPECT_EQ(r.back().project_name, "api");
      EXPECT_EQ(r.back().identity, "github.com/acme/api");
      // A placeholder counts one save although no file was saved; its extensions and recent files
      // stay empty.
      EXPECT_EQ(r.back().file_saves_count, 1);
      EXPECT_TRUE(r.back().files_modified.empty());
      EXPECT_EQ(texts(last_snapshot().recent_files), std::vector<std::string>{});
    }
    engine_->stop();
    advance(1h);
  }
}

TEST_F(SessionTest, PlaceholderIsRenamedByAConfirmedSaveElsewhere) {
  save("api", "a.py", platform::FileEvent::save, "id-api");
  advance(1min);
  sleep_report_();
  advance(1min);
  engine_->on_app_activity("VS Code", "code");
  // The id is kept to show that the row itself is renamed, not replaced.
  long long placeholder_id = *rows().back().id;
  advance(30s);
  save("web", "x.ts", platform::FileEvent::save, "id-web");
  advance(30s);
  save("web", "y.ts", platform::FileEvent::save, "id-web");

  auto r = rows();
  ASSERT_EQ(r.size(), 3u);  // no switched row, no new started row
  EXPECT_EQ(*r[2].id, placeholder_id);
  EXPECT_EQ(r[2].project_name, "web");
  EXPECT_EQ(r[2].identity, "id-web");
  EXPECT_TRUE(capture_->has(spdlog::level::info, "Resolved placeholder 'api' → 'web'"));
  EXPECT_EQ(last_snapshot().project, "web");
  // Unlike a real switch, the entry has the time of the confirming save, 10:03, since the
  // placeholder keeps its own start.
  EXPECT_EQ(texts(last_snapshot().recent_files), std::vector<std::string>{"10:03|save|y.ts"});
  engine_->stop();
  EXPECT_EQ(rows().back().project_name, "web");
  // One save came with the placeholder and one is the confirming save. The first web save, x.ts,
  // is not counted.
  EXPECT_EQ(rows().back().file_saves_count, 2);
  EXPECT_EQ(rows().back().files_modified, std::vector<std::string>{"ts"});
  // The user did not leave one project for another, so no switch is announced.
  for (const auto& n : notifications()) EXPECT_NE(n, "switched web");
}

TEST_F(SessionTest, ApplicationReportWhileRunningOnlyPushesASnapshot) {
  save("api");
  size_t before = snapshot_count();
  advance(5s);
  engine_->on_app_activity("VS Code", "code");
  EXPECT_EQ(snapshot_count(), before + 1);
  EXPECT_EQ(rows().size(), 1u);
}

// ---- Presence ticks ----

TEST_F(SessionTest, IdleWindowPausesAfterTheLastActiveSlice) {
  // The last active slice ends at 10:20, and the pause follows one window later: 10:30 with ten
  // minutes, 10:25 with five.
  struct Case {
    std::optional<int> window_minutes;  // settings.json; nothing = default 10
    const char* pause_at;
  } cases[] = {{std::nullopt, "2026-03-02T10:30:00Z"}, {5, "2026-03-02T10:25:00Z"}};
  for (const auto& c : cases) {
    make_engine();
    set_time("2026-03-02T10:00:00Z");
    save("api");
    tick_until(at("2026-03-02T10:20:00Z"));  // input all along
    // Written while the session is already running, so the engine has to look the window up again.
    if (c.window_minutes)
      tracking::set_idle_timeout_minutes(testing::home_data(), *c.window_minutes);
    Instant pause_at = at(c.pause_at);
    size_t notes = notifications().size();
    // Stops one step short of the expected pause, so the next tick is the one that must write the
    // row.
    while (clock_->now() + 30s < pause_at) {
      advance(30s);
      // The input ages along with the clock. At 10:20:30 it is 30 seconds old, which is already
      // too old for an active slice.
      idle_ = support::epoch_seconds(clock_->now()) -
              support::epoch_seconds(at("2026-03-02T10:20:00Z"));
      size_t before = snapshot_count();
      tick();
      EXPECT_EQ(snapshot_count(), before);  // an inactive slice pushes nothing
    }
    EXPECT_EQ(statuses().back(), "started api");
    advance(30s);
    idle_ = 600;
    tick();
    auto last = rows().back();
    EXPECT_EQ(last.status, "paused");
    EXPECT_EQ(last.duration_minutes, (pause_at - at("2026-03-02T10:00:00Z")) / 1min);
    // Billed up to the last active slice at 10:20, whichever window applied.
    EXPECT_EQ(last.billable_minutes, 20);
    EXPECT_TRUE(capture_->has(
        spdlog::level::info,
        "Session paused: project=api duration=" + std::to_string(*last.duration_minutes) + "min"));
    EXPECT_EQ(notifications().size(), notes + 1);
    EXPECT_EQ(notifications().back(), "paused");
    EXPECT_EQ(last_snapshot().state, SessionState::idle);
    // Removes the chosen window, so that it does not reach a later case.
    std::filesystem::remove(testing::home_data().settings());
    idle_ = 0;
  }
}

TEST_F(SessionTest, InputAloneKeepsASessionForAnHourAtMost) {
  // With input all the time the idle window cannot end the session. The hour runs from the last
  // sign of coding: the save at 10:00, or the report at 10:10, which moves the pause to 11:10.
  struct Case {
    std::optional<const char*> app_report;
    const char* pause_at;
  } cases[] = {{std::nullopt, "2026-03-02T11:00:00Z"},
               {"2026-03-02T10:10:00Z", "2026-03-02T11:10:00Z"}};
  for (const auto& c : cases) {
    make_engine();
    set_time("2026-03-02T10:00:00Z");
    save("api");
    idle_ = 0;  // constant mouse use
    Instant pause_at = at(c.pause_at);
    while (clock_->now() + 30s < pause_at) {
      advance(30s);
      // The loop moves in steps of 30 seconds from 10:00:00, so the clock meets the report's time
      // exactly.
      if (c.app_report && clock_->now() == at(*c.app_report)) {
        engine_->on_app_activity("VS Code", "code");
      }
      tick();
    }
    EXPECT_EQ(statuses().back(), "started api");
    advance(30s);
    tick();
    EXPECT_EQ(rows().back().status, "paused");
    EXPECT_EQ(rows().back().duration_minutes, (pause_at - at("2026-03-02T10:00:00Z")) / 1min);
  }
}

TEST_F(SessionTest, SliceIsActiveWhenPresentOrWhileCodeIsWritten) {
  // A slice is active if input is less than 30 seconds old. Failing that, a save less than 120
  // seconds old makes it active, provided the user was there recently: input five minutes old is
  // enough, eleven minutes is not.
  struct Case {
    double input_age;
    int save_age;
    bool active;
  } cases[] = {
      {5 * 60, 30, true},    // a tool writes code while the user watches
      {11 * 60, 30, false},  // the user is gone
      {29, 300, true},       // present now
      {30, 300, false},     {5 * 60, 119, true}, {5 * 60, 120, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.input_age) + " " + std::to_string(c.save_age));
    make_engine();
    save("api");
    engine_->on_app_activity("VS Code", "code");  // keeps the coding signal fresh
    advance(std::chrono::seconds(c.save_age));
    idle_ = c.input_age;
    size_t before = snapshot_count();
    tick();
    EXPECT_EQ(snapshot_count() - before, c.active ? 1u : 0u);
    if (c.active) {
      // The active time grows by the length handed to the tick, not by the time since the save.
      EXPECT_EQ(last_snapshot().active_seconds, 30);
    }
    EXPECT_EQ(statuses().back(), "started api");
    // Ends the session and turns tracking on again, so that the next case starts clean.
    engine_->set_paused(true);
    engine_->set_paused(false);
    idle_ = 0;
    advance(1h);
  }
}

TEST_F(SessionTest, TicksSleepsAndCheckpointsWithoutASessionDoNothing) {
  tick();
  sleep_report_();
  engine_->flush_if_due();
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(notifications().empty());
  EXPECT_TRUE(snapshots().empty());
}

// ---- Sleep, checkpoints, pause, stop ----

TEST_F(SessionTest, SleepPausesWithTheTimeAsleepInTheDuration) {
  save("api");
  tick_until(at("2026-03-02T10:10:00Z"));
  // The clock jumps with no ticks in between, as it does on waking. The two hours enter the
  // duration and the idle time, while billing stays at the last active slice: 130 = 10 + 120.
  set_time("2026-03-02T12:10:00Z");  // two hours asleep
  sleep_report_();
  auto last = rows().back();
  EXPECT_EQ(last.status, "paused");
  EXPECT_EQ(last.duration_minutes, 130);
  EXPECT_EQ(last.billable_minutes, 10);
  EXPECT_EQ(last.idle_minutes, 120);
  EXPECT_EQ(notifications(), std::vector<std::string>{"paused"});
  EXPECT_EQ(last_snapshot().state, SessionState::idle);
}

TEST_F(SessionTest, CheckpointEveryThirtyMinutesWithoutSnapshot) {
  save("api");
  size_t snaps = snapshot_count();
  set_time("2026-03-02T10:29:59Z");
  engine_->flush_if_due();
  EXPECT_EQ(rows().size(), 1u);
  // Written 40 seconds late on purpose. The next checkpoint is counted from this one and not from
  // the session's start, so 11:00:39 is still too early.
  set_time("2026-03-02T10:30:40Z");
  engine_->flush_if_due();
  set_time("2026-03-02T11:00:39Z");
  engine_->flush_if_due();  // due again only at 11:00:40
  set_time("2026-03-02T11:00:40Z");
  engine_->flush_if_due();
  EXPECT_EQ(statuses(),
            (std::vector<std::string>{"started api", "still_working api", "still_working api"}));
  EXPECT_EQ(rows()[1].duration_minutes, 30);
  EXPECT_EQ(rows()[2].duration_minutes, 60);
  EXPECT_EQ(rows()[2].started_at, rows()[0].started_at);
  EXPECT_TRUE(capture_->has(spdlog::level::info, "Checkpoint written: project=api elapsed=60min"));
  // Checkpoints add rows to the store but change nothing on display.
  EXPECT_EQ(snapshot_count(), snaps);
  EXPECT_TRUE(notifications().empty());
}

TEST_F(SessionTest, UserPauseHoldsTrackingOffUntilResumed) {
  save("api");
  advance(5min);
  engine_->set_paused(true);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"started api", "paused api"}));
  EXPECT_EQ(rows().back().duration_minutes, 5);
  EXPECT_TRUE(
      capture_->has(spdlog::level::info, "Session paused by user: project=api duration=5min"));
  // No notice here, unlike a pause through sleep or idleness: the user asked for this one.
  EXPECT_TRUE(notifications().empty());
  EXPECT_EQ(last_snapshot().state, SessionState::paused);
  EXPECT_EQ(last_snapshot().project, "");

  advance(1min);
  // Save, application report, tick, sleep report and checkpoint in turn: none of them may write
  // while the pause holds.
  save("api");
  engine_->on_app_activity("VS Code", "code");
  tick();
  sleep_report_();
  engine_->flush_if_due();
  EXPECT_EQ(rows().size(), 2u);

  engine_->set_paused(false);
  EXPECT_EQ(last_snapshot().state, SessionState::idle);
  EXPECT_EQ(rows().size(), 2u);  // resuming starts nothing by itself
  save("api");
  EXPECT_EQ(statuses().back(), "started api");
}

TEST_F(SessionTest, StopWritesTheFinalRowOnlyWhenASessionRuns) {
  engine_->stop();
  EXPECT_TRUE(rows().empty());
  // The monitors are stopped even when there was no session to end.
  EXPECT_TRUE(sleep_monitor_->stopped);
  EXPECT_TRUE(presence_->stopped);

  make_engine();
  // The pointers now lead to the new engine's monitors, which its constructor has already started.
  EXPECT_TRUE(sleep_monitor_->started);
  EXPECT_TRUE(presence_->started);
  save("api");
  advance(7min);
  size_t snaps = snapshot_count();
  engine_->stop();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"started api", "paused api"}));
  EXPECT_EQ(rows().back().duration_minutes, 7);
  EXPECT_TRUE(
      capture_->has(spdlog::level::info, "Session flushed on stop: project=api duration=7min"));
  // The final row is written quietly, with neither a snapshot nor a notice.
  EXPECT_EQ(snapshot_count(), snaps);
  EXPECT_TRUE(notifications().empty());

  // Stopped is final: nothing late starts or resumes a session.
  engine_->stop();
  engine_->set_paused(false);
  save("api");
  engine_->on_app_activity("VS Code", "com.microsoft.VSCode");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"started api", "paused api"}));
  // The stopped engine still answers, and reports paused even after a request to resume.
  EXPECT_EQ(engine_->snapshot().state, SessionState::paused);
}

// The local store while it can fail: every write throws while `down`, as
// the SQLite store does once its waiting rows are at their bound.
struct FailingStore final : tracking::Store {
  tracking::SqliteStore real{testing::home_store()};
  std::atomic<bool> down{false};
  long long insert_event(const SessionEvent& e) override {
    if (down) throw std::runtime_error("store down");
    return real.insert_event(e);
  }
  void update_project_name(long long id, const std::string& name,
                           const std::optional<std::string>& identity) override {
    if (down) throw std::runtime_error("store down");
    real.update_project_name(id, name, identity);
  }
  tracking::TodayStats fetch_today_stats(Instant now) override {
    return real.fetch_today_stats(now);
  }
};

TEST_F(SessionTest, StoreFailureReachesTheCallerAndTheSessionRunsOn) {
  auto store = std::make_shared<FailingStore>();
  Services s = services();
  s.store = store;
  make_engine(std::move(s));
  save("api");
  advance(5min);
  store->down = true;
  // The pause, the sleep report and the stop each try to write the final row and throw. The
  // session must survive all three.
  EXPECT_ANY_THROW(engine_->set_paused(true));
  EXPECT_ANY_THROW(sleep_report_());
  EXPECT_ANY_THROW(engine_->stop());  // a failed final row leaves stop to be tried again
  store->down = false;
  engine_->set_paused(false);
  advance(1min);
  engine_->stop();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"started api", "paused api"}));
  // One paused row with 5 + 1 minutes: the failed attempts neither ended the session early nor
  // left a second row behind.
  EXPECT_EQ(rows().back().duration_minutes, 6);
}

TEST_F(SessionTest, RowsGoToTheStoreTheEngineIsGiven) {
  // A store of the caller's: the engine writes nothing past it.
  struct Recording final : tracking::Store {
    std::vector<std::string> rows;
    long long insert_event(const SessionEvent& e) override {
      rows.push_back(e.status + " " + e.project_name);
      // The number of rows serves as the id, so ids begin at 1 and grow as they do in the real
      // store.
      return static_cast<long long>(rows.size());
    }
    void update_project_name(long long, const std::string&,
                             const std::optional<std::string>&) override {}
    tracking::TodayStats fetch_today_stats(Instant) override { return {.focus = 42}; }
  };
  auto store = std::make_shared<Recording>();
  Services s = services();
  s.store = store;
  make_engine(std::move(s));
  save("api");
  advance(10s);
  save("web");
  advance(10s);
  save("web");
  engine_->stop();
  // The switch is confirmed after twenty seconds, well under fifteen minutes, hence "hotfix".
  EXPECT_EQ(store->rows,
            (std::vector<std::string>{"started api", "hotfix api", "started web", "paused web"}));
  EXPECT_EQ(last_snapshot().stats.focus, 42);
  // This rows() is the fixture's and reads the store in the home directory, which the engine must
  // have left alone.
  EXPECT_TRUE(rows().empty());
}

TEST_F(SessionTest, PlaceholderWhoseStartedRowFailedRenamesNothing) {
  auto store = std::make_shared<FailingStore>();
  Services s = services();
  s.store = store;
  make_engine(std::move(s));
  save("api");
  advance(1min);
  sleep_report_();
  advance(1min);
  store->down = true;
  // The insert fails, but the placeholder session runs on in memory without the id of a stored
  // row.
  EXPECT_ANY_THROW(engine_->on_app_activity("VS Code", "code"));
  store->down = false;

  advance(30s);
  save("web");
  advance(30s);
  save("web");
  EXPECT_TRUE(capture_->has(spdlog::level::info, "Resolved placeholder 'api' → 'web'"));
  // The session is now web's, yet the rows are as before: with no id there is nothing to rename,
  // and api's finished session keeps its name. The new name reaches the store with the final row
  // at stop.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"started api", "paused api"}));
  engine_->stop();
  EXPECT_EQ(statuses().back(), "paused web");
}

// ---- Snapshots ----

TEST_F(SessionTest, SnapshotCarriesTheRunningSession) {
  save("api", "a.py");
  tick_until(at("2026-03-02T10:02:00Z"));
  advance(15s);
  engine_->on_app_activity("VS Code", "code");
  auto snap = last_snapshot();
  EXPECT_EQ(snap.state, SessionState::active);
  EXPECT_EQ(snap.project, "api");
  // Four ticks up to 10:02:00 give 120 active seconds, and billing stops there too. The 15 seconds
  // after the last tick show in the elapsed time alone.
  EXPECT_EQ(snap.elapsed_seconds, 135);
  EXPECT_EQ(snap.active_seconds, 120);
  EXPECT_EQ(snap.billable_seconds, 120);
  EXPECT_EQ(snap.started_hm, "10:00");
  EXPECT_EQ(texts(snap.recent_files), std::vector<std::string>{"10:00|save|a.py"});
  EXPECT_EQ(snap.stats, tracking::fetch_today_stats(testing::home_store(), clock_->now()));
  EXPECT_FALSE(snap.idle_now);
}

TEST_F(SessionTest, SnapshotsAreBuiltOnlyWhileSomethingShowsThem) {
  // A store that counts the figure reads a snapshot costs.
  struct Counting final : tracking::Store {
    tracking::SqliteStore real{testing::home_store()};
    std::atomic<int> figure_reads{0};
    long long insert_event(const SessionEvent& e) override { return real.insert_event(e); }
    void update_project_name(long long id, const std::string& name,
                             const std::optional<std::string>& identity) override {
      real.update_project_name(id, name, identity);
    }
    tracking::TodayStats fetch_today_stats(Instant now) override {
      ++figure_reads;
      return real.fetch_today_stats(now);
    }
  };
  auto store = std::make_shared<Counting>();
  std::atomic<bool> shown{false};
  Services s = services();
  s.store = store;
  // Asked through a reference, so that flipping the flag takes effect on the running engine.
  s.snapshot_wanted = [&shown] { return shown.load(); };
  make_engine(std::move(s));

  // Nothing shows the engine: every change that would push builds nothing.
  save("api");
  advance(30s);
  save("api");
  engine_->on_app_activity("VS Code", "code");
  advance(30s);
  tick();
  engine_->set_paused(true);
  engine_->set_paused(false);
  EXPECT_EQ(snapshot_count(), 0u);
  EXPECT_EQ(store->figure_reads, 0);

  // A status request still gets one, built when asked.
  EXPECT_EQ(engine_->snapshot().state, SessionState::idle);
  EXPECT_EQ(store->figure_reads, 1);

  // Shown again: the next change pushes a fresh snapshot.
  shown = true;
  save("api");
  EXPECT_EQ(snapshot_count(), 1u);
  EXPECT_EQ(last_snapshot().state, SessionState::active);
  EXPECT_EQ(last_snapshot().stats,
            tracking::fetch_today_stats(testing::home_store(), clock_->now()));
  // The engine outlives this function and holds a reference to shown, so it is stopped while the
  // flag still exists.
  engine_->stop();
}

TEST_F(SessionTest, SnapshotTimesAreLocal) {
  // In a POSIX zone string a negative offset lies east of UTC. The tzset after it makes the change
  // visible to the C library.
  testing::ScopedEnv tz("TZ", "PLX-2");  // two hours east of UTC
  ::tzset();
  save("api", "a.py");
  EXPECT_EQ(last_snapshot().started_hm, "12:00");
  EXPECT_EQ(texts(last_snapshot().recent_files), std::vector<std::string>{"12:00|save|a.py"});
}

TEST_F(SessionTest, IdleNowNeedsNinetySecondsWithoutInputAndNoFreshSave) {
  // Both limits are probed from each side: input must be more than 90 seconds old, and the last
  // save at least 120.
  struct Case {
    double input_age;
    int save_age;
    bool idle_now;
  } cases[] = {{91, 120, true}, {90, 120, false}, {91, 119, false}, {600, 600, true}};
  for (const auto& c : cases) {
    make_engine();
    save("api");
    advance(std::chrono::seconds(c.save_age));
    idle_ = c.input_age;
    // The report is there to push a snapshot; time passing does not push one.
    engine_->on_app_activity("VS Code", "code");
    EXPECT_EQ(last_snapshot().idle_now, c.idle_now) << c.input_age << " " << c.save_age;
    engine_->stop();
    idle_ = 0;
    advance(1h);
  }
}

TEST_F(SessionTest, FailingReceiverIsLoggedAndDropped) {
  Services s = services();
  // Built by hand because make_engine installs the recording receiver, and this test needs one
  // that throws.
  engine_.reset();
  engine_ = std::make_unique<SessionManager>(
      "user-1", [](const Snapshot&) { throw std::runtime_error("panel gone"); }, std::move(s));
  save("api");
  // The row is in the store although the receiver failed, so a broken display costs no data.
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(capture_->has(spdlog::level::debug, "menubar notify error: panel gone"));
}

TEST_F(SessionTest, SnapshotsFollowTheChangesTheMenuBarShows) {
  // (action, snapshots it pushes)
  save("api");
  EXPECT_EQ(snapshot_count(), 1u);  // start
  advance(10s);
  save("api");
  EXPECT_EQ(snapshot_count(), 2u);  // counted save
  advance(10s);
  save("web");
  EXPECT_EQ(snapshot_count(), 2u);  // a candidate is not a change
  tick();
  EXPECT_EQ(snapshot_count(), 3u);  // active slice
  // Input 100 seconds old is not present, and after five more minutes the last save is too old to
  // make up for it.
  idle_ = 100;
  advance(5min);
  tick();
  EXPECT_EQ(snapshot_count(), 3u);  // inactive slice
  set_time("2026-03-02T10:31:00Z");
  engine_->flush_if_due();
  EXPECT_EQ(snapshot_count(), 3u);  // checkpoint
  engine_->set_paused(true);
  engine_->set_paused(false);
  EXPECT_EQ(snapshot_count(), 5u);  // pause and resume
  engine_->stop();
  // The session had already ended with the pause, and stopping pushes nothing of its own.
  EXPECT_EQ(snapshot_count(), 5u);
}

TEST_F(SessionTest, EffectsRunAfterTheLockInTheOrderDecided) {
  // A notifier and a menu bar that read the engine back, as a tray does,
  // would wait forever on a lock still held.
  Services s = services();
  // One list for notices and snapshots alike, so that their order relative to each other can be
  // checked.
  std::vector<std::string> seen;
  // engine_ is looked up when the notice arrives, not when the lambda is made, so the new engine
  // can be assigned later.
  s.notify_switched = [&](const std::string& p) {
    seen.push_back("switched " + p + " while " + engine_->snapshot().project);
  };
  s.notify_session_paused = [&] {
    seen.push_back("paused, state " + state_text(engine_->snapshot().state));
  };
  engine_.reset();
  engine_ = std::make_unique<SessionManager>(
      "user-1",
      [&](const Snapshot& snap) {
        seen.push_back("snapshot " + state_text(snap.state) + " " + snap.project + " " +
                       state_text(engine_->snapshot().state));
      },
      std::move(s));
  save("api");
  advance(10s);
  save("web");
  advance(10s);
  save("web");
  sleep_report_();
  // The notice comes before the snapshot of the same change, and both already see the new state.
  // The last entry has two spaces because an idle snapshot has no project name.
  EXPECT_EQ(seen, (std::vector<std::string>{"snapshot active api active", "switched web while web",
                                            "snapshot active web active", "paused, state idle",
                                            "snapshot idle  idle"}));
}

// ---- Threads ----

TEST_F(SessionTest, StalledInsightRequestDoesNotDelayAPause) {
  // release holds the request back until the test lets it go; entered tells the test that the
  // worker is inside it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  Services s = services();
  s.generate_deep_work_insight = [released, &entered](const std::string&, int) {
    entered.set_value();
    released.wait();  // a Messages API that does not answer
    return Insight{tracking::InsightType::deep_work, "late"};
  };
  // With no time to drain, stop does not wait for the request that hangs.
  make_engine(std::move(s), Options{.insight_drain_seconds = 0});
  save("api");
  advance(30min);
  save("api");  // reaches deep work; returns although the request hangs
  // Without this wait the pause could be over before the worker had taken up the request, and the
  // test would show nothing.
  entered.get_future().wait();

  // On its own thread, so that a blocked pause fails the check after a minute of real time.
  auto pause = std::async(std::launch::async, [this] { engine_->set_paused(true); });
  ASSERT_EQ(pause.wait_for(60s), std::future_status::ready) << "the pause waited for the request";
  pause.get();
  EXPECT_EQ(statuses().back(), "paused api");

  // A context-switch request queued behind the stalled one is dropped at stop.
  engine_->set_paused(false);
  advance(1min);
  save("p1");
  // Three switches a minute apart queue a context-switch request, which the worker cannot reach
  // while it is held.
  for (const char* p : {"p2", "p3", "p4"}) {
    advance(30s);
    save(p);
    advance(30s);
    save(p);
  }
  engine_->stop();
  EXPECT_TRUE(capture_->has(spdlog::level::warn, "Dropped 1 pending insight request(s) at stop"));
  release.set_value();
  // The released request finishes on its own; wait for it before the fixture goes.
  for (int i = 0; i < 30000; ++i) {
    auto all = insights();
    if (std::find(all.begin(), all.end(), "save deep_work user-1") != all.end()) break;
    std::this_thread::sleep_for(1ms);
  }
  engine_.reset();
  EXPECT_TRUE(capture_->has(spdlog::level::info, "Deep work insight: late"));
  for (const auto& i : insights()) EXPECT_EQ(i.rfind("context_switch", 0), std::string::npos);
}

TEST_F(SessionTest, EntryPointsFromManyThreadsAtOnce) {
  // The threads go round by round, so that every round really overlaps.
  constexpr int kThreads = 7;
  // The barrier must match the number of threads, and each of them must run the same number of
  // rounds. With one thread too few, or one leaving early, the others would wait forever.
  std::barrier round(kThreads);
  auto worker = [&round](auto body) {
    return std::thread([&round, body] {
      for (int i = 0; i < 60; ++i) {
        round.arrive_and_wait();
        body(i);
      }
    });
  };
  std::vector<std::thread> threads;
  threads.push_back(worker([this](int i) {
    // Rounds come in sevens, five saves in api and then two in web, so that the second web save
    // can confirm a switch while other calls are under way.
    save(i % 7 < 5 ? "api" : "web", "f" + std::to_string(i % 3) + ".py",
         i % 5 == 0 ? platform::FileEvent::create : platform::FileEvent::save);
  }));
  threads.push_back(worker([this](int i) {
    engine_->on_app_activity("VS Code", i % 4 == 0 ? "org.gnome.Terminal" : "code");
  }));
  threads.push_back(worker([this](int i) {
    // The age of the input cycles through 0, 400 and 800 seconds, mixing active slices with idle
    // ones.
    idle_ = (i % 3) * 400.0;
    tick();
  }));
  threads.push_back(worker([this](int i) {
    if (i % 10 == 0) sleep_report_();
  }));
  threads.push_back(worker([this](int) { engine_->flush_if_due(); }));
  threads.push_back(worker([this](int i) {
    // A pause in the fifth round of each eight and a resume in the sixth, so both happen while the
    // other threads are calling.
    if (i % 8 == 4) engine_->set_paused(true);
    if (i % 8 == 5) engine_->set_paused(false);
  }));
  threads.push_back(worker([this](int) { advance(37s); }));
  for (auto& t : threads) t.join();
  // Ends a session that may still be running, without which the count of endings could be one
  // short.
  engine_->stop();

  int started = 0, finals = 0;
  for (const auto& r : rows()) {
    if (r.status == "started") ++started;
    // These three statuses end a session. Checkpoints and deep-work rows are states in between and
    // are left out.
    if (r.status == "paused" || r.status == "switched" || r.status == "hotfix") ++finals;
  }
  EXPECT_GT(started, 0);
  // Each session has one start and one end, however the calls overlapped. A lost ending or one
  // written twice would upset the balance.
  EXPECT_EQ(started, finals);
}

}  // namespace
}  // namespace pemberlux::tracking
