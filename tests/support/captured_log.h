/*
 * Keeps log records in memory so that a test can query them while the capture object lives.
 * Construction attaches a sink and lowers the level to debug; destruction detaches it. Logging
 * calls append to the sink's vector under a lock, and the queries work on a copy taken under that
 * same lock, so each one sees the records logged up to that moment.
 */
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "agent/support/log.h"

namespace pemberlux::testing {

// Collects the records of every unit (DEBUG included) for the life of the
// object.
class CapturedLog {
 public:
  struct Line {
    std::string unit;
    spdlog::level::level_enum level;
    std::string message;
  };

  CapturedLog() : sink_(std::make_shared<Sink>()) {
    support::add_sink(sink_);
    support::set_level(spdlog::level::debug);
  }
  ~CapturedLog() {
    support::remove_sink(sink_);
    support::set_level(spdlog::level::info);
  }
  // A copy would share the sink, and its destructor would detach it while the first object was
  // still capturing.
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard lock(sink_->lines_lock);
    return sink_->lines;
  }
  // Records at `level` whose message is exactly `message`, from any unit.
  size_t count(spdlog::level::level_enum level, std::string_view message) const {
    return count_if([&](const Line& l) { return l.level == level && l.message == message; });
  }
  // The same, from one unit.
  size_t count(std::string_view unit, spdlog::level::level_enum level,
               std::string_view message) const {
    return count_if(
        [&](const Line& l) { return l.unit == unit && l.level == level && l.message == message; });
  }
  bool has(spdlog::level::level_enum level, std::string_view message) const {
    return count(level, message) > 0;
  }
  // Every record as a "unit  message" line, for checks on the text.
  std::string text() const {
    std::string out;
    for (const auto& l : lines()) out += l.unit + "  " + l.message + "\n";
    return out;
  }
  bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }
  // Records whose message contains `text`.
  size_t count_containing(std::string_view text) const {
    return count_if([&](const Line& l) { return l.message.find(text) != std::string::npos; });
  }

 private:
  template <typename Pred>
  size_t count_if(Pred pred) const {
    auto all = lines();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), pred));
  }

  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    // Separate from the base class's mutex, which is protected and so out of reach for lines().
    mutable std::mutex lines_lock;
    std::vector<Line> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_lock);
      std::string message(msg.payload.begin(), msg.payload.end());
      // A failure description goes on a new line of the message, so "save failed" with "disk full"
      // is stored as "save failed\ndisk full": count() for "save failed" misses it,
      // count_containing() finds it.
      if (auto description = support::failure_of(msg)) message += "\n" + std::string(*description);
      lines.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                       std::move(message)});
    }
    // Nothing is buffered: a record is in the vector once sink_it_ returns.
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace pemberlux::testing
