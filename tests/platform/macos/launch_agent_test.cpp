#include "agent/platform/macos/launch_agent.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "agent/support/log.h"
#include "tests/platform/macos/recording_runner.h"
#include "tests/support/temp_home.h"

namespace pemberlux::platform::macos {
namespace {

namespace fs = std::filesystem;
using testing::Argv;
using testing::RecordingRunner;
using testing::ScopedEnv;
using testing::slurp;

// A package folder: <root>/bin/pemberlux and its VERSION file.
fs::path make_package(const fs::path& root) {
  fs::create_directories(root / "bin");
  std::ofstream(root / "bin" / "pemberlux") << "#!/bin/sh\n";
  fs::create_directories(root / "share" / "pemberlux" / ".pemberlux");
  std::ofstream(root / "share" / "pemberlux" / ".pemberlux" / "VERSION") << "3.2.6\n";
  return root / "bin" / "pemberlux";
}

class LaunchAgentTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    sink_->set_formatter(support::make_formatter());
    support::add_sink(sink_);
    // launchctl answers with the status in `load_status_` for a load.
    runner_.fake("launchctl", [this](const Argv& argv) {
      return RecordingRunner::exited(argv.at(1) == "load" ? load_status_ : 0);
    });
  }
  void TearDown() override { support::remove_sink(sink_); }

  std::string logged() const { return log_.str(); }

  RecordingRunner runner_;
  int load_status_ = 0;
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST(PlistTest, TextForAPathWithMarkup) {
  EXPECT_EQ(detail::plist_xml("/Applications/R&D <x>.app/Contents/MacOS/R&D <x>"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\"\n"
            "    \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "    <key>Label</key>\n"
            "    <string>com.pemberlux.agent</string>\n"
            "    <key>ProgramArguments</key>\n"
            "    <array>\n"
            "        <string>/Applications/R&amp;D &lt;x&gt;.app/Contents/MacOS/R&amp;D "
            "&lt;x&gt;</string>\n"
            "    </array>\n"
            "    <key>RunAtLoad</key>\n"
            "    <true/>\n"
            "    <key>KeepAlive</key>\n"
            "    <false/>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST_F(LaunchAgentTest, RefusedOutsideAPackage) {
  for (const auto& executable : std::vector<std::optional<fs::path>>{
           std::nullopt, home_.path() / "src" / "build" / "pemberlux"}) {
    EXPECT_FALSE(detail::launch_program(executable));
    EXPECT_FALSE(enable(executable, runner_));
  }
  EXPECT_FALSE(fs::exists(plist_path()));
  EXPECT_TRUE(runner_.calls().empty());
  EXPECT_NE(logged().find("WARNING   startup_manager  Launch-at-startup: skipped — not running "
                          "as a bundled .app"),
            std::string::npos)
      << logged();
}

TEST_F(LaunchAgentTest, LoadsUnloadsAndKeepsTheFileWhenLoadFails) {
  fs::path bundle = home_.path() / "Apps" / "Pemberlux & Co.app";
  fs::path executable = make_package(bundle / "Contents");
  const fs::path plist = home_.path() / "Library" / "LaunchAgents" / "com.pemberlux.agent.plist";
  ASSERT_EQ(plist_path(), plist);

  EXPECT_TRUE(enable(executable, runner_));
  EXPECT_TRUE(is_enabled());
  EXPECT_EQ(slurp(plist),
            detail::plist_xml((bundle / "Contents" / "MacOS" / "Pemberlux & Co").string()));
  EXPECT_NE(logged().find("INFO      startup_manager  Launch at startup enabled (plist: " +
                          plist.string() + ")"),
            std::string::npos);

  // A second switch-on rewrites the file; a failing load makes it false but leaves it on.
  std::ofstream(plist) << "stale";
  load_status_ = 3;
  EXPECT_FALSE(enable(executable, runner_));
  EXPECT_TRUE(is_enabled());
  EXPECT_EQ(slurp(plist).substr(0, 5), "<?xml");
  EXPECT_NE(logged().find("ERROR     startup_manager  Failed to enable launch at startup: "
                          "launchctl load exited with status 3"),
            std::string::npos)
      << logged();

  // Unload's status is ignored; the file goes.
  EXPECT_TRUE(disable(runner_));
  EXPECT_FALSE(is_enabled());
  EXPECT_EQ(runner_.calls(), (std::vector<Argv>{{"launchctl", "load", plist.string()},
                                                {"launchctl", "load", plist.string()},
                                                {"launchctl", "unload", plist.string()}}));

  // Off again: no command, still true.
  runner_.forget();
  EXPECT_TRUE(disable(runner_));
  EXPECT_TRUE(runner_.calls().empty());
  EXPECT_NE(logged().find("INFO      startup_manager  Launch at startup disabled"),
            std::string::npos);
}

// Here launchctl really cannot start: the failure is logged, the file stays.
TEST_F(LaunchAgentTest, WithoutLaunchctlFailsButTheFileStays) {
  fs::path empty = home_.path() / "empty-bin";
  fs::create_directories(empty);
  ScopedEnv path("PATH", empty.string());
  support::SystemProcessRunner runner;
  EXPECT_FALSE(enable(make_package(home_.path() / "pkg"), runner));
  EXPECT_TRUE(is_enabled());
  EXPECT_NE(
      logged().find("ERROR     startup_manager  Failed to enable launch at startup: launchctl"),
      std::string::npos)
      << logged();
  // The package is not inside a bundle: the program is its own executable.
  EXPECT_NE(slurp(plist_path()).find("<string>" + (home_.path() / "pkg/bin/pemberlux").string()),
            std::string::npos);
}

}  // namespace
}  // namespace pemberlux::platform::macos
