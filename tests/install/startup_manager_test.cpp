/*
 * Exercises launch at startup from the autostart entry to the command line that switches it. Each
 * fixture test runs in a temporary home with a fake package, calls enable(), disable() or
 * command(), and then looks at the entry file and the captured log. The last test goes further and
 * has a real desktop launcher start the program named in the entry.
 */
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
#include "agent/support/process.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace pemberlux::install {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::slurp;

// The temporary stream closes at the end of its statement, so the text is on disk and the file is
// no longer open for writing when it is made executable and perhaps run.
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
    // The sink writes into log_ by reference and uses the program's own formatter, so tests can
    // match the padded level and module name as they appear in a log line.
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    sink_->set_formatter(support::make_formatter());
    support::add_sink(sink_);
  }
  // Must come off before log_ is destroyed, or later log lines would be written to a dead stream.
  void TearDown() override { support::remove_sink(sink_); }

  std::string logged() const { return log_.str(); }

  // Unset, so that the entry goes to .config under the temporary home and not to a folder set on
  // the developer's machine.
  ScopedEnv xdg_{"XDG_CONFIG_HOME", std::nullopt};
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

const std::string kWarning =
    "WARNING   startup_manager  Launch-at-startup: skipped — not running from the installed "
    "package";

TEST_F(StartupTest, AutostartRefusedOutsideAPackage) {
  // A build in the source tree; a bin/ folder without the package's VERSION.
  write_executable(home_.path() / "src" / "bin" / "pemberlux", "#!/bin/sh\n");
  // Three refusals: no executable, a path outside a bin folder, and a bin folder that lacks the
  // VERSION file.
  for (const auto& executable : std::vector<std::optional<fs::path>>{
           std::nullopt, home_.path() / "src" / "build" / "pemberlux",
           home_.path() / "src" / "bin" / "pemberlux"}) {
    SCOPED_TRACE(executable.value_or("(none)"));
    // Emptied each round, so a warning from the previous path cannot satisfy the check.
    log_.str("");
    EXPECT_FALSE(enable(executable));
    EXPECT_FALSE(is_enabled());
    EXPECT_FALSE(fs::exists(home_.path() / ".config"));
    EXPECT_NE(logged().find(kWarning), std::string::npos) << logged();
  }
  // Switching off what was never on counts as success.
  EXPECT_TRUE(disable());
  EXPECT_NE(logged().find("Launch at startup disabled"), std::string::npos);
}

TEST_F(StartupTest, AutostartEntryOnAndOff) {
  fs::path exe = make_package(home_.path() / ".local" / "opt" / "pemberlux");
  const fs::path entry = home_.path() / ".config" / "autostart" / "com.pemberlux.agent.desktop";

  EXPECT_TRUE(enable(exe));
  EXPECT_TRUE(is_enabled());
  EXPECT_NE(
      logged().find("INFO      startup_manager  Launch at startup enabled (autostart entry: " +
                    entry.string() + ")"),
      std::string::npos)
      << logged();
  // The path appears unchanged between the quotes, which holds only while it has no character that
  // desktop_exec_quote() escapes.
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

  // The variable is looked up at the time of the call: the same program now gets its entry under
  // cfg.
  ScopedEnv xdg("XDG_CONFIG_HOME", (home_.path() / "cfg").string());
  EXPECT_TRUE(enable(exe));
  EXPECT_TRUE(fs::exists(home_.path() / "cfg" / "autostart" / "com.pemberlux.agent.desktop"));
}

TEST_F(StartupTest, AutostartFailsCleanlyWhenTheFolderCannotBeMade) {
  // A plain file where the folder should be blocks its creation even for root, which taking away
  // permissions would not.
  std::ofstream(home_.path() / ".config") << "a file, not a folder";
  EXPECT_FALSE(enable(make_package(home_.path() / "pkg")));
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
  // The steps share one home, so each starts from the state the one before it left. Status 0 means
  // done, 1 that switching on failed, and 2 that the action is unknown.
  auto run = [](const std::optional<fs::path>& executable, const std::vector<Step>& steps) {
    for (const auto& step : steps) {
      std::ostringstream out;
      EXPECT_EQ(command(step.action, out, executable), step.status) << step.action;
      EXPECT_EQ(out.str(), step.output) << step.action;
    }
  };
  run(std::nullopt,
      {{"status", 0, "Launch at login: off\n"},
       {"on", 1,
        "Launch at login could not be switched on: it needs the installed package (see the log)\n"},
       {"off", 0, "Launch at login: off\n"}});
  run(make_package(home_.path() / "pkg"),
      {{"on", 0, "Launch at login: on\n"},
       {"status", 0, "Launch at login: on\n"},
       {"enable", 2, "Unknown action 'enable': use on, off or status\n"},
       {"off", 0, "Launch at login: off\n"},
       {"status", 0, "Launch at login: off\n"}});
}

TEST(DesktopExecTest, EscapesForQuotingThenForTheFile) {
  EXPECT_EQ(detail::desktop_exec_quote("/opt/p/bin/pemberlux"), "\"/opt/p/bin/pemberlux\"");
  // Two layers apply. A quote first gets a backslash for quoting, and that backslash is doubled
  // for the file, giving two before the quote. A backslash becomes two and then four, and a
  // percent sign is doubled.
  EXPECT_EQ(detail::desktop_exec_quote("/a b/\"q\"/$x/`c`/\\/100%"),
            "\"/a b/\\\\\"q\\\\\"/\\\\$x/\\\\`c\\\\`/\\\\\\\\/100%%\"");
  // Line breaks and tabs are escaped once, for the file only, so the entry keeps its Exec value on
  // one line.
  EXPECT_EQ(detail::desktop_exec_quote("/a\nb\tc"), "\"/a\\nb\\tc\"");
}

// A desktop launcher (GIO) starts exactly the packaged program, without
// arguments, from a folder whose name is full of shell syntax.
TEST_F(StartupTest, LauncherStartsTheProgramAtAHostilePath) {
  fs::path ran = home_.path() / "ran";
  fs::path root = home_.path() / "we \"ird\" $HOME `touch pwned` ; \\ & 'q' (x)";
  // The program notes its own path and its argument count in a .tmp file and then renames it. The
  // wait below therefore cannot see the note half written.
  fs::path exe =
      make_package(root, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$#\" > \"" + ran.string() +
                             ".tmp\"\nmv \"" + ran.string() + ".tmp\" \"" + ran.string() + "\"\n");
  ASSERT_TRUE(enable(exe));

  // Started in the home folder, so that if a shell ran the touch command in the path, its file
  // would land where the last check looks.
  auto result = support::run_process({"gio", "launch", detail::autostart_path().string()},
                                     {.timeout = std::chrono::seconds(20), .cwd = home_.path()});
  ASSERT_TRUE(result.ok()) << result.error << result.err;
  // The launcher returns before its child is done; wait for the child's note.
  EXPECT_TRUE(testing::wait_until([&] { return fs::exists(ran); }, std::chrono::seconds(10)));
  // The exact path came through, with zero arguments.
  EXPECT_EQ(slurp(ran), exe.string() + "\n0\n");
  EXPECT_FALSE(fs::exists(home_.path() / "pwned"));
}

}  // namespace
}  // namespace pemberlux::install
