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
#include "tests/support/private_display.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/temp_home.h"
#include "tests/support/x_windows.h"

namespace pemberlux::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kEmail = "dev@example.com";
constexpr const char* kPassword = "correct horse";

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

    backend_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{PEMBERLUX_TEST_BACKEND, "--seed",
                                 PEMBERLUX_TEST_DATA "/backend_seed.json"},
        home_.path() / "backend.out");
    ASSERT_TRUE(
        wait_until([&] { return backend_->output().find("api_key=") != std::string::npos; }));
    const std::string printed = backend_->output();
    for (std::string_view line : support::split_lines(printed)) {
      if (line.starts_with("url=")) url_ = line.substr(4);
      if (line.starts_with("anon_key=")) anon_key_ = line.substr(9);
    }
    url_env_ = std::make_unique<ScopedEnv>("SUPABASE_URL", url_);
    key_env_ = std::make_unique<ScopedEnv>("SUPABASE_ANON_KEY", anon_key_);
  }

  support::ProcessResult cli(std::vector<std::string> args, std::optional<std::string> input = {}) {
    args.insert(args.begin(), PEMBERLUX_BINARY);
    return support::run_process(args, {.timeout = 60s, .input = std::move(input)});
  }

  // Starts the agent and waits for its start-up line.
  std::unique_ptr<ChildProcess> start_agent(std::vector<std::string> args = {}) {
    args.insert(args.begin(), PEMBERLUX_BINARY);
    auto agent = std::make_unique<ChildProcess>(args, home_.path() / "agent.out");
    EXPECT_TRUE(wait_until([&] {
      return log().find("Agent running — watching") != std::string::npos;
    })) << agent->output();
    return agent;
  }

  std::string log() { return slurp(home_.data_dir() / "agent.log"); }

  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    if (!fs::exists(home_.data_dir() / "events.db")) return out;
    for (const auto& e : database::fetch_events_since(support::Instant{}))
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

  ScratchDir scratch_;
  fs::path code_;
  std::unique_ptr<XWindows> windows_;
  std::unique_ptr<ChildProcess> backend_;
  std::string url_, anon_key_;
  std::unique_ptr<ScopedEnv> url_env_, key_env_;
};

TEST_F(AgentEndToEnd, TracksLocallyThenUploadsAfterLoginAndEndsInOrder) {
  ASSERT_TRUE(cli({"folders", "add", code_.string()}).ok());
  auto agent = start_agent();
  EXPECT_NE(log().find("Not signed in — tracking locally; run `pemberlux login` to upload"),
            std::string::npos);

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
  ASSERT_TRUE(wait_until([&] { return database::count_unsynced_events() == 0; }, 100s)) << log();
  auto rows = uploaded();
  ASSERT_TRUE(rows.is_array()) << rows.dump();
  EXPECT_EQ(rows.size(), 3u) << rows.dump();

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

}  // namespace
}  // namespace pemberlux::testing
