#pragma once

#include <filesystem>
#include <string>
#include <vector>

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

// What secure_data_dir() had to narrow, for the caller to report.
struct Narrowed {
  bool folder = false;             // the folder was open to others; now 0700
  std::vector<std::string> files;  // names of files that were; now 0600
};

// Creates the data folder when missing, sets it to 0700 when others may
// read or enter it, and the files in it that others may read or write to
// 0600. Creates an empty events.db with 0600 when there is none, since
// SQLite would create it readable by others (its files after it take its
// mode). Throws std::filesystem::filesystem_error when the folder cannot be
// made.
Narrowed secure_data_dir();

}  // namespace pemberlux::support
