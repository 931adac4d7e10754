#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "agent/support/clock.h"

namespace pemberlux::support {

// The thread of a background monitor: started once, told to stop from any
// thread without waiting, and joined by its owner (at the latest by the
// destructor) so that it never outlives the state it reads.
class MonitorThread {
 public:
  // `name` names the thread (the system keeps its first 15 characters);
  // `unit` is the logger that reports a failure ending the thread.
  MonitorThread(std::string name, std::string unit);
  virtual ~MonitorThread();
  MonitorThread(const MonitorThread&) = delete;
  MonitorThread& operator=(const MonitorThread&) = delete;

  const std::string& name() const { return name_; }

  // Sets the stop flag and returns at once; any thread.
  void request_stop() { stop_.set(); }
  bool stop_requested() const { return stop_.is_set(); }
  // True once the thread has ended (stopped, or ended by a failure).
  bool finished() const { return finished_.load(); }
  // Waits for the thread to end (no-op when it never started). Not from
  // the monitor's own thread.
  void join();

 protected:
  // Runs `body` on a new thread; a second call does nothing. A failure
  // escaping `body` ends the thread with an ERROR line and nothing else.
  void start_thread(std::function<void()> body);

  // Waits `seconds` or until the stop flag is set; true when stopped. The
  // monitors' only way of passing time, so tests can step it by hand.
  virtual bool wait(double seconds) { return stop_.wait_for(seconds); }

 private:
  std::string name_;
  std::string unit_;
  StopFlag stop_;
  std::atomic<bool> finished_{false};
  mutable std::mutex lock_;
  std::thread thread_;
};

}  // namespace pemberlux::support
