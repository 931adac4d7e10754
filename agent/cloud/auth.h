#pragma once

#include <optional>
#include <string>

#include "agent/cloud/supabase_client.h"

namespace pemberlux::auth {

// The signed-in user as mirrored into ~/.pemberlux/.env.
struct AuthCredentials {
  std::string user_id;  // the backend user's UUID
  std::string email;    // "" when not given

  bool operator==(const AuthCredentials&) const = default;
};

// Signs in at the backend and saves the credentials; nothing when the
// service refused them (already logged). Blocks for the network; any thread.
// A failure to reach the service or to save throws.
std::optional<AuthCredentials> sign_in(supabase_client::Backend& backend, const std::string& email,
                                       const std::string& password);

// Rewrites .env with USER_ID (and USER_EMAIL when not empty), carrying the
// other settings over. Throws on a failed read or write.
void save_credentials(const AuthCredentials& credentials);

// The stored user, or nothing when .env is missing or has no USER_ID.
// Throws when an existing file cannot be read.
std::optional<AuthCredentials> load_credentials();

}  // namespace pemberlux::auth
