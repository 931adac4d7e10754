#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/platform/file_observer.h"
#include "agent/platform/folder_chooser.h"
#include "agent/platform/notification_center.h"
#include "agent/platform/probes.h"
#include "agent/platform/settings.h"
#include "agent/platform/url_opener.h"
#include "agent/support/clock.h"
#include "agent/support/http_client.h"
#include "agent/support/paths.h"

namespace pemberlux::platform {

// Everything the agent takes from the machine, built once by the program's
// entry (tests build their own, with fakes) and handed to the units that
// need it. A member left empty means the service is absent: no probes (nothing
// in front, 0.0 s idle), no notification centre (log lines), no folder
// chooser (a pick gives nothing). Read-only once built; any thread.
struct Env {
  // The agent's data folder: settings, credentials, folder lists, log,
  // control socket.
  support::DataDir data_dir = support::DataDir::of_home();
  // What start-up read: version, backend, dashboard, update key, AI key.
  Settings settings;
  // The SQLite store of session rows; empty: events.db in the data folder.
  std::filesystem::path store;
  std::filesystem::path store_path() const { return store.empty() ? data_dir.store() : store; }
  // The wall clock every session decision reads.
  std::shared_ptr<const support::Clock> clock = support::system_clock();
  std::shared_ptr<Probes> probes;
  std::shared_ptr<NotificationCenter> notification_center;
  std::shared_ptr<FolderChooser> folder_chooser;
  // The Messages API's HTTP client (its kept connections); empty: one of the
  // agent's own.
  std::shared_ptr<support::HttpClient> http;
  // Opens addresses in the user's browser; empty: none can be opened.
  std::shared_ptr<UrlOpener> url_opener;
  // A fresh observer for each file watcher; required to watch folders.
  std::function<std::unique_ptr<FileObserver>()> make_file_observer;
  // Tells the user how to sign in again, in the sign-in notification: what
  // exists on this machine.
  std::string sign_in_hint = "Run `pemberlux login` to keep tracking your work.";
};

}  // namespace pemberlux::platform
