#include "agent/support/monitor_thread.h"

#include <pthread.h>

#include <exception>
#include <utility>

#include "agent/support/log.h"

namespace pemberlux::support {

MonitorThread::MonitorThread(std::string name, std::string unit)
    : name_(std::move(name)), unit_(std::move(unit)) {}

MonitorThread::~MonitorThread() {
  request_stop();
  join();
}

void MonitorThread::join() {
  std::thread thread;
  {
    std::lock_guard guard(lock_);
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

void MonitorThread::start_thread(std::function<void()> body) {
  std::lock_guard guard(lock_);
  if (thread_.joinable()) return;
  thread_ = std::thread([this, body = std::move(body)] {
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    // An exception must not leave a thread's entry function: it would end
    // the process. It ends only this monitor.
    try {
      body();
    } catch (...) {
      support::failure(support::get(unit_), spdlog::level::err,
                       "Exception in thread " + name_ + ":", std::current_exception());
    }
    finished_ = true;
  });
}

}  // namespace pemberlux::support
