#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent/cloud/supabase_client.h"
#include "agent/support/paths.h"

namespace pemberlux::cloud {

// The signed-in user as mirrored into ~/.pemberlux/.env.
struct AuthCredentials {
  std::string user_id;  // the backend user's UUID
  std::string email;    // "" when not given

  bool operator==(const AuthCredentials&) const = default;
};

// Input or a reply that must not be stored: a control character in the
// e-mail, a user id that is not a UUID, a line break in a value for .env.
struct InvalidCredentials : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// True for the 8-4-4-4-12 hexadecimal form of a UUID.
bool is_uuid(std::string_view text);

// Signs in at the backend and saves the credentials; nothing when the
// service refused them (already logged). Blocks for the network; any thread.
// InvalidCredentials for an e-mail with a control character (before any
// request) or a user id that is not a UUID; a failure to reach the service
// or to save throws too.
std::optional<AuthCredentials> sign_in(cloud::Backend& backend, const support::DataDir& dir,
                                       const std::string& email, const std::string& password);

// Rewrites .env in the data folder `dir` with USER_ID (and USER_EMAIL when not empty), carrying the
// other settings over. Throws InvalidCredentials for a value with a line
// break, and on a failed read or write.
void save_credentials(const support::DataDir& dir, const AuthCredentials& credentials);

// The stored user, or nothing when .env is missing, unusable (logged) or has
// no USER_ID.
std::optional<AuthCredentials> load_credentials(const support::DataDir& dir);

}  // namespace pemberlux::cloud
