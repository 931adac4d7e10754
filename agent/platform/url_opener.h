#pragma once

#include <functional>
#include <string>

namespace pemberlux::platform {

// Opens an address in the user's browser. Any thread; returns at once: the
// opener runs detached and is never waited for by the caller nor killed.
// `on_failure` runs on some other thread with why, when the opener could
// not start or reported a failure.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual void open(const std::string& url, std::function<void(const std::string&)> on_failure) = 0;
};

}  // namespace pemberlux::platform
