// The GNOME Shell extension and Mutter's idle monitor in a real headless GNOME
// Shell, as `pemberlux desktop-setup` installs the extension. Skipped where
// GNOME Shell is not installed (it is not part of the project's setup).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/desktop/shell_integration.h"
#include "agent/platform/linux/linux_platform.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace pemberlux::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t NOBODY = 65534;

bool executable(const char* path) {
  return ::access(path, X_OK) == 0;
}

bool root() {
  return ::getuid() == 0;
}

// Commands run as the shell's user: GNOME Shell refuses root.
std::vector<std::string> as_user(std::vector<std::string> argv) {
  if (!root()) return argv;
  std::vector<std::string> wrapped = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                      "--clear-groups"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

void give_to_user(const fs::path& path) {
  if (!root()) return;
  ASSERT_EQ(::chown(path.c_str(), NOBODY, NOBODY), 0) << path;
  if (fs::is_directory(path)) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), NOBODY, NOBODY), 0) << entry.path();
    }
  }
}

// GNOME Shell with a session bus of its own (which also stands in for the
// system bus), both run as the shell's user; the test, as root, may use the
// bus too. Ends with the object, or within a second of the test process.
class PrivateGnomeShell {
 public:
  static bool available() {
    return executable("/usr/bin/gnome-shell") && executable("/usr/bin/foot") &&
           executable("/usr/bin/dbus-daemon") && (!root() || executable("/usr/bin/setpriv"));
  }

  explicit PrivateGnomeShell(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_ / "run");
    ::chmod(dir_.c_str(), 0755);
    ::chmod((dir_ / "run").c_str(), 0700);
    give_to_user(dir_ / "run");
    {
      // Any user may connect (the test runs as root), and the bus delivers
      // to root only what a rule allows.
      std::ofstream conf(dir_ / "bus.conf");
      conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:path="
           << bus_path().string()
           << "</listen><auth>EXTERNAL</auth><standard_session_servicedirs/>"
              "<policy context=\"default\"><allow user=\"*\"/><allow send_destination=\"*\"/>"
              "<allow own=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    }
    ::chmod((dir_ / "bus.conf").c_str(), 0644);
    const std::string d = dir_.string();
    std::ostringstream script;
    script << "dbus-daemon --config-file=" << d << "/bus.conf --nofork --nopidfile & bus=$!\n"
           << "n=0; while [ ! -S " << bus_path().string()
           << " ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n+1)); done\n"
           << "export DBUS_SESSION_BUS_ADDRESS=" << bus_address() << "\n"
           << "export DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS\n"
           << "gnome-shell --headless --wayland --no-x11 --wayland-display=wayland-test "
              "--virtual-monitor 1280x800 & shell=$!\n"
           << "while [ -d /proc/" << ::getpid() << " ] && [ ! -e " << d
           << "/stop ] && kill -0 $shell 2>/dev/null; do sleep 0.2; done\n"
           << "kill $shell; wait $shell; kill $bus\n";
    shell_ = std::make_unique<testing::ChildProcess>(
        as_user({"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + d + "/home",
                 "XDG_RUNTIME_DIR=" + d + "/run", "XDG_SESSION_TYPE=wayland", "/bin/sh", "-c",
                 script.str()}),
        dir_ / "shell.log");
  }

  ~PrivateGnomeShell() {
    terminals_.clear();
    std::ofstream(dir_ / "stop").put('\n');
    shell_->wait(std::chrono::seconds(10));
  }

  fs::path bus_path() const { return dir_ / "run" / "bus"; }
  std::string bus_address() const { return "unix:path=" + bus_path().string(); }
  std::string display() const { return (dir_ / "run" / "wayland-test").string(); }
  std::string log() const { return shell_->output(); }

  void open_terminal(const std::string& app_id) {
    terminals_.push_back(std::make_unique<testing::ChildProcess>(
        as_user({"/usr/bin/env", "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                 "WAYLAND_DISPLAY=wayland-test", "/usr/bin/foot", "--app-id", app_id, "sleep",
                 "600"}),
        dir_ / ("foot-" + app_id + ".log")));
  }

 private:
  fs::path dir_;
  std::unique_ptr<testing::ChildProcess> shell_;
  std::vector<std::unique_ptr<testing::ChildProcess>> terminals_;
};

GVariant* call(GDBusConnection* bus, const char* path, const char* iface, const char* method,
               GVariant* args) {
  return g_dbus_connection_call_sync(bus, "org.gnome.Shell", path, iface, method, args, nullptr,
                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
}

// GetExtensionInfo's "state": 1 enabled, 4 out of date, 3 error; 0 unknown.
double extension_state(GDBusConnection* bus) {
  GVariant* info = call(bus, "/org/gnome/Shell", "org.gnome.Shell.Extensions", "GetExtensionInfo",
                        g_variant_new("(s)", shell::GNOME_EXTENSION_UUID.data()));
  if (!info) return 0;
  GVariant* dict = g_variant_get_child_value(info, 0);
  double state = 0;
  g_variant_lookup(dict, "state", "d", &state);
  g_variant_unref(dict);
  g_variant_unref(info);
  return state;
}

std::string front_id(Probes& probes) {
  auto front = probes.frontmost_app();
  return front.value ? front.value->bundle_id + "/" + front.value->name : "-";
}

TEST(RealGnomeShell, ExtensionReportsTheFocusedWindowAndMutterTheIdleTime) {
  if (!PrivateGnomeShell::available()) GTEST_SKIP() << "GNOME Shell or foot is not installed";
  testing::TempHome home;
  const fs::path dir = home.path() / "gnome";
  fs::create_directories(dir / "home");
  ::chmod(home.path().c_str(), 0755);
  {
    // The extension in the user's data folder, before the shell starts, as
    // after `pemberlux desktop-setup` and a new log-in.
    testing::ScopedEnv user_home("HOME", (dir / "home").string());
    testing::ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);
    std::ostringstream out, err;
    ASSERT_EQ(shell::desktop_setup_command(out, err), 0) << err.str();
  }
  give_to_user(dir / "home");

  PrivateGnomeShell gnome(dir);
  testing::ScopedEnv bus_address("DBUS_SESSION_BUS_ADDRESS", gnome.bus_address());
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", gnome.display());
  testing::ScopedEnv x11("DISPLAY", std::nullopt);
  ASSERT_TRUE(
      testing::wait_until([&] { return fs::exists(gnome.bus_path()); }, std::chrono::seconds(10)))
      << gnome.log();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);

  // The shell lists the extension once it has started.
  ASSERT_TRUE(testing::wait_until([&] { return extension_state(bus) != 0; },
                                  std::chrono::seconds(60), std::chrono::milliseconds(200)))
      << gnome.log();
  GVariant* enabled = call(bus, "/org/gnome/Shell", "org.gnome.Shell.Extensions", "EnableExtension",
                           g_variant_new("(s)", shell::GNOME_EXTENSION_UUID.data()));
  if (enabled) g_variant_unref(enabled);
  EXPECT_TRUE(
      testing::wait_until([&] { return extension_state(bus) == 1; }, std::chrono::seconds(10)))
      << "state " << extension_state(bus) << "\n"
      << gnome.log();

  gnome.open_terminal("code");
  auto probes = make_probes(SessionKind{.wayland = true, .gnome = true});
  // The shell starts in the overview, where no window has the focus.
  EXPECT_TRUE(testing::wait_until(
      [&] {
        GVariant* r = call(bus, "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Set",
                           g_variant_new("(ssv)", "org.gnome.Shell", "OverviewActive",
                                         g_variant_new_boolean(FALSE)));
        if (r) g_variant_unref(r);
        return front_id(*probes) == "code/code";
      },
      std::chrono::seconds(20), std::chrono::milliseconds(200)))
      << front_id(*probes) << " " << probes->frontmost_app().error << "\n"
      << gnome.log();
  EXPECT_EQ(probes->front_signal(), "gnome-extension");

  EXPECT_EQ(probes->idle_signal(), "mutter");
  const auto idle = probes->seconds_since_last_input();
  ASSERT_TRUE(idle.value) << idle.error;
  EXPECT_GE(*idle.value, 0.0);
  g_object_unref(bus);
}

}  // namespace
}  // namespace pemberlux::platform
