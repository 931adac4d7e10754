#pragma once

#include <memory>

#include "agent/platform/url_opener.h"
#include "agent/support/process.h"

namespace pemberlux::platform {

// The desktop's default handler for the address (GIO's, as the desktop's own
// "open with" does), and `xdg-open URL` through the process runner when GIO
// finds none or fails. On a detached thread: the caller never waits, and
// xdg-open is given a day before it is killed (some browsers keep it until
// they close). The failure handler hears why when neither could open it.
class XdgUrlOpener final : public UrlOpener {
 public:
  explicit XdgUrlOpener(std::shared_ptr<support::ProcessRunner> runner =
                            std::make_shared<support::SystemProcessRunner>())
      : runner_(std::move(runner)) {}
  void open(const std::string& url, std::function<void(const std::string&)> on_failure) override;

 private:
  std::shared_ptr<support::ProcessRunner> runner_;
};

}  // namespace pemberlux::platform
