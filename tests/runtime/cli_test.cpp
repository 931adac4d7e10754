#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/support/process.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_backend.h"

namespace pemberlux::testing {
namespace {

class CliTest : public HomeTest {
 protected:
  support::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), PEMBERLUX_BINARY);
    return support::run_process(args, {.timeout = std::chrono::seconds(60)});
  }
};

TEST_F(CliTest, VersionAndUnknownActions) {
  auto version = run({"--version"});
  EXPECT_TRUE(version.ok());
  EXPECT_EQ(version.out, "3.2.6\n");
  // Wrong usage is exit status 2, whatever the parser's own code; help is 0.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"autostart", "sideways"}, {"no-such-command"}, {"report", "--days", "x"}}) {
    EXPECT_EQ(run(args).exit_code, 2) << args[0];
  }
  EXPECT_EQ(run({"--help"}).exit_code, 0);
}

TEST_F(CliTest, AutostartStatusFromTheSourceTree) {
  auto status = run({"autostart", "status"});
  EXPECT_TRUE(status.ok()) << status.err;
  EXPECT_EQ(status.out, "Launch at login: off\n");
  // Not packaged: switching on is refused and nothing is written.
  EXPECT_EQ(run({"autostart", "on"}).exit_code, 1);
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".config/autostart"));
}

TEST_F(CliTest, ConfigShowsAndSetsTheIdleWindow) {
  EXPECT_EQ(run({"config"}).out, "idle-timeout  10 minutes\ntheme         auto\n");
  EXPECT_EQ(run({"config", "idle-timeout", "45"}).out,
            "Idle timeout: 30 minutes (45 is outside 3 to 30 minutes).\n");
  EXPECT_EQ(run({"config", "idle-timeout", "12"}).out, "Idle timeout: 12 minutes.\n");
  EXPECT_EQ(run({"config", "idle-timeout"}).out, "idle-timeout  12 minutes\n");
  EXPECT_EQ(run({"config", "idle-timeout", "x"}).exit_code, 2);
  EXPECT_EQ(run({"config", "theme", "blue"}).exit_code, 2);
  // The theme belongs to a running agent's panel.
  EXPECT_EQ(run({"config", "theme", "dark"}).exit_code, 1);
  EXPECT_EQ(run({"open"}).exit_code, 1);
}

TEST_F(CliTest, UpdateCheckAgainstALocalManifest) {
  TestBackend host;
  ScopedEnv dashboard("DASHBOARD_URL", host.url() + "/");
  auto check = [&](const std::string& version) {
    host.serve_file("/latest.json",
                    nlohmann::json{{"version", version},
                                   {"url", host.url() + "/pemberlux.tar.gz"},
                                   {"sha256", std::string(64, 'a')},
                                   {"signature", "c2ln"}}
                        .dump(),
                    "application/json");
    return run({"update", "check"});
  };
  auto newer = check("99.0.0");
  EXPECT_TRUE(newer.ok()) << newer.err;
  EXPECT_EQ(newer.out, "Update available: 99.0.0 (running 3.2.6)\n");
  auto same = check("3.2.6");
  EXPECT_TRUE(same.ok()) << same.err;
  EXPECT_EQ(same.out, "No update available (running 3.2.6)\n");
}

}  // namespace
}  // namespace pemberlux::testing
