// The cost of one activity probe. Run under tests/support/session-env so
// that an X server and a private session bus are there; the Wayland figures
// start a headless sway of their own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "agent/platform/linux/linux_platform.h"
#include "agent/platform/linux/terminal_probes.h"
#include "agent/platform/linux/x11_probes.h"
#include "agent/support/unique_fd.h"
#include "agent/tracking/app_monitor.h"
#include "tests/support/fake_bus_service.h"
#include "tests/support/private_sway.h"
#include "tests/support/temp_home.h"

// After the benchmark headers: Xlib's macros clash with C++ names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using pemberlux::platform::X11Probes;

// A window made active the way a window manager does, with a known class.
class ActiveWindow {
 public:
  // Leaves display_ null when no X server answers, which ok() reports. The window is never mapped:
  // its class hint and the root window's _NET_ACTIVE_WINDOW property are all that is set.
  ActiveWindow() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 10, 10, 0, 0, 0);
    char name[] = "code", klass[] = "Code";
    XClassHint hint{name, klass};
    XSetClassHint(display_, window_, &hint);
    // Xlib takes format 32 property data as an array of longs, even where a long has 64 bits; a
    // 32-bit variable here would be read past its end.
    unsigned long value = window_;
    XChangeProperty(display_, root, XInternAtom(display_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW,
                    32, PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
    // Requests are buffered on this connection while the probes use their own, so the round trip
    // makes sure the server has the property before anyone looks for it.
    XSync(display_, False);
  }
  // Closing the connection also destroys the window, so the object has to live as long as the
  // probes are being timed.
  ~ActiveWindow() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

 private:
  Display* display_;
  Window window_ = 0;
};

// One X11Probes for the whole run. Initialising a function's static is thread-safe, so the
// four-thread run gets the same object in each thread, and connecting stays out of the timed
// loops.
std::shared_ptr<X11Probes> shared_probes() {
  static auto probes = std::make_shared<X11Probes>();
  return probes;
}

void BM_X11FrontmostApp(benchmark::State& state) {
  // Static because the library calls this function again with other iteration counts, and from
  // several threads at once; they share one window.
  static ActiveWindow window;
  auto probes = shared_probes();
  if (!window.ok() || !probes->connected()) {
    state.SkipWithError("no X display");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(probes->frontmost_app());
}
// Wall time, since a thread waiting for the X server's reply uses almost no CPU time.
BENCHMARK(BM_X11FrontmostApp)->UseRealTime();
// Several threads on the one shared connection, as the agent's threads do.
BENCHMARK(BM_X11FrontmostApp)->Threads(4)->UseRealTime();

void BM_X11SecondsSinceLastInput(benchmark::State& state) {
  auto probes = shared_probes();
  if (!probes->connected()) {
    state.SkipWithError("no X display");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(probes->seconds_since_last_input());
}
BENCHMARK(BM_X11SecondsSinceLastInput)->UseRealTime();

// The app monitor's whole check path: front, tracked name, idle.
void BM_AppMonitorProbePair(benchmark::State& state) {
  // A separate static from the one in BM_X11FrontmostApp: this window has its own connection and
  // replaces the root's active window property with itself.
  static ActiveWindow window;
  auto probes = shared_probes();
  if (!window.ok() || !probes->connected()) {
    state.SkipWithError("no X display");
    return;
  }
  // One pass makes both calls, so the figure is the cost of the pair.
  for (auto _ : state) {
    benchmark::DoNotOptimize(pemberlux::tracking::frontmost_app(probes.get()));
    benchmark::DoNotOptimize(pemberlux::tracking::detail::seconds_since_last_input(probes.get()));
  }
}
BENCHMARK(BM_AppMonitorProbePair)->UseRealTime();

void BM_TerminalProbes(benchmark::State& state) {
  // O_NOCTTY keeps the new terminal from becoming the controlling one of this process. The master
  // stays open through the loop, as the slave device goes away with it.
  const pemberlux::support::UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY));
  // The slave side can be opened only after grantpt() and unlockpt(), in that order.
  if (!master || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  std::filesystem::path device = ptsname(master.get());
  // Hands over just this one device, so the cost of user_login_terminals() is not in this figure;
  // BM_LoginTerminals times it. The lambda refers to `device`, which is declared first and so
  // outlives the probes.
  pemberlux::platform::TerminalProbes probes(
      [&] { return std::vector<std::filesystem::path>{device}; });
  for (auto _ : state) {
    benchmark::DoNotOptimize(probes.frontmost_app());
    benchmark::DoNotOptimize(probes.seconds_since_last_input());
  }
}
BENCHMARK(BM_TerminalProbes);

void BM_LoginTerminals(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pemberlux::platform::user_login_terminals());
}
BENCHMARK(BM_LoginTerminals);

// ---- Wayland sessions ----

// sway with one focused foot: the wlroots probes answer from what the
// compositor last said, with no round trip.
std::shared_ptr<pemberlux::platform::Probes> sway_probes() {
  // Both statics last for the whole run, so the Wayland benchmarks share one compositor and its
  // start is never timed. Where sway is not available the result is null, and the callers skip.
  static std::unique_ptr<pemberlux::testing::PrivateSway> sway;
  static std::shared_ptr<pemberlux::platform::Probes> probes;
  if (!probes && pemberlux::testing::PrivateSway::available()) {
    sway = std::make_unique<pemberlux::testing::PrivateSway>();
    sway->open_terminal("code");
    // In force only while the probes are made, so that they connect to this sway rather than to
    // the compositor of the session the benchmark runs in.
    pemberlux::testing::ScopedEnv display("WAYLAND_DISPLAY", sway->display());
    probes = pemberlux::platform::make_probes(pemberlux::platform::SessionKind{.wayland = true});
  }
  return probes;
}

void BM_WlrootsFrontmostApp(benchmark::State& state) {
  auto probes = sway_probes();
  // One untimed call first: without an answer the loop would time the failing path and report it
  // as the probe's cost.
  if (!probes || !probes->frontmost_app().value) {
    state.SkipWithError("no sway");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(probes->frontmost_app());
}
BENCHMARK(BM_WlrootsFrontmostApp)->UseRealTime();
BENCHMARK(BM_WlrootsFrontmostApp)->Threads(4)->UseRealTime();

void BM_WaylandIdle(benchmark::State& state) {
  auto probes = sway_probes();
  if (!probes || !probes->seconds_since_last_input().value) {
    state.SkipWithError("no sway");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(probes->seconds_since_last_input());
}
BENCHMARK(BM_WaylandIdle)->UseRealTime();

// GNOME Shell with our extension, faked on the session bus: two round trips
// (the shell's unique name, then GetFocus on it).
void BM_GnomeExtensionFrontmostApp(benchmark::State& state) {
  // Static, so the name and object are set up once and stay on the bus when the library calls the
  // function again.
  static pemberlux::testing::FakeBusService shell(
      "org.gnome.Shell", "/com/pemberlux/Focus",
      R"(<node><interface name="com.pemberlux.Focus1"><method name="GetFocus">
           <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
         </interface></node>)",
      [](const std::string&, GVariant*, GDBusMethodInvocation* invocation) {
        // The two strings must match the two "s" out arguments declared in the XML above.
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ss)", "code.desktop", "Code"));
      });
  // No socket exists at this path, so no compositor can answer and the figure stays that of the
  // bus calls.
  pemberlux::testing::ScopedEnv no_wayland("WAYLAND_DISPLAY", "/nonexistent/wayland-0");
  auto probes = pemberlux::platform::make_probes(
      pemberlux::platform::SessionKind{.wayland = true, .gnome = true});
  if (!probes->frontmost_app().value) {
    state.SkipWithError("no session bus");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(probes->frontmost_app());
}
BENCHMARK(BM_GnomeExtensionFrontmostApp)->UseRealTime();

// KDE's screen saver idle, faked: one round trip (as GNOME's idle monitor).
void BM_KdeScreenSaverIdle(benchmark::State& state) {
  static pemberlux::testing::FakeBusService screensaver(
      "org.freedesktop.ScreenSaver", "/ScreenSaver",
      R"(<node><interface name="org.freedesktop.ScreenSaver">
           <method name="GetSessionIdleTime"><arg type="u" direction="out"/></method>
         </interface></node>)",
      [](const std::string&, GVariant*, GDBusMethodInvocation* invocation) {
        // A fixed answer, so the loop measures the round trip alone. The "u" format takes an
        // unsigned 32-bit value, hence the suffix.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1500u));
      });
  pemberlux::testing::ScopedEnv no_wayland("WAYLAND_DISPLAY", "/nonexistent/wayland-0");
  auto probes = pemberlux::platform::make_probes(
      pemberlux::platform::SessionKind{.wayland = true, .kde = true});
  // Tests that there is a value, not its size: an idle time of 0 would pass too.
  if (!probes->seconds_since_last_input().value) {
    state.SkipWithError("no session bus");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(probes->seconds_since_last_input());
}
// Wall time again: the reply is made outside the calling thread, whose own CPU time would miss the
// wait.
BENCHMARK(BM_KdeScreenSaverIdle)->UseRealTime();

}  // namespace
