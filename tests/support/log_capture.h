/*
 * Attaches an in-memory sink to the shared log so that a test can search what was logged while the
 * object lived.
 */
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <spdlog/sinks/ostream_sink.h>

#include "agent/support/log.h"

namespace pemberlux::testing {

// Collects every log line (DEBUG included) for the life of the object.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
    sink_->set_formatter(log::make_formatter());
    log::add_sink(sink_);
    log::set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    // Sets info, whatever the level was at construction.
    log::set_level(spdlog::level::info);
    log::remove_sink(sink_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    sink_->flush();
    return stream_.str();
  }
  bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

 private:
  // Declared before the sink, which holds a reference to it: the stream must be built first and
  // destroyed last.
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace pemberlux::testing
