#include "agent/platform/linux/xdg_url_opener.h"

#include <chrono>
#include <thread>

namespace pemberlux::platform {

void XdgUrlOpener::open(const std::string& url,
                        std::function<void(const std::string&)> on_failure) {
  std::thread([runner = runner_, url, on_failure = std::move(on_failure)] {
    const auto r = runner->run({"xdg-open", url}, {.timeout = std::chrono::hours(24)});
    if (r.ok() || !on_failure) return;
    if (!r.started) {
      on_failure(r.error);
    } else {
      on_failure("xdg-open exited with status " + std::to_string(r.exit_code));
    }
  }).detach();
}

}  // namespace pemberlux::platform
