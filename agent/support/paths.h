#pragma once

#include <filesystem>

namespace pemberlux::support {

// The user's home folder from HOME (read on every call, so tests can point it
// at a temporary folder); the password database when HOME is unset.
std::filesystem::path home_dir();

// ~/.pemberlux and its files.
std::filesystem::path data_dir();
std::filesystem::path db_path();        // events.db
std::filesystem::path settings_path();  // settings.json
std::filesystem::path log_path();       // agent.log
std::filesystem::path env_path();       // .env

// Creates the data folder (parents included) with mode 0700: it holds tokens.
// An existing folder is left as it is. Throws std::filesystem::filesystem_error.
void ensure_data_dir();
// The same for any folder that holds secrets.
void ensure_private_dir(const std::filesystem::path& dir);

}  // namespace pemberlux::support
