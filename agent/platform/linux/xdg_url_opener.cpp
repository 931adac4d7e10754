#include "agent/platform/linux/xdg_url_opener.h"

#include <gio/gio.h>

#include <chrono>
#include <thread>

namespace pemberlux::platform {

namespace {

// GIO's default handler for the address's scheme; "" when it started, else why not.
std::string open_with_gio(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return "";
  std::string why = error && error->message ? error->message : "no default application";
  g_clear_error(&error);
  return why;
}

}  // namespace

void XdgUrlOpener::open(const std::string& url,
                        std::function<void(const std::string&)> on_failure) {
  std::thread([runner = runner_, url, on_failure = std::move(on_failure)] {
    const std::string gio = open_with_gio(url);
    if (gio.empty()) return;
    const auto r = runner->run({"xdg-open", url}, {.timeout = std::chrono::hours(24)});
    if (r.ok() || !on_failure) return;
    on_failure(r.started ? "xdg-open exited with status " + std::to_string(r.exit_code)
                         : "no application opens it (" + gio + "; xdg-open: " + r.error + ")");
  }).detach();
}

}  // namespace pemberlux::platform
