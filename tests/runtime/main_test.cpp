/*
 * Drives a real runtime::Agent on a background thread by saving files in git repositories, then
 * reads the outcome from the local store, the test backend, the captured log and the status
 * object. AgentTest fills options_ in its constructor, so a test adjusts them before start(),
 * which returns once the agent logs that it is watching. finish() stops the agent and joins the
 * thread, and the destructor does so for a test that left early. Outcomes that take time are
 * awaited with wait_until, and a fixed sleep gives unwanted work time to show up. The last two
 * tests call start-up and credential helpers directly, with no agent running.
 */
#include "agent/runtime/main.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/cloud/auth.h"
#include "agent/cloud/supabase_client.h"
#include "agent/platform/linux/linux_platform.h"
#include "agent/runtime/cli_output.h"
#include "agent/runtime/control.h"
#include "agent/support/paths.h"
#include "agent/support/process.h"
#include "agent/tracking/database.h"
#include "agent/tracking/sqlite_store.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace pemberlux::testing {
namespace {

namespace fs = std::filesystem;
using spdlog::level::level_enum;

// A monitor that never runs: the tests drive the engine through files only.
class QuietMonitor final : public tracking::Monitor {
 public:
  void start() override {}
  void stop() override {}
};

// The temporary stream closes at the end of the statement, so the text is on disk when this
// returns. Parent folders are not created: the caller must have made them.
void write(const fs::path& file, const std::string& text) {
  std::ofstream(file) << text;
}

class AgentTest : public BackendTest {
 protected:
  AgentTest() {
    code_ = scratch_.path() / "code";
    // Each folder becomes a repository of its own, which is why rows name the project "api" or
    // "web" and not "code".
    for (const char* name : {"api", "web"}) {
      fs::create_directories(code_ / name);
      support::run_process({"git", "-C", (code_ / name).string(), "init", "-q"});
    }
    // A pause of 50 ms lets a test sit through several sync cycles in a fraction of a second: a
    // sleep of 200 ms covers about four.
    options_.sync_interval_seconds = 0.05;
    options_.env.make_file_observer = platform::make_file_observer;
    // Only a raw pointer is handed over. The clock belongs to a base fixture, whose members are
    // destroyed after agent_, so the pointer stays valid for the agent's whole life.
    options_.env.clock = clock_.get();
    options_.backend = account_;
    // With an editor constantly in front and, below, an idle time of zero, neither signal changes
    // during a test, so file saves and the clock decide which rows appear.
    options_.services.frontmost_app = [] {
      return std::optional(std::pair<std::string, std::string>{"code", "VS Code"});
    };
    options_.services.seconds_since_last_input = [] { return 0.0; };
    options_.services.make_sleep_monitor = [](auto) { return std::make_unique<QuietMonitor>(); };
    options_.services.make_presence_sampler = [](auto) { return std::make_unique<QuietMonitor>(); };
  }
  ~AgentTest() override {
    // A failed ASSERT leaves the test body before its own finish(). Destroying a std::thread that
    // is still joinable would end the whole test program, so the agent is stopped and joined here.
    if (thread_.joinable()) finish();
  }

  // agent_ is set before the thread starts, because the thread's lambda uses it at once. A test
  // that starts a second agent must call finish() first: assigning to a thread_ that is still
  // joinable terminates the process.
  void start(std::optional<cloud::AuthCredentials> credentials, std::vector<fs::path> roots) {
    agent_ = std::make_unique<runtime::Agent>(credentials, roots, options_);
    thread_ = std::thread([this] { ok_ = agent_->run_agent(); });
    ASSERT_TRUE(wait_until([&] { return log_.count_containing("Agent running — watching") > 0; }));
  }
  // run_agent() returns only after it is told to stop, so stop() comes before join(). The join
  // also makes ok_ final. agent_ itself stays alive, so a test can still call it after the end.
  void finish() {
    agent_->stop();
    thread_.join();
  }

  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    // A default Instant as the lower bound fetches the history from its beginning. Each row
    // becomes its status and project, such as "started api", so one comparison checks content,
    // order and count.
    for (const auto& e : tracking::fetch_events_since(home_store(), support::Instant{}))
      out.push_back(e.status + " " + e.project_name);
    return out;
  }
  // An empty store also counts as synced, so a test that waits for an upload must know by other
  // means that a row was written.
  bool all_synced() { return tracking::count_unsynced_events(home_store()) == 0; }

  ScratchDir scratch_;
  fs::path code_;
  runtime::AgentOptions options_;
  // Declared before thread_, so it is destroyed after it: members go in reverse order of
  // declaration.
  std::unique_ptr<runtime::Agent> agent_;
  std::thread thread_;
  // Written by the agent's thread with the result of run_agent(), and false until that returns.
  // Tests read it after finish().
  std::atomic<bool> ok_{false};
};

TEST_F(AgentTest, TracksLocallyUntilSignedInThenUploadsEveryRowOnce) {
  start(std::nullopt, {code_});
  write(code_ / "api/main.py", "print(1)\n");
  ASSERT_TRUE(wait_until([&] { return statuses() == std::vector<std::string>{"started api"}; }));
  // Several cycles pass without a user: nothing leaves the machine.
  ASSERT_TRUE(wait_until([&] { return agent_->status()["state"] == "active"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(backend_->count("POST", "/rest/v1/sessions"), 0u);
  EXPECT_EQ(backend_->count("POST", "/auth/v1/token"), 0u);
  // Being active and being signed in are separate: the state above is already "active" while no
  // user is known.
  EXPECT_EQ(agent_->status()["signed_in"], false);

  // A sign-in from another process: the next cycle uploads what was recorded.
  ASSERT_TRUE(cloud::sign_in(*account_, home_data(), kEmail, kPassword));
  // sign_in has already stored the new session in the home folder by now. This call is the notice
  // that makes the agent look at it.
  agent_->credentials_changed();
  ASSERT_TRUE(wait_until([&] { return all_synced(); }));
  EXPECT_TRUE(
      log_.has(level_enum::info, std::string("Signed in as ") + kEmail + " — uploads resume"));
  // The next cycle finds nothing left to send; the ones after it, with no
  // row written meanwhile, do not even read the store: no second upload.
  ASSERT_TRUE(wait_until([&] { return log_.count_containing("No unsynced events to push") >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // about ten cycles
  EXPECT_EQ(log_.count_containing("No unsynced events to push"), 1u);
  auto uploaded = backend_->rows("sessions");
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(uploaded[0]["status"], "started");
  EXPECT_EQ(uploaded[0]["user_id"], kUserId);
  EXPECT_EQ(agent_->status()["email"], kEmail);

  finish();
  EXPECT_TRUE(ok_);
  // Stopping writes a row as well: the open session is closed with "paused api", which is why the
  // store now holds two rows although one was uploaded.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"started api", "paused api"}));
  EXPECT_TRUE(log_.has(level_enum::info, "Pemberlux agent stopped"));
  expect_no_secrets_logged();
}

// A desktop where nothing tells which application is in front.
class NoFrontSignal final : public platform::Probes {
 public:
  platform::Probed<platform::FrontmostApp> frontmost_app() override {
    return platform::Probed<platform::FrontmostApp>::none();
  }
  // Input still has a working signal, so the missing front application is the only thing that
  // differs from a complete desktop.
  platform::Probed<double> seconds_since_last_input() override {
    return platform::Probed<double>::of(0.0);
  }
  std::optional<std::string> front_signal() const override { return std::nullopt; }
  std::string idle_signal() const override { return "mutter"; }
  std::string front_signal_fix() const override { return "the GNOME Shell extension"; }
  std::string front_signal_missing_reason() const override { return "it is not on the bus"; }
};

TEST_F(AgentTest, WithoutAFrontSignalSavesCountAndTheStatusSaysWhy) {
  // The fixture's callback would answer "VS Code" each time. Clearing it leaves the probes on the
  // next line as the source for the front application.
  options_.services.frontmost_app = nullptr;
  options_.env.probes = std::make_shared<NoFrontSignal>();
  start(std::nullopt, {code_});
  write(code_ / "api/main.py", "print(1)\n");
  ASSERT_TRUE(wait_until([&] { return statuses() == std::vector<std::string>{"started api"}; }));
  EXPECT_EQ(log_.count_containing("front application unknown on this desktop"), 1u);

  // The callback tells status() whether a tray is registered. False here becomes "not registered"
  // under signals, and the front_app_fix text comes straight from the probe.
  const auto signals = agent_->status([] { return false; })["signals"];
  EXPECT_EQ(signals["front_app"], "none");
  EXPECT_EQ(signals["front_app_fix"], "the GNOME Shell extension");
  EXPECT_EQ(signals["input_idle"], "mutter");
  EXPECT_EQ(signals["notifications"], "log");
  EXPECT_EQ(signals["tray"], "not registered");
  // The watched folder and its two repositories, with their .git folders.
  EXPECT_GE(signals["file_watches"].get<long long>(), 3);
  EXPECT_EQ(signals["watch_limit_hit"], false);
  finish();
}

TEST_F(AgentTest, DeadSessionKeepsTrackingAndALoginFromAnotherProcessRevivesIt) {
  ASSERT_TRUE(cloud::sign_in(*account_, home_data(), kEmail, kPassword));
  backend_->revoke_sessions(kUserId);
  clock_->advance(std::chrono::hours(2));  // expired: the first refresh is refused
  start(cloud::load_credentials(home_data()), {code_});
  // Tracking has to start with the session already dead, so this is checked before the first save.
  // Otherwise the rows below would prove nothing about working without a session.
  ASSERT_TRUE(account_->is_session_dead());
  write(code_ / "api/main.py", "print(1)\n");
  ASSERT_TRUE(wait_until([&] { return !statuses().empty(); }));
  // Three more cycles, each refused a refresh, upload nothing.
  const size_t refused = backend_->count("POST", "/auth/v1/token");
  // Counted from the refusals so far, so the three extra ones belong to cycles that ran after the
  // row was in the store.
  ASSERT_TRUE(wait_until([&] { return backend_->count("POST", "/auth/v1/token") >= refused + 3; }));
  EXPECT_EQ(backend_->count("POST", "/rest/v1/sessions"), 0u);
  EXPECT_EQ(agent_->status()["signed_in"], false);

  // `pemberlux login` writes the new session in its own process.
  ScopedEnv url("SUPABASE_URL", backend_->url());
  // The login runs as a child process and inherits these two variables, which point it at the test
  // backend.
  ScopedEnv key("SUPABASE_ANON_KEY", backend_->anon_key());
  support::ProcessOptions login;
  // The password goes through standard input, ended by a line break, and so does not appear among
  // the command's arguments.
  login.input = std::string(kPassword) + "\n";
  auto r = support::run_process({PEMBERLUX_BINARY, "login", "--email", kEmail, "--password-stdin"},
                                login);
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  agent_->credentials_changed();
  ASSERT_TRUE(wait_until([&] { return all_synced(); }));
  EXPECT_FALSE(account_->is_session_dead());
  // The refused cycles left no partial upload behind: the one row recorded while the session was
  // dead arrives a single time.
  EXPECT_EQ(backend_->rows("sessions").size(), 1u);
}

TEST_F(AgentTest, NamesThatAreNotUtf8BecomeValidTextAndEveryOutputTakesThem) {
  // The byte E9 is é in Latin-1 but not valid UTF-8 when it stands alone. Each such byte is
  // expected to turn into U+FFFD, whose UTF-8 form is EF BF BD, so caf plus E9 is reported as caf
  // plus those three bytes.
  const fs::path latin1 = code_ / "caf\xe9";
  fs::create_directories(latin1);
  support::run_process({"git", "-C", latin1.string(), "init", "-q"});
  ASSERT_TRUE(cloud::sign_in(*account_, home_data(), kEmail, kPassword));
  start(cloud::load_credentials(home_data()), {code_});
  write(latin1 / "r\xe9sum\xe9.py", "print(1)\n");
  const std::string name = "caf\xEF\xBF\xBD";
  ASSERT_TRUE(wait_until([&] { return !statuses().empty(); }));
  EXPECT_EQ(statuses(), std::vector<std::string>{"started " + name});
  const auto status = agent_->status();
  EXPECT_EQ(status["recent_files"][0]["file"], "r\xEF\xBF\xBDsum\xEF\xBF\xBD.py");
  // By default the JSON library throws when it serializes a string that is not valid UTF-8, so a
  // raw byte left in any field would show up here.
  EXPECT_NO_THROW(status.dump());
  ASSERT_TRUE(wait_until([&] { return all_synced(); }));
  ASSERT_EQ(backend_->rows("sessions").size(), 1u);
  EXPECT_EQ(backend_->rows("sessions")[0]["project_name"], name);
  std::ostringstream out, err;
  // The report gets the test clock's time as its "now", the same clock that the agent was given
  // for its rows.
  ASSERT_EQ(runtime::report_command(home_store(), 7, true, out, err, clock_->now()), 0)
      << err.str();
  EXPECT_EQ(nlohmann::json::parse(out.str())["projects"][0]["project"], name);
  finish();
}

TEST_F(AgentTest, FolderChangesAndPauseActOnlyOnceTheEngineExists) {
  agent_ = std::make_unique<runtime::Agent>(std::nullopt, std::vector{code_ / "api"}, options_);
  agent_->on_folders_changed({code_ / "web"});
  // An agent that was built but not run has no engine to pause, and it answers false instead of
  // remembering the request for later.
  EXPECT_FALSE(agent_->on_pause(true));
  EXPECT_EQ(log_.count_containing("Watcher restarted"), 0u);
  EXPECT_EQ(log_.count_containing("tracking"), 0u);
  // Ends the first agent before start() builds the next. Without it the new agent would be
  // constructed while the old one still existed.
  agent_.reset();

  start(std::nullopt, {code_ / "api"});
  agent_->on_folders_changed({code_ / "web"});
  EXPECT_TRUE(log_.has(level_enum::info, "Watcher restarted with 1 folder(s)"));
  write(code_ / "api/a.py", "1\n");  // no longer watched
  write(code_ / "web/b.py", "1\n");
  ASSERT_TRUE(wait_until([&] { return !statuses().empty(); }));
  EXPECT_EQ(statuses(), std::vector<std::string>{"started web"});

  EXPECT_TRUE(agent_->on_pause(true));
  EXPECT_TRUE(log_.has(level_enum::info, "User paused tracking"));
  EXPECT_EQ(agent_->status()["state"], "paused");
  EXPECT_TRUE(agent_->on_pause(false));
  EXPECT_TRUE(log_.has(level_enum::info, "User resumed tracking"));

  agent_->on_folders_changed({});
  EXPECT_TRUE(log_.has(level_enum::info, "Watcher restarted with 0 folder(s)"));
  EXPECT_EQ(agent_->status()["watching"], 0);
  // Nothing is watched at this moment, so this save must leave no trace. The final list of rows
  // holds only the earlier web session and its end.
  write(code_ / "web/c.py", "1\n");
  agent_->on_folders_changed({code_ / "api"});
  // The count is taken after the last folder change, so the difference measured below comes from
  // finish() alone.
  const size_t stops_before = log_.count_containing("File system observer stopped");
  finish();
  // The end steps stop the replacement, once.
  EXPECT_EQ(log_.count_containing("File system observer stopped"), stops_before + 1);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"started web", "paused web"}));
  agent_->on_folders_changed({code_ / "web"});  // after the end: nothing starts
  // The three starts are the first one on api, the change to web and the change back to api.
  // Neither the empty folder list nor the call after the end adds another.
  EXPECT_EQ(log_.count_containing("File system observer started"), 3u);
}

TEST_F(AgentTest, SnapshotsAreBuiltOnlyForAMenuBarThatShowsThem) {
  // The engine's store, counting the figure reads that building a snapshot costs.
  struct Counting final : tracking::Store {
    // Rows still go to the usual store file through this member, so statuses() works unchanged
    // while the wrapper counts reads.
    tracking::SqliteStore real{home_store()};
    // Raised wherever the agent builds a snapshot and read by the test's thread, hence atomic,
    // like the two fields of Menubar below.
    std::atomic<int> figure_reads{0};
    long long insert_event(const tracking::SessionEvent& e) override {
      return real.insert_event(e);
    }
    void update_project_name(long long id, const std::string& name,
                             const std::optional<std::string>& identity) override {
      real.update_project_name(id, name, identity);
    }
    tracking::TodayStats fetch_today_stats(support::Instant now) override {
      ++figure_reads;
      return real.fetch_today_stats(now);
    }
  };
  struct Menubar final : runtime::MenubarReceiver {
    std::atomic<bool> open{false};
    std::atomic<int> shown{0};
    void update_session(const tracking::Snapshot&) override { ++shown; }
    bool wants_snapshots() const override { return open; }
  };
  auto store = std::make_shared<Counting>();
  options_.services.store = store;
  start(std::nullopt, {code_});

  // Headless: saves start and continue a session without building a snapshot.
  write(code_ / "api/main.py", "1\n");
  ASSERT_TRUE(wait_until([&] { return !statuses().empty(); }));
  write(code_ / "api/main.py", "2\n");
  // The row is not the last step of starting a session. Waiting for the log line as well keeps the
  // rest of that work from falling after the check of the counter.
  ASSERT_TRUE(wait_until([&] { return log_.count_containing("Session started") == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(store->figure_reads, 0);

  // A menu bar whose popover is closed: still nothing built.
  auto menubar = std::make_shared<Menubar>();
  agent_->menubar_ref().set(menubar);
  write(code_ / "api/main.py", "3\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(store->figure_reads, 0);
  EXPECT_EQ(menubar->shown, 0);

  // Open: the next save shows.
  menubar->open = true;
  write(code_ / "api/main.py", "4\n");
  ASSERT_TRUE(wait_until([&] { return menubar->shown > 0; }));
  EXPECT_GT(store->figure_reads, 0);

  // A status request builds its own, whatever the menu bar.
  menubar->open = false;
  // The menu bar is closed again before this reading, and no save follows, so the one read counted
  // below belongs to the status request.
  const int before = store->figure_reads;
  EXPECT_EQ(agent_->status()["state"], "active");
  EXPECT_EQ(store->figure_reads, before + 1);
  finish();
  EXPECT_TRUE(ok_);
}

TEST_F(AgentTest, StopCutsThePauseAndWritesTheFinalRow) {
  // With an hour between cycles, finish() can only return promptly if stop() cuts the wait short.
  // A stop that waited for the next cycle would hang the join.
  options_.sync_interval_seconds = 3600;
  start(std::nullopt, {code_});
  write(code_ / "api/main.py", "1\n");
  ASSERT_TRUE(wait_until([&] { return !statuses().empty(); }));
  clock_->advance(std::chrono::minutes(3));
  finish();
  EXPECT_TRUE(ok_);
  auto rows = tracking::fetch_events_since(home_store(), support::Instant{});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].status, "paused");
  // The clock moved three minutes between the save and the stop, and the closing row carries them.
  // The first row was written before any time had passed.
  EXPECT_EQ(rows[1].duration_minutes, 3);
}

TEST_F(AgentTest, EmptyFolderListStillRunsAndSaysSo) {
  start(std::nullopt, {});
  EXPECT_TRUE(log_.has(level_enum::warn, "No watched folders found."));
  EXPECT_TRUE(log_.has(level_enum::info, "Agent running — watching 0 folder(s)."));
  finish();
  EXPECT_TRUE(ok_);
}

TEST_F(AgentTest, AStoreFailureInACycleEndsNothingAndTheWaitingRowsGoInOnceItIsBack) {
  ASSERT_TRUE(cloud::sign_in(*account_, home_data(), kEmail, kPassword));
  options_.sync_interval_seconds = 0.3;
  start(cloud::load_credentials(home_data()), {code_});
  write(code_ / "api/main.py", "1\n");
  // Both conditions are needed, since all_synced() is already true while the store is still empty.
  ASSERT_TRUE(wait_until([&] { return all_synced() && !statuses().empty(); }));
  // The store turns unopenable: the upload cannot read it, the engine cannot write.
  const fs::path db = home_store();
  // The database is kept under another name and a folder takes its place. SQLite cannot open a
  // folder, while the row already written stays intact for the recovery.
  fs::rename(db, db.string() + ".aside");
  fs::create_directory(db);
  ASSERT_TRUE(wait_until([&] { return log_.count_containing("The local store is unavailable"); }));
  clock_->advance(std::chrono::minutes(2));
  write(code_ / "web/app.py", "1\n");
  // The first web save only proposes a change of project. The second makes it real and yields
  // "hotfix api", which closes the old session, and "started web".
  write(code_ / "web/app.py", "2\n");  // confirms the switch: two rows wait
  ASSERT_TRUE(wait_until(
      [&] { return log_.has(level_enum::warn, "2 row(s) wait in memory for the local store"); }));
  const auto status = agent_->status();
  EXPECT_EQ(status["store"], "store unavailable: unable to open database file");
  EXPECT_EQ(status["waiting"], 2);
  // The row in the store was uploaded before the outage, so the two rows in memory make up the
  // whole unsynced figure.
  EXPECT_EQ(status["unsynced"], 2);

  // The folder has to go first, because a file cannot be renamed onto a folder. The plain remove
  // works as the folder is still empty.
  fs::remove(db);
  fs::rename(db.string() + ".aside", db);
  ASSERT_TRUE(wait_until([&] { return all_synced() && statuses().size() == 3; }));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"started api", "hotfix api", "started web"}));
  EXPECT_TRUE(
      log_.has(level_enum::info, "The local store is available again — 2 waiting row(s) written"));
  EXPECT_FALSE(agent_->status().contains("store"));
  finish();
  EXPECT_TRUE(ok_);
  EXPECT_EQ(log_.count_containing("The local store is unavailable"), 1u);  // once per outage
  EXPECT_EQ(log_.count_containing("Agent failed"), 0u);
}

TEST_F(AgentTest, AStoreUnavailableAtStartDelaysOnlyItsRows) {
  fs::create_directories(home_store());  // the store cannot be opened
  start(std::nullopt, {code_});
  EXPECT_EQ(log_.count_containing("The local store is unavailable"), 1u);
  write(code_ / "api/main.py", "1\n");
  ASSERT_TRUE(wait_until([&] { return log_.count_containing("1 row(s) wait in memory"); }));
  EXPECT_EQ(agent_->status()["state"], "active");
  fs::remove(home_store());
  ASSERT_TRUE(wait_until(
      [&] { return log_.count_containing("The local store is available again — 1 waiting row"); }));
  EXPECT_EQ(statuses(), std::vector<std::string>{"started api"});
  finish();
  EXPECT_TRUE(ok_);
  // The start row waited in memory and the closing row went straight to the recovered store, yet
  // they end up in the order they were made.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"started api", "paused api"}));
}

TEST_F(AgentTest, ControlRequests) {
  bool quit = false;
  auto ask = [&](const support::ordered_json& request) {
    // Quitting is left to the callback, which here just sets a flag. The agent therefore keeps
    // running after the "quit" request, as the status below confirms.
    return runtime::handle_request(*agent_, request, [&] { quit = true; });
  };
  agent_ = std::make_unique<runtime::Agent>(std::nullopt, std::vector{code_}, options_);
  EXPECT_EQ(ask({{"cmd", "pause"}})["ok"], false);  // still starting
  agent_.reset();

  start(std::nullopt, {code_});
  struct Case {
    support::ordered_json request;
    bool ok;
  };
  // The requests go in this order to one running agent, so their effects add up: resume undoes
  // pause, and the accepted folder list names the same single folder. The refused lists must
  // change nothing, which the later check for one watched folder relies on.
  const std::vector<Case> cases = {
      {{{"cmd", "status"}}, true},
      {{{"cmd", "pause"}}, true},
      {{{"cmd", "resume"}}, true},
      {{{"cmd", "credentials-changed"}}, true},
      {{{"cmd", "folders-changed"}, {"folders", {code_.string()}}}, true},
      {{{"cmd", "folders-changed"}}, false},
      {{{"cmd", "folders-changed"}, {"folders", "/tmp"}}, false},
      {{{"cmd", "folders-changed"}, {"folders", {"relative/path"}}}, false},
      {{{"cmd", "folders-changed"}, {"folders", {1, 2}}}, false},
      {{{"cmd", "reboot"}}, false},
      // Without a desktop (headless) the tray's requests are refused.
      {{{"cmd", "open"}}, false},
      {{{"cmd", "settings"}}, false},
      {{{"cmd", "report"}}, false},
      {{{"cmd", "theme"}, {"theme", "dark"}}, false},
      {{{"cmd", "config"}}, true},
      {{{"cmd", "settings-changed"}}, true},
  };
  for (const auto& c : cases) {
    auto reply = ask(c.request);
    EXPECT_EQ(reply["ok"], c.ok) << c.request.dump() << " → " << reply.dump();
  }
  EXPECT_FALSE(quit);
  EXPECT_EQ(ask({{"cmd", "quit"}})["ok"], true);
  EXPECT_TRUE(quit);
  auto status = ask({{"cmd", "status"}})["status"];
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["watching"], 1);
  EXPECT_EQ(status["tray_registered"], false);

  // With a tray: the requests reach it.
  std::vector<std::string> asked;
  // A tray is a set of callbacks. The earlier requests were made without this argument, which is
  // the headless case.
  runtime::DesktopControl tray;
  tray.open = [&] { asked.push_back("open"); };
  tray.settings = [&] { asked.push_back("settings"); };
  tray.report = [&] { asked.push_back("report"); };
  tray.tray_registered = [] { return true; };
  tray.theme = [] { return std::string("dark"); };
  tray.set_theme = [&](const std::string& t) { asked.push_back("theme " + t); };
  auto ask_tray = [&](const support::ordered_json& request) {
    return runtime::handle_request(
        *agent_, request, [] {}, tray);
  };
  for (const char* cmd : {"open", "settings", "report"})
    EXPECT_EQ(ask_tray({{"cmd", cmd}})["ok"], true);
  EXPECT_EQ(ask_tray({{"cmd", "theme"}, {"theme", "light"}})["ok"], true);
  // An unknown theme is turned down before set_theme is called: "theme blue" is missing from the
  // recorded calls at the end.
  EXPECT_EQ(ask_tray({{"cmd", "theme"}, {"theme", "blue"}})["ok"], false);
  // The answer comes from the tray's theme callback, which returns a fixed "dark" here even though
  // "light" was just set.
  EXPECT_EQ(ask_tray({{"cmd", "config"}})["theme"], "dark");
  const auto with_tray = ask_tray({{"cmd", "status"}})["status"];
  EXPECT_EQ(with_tray["tray_registered"], true);
  EXPECT_EQ(with_tray["signals"]["tray"], "registered");
  EXPECT_EQ(asked, (std::vector<std::string>{"open", "settings", "report", "theme light"}));
}

// What start-up finds decides whether the desktop asks the user to sign in:
// only a missing or refused session does, never an unreachable backend.
TEST_F(BackendTest, StoredSessionAtStartUp) {
  const cloud::AuthCredentials user{kUserId, kEmail};
  EXPECT_EQ(runtime::detail::check_stored_session(*account_, std::nullopt),
            runtime::detail::StoredSession::none);
  EXPECT_EQ(runtime::detail::check_stored_session(*account_, user),
            runtime::detail::StoredSession::refused);  // nothing stored
  // Both answers so far came without contacting the backend: with no user or no stored session
  // there is nothing to ask it.
  EXPECT_EQ(backend_->requests().size(), 0u);

  // Set before signing in, so that the session gets a lifetime of one hour. The later jump of two
  // hours then takes it past its end.
  backend_->set_token_lifetime(std::chrono::seconds(3600));
  sign_in();
  EXPECT_EQ(runtime::detail::check_stored_session(*account_, user),
            runtime::detail::StoredSession::valid);

  // Expired: the refresh decides.
  clock_->advance(std::chrono::hours(2));
  // The last argument limits the fault to one request. The check after it reaches the backend
  // again and gets the real refusal of the revoked session.
  backend_->add_fault("POST", "/auth/v1/token", Fault::with_status(503, "busy"), 1);
  EXPECT_EQ(runtime::detail::check_stored_session(*account_, user),
            runtime::detail::StoredSession::unreachable);
  backend_->revoke_sessions(kUserId);
  EXPECT_EQ(runtime::detail::check_stored_session(*account_, user),
            runtime::detail::StoredSession::refused);
}

TEST(ClearCredentials, DropsExactlyTheUserLines) {
  TempHome home;
  const fs::path env = home.data_dir() / ".env";
  runtime::detail::clear_credentials(home_data());  // no file: nothing happens
  EXPECT_FALSE(fs::exists(env));
  struct Case {
    std::string before;
    std::string after;
  };
  // In the second case the line USER_IDENTITY=x goes because it begins with USER_ID, while the
  // indented line stays. Lines that are kept lose a carriage return and gain a missing final line
  // break. A file left with no lines becomes a single line break, not an empty file.
  const std::vector<Case> cases = {
      {"A=1\nUSER_ID=u\nB=2\nUSER_EMAIL=e\n", "A=1\nB=2\n"},
      {"USER_IDENTITY=x\n  USER_ID=kept\r\nC=3", "  USER_ID=kept\nC=3\n"},
      {"USER_ID=u\nUSER_EMAIL=e\n", "\n"},
      {"# comment\n\nUSER_ID=u\n", "# comment\n\n"},
  };
  for (const auto& c : cases) {
    // The local write() does not create folders, and the first part of the test made no file, so
    // the data folder may not exist yet.
    fs::create_directories(env.parent_path());
    write(env, c.before);
    runtime::detail::clear_credentials(home_data());
    EXPECT_EQ(slurp(env), c.after) << c.before;
  }
}

}  // namespace
}  // namespace pemberlux::testing
