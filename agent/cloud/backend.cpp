// The user's account at the backend: its client, the session check and
// the dead state.
#include "agent/cloud/supabase_client.h"

#include "agent/support/log.h"
#include "agent/support/paths.h"

namespace pemberlux::cloud {

namespace {

constexpr auto logger = support::unit_logger<"supabase_client">;

}  // namespace

Backend::Options Backend::from_settings(const platform::Settings& settings,
                                        const support::DataDir& dir) {
  Options options;
  options.url = settings.supabase_url;
  options.anon_key = settings.supabase_anon_key;
  options.agent_version = settings.agent_version;
  options.session_file = dir.file("session.json");
  return options;
}

Backend::Backend(Options options) : options_(std::move(options)) {}

Client::Options Backend::client_options(std::shared_ptr<Storage> storage,
                                        const support::HttpTimeouts& timeouts) const {
  Client::Options options;
  options.url = options_.url;
  options.anon_key = options_.anon_key;
  options.storage = std::move(storage);
  options.timeouts = timeouts;
  options.clock = options_.clock;
  options.agent_version = options_.agent_version;
  return options;
}

// Built on first use under client_lock_, so threads racing here get the same Client.
std::shared_ptr<Client> Backend::client() {
  std::lock_guard<std::mutex> g(client_lock_);
  if (!client_) {
    auto options = client_options(std::make_shared<detail::FileStorage>(options_.session_file),
                                  options_.timeouts);
    options.session_lock_file = detail::session_lock_path(options_.session_file);
    client_ = std::make_shared<Client>(std::move(options));
  }
  return client_;
}

// The exchange lets only the first caller through, so the error is logged and the handler run once
// until clear_session_dead resets the flag. ensure_session calls this with refresh_lock_ held, so
// the handler must not call ensure_session on the same Backend from that thread: it would wait for
// itself. Standard and other exceptions from the handler stop here, so the caller can still return
// its own result.
void Backend::mark_session_dead(const std::function<void()>& on_session_dead) {
  if (session_dead_.exchange(true)) return;
  logger()->error("Supabase session is dead — sign-in required");
  if (!on_session_dead) return;
  try {
    on_session_dead();
  } catch (const std::exception& e) {
    logger()->debug("on_session_dead handler error: {}", e.what());
  } catch (...) {
    logger()->debug("on_session_dead handler error: {}", "unknown error");
  }
}

// An empty result can mean no session, a session without a user id or a failed read; callers
// cannot tell these apart.
std::optional<std::string> Backend::current_user_id() {
  try {
    auto session = client()->get_session();
    if (session && session->user_id) return session->user_id;
  } catch (const std::exception& e) {
    logger()->error("Failed to read Supabase session: {}", e.what());
  }
  return std::nullopt;
}

bool Backend::is_signed_in() {
  return current_user_id().has_value();
}

bool Backend::is_session_dead() const {
  return session_dead_.load();
}

// Returns a copy, so callers can compare it without holding checked_lock_.
std::optional<Backend::Checked> Backend::checked() const {
  std::lock_guard<std::mutex> g(checked_lock_);
  return checked_;
}

// refresh_lock_ is held to the end, network refresh included, so threads take turns and a waiting
// one looks at the state its predecessor left.
bool Backend::ensure_session(const std::function<void()>& on_session_dead) {
  auto client = this->client();
  std::lock_guard<std::mutex> g(refresh_lock_);

  // Stamped before the read: a change made during it is read next time.
  const auto file = support::file_stamp(options_.session_file);
  // The remembered check answers only while the file's stamp is unchanged and more than the margin
  // is left: valid_until 1000 at clock 900 leaves 100 seconds to compare with it.
  if (auto c = checked(); c && c->file == file &&
                          static_cast<double>(c->valid_until) - client->clock().epoch_seconds() >
                              detail::REFRESH_MARGIN_SECONDS) {
    return true;
  }
  {
    std::lock_guard<std::mutex> c(checked_lock_);
    // Dropped before the new read, so a failure below leaves no outdated entry for
    // has_stored_session to match.
    checked_.reset();
  }

  // A refusal by the service marks the session dead; any other failure is
  // tried again next time.
  const auto failed = [&](const char* step, const std::exception& e) {
    // An exception of another type gives a null pointer here and counts as retryable.
    const auto* backend_error = dynamic_cast<const BackendError*>(&e);
    if (backend_error && backend_error->rejected()) {
      logger()->error("{} rejected (sign-in required): {}", step, e.what());
      mark_session_dead(on_session_dead);
    } else {
      logger()->error("{} failed (will retry): {}", step, e.what());
    }
  };

  std::optional<Session> session;
  try {
    session = client->get_session();
  } catch (const std::exception& e) {
    failed("get_session", e);
    return false;
  }
  // Having no session is not a dead session: the flag stays as it is and the handler is not run.
  if (!session) return false;

  // A session without an expiry time skips this block and is refreshed.
  if (session->expires_at) {
    const double left = static_cast<double>(*session->expires_at) - client->clock().epoch_seconds();
    if (left > detail::REFRESH_MARGIN_SECONDS) {
      std::lock_guard<std::mutex> c(checked_lock_);
      checked_ = Checked{file, *session->expires_at};
      return true;
    }
  }

  try {
    // checked_ stays empty after a refresh; the next call reads the session again and remembers it
    // if enough time is left.
    client->refresh_session();
    logger()->info("Supabase session refreshed");
    return true;
  } catch (const std::exception& e) {
    failed("Session refresh", e);
  }
  return false;
}

void Backend::clear_session_dead() {
  session_dead_ = false;
}

bool Backend::has_stored_session() const {
  // A matching stamp means ensure_session already found a session in this state of the file, so it
  // is not read again; expiry plays no part.
  if (auto c = checked(); c && c->file == support::file_stamp(options_.session_file)) return true;
  return detail::FileStorage(options_.session_file).get_item(SESSION_STORAGE_KEY).has_value();
}

}  // namespace pemberlux::cloud
