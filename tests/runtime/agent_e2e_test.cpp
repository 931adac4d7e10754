// The real program end to end: the agent, its command line and the test
// backend program, each its own process, with a temporary HOME and an X
// server whose active window is VS Code.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/support/http_client.h"
#include "agent/support/process.h"
#include "agent/support/text.h"
#include "agent/tracking/database.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_notification_server.h"
#include "tests/support/fake_tray_watcher.h"
#include "tests/support/private_bus.h"
#include "tests/support/private_display.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_backend.h"
#include "tests/support/x_windows.h"

namespace pemberlux::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kEmail = "dev@example.com";
constexpr const char* kPassword = "correct horse";
// An agent with a desktop: WebKit trips one vptr check (see the file).
constexpr const char* kDesktopUbsanOptions =
    "print_stacktrace=1:halt_on_error=1:suppressions=" PEMBERLUX_TEST_DATA "/ubsan-gui.supp";

// An agent run on the private display. The private bus unsets DISPLAY, so no
// desktop of the developer's is used; GTK and WebKit keep caches for the
// process's life, so its leaks are not checked.
struct DesktopRunEnv {
  ScopedEnv display{"DISPLAY", use_private_x_display()};
  ScopedEnv asan{"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"};
  ScopedEnv ubsan{"UBSAN_OPTIONS", kDesktopUbsanOptions};
};

class AgentEndToEnd : public HomeTest {
 protected:
  void SetUp() override {
    if (use_private_x_display().empty()) GTEST_SKIP() << "Xvfb is not available";
    windows_ = std::make_unique<XWindows>();
    ASSERT_TRUE(windows_->ok());
    windows_->activate({.wm_class = std::pair<std::string, std::string>{"code", "Code"}});

    code_ = scratch_.path() / "code";
    for (const char* name : {"api", "web"}) {
      fs::create_directories(code_ / name);
      ASSERT_TRUE(support::run_process({"git", "-C", (code_ / name).string(), "init", "-q"}).ok());
    }

    auto backend = start_backend_program(PEMBERLUX_TEST_BACKEND, home_.path() / "backend.out");
    ASSERT_FALSE(backend.url.empty()) << backend.process->output();
    backend_ = std::move(backend.process);
    url_ = backend.url;
    anon_key_ = backend.anon_key;
    url_env_ = std::make_unique<ScopedEnv>("SUPABASE_URL", url_);
    key_env_ = std::make_unique<ScopedEnv>("SUPABASE_ANON_KEY", anon_key_);
  }

  support::ProcessResult cli(std::vector<std::string> args, std::optional<std::string> input = {}) {
    args.insert(args.begin(), PEMBERLUX_BINARY);
    return support::run_process(args, {.timeout = 60s, .input = std::move(input)});
  }

  // Starts the agent and waits for its start-up line (not an earlier run's).
  std::unique_ptr<ChildProcess> start_agent(std::vector<std::string> args = {}) {
    args.insert(args.begin(), PEMBERLUX_BINARY);
    const size_t mark = log().size();
    auto agent = std::make_unique<ChildProcess>(args, home_.path() / "agent.out");
    EXPECT_TRUE(wait_until([&] {
      return log().find("Agent running — watching", mark) != std::string::npos;
    })) << agent->output();
    return agent;
  }

  std::string log() { return slurp(home_.data_dir() / "agent.log"); }

  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    if (!fs::exists(home_.data_dir() / "events.db")) return out;
    for (const auto& e : tracking::fetch_events_since(home_store(), support::Instant{}))
      out.push_back(e.status + " " + e.project_name);
    return out;
  }

  // The backend's `sessions` rows of the signed-in user.
  nlohmann::json uploaded() {
    auto file = nlohmann::json::parse(slurp(home_.data_dir() / "session.json"), nullptr, false);
    auto session = nlohmann::json::parse(file.value("session", std::string("{}")), nullptr, false);
    support::HttpClient http("e2e");
    support::HttpRequest request;
    request.url = url_ + "/rest/v1/sessions?select=status,project_name";
    request.headers = {{"apikey", anon_key_},
                       {"Authorization", "Bearer " + session.value("access_token", "")}};
    auto reply = http.send(request);
    return nlohmann::json::parse(reply.body, nullptr, false);
  }

  void save(const std::string& file) { std::ofstream(code_ / file) << "print(1)\n"; }

  // The watched folders as `pemberlux folders list` prints them.
  std::string folder_manager_list() { return cli({"folders", "list"}).out; }
  // The user's lines of .env.
  std::string auth_lines() {
    std::string out;
    const std::string env = slurp(home_.data_dir() / ".env");  // the lines point into it
    for (std::string_view line : support::split_lines(env)) {
      if (line.starts_with("USER_")) out += std::string(line) + "\n";
    }
    return out;
  }

  // After a sign-out whose agent thread hung in the minute's upload and
  // whose revoke got no answer: signed out here all the same.
  void expect_signed_out_here_only(TestBackend& backend) {
    EXPECT_NE(log().find("The agent did not stop within 5 s — writing the final row and exiting"),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("The backend could not be told of the sign-out — signed out on this "
                         "computer"),
              std::string::npos)
        << log();
    EXPECT_EQ(backend.count("POST", "/auth/v1/logout"), 1u);
    EXPECT_EQ(auth_lines(), "");
    EXPECT_EQ(slurp(home_.data_dir() / "session.json").find("session"), std::string::npos);
    EXPECT_EQ(statuses().back(), "paused api");
  }

  ScratchDir scratch_;
  fs::path code_;
  std::unique_ptr<XWindows> windows_;
  std::unique_ptr<ChildProcess> backend_;
  std::string url_, anon_key_;
  std::unique_ptr<ScopedEnv> url_env_, key_env_;
};

// Whether the process maps a library whose file name holds `name`.
bool maps_library(pid_t pid, const std::string& name) {
  return slurp("/proc/" + std::to_string(pid) + "/maps").find(name) != std::string::npos;
}

TEST_F(AgentEndToEnd, TracksLocallyThenUploadsAfterLoginAndEndsInOrder) {
  ASSERT_TRUE(cli({"folders", "add", code_.string()}).ok());
  auto agent = start_agent({"--headless"});
  EXPECT_NE(log().find("Not signed in — tracking locally; run `pemberlux login` to upload"),
            std::string::npos);
  // Nothing before the first save needs a digest: libcrypto waits for one.
  EXPECT_FALSE(maps_library(agent->pid(), "libcrypto"));

  save("api/main.py");
  ASSERT_TRUE(wait_until([&] { return statuses() == std::vector<std::string>{"started api"}; }))
      << log();

  auto second = cli({});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("already running (pid " + std::to_string(agent->pid()) + ")"),
            std::string::npos)
      << second.err;

  auto status = cli({"status", "--json"});
  ASSERT_TRUE(status.ok()) << status.err;
  auto st = nlohmann::json::parse(status.out);
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["project"], "api");
  EXPECT_EQ(st["signed_in"], false);
  EXPECT_EQ(cli({"status", "--format", "{project}|{state}"}).out, "api|active\n");

  auto login = cli({"login", "--email", kEmail, "--password-stdin"}, std::string(kPassword) + "\n");
  ASSERT_TRUE(login.ok()) << login.err;
  EXPECT_NE(login.out.find("The running agent uploads from its next cycle."), std::string::npos);
  // Told, the agent takes the new account at once, not at its next cycle.
  EXPECT_EQ(nlohmann::json::parse(cli({"status", "--json"}).out)["signed_in"], true);

  // Two saves in another project within 120 s switch the session.
  save("web/app.py");
  save("web/app.py");
  ASSERT_TRUE(wait_until([&] { return statuses().size() >= 3; })) << log();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"started api", "hotfix api", "started web"}));

  // The first cycle, 60 s after start, uploads what was recorded before the login.
  ASSERT_TRUE(wait_until([&] { return tracking::count_unsynced_events(home_store()) == 0; }, 100s))
      << log();
  auto rows = uploaded();
  ASSERT_TRUE(rows.is_array()) << rows.dump();
  EXPECT_EQ(rows.size(), 3u) << rows.dump();
  // The upload went through the network helper: the agent maps no curl.
  EXPECT_FALSE(maps_library(agent->pid(), "libcurl"));

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(20s), 0) << agent->output();
  EXPECT_EQ(statuses().back(), "paused web");
  const std::string text = log();
  EXPECT_NE(text.find("Stopping — SIGTERM received"), std::string::npos);
  EXPECT_NE(text.find("Pemberlux agent stopped"), std::string::npos);
  EXPECT_EQ(text.find(kPassword), std::string::npos);
}

TEST_F(AgentEndToEnd, LogoutStopsTheAgentAndClearsExactlyTheUserLines) {
  ASSERT_TRUE(cli({"folders", "add", code_.string()}).ok());
  fs::create_directories(home_.data_dir());
  std::ofstream(home_.data_dir() / ".env") << "# mine\nPEMBERLUX_LOG_LEVEL=info\n";
  ASSERT_TRUE(cli({"login", "--email", kEmail, "--password-stdin"}, std::string(kPassword)).ok());
  auto agent = start_agent({"--headless"});
  save("api/main.py");
  ASSERT_TRUE(wait_until([&] { return !statuses().empty(); })) << log();
  EXPECT_EQ(cli({"pause"}).out, "Tracking paused.\n");
  EXPECT_EQ(statuses().back(), "paused api");
  EXPECT_EQ(cli({"resume"}).out, "Tracking resumed.\n");
  // Switching the folder off leaves it listed but unwatched, with a trailing "/" too.
  EXPECT_EQ(cli({"folders", "disable", code_.string() + "/"}).out,
            "The running agent now watches 0 folder(s).\n");
  EXPECT_EQ(cli({"folders", "list"}).out, code_.string() + "  (disabled)\n");
  EXPECT_EQ(cli({"folders", "enable", code_.string()}).out,
            "The running agent now watches 1 folder(s).\n");
  EXPECT_EQ(cli({"folders", "add", (code_ / "nowhere").string()}).exit_code, 1);

  auto logout = cli({"logout"});
  ASSERT_TRUE(logout.ok()) << logout.err;
  EXPECT_EQ(agent->wait(20s), 0) << agent->output();
  EXPECT_EQ(slurp(home_.data_dir() / ".env"), "PEMBERLUX_LOG_LEVEL=info\n");
  EXPECT_EQ(slurp(home_.data_dir() / "session.json").find("session"), std::string::npos);
  EXPECT_EQ(cli({"pause"}).exit_code, 1);  // nothing runs any more
}

TEST_F(AgentEndToEnd, LogoutSignsOutHereWhenTheBackendHangsInTheUploadAndTheRevoke) {
  // A backend in this process, so that its faults can be set while the agent runs.
  TestBackend backend(default_seed());
  ScopedEnv url("SUPABASE_URL", backend.url());
  ScopedEnv key("SUPABASE_ANON_KEY", backend.anon_key());
  ASSERT_TRUE(cli({"folders", "add", code_.string()}).ok());
  ASSERT_TRUE(cli({"login", "--email", kEmail, "--password-stdin"}, std::string(kPassword)).ok());
  ASSERT_NE(auth_lines(), "");

  // The minute's upload and the revoke never get an answer.
  backend.add_fault("POST", "/rest/v1/sessions", Fault::stalled());
  backend.add_fault("POST", "/auth/v1/logout", Fault::stalled());
  auto agent = start_agent({"--headless"});
  save("api/main.py");
  ASSERT_TRUE(wait_until([&] { return backend.count("POST", "/rest/v1/sessions") > 0; }, 90s))
      << log();

  const auto asked = std::chrono::steady_clock::now();
  auto logout = cli({"logout"});
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(logout.exit_code, 0) << logout.err;
  EXPECT_NE(logout.out.find("Signed out."), std::string::npos) << logout.out;
  EXPECT_NE(logout.err.find("the backend could not be told"), std::string::npos) << logout.err;
  EXPECT_LT(took, 25s);  // the agent's 5 s, the revoke's 5 s and the steps between
  EXPECT_TRUE(agent->wait(20s).has_value()) << agent->output();
  expect_signed_out_here_only(backend);
  backend.release_stalls();
}

// The shown X window whose title is exactly `title`, or 0.
unsigned long shown_window(const std::string& title) {
  auto found =
      support::run_process({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
  if (!found.ok() || found.out.empty()) return 0;
  return std::stoul(found.out);
}

// Keys typed into a window, as the user does (XTest): `keys` are xdotool
// commands after the window has the focus.
void type_into(unsigned long window, std::vector<std::string> keys) {
  std::vector<std::string> argv = {"xdotool", "windowfocus", "--sync", std::to_string(window)};
  argv.insert(argv.end(), keys.begin(), keys.end());
  auto typed = support::run_process(argv, {.timeout = 30s});
  EXPECT_TRUE(typed.ok()) << typed.err << typed.error;
}

// The agent's UI host: its child started with the internal argument; 0
// when there is none.
pid_t ui_host_of(pid_t agent) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, then the parent's id.
    if (std::stol(stat.substr(close + 4)) != agent) continue;
    if (slurp(entry.path() / "cmdline").find("--internal-ui-host") != std::string::npos) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return 0;
}

// `rm -rf` of the watched folder and a clone in its place: the deletions
// start nothing, status says the folder is missing, and saves in the new
// one are tracked without a restart.
TEST_F(AgentEndToEnd, WatchedFolderRemovedAndMadeAgainIsTrackedAgain) {
  ASSERT_TRUE(cli({"folders", "add", code_.string()}).ok());
  std::ofstream(code_ / "api" / "main.py") << "print(0)\n";
  auto agent = start_agent({"--headless"});

  fs::remove_all(code_);
  ASSERT_TRUE(wait_until([&] {
    return log().find("Watched folder is gone: " + code_.string()) != std::string::npos;
  })) << log();
  auto st = nlohmann::json::parse(cli({"status", "--json"}).out);
  EXPECT_EQ(st["watching"], 0);
  EXPECT_EQ(st["missing_folders"], nlohmann::json::array({code_.string()}));
  EXPECT_NE(cli({"status"}).out.find("Missing:   " + code_.string()), std::string::npos);
  EXPECT_TRUE(statuses().empty()) << "deleting files started a session";

  fs::create_directories(code_ / "api");
  ASSERT_TRUE(wait_until([&] {
    return log().find("Watched folder is back: " + code_.string()) != std::string::npos;
  })) << log();
  save("api/main.py");
  ASSERT_TRUE(wait_until([&] { return statuses().size() == 1; })) << log();
  st = nlohmann::json::parse(cli({"status", "--json"}).out);
  EXPECT_EQ(st["watching"], 1);
  EXPECT_FALSE(st.contains("missing_folders"));
}

TEST_F(AgentEndToEnd, HeadlessNeverMapsGtkOrWebKit) {
  auto agent = start_agent({"--headless"});
  EXPECT_FALSE(maps_library(agent->pid(), "libgtk-3"));
  EXPECT_FALSE(maps_library(agent->pid(), "libwebkit2gtk"));
  EXPECT_FALSE(maps_library(agent->pid(), "pemberlux-gtk"));
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(20s), 0) << agent->output();
}

TEST_F(AgentEndToEnd, DesktopTrayShowsTheSessionAndQuitsInOrder) {
  use_private_session_bus();
  DesktopRunEnv desktop_env;
  ScopedEnv level("PEMBERLUX_LOG_LEVEL", "debug");  // the pages' messages
  FakeTrayWatcher watcher;
  ASSERT_TRUE(cli({"folders", "add", code_.string()}).ok());
  // Signed in already: the desktop goes straight to the tray.
  ASSERT_TRUE(cli({"login", "--email", kEmail, "--password-stdin"}, std::string(kPassword)).ok());
  auto agent = start_agent();
  ASSERT_TRUE(wait_until([&] { return !watcher.items().empty(); })) << log() << agent->output();
  EXPECT_EQ(log().find("Onboarding"), std::string::npos);
  ASSERT_TRUE(wait_until([&] {
    return log().find("Menu bar initialised (timer + notifications)") != std::string::npos;
  })) << log();
  // With the popover closed the agent maps no GTK or WebKit: its windows
  // live in the UI host.
  EXPECT_FALSE(maps_library(agent->pid(), "libgtk-3"));
  EXPECT_FALSE(maps_library(agent->pid(), "libwebkit2gtk"));
  EXPECT_FALSE(maps_library(agent->pid(), "pemberlux-gtk"));
  // The host is started without waiting for it: it loads the panel's page
  // while the agent already tracks.
  pid_t host = 0;
  EXPECT_TRUE(wait_until([&] {
    host = ui_host_of(agent->pid());
    return host != 0 && maps_library(host, "libwebkit2gtk");
  })) << log();

  save("api/main.py");
  ASSERT_TRUE(wait_until([&] { return statuses() == std::vector<std::string>{"started api"}; }))
      << log();
  auto open = cli({"open"});
  ASSERT_TRUE(open.ok()) << open.err;
  EXPECT_TRUE(wait_until([&] {
    return log().find("Popover shown for project=api") != std::string::npos;
  })) << log();
  auto status = cli({"status", "--json"});
  ASSERT_TRUE(status.ok()) << status.err;
  EXPECT_EQ(nlohmann::json::parse(status.out)["tray_registered"], true);

  // Pause in the page pauses the engine: its button is the fourth control
  // from the end (then dashboard, settings, quit).
  ASSERT_TRUE(wait_until([&] {
    return log().find("Panel loaded — pushing initial state") != std::string::npos;
  })) << log();
  unsigned long popover = 0;
  ASSERT_TRUE(wait_until([&] { return (popover = shown_window("Pemberlux")) != 0; })) << log();
  type_into(popover, {"key", "shift+Tab", "key", "shift+Tab", "key", "shift+Tab", "key",
                      "shift+Tab", "key", "Return"});
  ASSERT_TRUE(wait_until([&] { return log().find("Panel action: pause") != std::string::npos; }))
      << log();
  EXPECT_TRUE(wait_until([&] {
    auto paused = cli({"status", "--json"});
    return paused.ok() && nlohmann::json::parse(paused.out)["state"] == "paused";
  })) << cli({"status"}).out;
  EXPECT_EQ(statuses().back(), "paused api");

  // Quit from the tray's menu ends the agent in order.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, watcher.items()[0].c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", 4, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
  g_object_unref(bus);
  EXPECT_EQ(agent->wait(20s), 0) << agent->output();
  EXPECT_EQ(statuses().back(), "paused api");
  EXPECT_NE(log().find("Stopping — quit requested"), std::string::npos) << log();
}

TEST_F(AgentEndToEnd, FirstRunOnADesktopSignsInThroughTheWindowAndSignOutBringsItBack) {
  use_private_session_bus();
  DesktopRunEnv desktop_env;
  ScopedEnv debug("PEMBERLUX_LOG_LEVEL", "debug");
  FakeTrayWatcher watcher;
  ASSERT_TRUE(cli({"folders", "add", code_.string()}).ok());
  auto since = [&](size_t from, const std::string& line) {
    return log().find(line, from) != std::string::npos;
  };

  // A fresh HOME: the window comes first and nothing else runs yet.
  auto agent = std::make_unique<ChildProcess>(std::vector<std::string>{PEMBERLUX_BINARY},
                                              home_.path() / "agent.out");
  unsigned long window = 0;
  ASSERT_TRUE(wait_until([&] { return (window = shown_window("pemberlux")) != 0; }, 60s))
      << log() << agent->output();
  ASSERT_TRUE(wait_until([&] { return since(0, "Onboarding page loaded — sending init"); }, 60s))
      << log();
  EXPECT_TRUE(watcher.items().empty());
  EXPECT_FALSE(since(0, "Agent running — watching"));

  // Get started, the e-mail, the password, Enter.
  // (xdotool's "type" takes every word after it as text: one call each.)
  type_into(window, {"key", "Return"});
  type_into(window, {"type", "--delay", "20", kEmail});
  type_into(window, {"key", "Tab"});
  type_into(window, {"type", "--delay", "20", kPassword});
  type_into(window, {"key", "Return"});
  ASSERT_TRUE(
      wait_until([&] { return since(0, std::string("Signed in to Supabase as ") + kEmail); }, 30s))
      << log();
  // Continue with the folders offered, then Done (Enter on each, once the
  // page has moved on).
  ASSERT_TRUE(wait_until(
      [&] {
        type_into(window, {"key", "Return"});
        return wait_until(
            [&] { return since(0, std::string("Onboarding complete for ") + kEmail); }, 2s);
      },
      30s, 0ms))
      << log();
  ASSERT_TRUE(wait_until(
      [&] {
        type_into(window, {"key", "Return"});
        return wait_until([&] { return since(0, "Agent running — watching"); }, 2s);
      },
      30s, 0ms))
      << log();
  EXPECT_EQ(shown_window("pemberlux"), 0u);
  ASSERT_TRUE(wait_until([&] { return !watcher.items().empty(); })) << log();
  ASSERT_TRUE(wait_until([&] { return since(0, "Menu bar initialised (timer + notifications)"); }))
      << log();
  EXPECT_EQ(folder_manager_list(), code_.string() + "\n");

  save("api/main.py");
  ASSERT_TRUE(wait_until([&] { return statuses() == std::vector<std::string>{"started api"}; }))
      << log();
  ASSERT_TRUE(wait_until([&] { return tracking::count_unsynced_events(home_store()) == 0; }, 100s))
      << log();
  EXPECT_EQ(uploaded().size(), 1u);
  agent->signal(SIGTERM);
  ASSERT_EQ(agent->wait(20s), 0) << agent->output();

  // The stored session: straight to the tray.
  size_t mark = log().size();
  size_t trays = watcher.items().size();
  agent = start_agent();
  ASSERT_TRUE(wait_until([&] { return watcher.items().size() > trays; })) << log();
  EXPECT_FALSE(since(mark, "Onboarding"));
  // The upload above waited for the first cycle, a minute after the last
  // key: the user moves, so the save below does not fall in an idle spell.
  EXPECT_TRUE(
      support::run_process({"xdotool", "mousemove_relative", "--", "1", "1"}, {.timeout = 30s})
          .ok());
  save("api/main.py");
  ASSERT_TRUE(wait_until([&] { return statuses().back() == "started api"; })) << log();

  // Sign-out from the settings page: the last control on it.
  ASSERT_TRUE(cli({"settings"}).ok());
  unsigned long settings = 0;
  ASSERT_TRUE(
      wait_until([&] { return (settings = shown_window("pemberlux · Settings")) != 0; }, 30s))
      << log();
  // Keys only once the page is ready: a window on screen may still be
  // loading its page in the UI host.
  ASSERT_TRUE(wait_until([&] { return since(mark, "Panel action: settings:ready"); }, 30s))
      << log();
  ASSERT_TRUE(wait_until(
      [&] {
        type_into(settings, {"key", "shift+Tab", "key", "Return"});
        return wait_until([&] { return since(mark, "User signed out via menu bar"); }, 2s);
      },
      30s, 0ms))
      << log();
  EXPECT_EQ(agent->wait(20s), 0) << agent->output();
  EXPECT_EQ(statuses().back(), "paused api");
  EXPECT_TRUE(since(mark, "Credentials cleared — will show onboarding on next launch")) << log();
  EXPECT_EQ(auth_lines(), "");

  // The next start asks again; closing the window ends the process with
  // nothing started.
  mark = log().size();
  trays = watcher.items().size();
  agent = std::make_unique<ChildProcess>(std::vector<std::string>{PEMBERLUX_BINARY},
                                         home_.path() / "agent.out");
  ASSERT_TRUE(wait_until([&] { return (window = shown_window("pemberlux")) != 0; }, 60s)) << log();
  ASSERT_TRUE(wait_until([&] { return since(mark, "Onboarding page loaded — sending init"); }))
      << log();
  windows_->request_close(window);
  EXPECT_EQ(agent->wait(20s), 0) << agent->output();
  EXPECT_TRUE(since(mark, "Onboarding cancelled — exiting")) << log();
  EXPECT_FALSE(since(mark, "Agent running — watching"));
  EXPECT_EQ(watcher.items().size(), trays);
  EXPECT_EQ(log().find(kPassword), std::string::npos);
}

TEST_F(AgentEndToEnd, DesktopSignOutSignsOutHereWhenTheBackendHangsInTheUploadAndTheRevoke) {
  use_private_session_bus();
  DesktopRunEnv desktop_env;
  ScopedEnv debug("PEMBERLUX_LOG_LEVEL", "debug");
  TestBackend backend(default_seed());
  ScopedEnv url("SUPABASE_URL", backend.url());
  ScopedEnv key("SUPABASE_ANON_KEY", backend.anon_key());
  FakeTrayWatcher watcher;
  ASSERT_TRUE(cli({"folders", "add", code_.string()}).ok());
  ASSERT_TRUE(cli({"login", "--email", kEmail, "--password-stdin"}, std::string(kPassword)).ok());
  ASSERT_NE(auth_lines(), "");

  // The minute's upload and the revoke never get an answer.
  backend.add_fault("POST", "/rest/v1/sessions", Fault::stalled());
  backend.add_fault("POST", "/auth/v1/logout", Fault::stalled());
  auto agent = start_agent();
  ASSERT_TRUE(wait_until([&] { return !watcher.items().empty(); })) << log() << agent->output();
  save("api/main.py");
  ASSERT_TRUE(wait_until([&] { return backend.count("POST", "/rest/v1/sessions") > 0; }, 90s))
      << log();

  // Sign out on the settings page (its last control), which asks the
  // panel's sign-out.
  ASSERT_TRUE(cli({"settings"}).ok());
  unsigned long settings = 0;
  ASSERT_TRUE(
      wait_until([&] { return (settings = shown_window("pemberlux · Settings")) != 0; }, 30s))
      << log();
  ASSERT_TRUE(wait_until(
      [&] { return log().find("Panel action: settings:ready") != std::string::npos; }, 30s))
      << log();
  ASSERT_TRUE(wait_until(
      [&] {
        type_into(settings, {"key", "shift+Tab", "key", "Return"});
        return wait_until(
            [&] { return log().find("User signed out via menu bar") != std::string::npos; }, 2s);
      },
      30s, 0ms))
      << log();
  EXPECT_TRUE(agent->wait(30s).has_value()) << agent->output();
  expect_signed_out_here_only(backend);

  // The next start asks for sign-in.
  const size_t mark = log().size();
  agent = std::make_unique<ChildProcess>(std::vector<std::string>{PEMBERLUX_BINARY},
                                         home_.path() / "agent.out");
  unsigned long window = 0;
  ASSERT_TRUE(wait_until([&] { return (window = shown_window("pemberlux")) != 0; }, 60s)) << log();
  ASSERT_TRUE(wait_until(
      [&] {
        return log().find("Onboarding page loaded — sending init", mark) != std::string::npos;
      },
      60s))
      << log();
  windows_->request_close(window);
  EXPECT_EQ(agent->wait(20s), 0) << agent->output();
  EXPECT_EQ(log().find("Agent running — watching", mark), std::string::npos) << log();
  backend.release_stalls();
}

TEST_F(AgentEndToEnd, ADesktopAgentOutlivesItsSessionBusAndComesBackToTheNext) {
  // A bus of this test's own, which it kills as a crashed daemon goes.
  auto bus = std::make_unique<KillableSessionBus>(scratch_.path() / "bus");
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus->address());
  DesktopRunEnv desktop_env;
  auto watcher = std::make_unique<FakeTrayWatcher>();
  auto notifications = std::make_unique<FakeNotificationServer>();
  ASSERT_TRUE(cli({"folders", "add", code_.string()}).ok());
  ASSERT_TRUE(cli({"login", "--email", kEmail, "--password-stdin"}, std::string(kPassword)).ok());
  auto agent = start_agent();
  ASSERT_TRUE(wait_until([&] { return !watcher->items().empty(); })) << log() << agent->output();
  save("api/main.py");
  ASSERT_TRUE(wait_until([&] { return statuses() == std::vector<std::string>{"started api"}; }))
      << log();

  watcher.reset();
  notifications.reset();
  bus->kill();
  ASSERT_TRUE(wait_until([&] {
    return log().find("The session bus went away") != std::string::npos;
  })) << log()
      << agent->output();
  // Still tracking, the headless way.
  EXPECT_EQ(agent->wait(1s), std::nullopt) << log() << agent->output();
  save("web/app.py");
  save("web/app.py");
  ASSERT_TRUE(wait_until([&] { return statuses().size() >= 3; })) << log();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"started api", "hotfix api", "started web"}));
  // The switch's notice has no server to go to: a line in the log.
  EXPECT_TRUE(wait_until([&] {
    return log().find("[notif] Switched project — Previous session saved.") != std::string::npos;
  })) << log();
  auto status = cli({"status", "--json"});
  ASSERT_TRUE(status.ok()) << status.err;
  EXPECT_EQ(nlohmann::json::parse(status.out)["tray_registered"], false);

  // A new bus at the same address: the tray item is offered there again.
  bus->start();
  watcher = std::make_unique<FakeTrayWatcher>();
  notifications = std::make_unique<FakeNotificationServer>();
  ASSERT_TRUE(wait_until([&] { return !watcher->items().empty(); })) << log() << agent->output();
  EXPECT_TRUE(wait_until([&] {
    auto again = cli({"status", "--json"});
    return again.ok() && nlohmann::json::parse(again.out)["tray_registered"] == true;
  })) << log();
  // Notifications are shown on the new bus's server.
  ASSERT_TRUE(wait_until([&] {
    return log().find("A session bus is back — notifications are shown again") != std::string::npos;
  })) << log();
  // Back to api: a second save switches.
  ASSERT_TRUE(wait_until(
      [&] {
        save("api/main.py");
        return statuses().back() == "started api";
      },
      30s, 1s))
      << log();
  EXPECT_TRUE(wait_until([&] {
    auto calls = notifications->calls();
    return !calls.empty() && calls.back().summary == "Switched project" &&
           calls.back().body == "Now watching api\nPrevious session saved.";
  })) << log();

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(20s), 0) << agent->output();
  EXPECT_EQ(statuses().back(), "paused api");
}

TEST_F(AgentEndToEnd, ASignInWindowWhoseProcessDiesEndsTheAgentWithAFailure) {
  use_private_session_bus();
  DesktopRunEnv desktop_env;
  ScopedEnv debug("PEMBERLUX_LOG_LEVEL", "debug");
  auto agent = std::make_unique<ChildProcess>(std::vector<std::string>{PEMBERLUX_BINARY},
                                              home_.path() / "agent.out");
  ASSERT_TRUE(wait_until(
      [&] { return log().find("Onboarding page loaded — sending init") != std::string::npos; },
      60s))
      << log() << agent->output();
  const pid_t host = ui_host_of(agent->pid());
  ASSERT_NE(host, 0);
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  EXPECT_EQ(agent->wait(20s), 1) << agent->output();
  EXPECT_NE(log().find("The sign-in window crashed — exiting: the UI host process ended"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("Onboarding cancelled"), std::string::npos) << log();
  EXPECT_NE(agent->output().find("pemberlux: the sign-in window crashed"), std::string::npos)
      << agent->output();
}

}  // namespace
}  // namespace pemberlux::testing
