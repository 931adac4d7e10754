// The KWin script and the GNOME Shell extension in the real, headless
// compositors, with a GTK window of this process as the client in front.
// scripts/setup installs both shells.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/platform/linux/linux_platform.h"
#include "agent/platform/linux/shell_integration.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace pemberlux::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t NOBODY = 65534;

bool executable(const fs::path& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

bool root() {
  return ::getuid() == 0;
}

// Commands run as the compositor's user: both refuse root.
std::vector<std::string> as_user(std::vector<std::string> argv) {
  if (!root()) return argv;
  std::vector<std::string> wrapped = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                      "--clear-groups"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

bool user_can_read(const fs::path& path) {
  testing::ChildProcess test(as_user({"/usr/bin/test", "-r", path.string()}), "/dev/null");
  return test.wait(std::chrono::seconds(5)) == 0;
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

// A compositor with a session bus of its own (which also stands in for the
// system bus), both run as the compositor's user; the test, as root, uses the
// bus and the Wayland socket too. Ends with the object, or within a second of
// the test process.
class PrivateShell {
 public:
  PrivateShell(const fs::path& dir, const std::string& compositor) : dir_(dir) {
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "home");
    ::chmod(dir_.c_str(), 0755);
    ::chmod((dir_ / "run").c_str(), 0700);
    give_to_user(dir_ / "run");
    give_to_user(dir_ / "home");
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
           << compositor << " & shell=$!\n"
           << "while [ -d /proc/" << ::getpid() << " ] && [ ! -e " << d
           << "/stop ] && kill -0 $shell 2>/dev/null; do sleep 0.2; done\n"
           << "kill $shell; wait $shell; kill $bus\n";
    shell_ = std::make_unique<testing::ChildProcess>(
        as_user({"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + d + "/home",
                 "XDG_RUNTIME_DIR=" + d + "/run", "XDG_SESSION_TYPE=wayland", "/bin/sh", "-c",
                 script.str()}),
        dir_ / "shell.log");
  }

  ~PrivateShell() {
    std::ofstream(dir_ / "stop").put('\n');
    shell_->wait(std::chrono::seconds(10));
  }

  fs::path bus_path() const { return dir_ / "run" / "bus"; }
  std::string bus_address() const { return "unix:path=" + bus_path().string(); }
  std::string log() const { return shell_->output(); }

  // The bus of this test process: the compositor's.
  GDBusConnection* connect() {
    if (!testing::wait_until([&] { return fs::exists(bus_path()); }, std::chrono::seconds(30),
                             std::chrono::milliseconds(100))) {
      return nullptr;
    }
    return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  }

 private:
  fs::path dir_;
  std::unique_ptr<testing::ChildProcess> shell_;
};

// Polls `done` while GTK serves its windows.
bool serve_until(const std::function<bool()>& done, std::chrono::seconds timeout) {
  return testing::wait_until(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return done();
      },
      timeout, std::chrono::milliseconds(50));
}

std::string front_id(Probes& probes) {
  auto front = probes.frontmost_app();
  return front.value ? front.value->bundle_id + "/" + front.value->name : "-";
}

GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* iface,
               const char* method, GVariant* args) {
  return g_dbus_connection_call_sync(bus, name, path, iface, method, args, nullptr,
                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
}

class RealShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(home_.path().c_str(), 0755);
    dir_ = home_.path() / "desktop";
  }

  // Starts the compositor; the test's bus, Wayland socket and GTK are then
  // the compositor's.
  void start(const std::string& compositor, const char* bus_name) {
    shell_.emplace(dir_, compositor);
    bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", shell_->bus_address());
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(dir_ / "run" / "wayland-test"); },
                                    std::chrono::seconds(30), std::chrono::milliseconds(100)))
        << shell_->log();
    // GTK finds the socket by name in the runtime folder only.
    runtime_env_.emplace("XDG_RUNTIME_DIR", (dir_ / "run").string());
    wayland_env_.emplace("WAYLAND_DISPLAY", "wayland-test");
    bus_ = shell_->connect();
    ASSERT_NE(bus_, nullptr) << shell_->log();
    // Its name on the bus and its socket: the compositor takes clients.
    ASSERT_TRUE(testing::wait_until(
        [&] {
          GVariant* reply = g_dbus_connection_call_sync(
              bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
              "NameHasOwner", g_variant_new("(s)", bus_name), G_VARIANT_TYPE("(b)"),
              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
          gboolean has = FALSE;
          if (reply) {
            g_variant_get(reply, "(b)", &has);
            g_variant_unref(reply);
          }
          return has == TRUE;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100)))
        << shell_->log();
    gdk_set_allowed_backends("wayland");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << shell_->log();
    gtk_ = true;
  }

  // A window of this process with `app_id` on the compositor, shown at once.
  void open_window(const char* app_id) {
    g_set_prgname(app_id);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), app_id);
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
    gtk_widget_show_all(window);
    windows_.push_back(window);
  }

  // GTK ends the process when its compositor goes away: leave it first.
  void TearDown() override {
    for (GtkWidget* window : windows_) gtk_widget_destroy(window);
    if (gtk_) gdk_display_close(gdk_display_get_default());
    if (bus_) g_object_unref(bus_);
    shell_.reset();
  }

  testing::TempHome home_;
  fs::path dir_;
  testing::ScopedEnv x11_{"DISPLAY", std::nullopt};
  std::optional<testing::ScopedEnv> bus_env_, runtime_env_, wayland_env_;
  std::optional<PrivateShell> shell_;
  GDBusConnection* bus_ = nullptr;
  bool gtk_ = false;
  std::vector<GtkWidget*> windows_;
};

// ---- KWin ----

TEST_F(RealShellTest, KWinRunsTheScriptThatReportsTheActiveWindow) {
  ASSERT_TRUE(executable("/usr/bin/kwin_wayland")) << "KWin is not installed: run scripts/setup";
  const fs::path script = shell::resource_path(shell::KWIN_SCRIPT);
  if (!user_can_read(script)) GTEST_SKIP() << "KWin's user cannot read " << script;
  // A copy runs where the file capability of the installed binary is refused
  // (containers); its name must stay kwin_wayland for KWin's Qt platform plugin.
  fs::create_directories(dir_ / "bin");
  fs::copy_file("/usr/bin/kwin_wayland", dir_ / "bin" / "kwin_wayland");
  ASSERT_NO_FATAL_FAILURE(start("KWIN_COMPOSE=Q " + (dir_ / "bin" / "kwin_wayland").string() +
                                    " --virtual --socket wayland-test --width 1280 --height 800",
                                "org.kde.KWin"));
  auto probes = make_probes(SessionKind{.wayland = true, .kde = true});
  ASSERT_TRUE(
      serve_until([&] { return probes->front_signal() == "kwin"; }, std::chrono::seconds(10)))
      << shell_->log();

  const struct {
    const char* app_id;
    const char* front;
  } windows[] = {{"code", "code/code"}, {"other", "other/other"}};
  for (const auto& w : windows) {
    SCOPED_TRACE(w.app_id);
    open_window(w.app_id);
    EXPECT_TRUE(serve_until([&] { return front_id(*probes) == w.front; }, std::chrono::seconds(10)))
        << front_id(*probes) << "\n"
        << shell_->log();
  }

  EXPECT_EQ(probes->idle_signal(), "ext-idle-notify");
  const auto idle = probes->seconds_since_last_input();
  ASSERT_TRUE(idle.value) << idle.error;
  EXPECT_GE(*idle.value, 0.0);
}

// ---- GNOME Shell ----

// GetExtensionInfo's "state": 1 enabled, 3 error, 4 out of date; 0 unknown.
double extension_state(GDBusConnection* bus) {
  GVariant* info =
      call(bus, "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Extensions",
           "GetExtensionInfo", g_variant_new("(s)", shell::GNOME_EXTENSION_UUID.data()));
  if (!info) return 0;
  GVariant* dict = g_variant_get_child_value(info, 0);
  double state = 0;
  g_variant_lookup(dict, "state", "d", &state);
  g_variant_unref(dict);
  g_variant_unref(info);
  return state;
}

TEST_F(RealShellTest, GnomeShellLoadsTheExtensionAsDesktopSetupInstallsIt) {
  ASSERT_TRUE(executable("/usr/bin/gnome-shell"))
      << "GNOME Shell is not installed: run scripts/setup";
  {
    // In the user's data folder before the shell starts, as after
    // `pemberlux desktop-setup` and a new log-in.
    testing::ScopedEnv user_home("HOME", (dir_ / "home").string());
    testing::ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);
    std::ostringstream out, err;
    ASSERT_EQ(shell::desktop_setup_command(out, err), 0) << err.str();
  }
  ASSERT_NO_FATAL_FAILURE(
      start("gnome-shell --headless --wayland --no-x11 --wayland-display=wayland-test "
            "--virtual-monitor 1280x800",
            "org.gnome.Shell"));

  // The shell lists the extension once it has started.
  ASSERT_TRUE(testing::wait_until([&] { return extension_state(bus_) != 0; },
                                  std::chrono::seconds(60), std::chrono::milliseconds(200)))
      << shell_->log();
  GVariant* enabled =
      call(bus_, "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Extensions",
           "EnableExtension", g_variant_new("(s)", shell::GNOME_EXTENSION_UUID.data()));
  if (enabled) g_variant_unref(enabled);
  EXPECT_TRUE(
      testing::wait_until([&] { return extension_state(bus_) == 1; }, std::chrono::seconds(10)))
      << "state " << extension_state(bus_) << "\n"
      << shell_->log();

  open_window("code");
  auto probes = make_probes(SessionKind{.wayland = true, .gnome = true});
  // The shell starts in the overview, where no window has the focus.
  EXPECT_TRUE(serve_until(
      [&] {
        GVariant* r = call(bus_, "org.gnome.Shell", "/org/gnome/Shell",
                           "org.freedesktop.DBus.Properties", "Set",
                           g_variant_new("(ssv)", "org.gnome.Shell", "OverviewActive",
                                         g_variant_new_boolean(FALSE)));
        if (r) g_variant_unref(r);
        return front_id(*probes) == "code/code";
      },
      std::chrono::seconds(20)))
      << front_id(*probes) << " " << probes->frontmost_app().error << "\n"
      << shell_->log();
  EXPECT_EQ(probes->front_signal(), "gnome-extension");

  EXPECT_EQ(probes->idle_signal(), "mutter");
  const auto idle = probes->seconds_since_last_input();
  ASSERT_TRUE(idle.value) << idle.error;
  EXPECT_GE(*idle.value, 0.0);
}

}  // namespace
}  // namespace pemberlux::platform
