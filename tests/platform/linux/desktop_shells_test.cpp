// The front application on KDE Plasma (our KWin script reporting over the
// session bus) and on GNOME Shell (our extension serving it on the shell's
// connection), each against a fake of the desktop on a private bus, and the
// shipped scripts themselves.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/platform/linux/kwin_focus.h"
#include "agent/platform/linux/linux_platform.h"
#include "agent/platform/linux/shell_integration.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_bus_service.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_home.h"

namespace pemberlux::platform {
namespace {

using testing::FakeBusService;
using testing::wait_until;

// Each kind sets wayland and one desktop flag. The tests hand it straight to make_probes, so the
// desktop under test is named here.
constexpr SessionKind KDE_SESSION{.wayland = true, .kde = true};
constexpr SessionKind GNOME_SESSION{.wayland = true, .gnome = true};

// Folds a probe answer into one string the tables can compare: id "code" with name "Code" becomes
// "code/Code", and no value becomes "-". The probe's error text is dropped, so a test that wants
// it in a failure message has to ask again.
std::string front_id(Probes& probes) {
  auto front = probes.frontmost_app();
  return front.value ? front.value->bundle_id + "/" + front.value->name : "-";
}

// A Wayland session whose compositor the agent cannot reach, so only the
// desktop's own reporter can say what is in front.
class DesktopShellTest : public ::testing::Test {
 protected:
  // Runs before each test body, so the well-known names the fakes claim, such as org.kde.KWin,
  // cannot collide with those of a real desktop session.
  void SetUp() override { testing::use_private_session_bus(); }
  // An absolute path to a socket that does not exist: a connection attempt fails instead of
  // reaching the compositor of whoever runs the tests. As fixture members, both overrides are in
  // place before a test body makes its probes.
  testing::ScopedEnv no_wayland_{"WAYLAND_DISPLAY", "/nonexistent/wayland-0"};
  testing::ScopedEnv no_x_{"DISPLAY", std::nullopt};
};

TEST_F(DesktopShellTest, NoCompositorMeansNoSignalsOnAnUnknownDesktop) {
  auto probes = make_probes(SessionKind{.wayland = true});
  EXPECT_EQ(probes->front_signal(), std::nullopt);
  EXPECT_EQ(probes->idle_signal(), "none");
  // Only the protocol name is checked, so the wording around it can change freely.
  EXPECT_NE(probes->front_signal_fix().find("wlr-foreign-toplevel-management"), std::string::npos);
}

// ---- KDE Plasma ----

constexpr const char* KWIN_SCRIPTING_XML = R"(<node><interface name="org.kde.kwin.Scripting">
  <method name="loadScript"><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="i" direction="out"/></method>
  <method name="unloadScript"><arg type="s" direction="in"/><arg type="b" direction="out"/></method>
  <method name="start"/>
</interface></node>)";

// KWin's scripting interface: records what it is asked to load and runs
// nothing itself; the test speaks for the script from KWin's connection.
class FakeKWin {
 public:
  // One handler serves all three methods, under the lock because loaded() and started() read the
  // same fields from the test body. Each branch must answer the invocation exactly once, since a
  // caller left without a reply waits until its timeout.
  FakeKWin()
      : service_("org.kde.KWin", "/Scripting", KWIN_SCRIPTING_XML,
                 [this](const std::string& method, GVariant* args, GDBusMethodInvocation* inv) {
                   std::lock_guard guard(lock_);
                   if (method == "loadScript") {
                     const gchar *path = nullptr, *plugin = nullptr;
                     // The "&s" format borrows the strings from args instead of copying them, so
                     // nothing is freed here and the next line copies them into a std::string that
                     // outlives the call.
                     g_variant_get(args, "(&s&s)", &path, &plugin);
                     loaded_.push_back(std::string(path) + " " + plugin);
                     // The reply tuple has to match the out arguments in the XML: "(i)" here,
                     // "(b)" for unloadScript.
                     g_dbus_method_invocation_return_value(inv, g_variant_new("(i)", 7));
                   } else if (method == "unloadScript") {
                     // FALSE is the answer of a KWin that had no such script loaded.
                     g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
                   } else {
                     // Only start is left of the declared methods. It has no out arguments, so a
                     // null value serves as its empty reply.
                     ++started_;
                     g_dbus_method_invocation_return_value(inv, nullptr);
                   }
                 }) {}

  // What the script does at an activation.
  std::string report(const char* resource_class, const char* desktop_file) {
    // The call leaves on the connection that owns org.kde.KWin, so the receiver sees KWin as the
    // sender. The result is empty on success and otherwise carries the D-Bus error text, which is
    // what the tests check.
    return service_.call(KWinFocus::BUS_NAME, KWinFocus::OBJECT_PATH, KWinFocus::INTERFACE,
                         "ReportFocus", g_variant_new("(ss)", resource_class, desktop_file));
  }
  // Returns a copy made under the lock, so the caller can compare it while further calls arrive.
  std::vector<std::string> loaded() {
    std::lock_guard guard(lock_);
    return loaded_;
  }
  int started() {
    std::lock_guard guard(lock_);
    return started_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> loaded_;
  int started_ = 0;
  // Keep this member last. It is built after the fields its handler touches and destroyed before
  // them, so no call can reach a dead lock or vector.
  FakeBusService service_;
};

TEST_F(DesktopShellTest, KWinScriptReportsTheActiveWindow) {
  // Held by pointer so the test can take KWin off the bus and bring it back while the same probes
  // live on.
  auto kwin = std::make_unique<FakeKWin>();
  auto probes = make_probes(KDE_SESSION);
  // The script is loaded in the background, so the signal may come a little after make_probes
  // returns. Nothing below makes sense without it, hence ASSERT.
  ASSERT_TRUE(wait_until([&] { return probes->front_signal() == "kwin"; }));
  EXPECT_EQ(kwin->started(), 1);
  // Comparing the whole vector also proves that the script was loaded only once. An entry is the
  // script path, a space and the plugin name.
  EXPECT_EQ(kwin->loaded(),
            std::vector<std::string>{shell::resource_path(shell::KWIN_SCRIPT).string() + " " +
                                     KWinFocus::PLUGIN_NAME});

  // (resource class, desktop file) as KWin hands them → desktop-file id / name.
  const struct {
    const char* resource_class;
    const char* desktop_file;
    const char* expected;
  } cases[] = {
      {"code", "code", "code/code"},
      {"Code", "", "code/Code"},  // an XWayland window: its class through the table
      {"jetbrains-idea", "jetbrains-idea.desktop", "jetbrains-idea/jetbrains-idea"},
      {"firefox", "firefox", "firefox/firefox"},
      {"", "", "-"},  // nothing active
  };
  // The rows run in order against one set of probes, so each report must replace the one before.
  // The last row has to clear the firefox front, not just find an empty one. In the jetbrains row
  // the ".desktop" suffix is dropped from the id.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(kwin->report(c.resource_class, c.desktop_file), "");
    EXPECT_EQ(front_id(*probes), c.expected);
  }

  // A restarted KWin has lost the script: it is loaded again.
  kwin.reset();
  // The loss must be seen first. Without this wait, the next one could succeed at once on the
  // signal left over from the old KWin.
  EXPECT_TRUE(wait_until([&] { return !probes->front_signal(); }));
  kwin = std::make_unique<FakeKWin>();
  EXPECT_TRUE(wait_until([&] { return probes->front_signal() == "kwin"; }));
  // The new fake counts from zero, so 1 means that this instance received its own start call.
  EXPECT_EQ(kwin->started(), 1);
}

TEST_F(DesktopShellTest, OnlyKWinMayReportTheFront) {
  FakeKWin kwin;
  auto probes = make_probes(KDE_SESSION);
  ASSERT_TRUE(wait_until([&] { return probes->front_signal() == "kwin"; }));
  // Sets a known front that differs from what the impostor will claim, so a wrongly accepted
  // report would show up as "code/code".
  ASSERT_EQ(kwin.report("firefox", "firefox"), "");

  // Any other program on the bus is refused and changes nothing.
  FakeBusService impostor("org.example.Impostor", "/x",
                          "<node><interface name='org.example.X'/></node>",
                          [](const std::string&, GVariant*, GDBusMethodInvocation*) {});
  // Same destination, method and argument types as a genuine report; what sets it apart is the
  // connection it comes from.
  const std::string refused =
      impostor.call(KWinFocus::BUS_NAME, KWinFocus::OBJECT_PATH, KWinFocus::INTERFACE,
                    "ReportFocus", g_variant_new("(ss)", "code", "code"));
  EXPECT_NE(refused.find("AccessDenied"), std::string::npos) << refused;
  EXPECT_EQ(front_id(*probes), "firefox/firefox");
}

TEST_F(DesktopShellTest, WithoutKWinThereIsNoFrontSignalAndIdleComesFromTheScreenSaver) {
  FakeBusService screensaver("org.freedesktop.ScreenSaver", "/ScreenSaver",
                             R"(<node><interface name="org.freedesktop.ScreenSaver">
           <method name="GetSessionIdleTime"><arg type="u" direction="out"/></method>
         </interface></node>)",
                             [](const std::string&, GVariant*, GDBusMethodInvocation* invocation) {
                               // The reply is in milliseconds and the probe answers in seconds:
                               // 42500 becomes the 42.5 expected below. The u suffix matches the
                               // unsigned type that "(u)" reads from the variable arguments.
                               g_dbus_method_invocation_return_value(invocation,
                                                                     g_variant_new("(u)", 42'500u));
                             });
  auto probes = make_probes(KDE_SESSION);
  EXPECT_EQ(probes->front_signal(), std::nullopt);
  EXPECT_FALSE(probes->front_signal_missing_reason().empty());
  EXPECT_EQ(probes->idle_signal(), "kde-screensaver");
  // A missing value turns into -1, which fails the comparison with a readable number instead of
  // throwing.
  EXPECT_DOUBLE_EQ(probes->seconds_since_last_input().value.value_or(-1), 42.5);
}

// Runs the shipped script itself under Node, with no bus involved. The harness gets the Plasma
// version as its last argument, and both versions must yield the same calls.
TEST(KWinScript, ReportsEveryActivationOnPlasma5And6) {
  if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed";
  testing::TempHome home;
  for (const char* plasma : {"5", "6"}) {
    SCOPED_TRACE(plasma);
    const auto out = home.path() / "calls.txt";
    testing::ChildProcess node(
        {"/usr/bin/node", PEMBERLUX_SOURCE_ROOT "/tests/platform/linux/kwin_script_harness.js",
         shell::resource_path(shell::KWIN_SCRIPT).string(), plasma},
        out);
    ASSERT_EQ(node.wait(std::chrono::seconds(20)), 0) << node.output();
    // The start of one recorded call as a JSON array, left open after the method name so that each
    // expected line can add its two arguments and the closing bracket.
    const std::string prefix =
        R"(["com.pemberlux.Agent","/com/pemberlux/Focus","com.pemberlux.Focus1","ReportFocus",)";
    // The whole output is compared, so an extra, missing or reordered call fails: first code, then
    // firefox, then a pair of empty strings for no active window.
    EXPECT_EQ(node.output(), prefix + R"("code","code"])" + "\n" + prefix +
                                 R"("firefox","firefox"])" + "\n" + prefix + R"("",""])" + "\n");
  }
}

// ---- GNOME Shell ----

constexpr const char* FOCUS_XML = R"(<node><interface name="com.pemberlux.Focus1">
  <method name="GetFocus"><arg type="s" direction="out"/><arg type="s" direction="out"/></method>
</interface></node>)";

// The extension's object, served on the connection that owns `bus_name`.
class FakeExtension {
 public:
  // Unlike the KWin fake, this one sends no reports: it answers GetFocus with whatever focus()
  // stored last.
  explicit FakeExtension(const char* bus_name)
      : service_(bus_name, "/com/pemberlux/Focus", FOCUS_XML,
                 [this](const std::string&, GVariant*, GDBusMethodInvocation* inv) {
                   std::lock_guard guard(lock_);
                   g_dbus_method_invocation_return_value(
                       inv, g_variant_new("(ss)", app_id_.c_str(), wm_class_.c_str()));
                 }) {}
  // Both strings change under one lock, so a GetFocus call cannot see the id of one application
  // with the class of another.
  void focus(std::string app_id, std::string wm_class) {
    std::lock_guard guard(lock_);
    app_id_ = std::move(app_id);
    wm_class_ = std::move(wm_class);
  }

 private:
  std::mutex lock_;
  std::string app_id_, wm_class_;
  // Last for the same reason as in FakeKWin: its handler uses the lock and the strings above.
  FakeBusService service_;
};

TEST_F(DesktopShellTest, GnomeExtensionReportsTheFocusedApplication) {
  FakeExtension shell("org.gnome.Shell");
  auto probes = make_probes(GNOME_SESSION);
  // No focus has been set yet and both strings are empty. The signal depends on the extension
  // answering, not on a window being in front.
  EXPECT_EQ(probes->front_signal(), "gnome-extension");

  const struct {
    const char* app_id;
    const char* wm_class;
    const char* expected;
  } cases[] = {
      {"code.desktop", "Code", "code/Code"},
      {"window:12", "Code", "code/Code"},  // no application matched: the class decides
      {"org.gnome.Nautilus.desktop", "org.gnome.Nautilus", "org.gnome.Nautilus/org.gnome.Nautilus"},
      {"", "", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // No wait is needed before the check, because the front is expected to follow the stored focus
    // at once. For "window:12" the id comes from the class "Code", giving "code/Code".
    shell.focus(c.app_id, c.wm_class);
    EXPECT_EQ(front_id(*probes), c.expected);
  }
}

TEST_F(DesktopShellTest, OnlyGnomeShellsConnectionIsAsked) {
  // The same object under another name is never asked: only the owner of
  // org.gnome.Shell runs the extension.
  FakeExtension impostor("com.pemberlux.Focus");
  impostor.focus("code.desktop", "Code");
  auto probes = make_probes(GNOME_SESSION);
  EXPECT_EQ(front_id(*probes), "-");
  EXPECT_EQ(probes->front_signal(), std::nullopt);
  EXPECT_NE(probes->front_signal_fix().find("pemberlux desktop-setup"), std::string::npos);

  // GNOME Shell without the extension enabled: still no signal, until it is.
  auto shell = std::make_unique<FakeBusService>(
      "org.gnome.Shell", "/org/gnome/Shell", "<node><interface name='org.gnome.Shell'/></node>",
      [](const std::string&, GVariant*, GDBusMethodInvocation*) {});
  // The name now has an owner, but that connection does not serve the focus object, so owning
  // org.gnome.Shell alone must not count as a signal.
  EXPECT_EQ(front_id(*probes), "-");
  EXPECT_EQ(probes->front_signal(), std::nullopt);
  // Frees the name first, so that the next fake can own it.
  shell.reset();
  FakeExtension enabled("org.gnome.Shell");
  enabled.focus("code.desktop", "Code");
  // The same probes must turn to the new owner, so an earlier failure may not be remembered for
  // good.
  EXPECT_EQ(front_id(*probes), "code/Code") << probes->frontmost_app().error;
  EXPECT_EQ(probes->front_signal(), "gnome-extension");
}

TEST(GnomeExtension, DesktopSetupInstallsItForTheUser) {
  testing::TempHome home;
  // With no XDG_DATA_HOME the default ~/.local/share under the temporary home applies, which is
  // the path expected below.
  testing::ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);
  std::ostringstream out, err;
  ASSERT_EQ(shell::desktop_setup_command(out, err), 0) << err.str();
  const auto target = home.path() / ".local/share/gnome-shell/extensions" /
                      std::string(shell::GNOME_EXTENSION_UUID);
  EXPECT_EQ(shell::gnome_extension_target(), target);
  for (const char* file : {"metadata.json", "extension.js"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(target / file)) << file;
  }
  std::ifstream metadata(target / "metadata.json");
  // The empty braces make the end-of-stream iterator. If the file cannot be opened, the text stays
  // empty and the search below fails.
  std::string text((std::istreambuf_iterator<char>(metadata)), {});
  EXPECT_NE(text.find(R"("uuid": "pemberlux-focus@pemberlux.com")"), std::string::npos);
  EXPECT_NE(out.str().find("gnome-extensions enable pemberlux-focus@pemberlux.com"),
            std::string::npos);
  // Again over an older copy.
  EXPECT_EQ(shell::desktop_setup_command(out, err), 0) << err.str();
}

TEST(GnomeExtension, DesktopSetupPicksTheFormTheShellLoads) {
  const struct {
    const char* version_text;
    std::string_view dir;
  } cases[] = {
      {"GNOME Shell 43.9\n", shell::GNOME_EXTENSION_DIR_43},
      {"GNOME Shell 44.2\n", shell::GNOME_EXTENSION_DIR_43},
      {"GNOME Shell 45.0\n", shell::GNOME_EXTENSION_DIR},
      {"GNOME Shell 48.alpha\n", shell::GNOME_EXTENSION_DIR},
      {"GNOME Shell 4\n", shell::GNOME_EXTENSION_DIR},
      {"", shell::GNOME_EXTENSION_DIR},  // not installed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version_text);
    // Majors 43 and 44 get the older form and 45 the newer. "48.alpha" shows that the part after
    // the dot need not be a number, "4" that a mere prefix of 43 does not match, and empty text
    // falls back to the newer form.
    EXPECT_EQ(shell::gnome_extension_dir_for(c.version_text), c.dir);
  }
  // Both forms must carry the same uuid, because either one is installed under the directory named
  // after it.
  for (const auto dir : {shell::GNOME_EXTENSION_DIR, shell::GNOME_EXTENSION_DIR_43}) {
    std::ifstream metadata(shell::resource_path(dir) / "metadata.json");
    std::string text((std::istreambuf_iterator<char>(metadata)), {});
    EXPECT_NE(text.find(R"("uuid": "pemberlux-focus@pemberlux.com")"), std::string::npos) << dir;
  }
}

// A package's system-wide copies: the one that fits the installed GNOME Shell
// is enabled, not copied, and a user copy that would hide it goes.
TEST(GnomeExtension, DesktopSetupUsesAFittingSystemCopy) {
  namespace fs = std::filesystem;
  // The system copy written below lists shells 43 and 44, so 43.9 fits by its major version and
  // 46.1 does not.
  const struct {
    const char* shell_version;
    bool system_used;
  } cases[] = {{"GNOME Shell 43.9", true}, {"GNOME Shell 46.1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell_version);
    // A fresh home for each case, so neither the user copy nor the "enabled" note of the first can
    // leak into the second.
    testing::TempHome home;
    testing::ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);
    const fs::path usr_share = home.path() / "usr/share";
    // The first entry is never created, so the search has to pass over a missing directory and go
    // on to the second.
    testing::ScopedEnv data_dirs("XDG_DATA_DIRS",
                                 (home.path() / "nothing").string() + ":" + usr_share.string());
    const fs::path system =
        usr_share / "gnome-shell/extensions" / std::string(shell::GNOME_EXTENSION_UUID);
    const fs::path kwin = usr_share / "kwin/scripts/pemberlux-focus";
    fs::create_directories(system);
    fs::create_directories(kwin);
    std::ofstream(system / "metadata.json") << R"({"shell-version": ["43", "44"]})";
    std::ofstream(kwin / "metadata.json") << "{}";
    // Stand-ins for the shell's tools; gnome-extensions notes its call.
    const fs::path bin = home.path() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "gnome-shell") << "#!/bin/sh\necho '" << c.shell_version << "'\n";
    // Records its arguments as one line in the home directory, where the test reads them back.
    std::ofstream(bin / "gnome-extensions") << "#!/bin/sh\necho \"$*\" > \"$HOME/enabled\"\n";
    for (const char* tool : {"gnome-shell", "gnome-extensions"}) {
      // Files from ofstream are not executable, and a lookup through PATH needs them to be.
      fs::permissions(bin / tool, fs::perms::owner_all);
    }
    testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    // Asked only after the environment is set, since the path lies under this case's home.
    const fs::path user_copy = shell::gnome_extension_target();
    fs::create_directories(user_copy);
    // The user copy starts with metadata alone. An extension.js found there afterwards must
    // therefore have been written by the setup command.
    std::ofstream(user_copy / "metadata.json") << "{}";

    std::ostringstream out, err;
    ASSERT_EQ(shell::desktop_setup_command(out, err), 0) << err.str();
    EXPECT_NE(out.str().find("KWin script is installed in " + kwin.string()), std::string::npos)
        << out.str();
    if (c.system_used) {
      EXPECT_FALSE(fs::exists(user_copy));
      EXPECT_NE(out.str().find("installed system-wide in " + system.string()), std::string::npos)
          << out.str();
      // An exact match: the tool was called with "enable" and the uuid, and the newline comes from
      // echo.
      EXPECT_EQ(testing::slurp(home.path() / "enabled"),
                "enable " + std::string(shell::GNOME_EXTENSION_UUID) + "\n");
    } else {
      EXPECT_TRUE(fs::is_regular_file(user_copy / "extension.js"));
      EXPECT_NE(out.str().find("extension installed in " + user_copy.string()), std::string::npos)
          << out.str();
    }
  }
}

TEST(GnomeExtension, BothFormsParse) {
  if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed";
  testing::TempHome home;
  // Node checks the syntax by the suffix: 45+ is an ES module, 43/44 a script.
  const struct {
    std::string_view dir;
    const char* copy;
  } forms[] = {{shell::GNOME_EXTENSION_DIR, "extension.mjs"},
               {shell::GNOME_EXTENSION_DIR_43, "extension.cjs"}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.copy);
    const auto copy = home.path() / form.copy;
    // Both sources are named extension.js, so the copy's suffix is what tells Node which grammar
    // to use.
    std::filesystem::copy_file(shell::resource_path(form.dir) / "extension.js", copy);
    // With --check Node parses the file without running it, so the GNOME modules it imports need
    // not exist here.
    testing::ChildProcess node({"/usr/bin/node", "--check", copy.string()},
                               home.path() / "node.txt");
    EXPECT_EQ(node.wait(std::chrono::seconds(20)), 0) << node.output();
  }
}

}  // namespace
}  // namespace pemberlux::platform
