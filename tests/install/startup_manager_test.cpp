#include "agent/install/startup_manager.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "agent/support/log.h"
#include "agent/support/package.h"
#include "agent/support/process.h"
#include "tests/support/temp_home.h"

namespace pemberlux::startup_manager {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::slurp;

void write_executable(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// A package folder: <root>/bin/pemberlux and its VERSION file.
fs::path make_package(const fs::path& root, const std::string& program = "#!/bin/sh\n") {
  write_executable(root / "bin" / "pemberlux", program);
  fs::create_directories(root / "share" / "pemberlux" / ".pemberlux");
  std::ofstream(root / "share" / "pemberlux" / ".pemberlux" / "VERSION") << "3.2.6\n";
  return root / "bin" / "pemberlux";
}

class StartupTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    sink_->set_formatter(log::make_formatter());
    log::add_sink(sink_);
    support::set_running_executable_for_testing(std::nullopt);
  }
  void TearDown() override {
    log::remove_sink(sink_);
    support::set_running_executable_for_testing(std::nullopt);
  }

  // Puts a recording `launchctl` first on PATH; it exits with `status_file`'s number.
  void install_launchctl() {
    fs::path bin = home_.path() / "stand-ins";
    write_executable(bin / "launchctl",
                     "#!/bin/sh\n"
                     "printf '%s\\n' \"$*\" >> \"" +
                         calls_file().string() +
                         "\"\n"
                         "exit $(cat \"" +
                         status_file().string() + "\" 2>/dev/null || echo 0)\n");
    path_ = std::make_unique<ScopedEnv>("PATH", bin.string() + ":/usr/bin:/bin");
  }
  fs::path calls_file() const { return home_.path() / "launchctl.calls"; }
  fs::path status_file() const { return home_.path() / "launchctl.status"; }
  std::string logged() const { return log_.str(); }

  ScopedEnv xdg_{"XDG_CONFIG_HOME", std::nullopt};
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::unique_ptr<ScopedEnv> path_;
};

const std::string kWarning =
    "WARNING   startup_manager  Launch-at-startup: skipped — not running as a bundled .app";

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

TEST(PlistTest, ProgramOfTheNearestBundle) {
  struct Case {
    const char* executable;
    const char* program;
  };
  const Case cases[] = {
      {"/Applications/App.app/Contents/MacOS/App", "/Applications/App.app/Contents/MacOS/App"},
      {"/Applications/App.app/Contents/Resources/lib/helper",
       "/Applications/App.app/Contents/MacOS/App"},
      {"/Applications/Other.app/Contents/MacOS/App",
       "/Applications/Other.app/Contents/MacOS/Other"},
      {"/Outer.app/Inner.app/Contents/MacOS/x", "/Outer.app/Inner.app/Contents/MacOS/Inner"},
      {"/opt/pemberlux/bin/pemberlux", "/opt/pemberlux/bin/pemberlux"},
      {"/opt/.app/bin/pemberlux", "/opt/.app/bin/pemberlux"},        // only ".app" is no bundle
      {"/opt/App.APP/bin/pemberlux", "/opt/App.APP/bin/pemberlux"},  // the case counts
      {"/Applications/App.app", "/Applications/App.app"},  // the executable itself is no ancestor
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::bundle_program(c.executable), c.program) << c.executable;
  }
}

TEST_F(StartupTest, LaunchdRefusesFromTheSourceTree) {
  install_launchctl();
  EXPECT_FALSE(detail::find_executable());
  EXPECT_FALSE(launchd::enable());
  EXPECT_FALSE(fs::exists(detail::plist_path()));
  EXPECT_FALSE(fs::exists(calls_file()));
  EXPECT_NE(logged().find(kWarning), std::string::npos) << logged();
}

TEST_F(StartupTest, LaunchdLoadsUnloadsAndKeepsTheFileWhenLoadFails) {
  install_launchctl();
  fs::path bundle = home_.path() / "Apps" / "Pemberlux & Co.app";
  support::set_running_executable_for_testing(make_package(bundle / "Contents"));
  const fs::path plist = home_.path() / "Library" / "LaunchAgents" / "com.pemberlux.agent.plist";
  ASSERT_EQ(detail::plist_path(), plist);

  EXPECT_TRUE(launchd::enable());
  EXPECT_TRUE(launchd::is_enabled());
  EXPECT_EQ(slurp(plist),
            detail::plist_xml((bundle / "Contents" / "MacOS" / "Pemberlux & Co").string()));
  EXPECT_NE(logged().find("INFO      startup_manager  Launch at startup enabled (plist: " +
                          plist.string() + ")"),
            std::string::npos);

  // A second switch-on rewrites the file; a failing load makes it false but leaves it on.
  std::ofstream(plist) << "stale";
  std::ofstream(status_file()) << "3";
  EXPECT_FALSE(launchd::enable());
  EXPECT_TRUE(launchd::is_enabled());
  EXPECT_EQ(slurp(plist).substr(0, 5), "<?xml");
  EXPECT_NE(logged().find("ERROR     startup_manager  Failed to enable launch at startup: "
                          "launchctl load exited with status 3"),
            std::string::npos)
      << logged();

  // Unload's status is ignored; the file goes.
  EXPECT_TRUE(launchd::disable());
  EXPECT_FALSE(launchd::is_enabled());
  EXPECT_EQ(slurp(calls_file()), "load " + plist.string() + "\nload " + plist.string() +
                                     "\nunload " + plist.string() + "\n");

  // Off again: no command, still true.
  fs::remove(calls_file());
  EXPECT_TRUE(launchd::disable());
  EXPECT_FALSE(fs::exists(calls_file()));
  EXPECT_NE(logged().find("INFO      startup_manager  Launch at startup disabled"),
            std::string::npos);
}

TEST_F(StartupTest, LaunchdWithoutLaunchctlFailsButTheFileStays) {
  fs::path empty = home_.path() / "empty-bin";
  fs::create_directories(empty);
  ScopedEnv path("PATH", empty.string());
  support::set_running_executable_for_testing(make_package(home_.path() / "pkg"));
  EXPECT_FALSE(launchd::enable());
  EXPECT_TRUE(launchd::is_enabled());
  EXPECT_NE(
      logged().find("ERROR     startup_manager  Failed to enable launch at startup: launchctl"),
      std::string::npos)
      << logged();
  // The package is not inside a bundle: the program is its own executable.
  EXPECT_NE(
      slurp(detail::plist_path()).find("<string>" + (home_.path() / "pkg/bin/pemberlux").string()),
      std::string::npos);
}

TEST_F(StartupTest, AutostartRefusedFromTheSourceTree) {
  EXPECT_FALSE(enable());
  EXPECT_FALSE(is_enabled());
  EXPECT_FALSE(fs::exists(home_.path() / ".config"));
  EXPECT_NE(logged().find(kWarning), std::string::npos);
  EXPECT_TRUE(disable());
  EXPECT_NE(logged().find("Launch at startup disabled"), std::string::npos);
}

TEST_F(StartupTest, AutostartEntryOnAndOff) {
  fs::path exe = make_package(home_.path() / ".local" / "opt" / "pemberlux");
  support::set_running_executable_for_testing(exe);
  const fs::path entry = home_.path() / ".config" / "autostart" / "com.pemberlux.agent.desktop";

  EXPECT_TRUE(enable());
  EXPECT_TRUE(is_enabled());
  EXPECT_EQ(slurp(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Pemberlux\n"
            "Comment=Records how long you work on each code project\n"
            "Exec=\"" +
                exe.string() +
                "\"\n"
                "Terminal=false\n"
                "X-GNOME-Autostart-enabled=true\n");

  EXPECT_TRUE(disable());
  EXPECT_FALSE(is_enabled());
  EXPECT_FALSE(fs::exists(entry));

  ScopedEnv xdg("XDG_CONFIG_HOME", (home_.path() / "cfg").string());
  EXPECT_TRUE(enable());
  EXPECT_TRUE(fs::exists(home_.path() / "cfg" / "autostart" / "com.pemberlux.agent.desktop"));
}

TEST_F(StartupTest, AutostartFailsCleanlyWhenTheFolderCannotBeMade) {
  support::set_running_executable_for_testing(make_package(home_.path() / "pkg"));
  std::ofstream(home_.path() / ".config") << "a file, not a folder";
  EXPECT_FALSE(enable());
  EXPECT_FALSE(is_enabled());
  EXPECT_NE(logged().find("ERROR     startup_manager  Failed to enable launch at startup: "),
            std::string::npos);
}

TEST_F(StartupTest, CommandLine) {
  struct Step {
    const char* action;
    int status;
    const char* output;
  };
  auto run = [](const std::vector<Step>& steps) {
    for (const auto& step : steps) {
      std::ostringstream out;
      EXPECT_EQ(command(step.action, out), step.status) << step.action;
      EXPECT_EQ(out.str(), step.output) << step.action;
    }
  };
  run({{"status", 0, "Launch at login: off\n"},
       {"on", 1,
        "Launch at login could not be switched on: it needs the installed package (see the log)\n"},
       {"off", 0, "Launch at login: off\n"}});
  support::set_running_executable_for_testing(make_package(home_.path() / "pkg"));
  run({{"on", 0, "Launch at login: on\n"},
       {"status", 0, "Launch at login: on\n"},
       {"enable", 2, "Unknown action 'enable': use on, off or status\n"},
       {"off", 0, "Launch at login: off\n"},
       {"status", 0, "Launch at login: off\n"}});
}

TEST(DesktopExecTest, EscapesForQuotingThenForTheFile) {
  EXPECT_EQ(detail::desktop_exec_quote("/opt/p/bin/pemberlux"), "\"/opt/p/bin/pemberlux\"");
  EXPECT_EQ(detail::desktop_exec_quote("/a b/\"q\"/$x/`c`/\\/100%"),
            "\"/a b/\\\\\"q\\\\\"/\\\\$x/\\\\`c\\\\`/\\\\\\\\/100%%\"");
  EXPECT_EQ(detail::desktop_exec_quote("/a\nb\tc"), "\"/a\\nb\\tc\"");
}

// A desktop launcher (GIO) starts exactly the packaged program, without
// arguments, from a folder whose name is full of shell syntax.
TEST_F(StartupTest, LauncherStartsTheProgramAtAHostilePath) {
  fs::path ran = home_.path() / "ran";
  fs::path root = home_.path() / "we \"ird\" $HOME `touch pwned` ; \\ & 'q' (x)";
  fs::path exe =
      make_package(root, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$#\" > \"" + ran.string() +
                             ".tmp\"\nmv \"" + ran.string() + ".tmp\" \"" + ran.string() + "\"\n");
  support::set_running_executable_for_testing(exe);
  ASSERT_TRUE(enable());

  auto result = support::run_process({"gio", "launch", detail::autostart_path().string()},
                                     {.timeout = std::chrono::seconds(20), .cwd = home_.path()});
  ASSERT_TRUE(result.ok()) << result.error << result.err;
  // The launcher returns before its child is done; wait for the child's note.
  for (int i = 0; i < 1000 && !fs::exists(ran); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(slurp(ran), exe.string() + "\n0\n");
  EXPECT_FALSE(fs::exists(home_.path() / "pwned"));
}

}  // namespace
}  // namespace pemberlux::startup_manager
