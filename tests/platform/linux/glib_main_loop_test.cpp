// The agent's desktop loop without GTK: the same contract as the GTK one.
#include "agent/platform/linux/glib_main_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pemberlux::platform::linux_desktop {
namespace {

TEST(GlibLoop, AFailureInAnyCallbackEndsTheLoopAndIsThrownFromRun) {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* name;
    std::function<void(GlibMainLoop&)> arm;
  };
  // Each callback throws its own case name, so the text caught below shows which one ended the
  // loop.
  const Case cases[] = {
      {"posted", [](GlibMainLoop& loop) { loop.post([] { throw std::runtime_error("posted"); }); }},
      {"timer",
       [](GlibMainLoop& loop) {
         loop.add_timer(0.01, true, [] { throw std::runtime_error("timer"); });
       }},
      {"watch",
       [fd](GlibMainLoop& loop) {
         loop.watch_readable(fd, [fd] {
           uint64_t n = 0;
           // Reading resets the eventfd counter, so the descriptor stops being readable.
           [[maybe_unused]] auto r = ::read(fd, &n, sizeof n);
           throw std::runtime_error("watch");
         });
         // Written before run() starts, so the watch has something to read as soon as the loop
         // polls.
         uint64_t one = 1;
         [[maybe_unused]] auto w = ::write(fd, &one, sizeof one);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GlibMainLoop loop;
    bool later = false;
    c.arm(loop);
    const auto timer = loop.add_timer(30, false, [&] { later = true; });  // the loop ends first
    try {
      loop.run();
      ADD_FAILURE() << "run() returned";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.name);
    }
    EXPECT_FALSE(later);
    // The callback refers to "later", which is destroyed before the loop, so the timer must not
    // outlive this block.
    loop.remove_timer(timer);
  }
  ::close(fd);
}

TEST(GlibLoop, QuitBeforeRunEndsTheNextRunAndATimerCanEndItself) {
  GlibMainLoop loop;
  loop.quit();
  loop.run();  // returns at once

  int ticks = 0;
  // Declared ahead of the call so the callback can capture it by reference. The callback first
  // runs inside run(), when the id is already assigned.
  MainLoop::TimerId id = 0;
  id = loop.add_timer(0.001, true, [&] {
    if (++ticks == 3) {
      loop.remove_timer(id);
      // Leaves 50 ms before quitting. A 1 ms timer that survived its own removal would push ticks
      // past 3 in that time.
      loop.add_timer(0.05, false, [&] { loop.quit(); });
    }
  });
  loop.run();
  EXPECT_EQ(ticks, 3);
}

TEST(GlibLoop, PostsFromAnotherThreadRunInOrderAndQuitFromThereEndsTheRun) {
  GlibMainLoop loop;
  std::vector<int> seen;  // main thread only
  std::atomic<bool> all_run{false};
  std::thread other([&] {
    for (int i = 0; i < 200; ++i) {
      loop.post([&, i] {
        seen.push_back(i);
        // Set after the last append, and awaited by the other thread before it quits, so quit()
        // cannot overtake posts still in the queue.
        if (i == 199) all_run = true;
      });
    }
    while (!all_run) std::this_thread::yield();
    loop.quit();
  });
  loop.run();
  other.join();
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
}

}  // namespace
}  // namespace pemberlux::platform::linux_desktop
