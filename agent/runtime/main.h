#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/cloud/auth.h"
#include "agent/cloud/supabase_client.h"
#include "agent/platform/desktop.h"
#include "agent/platform/env.h"
#include "agent/runtime/agent.h"
#include "agent/support/paths.h"

namespace pemberlux::runtime {

// Builds the machine's services around the settings start-up read, chosen by
// the program's entry: without a display (`headless`) notifications become
// log lines.
using MakeEnv = std::function<platform::Env(const platform::Settings& settings, bool headless)>;

// Opens the windowed desktop (the tray); nothing, with why, when it cannot.
using LoadDesktop = std::function<std::unique_ptr<platform::Desktop>(std::string& why)>;

struct RunOptions {
  // The data folder; the environment made by `make_env` is given it.
  support::DataDir data_dir = support::DataDir::of_home();
  // What start-up read; the environment carries it.
  platform::Settings settings;
  bool headless = true;
  MakeEnv make_env;  // empty: an environment with nothing of the machine's
  // Asked unless `headless`; empty or failing: the agent runs headless.
  LoadDesktop load_desktop;
};

// The agent process: one instance per user, the agent thread, the control
// socket, and an ordered end on quit, SIGINT, SIGTERM or SIGHUP. Blocks
// until the agent has ended; the process's exit status (0 after a requested
// stop, 1 when it could not start or a failure ended it). The caller blocks
// SIGINT, SIGTERM and SIGHUP before any thread exists.
int run(const RunOptions& options);

struct SignOutResult {
  std::optional<std::string> local_failure;    // the user may still be signed in here
  std::optional<std::string> backend_failure;  // the backend was not told
};
// The sign-out steps after the agent has stopped: the stored session and the
// stored user in the data folder `dir` go first, whatever the backend does;
// then the session is revoked at the backend within a few seconds. Both
// failures are logged.
SignOutResult sign_out(cloud::Backend& backend, const support::DataDir& dir);

namespace detail {
// What start-up finds of the stored user's backend session.
enum class StoredSession {
  none,         // no stored user: the backend is not asked
  valid,        // the backend has a session for the user
  refused,      // no session stored, or the service refused it
  unreachable,  // the backend could not be asked (network, time-out, 5xx)
};
// Blocks for the backend (a refresh of an expired session); failures logged.
StoredSession check_stored_session(cloud::Backend& backend,
                                   const std::optional<cloud::AuthCredentials>& credentials);

// Drops the USER_ID and USER_EMAIL lines from ~/.pemberlux/.env, keeping the
// others in order. Throws when an existing file cannot be read or written.
void clear_credentials(const support::DataDir& dir);
}  // namespace detail

}  // namespace pemberlux::runtime
