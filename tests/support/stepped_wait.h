#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace pemberlux::testing {

// Stands in for a monitor's timed wait so a test passes the time by hand:
// the monitor's thread blocks in `wait` until the test calls `step` (after
// moving the fake clock, say) or `finish`.
class SteppedWait {
 public:
  // The monitor's side. True when the wait ended by `finish` (a stop).
  bool wait(double seconds) {
    std::unique_lock guard(lock_);
    asked_.push_back(seconds);
    ++waits_;
    cv_.notify_all();
    const long ticket = released_;
    cv_.wait(guard, [&] { return finished_ || released_ > ticket; });
    return released_ == ticket;  // not let go by a step: ended by finish
  }

  // Runs `between` while the thread waits, lets the wait end as if its
  // time had passed, and returns once the thread waits again; false when
  // the thread ended instead.
  bool step(const std::function<void()>& between = {}) {
    std::unique_lock guard(lock_);
    if (!wait_for_thread(guard)) return false;
    if (between) between();
    ++released_;
    cv_.notify_all();
    return wait_for_thread(guard);
  }

  // Tells whether the monitor's thread has ended (it then never waits again).
  void watch_end(std::function<bool()> ended) {
    std::lock_guard guard(lock_);
    ended_ = std::move(ended);
  }

  // Ends the wait in progress and every later one as stopped.
  void finish() {
    std::lock_guard guard(lock_);
    finished_ = true;
    cv_.notify_all();
  }

  std::vector<double> asked() {
    std::lock_guard guard(lock_);
    return asked_;
  }

 private:
  // Until the thread waits (true) or has ended (false). The end of a thread
  // is not signalled, so it is looked at every few milliseconds.
  bool wait_for_thread(std::unique_lock<std::mutex>& guard) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (waits_ <= released_) {
      if ((ended_ && ended_()) || std::chrono::steady_clock::now() >= deadline) return false;
      cv_.wait_for(guard, std::chrono::milliseconds(5));
    }
    return true;
  }

  static constexpr std::chrono::seconds kLimit{20};
  std::function<bool()> ended_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<double> asked_;
  long waits_ = 0;     // waits begun
  long released_ = 0;  // waits let go by `step`
  bool finished_ = false;
};

// A monitor whose waits are stepped by the test; it stops and joins its
// thread before the stepper goes away.
template <class Monitor>
class Stepped : public Monitor {
 public:
  template <class... Args>
  explicit Stepped(Args&&... args) : Monitor(std::forward<Args>(args)...) {
    time.watch_end([this] { return this->finished(); });
  }
  ~Stepped() override {
    this->request_stop();
    time.finish();
    this->join();
  }
  SteppedWait time;

 protected:
  bool wait(double seconds) override { return time.wait(seconds) || this->stop_requested(); }
};

}  // namespace pemberlux::testing
