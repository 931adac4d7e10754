#include "agent/platform/macos/app_bundle.h"

#include <fstream>

#include <gtest/gtest.h>

#include "agent/install/install.h"
#include "agent/install/relaunch.h"
#include "agent/support/text.h"
#include "tests/platform/macos/recording_runner.h"
#include "tests/support/temp_home.h"

namespace pemberlux::platform::macos {
namespace {

namespace fs = std::filesystem;
using testing::Argv;
using testing::RecordingRunner;
using testing::ScopedEnv;
using testing::slurp;

// Creates missing parent folders and replaces existing content. For an executable the mode is set
// outright to owner read, write and run, dropping group and other rights.
void write_file(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all);
}

// The closest ancestor folder ending in ".app" is the bundle, so Inner.app wins over Outer.app.
// Its program is Contents/MacOS plus the bundle's name without the suffix, whatever executable was
// asked about: a helper under Resources leads to MacOS/App, and App inside Other.app leads to
// MacOS/Other. Outside a bundle the executable is its own program.
TEST(BundleTest, NearestAppFolder) {
  struct Case {
    const char* executable;
    std::optional<fs::path> bundle;
    const char* program;
  };
  const Case cases[] = {
      {"/Applications/App.app/Contents/MacOS/App", "/Applications/App.app",
       "/Applications/App.app/Contents/MacOS/App"},
      {"/Applications/App.app/Contents/Resources/lib/helper", "/Applications/App.app",
       "/Applications/App.app/Contents/MacOS/App"},
      {"/Applications/Other.app/Contents/MacOS/App", "/Applications/Other.app",
       "/Applications/Other.app/Contents/MacOS/Other"},
      {"/Outer.app/Inner.app/Contents/MacOS/x", "/Outer.app/Inner.app",
       "/Outer.app/Inner.app/Contents/MacOS/Inner"},
      {"/opt/pemberlux/bin/pemberlux", std::nullopt, "/opt/pemberlux/bin/pemberlux"},
      {"/opt/.app/bin/pemberlux", std::nullopt, "/opt/.app/bin/pemberlux"},        // ".app" alone
      {"/opt/App.APP/bin/pemberlux", std::nullopt, "/opt/App.APP/bin/pemberlux"},  // the case
      {"/Applications/App.app", std::nullopt, "/Applications/App.app"},  // no ancestor of itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    EXPECT_EQ(find_macos_bundle(c.executable), c.bundle);
    EXPECT_EQ(bundle_program(c.executable), c.program);
  }
}

class RelaunchTest : public testing::HomeTest {};

// The relaunch script's `open` gets the bundle as its one argument, however
// the path is spelt.
TEST_F(RelaunchTest, OpensTheBundleAsOneWord) {
  // Each odd part would act if the shell saw it unquoted: the quotes would pair up, $HOME would
  // expand, the backticks would run a command and the semicolon would start another.
  fs::path bundle = home_.path() / "a \"b\" $HOME `touch pwned` 'c'; d" / "Pemberlux.app";
  fs::path note = home_.path() / "ran";
  fs::path bin = home_.path() / "mac-bin";
  write_file(bin / "open",
             "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" > \"" + note.string() + "\"\n", true);
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  std::string command = macos_relaunch_command(bundle);
  EXPECT_EQ(command, "open " + support::shell_quote(bundle.string()));
  // Runs in the home folder, so a `touch pwned` that escaped the quoting would leave its file
  // where the last check looks.
  auto r = support::run_process(
      {"/bin/bash", "-c", install::detail::relaunch_script(999999999, command)},
      {.cwd = home_.path()});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(slurp(note), "1|" + bundle.string() + "\n");
  EXPECT_FALSE(fs::exists(home_.path() / "pwned"));
}

// hdiutil and xattr are recorded; cp and rm really copy.
class ImageInstallTest : public testing::HomeTest {
 protected:
  // Lays out an installed bundle, the content of the image and a placeholder for the download. The
  // program files hold just "old" and "new", which later tells which copy is in place.
  void SetUp() override {
    fs::create_directories(tmp_);
    bundle_ = home_.path() / "Applications" / "Pemberlux.app";
    write_file(bundle_ / "Contents/MacOS/Pemberlux", "old", true);
    fresh_ = home_.path() / "image" / "Pemberlux.app";
    write_file(fresh_ / "Contents/MacOS/Pemberlux", "new", true);
    write_file(home_.path() / "image" / "Read Me.txt", "x");
    image_ = home_.path() / "update.dmg";
    write_file(image_, "dmg");
    // "attach <image> -nobrowse -mountpoint <dir>" puts the image's files there.
    runner_.fake("hdiutil", [this](const Argv& argv) {
      // The files are copied whatever the exit status, so in the failing case an app is there to
      // be found and only the status can stop the install. The status is read at the call, which
      // lets a test change it after SetUp.
      if (argv.at(1) == "attach") {
        fs::copy(home_.path() / "image", argv.at(5), fs::copy_options::recursive);
        return RecordingRunner::exited(attach_status_);
      }
      return RecordingRunner::exited(0);
    });
    runner_.fake("xattr");
  }

  // Declared before `tmpdir_`, whose initialiser reads it; members are initialised in that order.
  // Pointing TMPDIR here keeps the mount folder inside the test's home, where its parent can be
  // checked.
  fs::path tmp_ = home_.path() / "tmp";
  ScopedEnv tmpdir_{"TMPDIR", tmp_.string()};
  // The install side's part, as the macOS edition's updater plays it.
  void install(ImageMount& mount) {
    // The image side finds the app and hands both paths to the callback, which does the replacing
    // and keeps the old bundle under the version's name. `mount` is filled along the way and
    // outlives an exception.
    install_macos_image(
        runner_, image_, bundle_,
        [this](const fs::path& app, const fs::path& bundle) {
          install::detail::replace_with_backup(runner_, app, bundle, "3.2.6");
        },
        mount);
  }
  // Called after a success and after a failure alike. The image is detached before its file is
  // deleted, and only the download is set in `scratch`, so nothing else is named for removal.
  void clean_up(ImageMount& mount) {
    detach_image(runner_, mount);
    install::detail::Scratch scratch;
    scratch.download = image_;
    install::detail::clean_up(scratch);
  }

  RecordingRunner runner_;
  int attach_status_ = 0;
  fs::path bundle_, fresh_, image_;
};

TEST_F(ImageInstallTest, AttachCopyClearDetach) {
  ImageMount scratch;
  install(scratch);
  clean_up(scratch);
  // The mount point stays set after the detach. Its name is not known beforehand, so it is read
  // back here to build the expected calls.
  ASSERT_TRUE(scratch.mount_point);
  std::string mount = scratch.mount_point->string();
  EXPECT_TRUE(fs::path(mount).filename().string().starts_with("px_update_"));
  EXPECT_EQ(fs::path(mount).parent_path(), tmp_);
  // The exact list fixes the order: attributes are cleared on the installed bundle, not on the
  // image's copy, and the detach comes last.
  EXPECT_EQ(
      runner_.calls(),
      (std::vector<Argv>{{"hdiutil", "attach", image_.string(), "-nobrowse", "-mountpoint", mount},
                         {"xattr", "-cr", bundle_.string()},
                         {"hdiutil", "detach", mount}}));
  EXPECT_EQ(slurp(bundle_ / "Contents/MacOS/Pemberlux"), "new");
  // The old bundle is kept beside the new one as Pemberlux.app.backup-3.2.6.
  EXPECT_EQ(slurp(fs::path(bundle_.string() + ".backup-3.2.6") / "Contents/MacOS/Pemberlux"),
            "old");
  EXPECT_FALSE(fs::exists(image_));  // the clean-up deletes the download
}

TEST_F(ImageInstallTest, FailedAttachOrNoAppDetachesAndTouchesNothing) {
  struct Case {
    int attach_status;
    bool app_in_image;
    std::string error;
  };
  // The order matters: the second case deletes the app from the image's content for good, so a
  // case that needs it has to come earlier.
  const Case cases[] = {
      {1, true, "hdiutil attach exited with status 1"},
      {0, false, "No .app found inside the DMG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Drops the previous round's records; otherwise the count of two below would not hold in the
    // second round.
    runner_.forget();
    attach_status_ = c.attach_status;
    if (!c.app_in_image) fs::remove_all(fresh_);
    ImageMount scratch;
    try {
      install(scratch);
      ADD_FAILURE() << "installed";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // Two calls in all, attach and detach: the mount point is noted even when the attach fails, so
    // there is something to detach. No xattr call appears because the install stopped before it.
    clean_up(scratch);
    ASSERT_TRUE(scratch.mount_point);
    ASSERT_EQ(runner_.calls().size(), 2u);
    EXPECT_EQ(runner_.calls()[0].at(1), "attach");
    EXPECT_EQ(runner_.calls()[1], (Argv{"hdiutil", "detach", scratch.mount_point->string()}));
    // With the old program in place and no backup made, the replacing step cannot have begun.
    EXPECT_EQ(slurp(bundle_ / "Contents/MacOS/Pemberlux"), "old");
    EXPECT_FALSE(fs::exists(bundle_.string() + ".backup-3.2.6"));
  }
}

}  // namespace
}  // namespace pemberlux::platform::macos
