#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "agent/support/log.h"

namespace pemberlux::testing {

// Collects the records of every unit for the life of the object, at DEBUG
// and above.
class CapturedLog {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string unit;
    std::string message;
  };

  CapturedLog() : sink_(std::make_shared<Sink>()) {
    log::set_level(spdlog::level::debug);
    log::add_sink(sink_);
  }
  ~CapturedLog() {
    log::remove_sink(sink_);
    log::set_level(spdlog::level::info);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard guard(sink_->lines_lock);
    return sink_->lines;
  }
  // How many records carry exactly this message at this level.
  size_t count(spdlog::level::level_enum level, const std::string& message) const {
    auto all = lines();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const Line& l) {
      return l.level == level && l.message == message;
    }));
  }
  bool has(spdlog::level::level_enum level, const std::string& message) const {
    return count(level, message) > 0;
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex lines_lock;
    std::vector<Line> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard guard(lines_lock);
      lines.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                       std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace pemberlux::testing
