/*
 * Signs a user in and keeps the user's id and e-mail in the data folder's .env file, next to other
 * settings. sign_in checks the e-mail, asks the backend, checks the returned id and only then
 * calls save_credentials, which reads the file into an ordered key/value list, updates that list
 * and writes it all back. load_credentials goes through the same parser. No copy is held in memory
 * between calls, so each load reads the file afresh.
 */
#include "agent/cloud/auth.h"

#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/cloud/supabase_client.h"
#include "agent/support/atomic_file.h"
#include "agent/support/log.h"
#include "agent/support/paths.h"
#include "agent/support/text.h"

namespace pemberlux::cloud {

namespace {

constexpr auto logger = support::unit_logger<"auth">;

using Entries = std::vector<std::pair<std::string, std::string>>;

bool is_blank(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

std::string trim(std::string_view s) {
  while (!s.empty() && is_blank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_blank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Overwrites in place, so a key keeps its first position and, while parsing, the last of several
// duplicates wins.
void put(Entries& entries, const std::string& key, const std::string& value) {
  for (auto& [k, v] : entries) {
    if (k == key) {
      v = value;
      return;
    }
  }
  entries.emplace_back(key, value);
}

// The pointer goes into `entries` and is valid only until that list changes or is destroyed.
const std::string* find(const Entries& entries, const std::string& key) {
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

Entries parse(std::string_view text) {
  Entries entries;
  for (std::string_view line : support::split_lines(text)) {
    // The test for '=' comes first because it also rules out an empty line, on which front() would
    // be undefined.
    if (line.find('=') == std::string_view::npos || line.front() == '#') continue;
    // Split at the first '=', so "A=b=c" gives key "A" and value "b=c".
    const size_t eq = line.find('=');
    put(entries, trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
  }
  return entries;
}

bool has_line_break(std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\0' || support::line_break_at(value, i) > 0) return true;
  }
  return false;
}

// C0 and C1 controls, DEL, and the Unicode line breaks.
bool has_control_character(std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7f || support::line_break_at(value, i) > 0) return true;
    // C1 controls are U+0080 to U+009F, in UTF-8 the byte C2 followed by 80 to 9F: C2 85 is
    // refused, C2 A0 (no-break space) is allowed.
    if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) < 0xA0) {
      return true;
    }
  }
  return false;
}

std::string read_existing(const std::filesystem::path& path) {
  if (std::filesystem::is_directory(path))
    throw std::runtime_error("cannot read " + path.string() + ": a folder");
  auto text = support::read_file(path);
  // Throwing, rather than returning empty text, stops save_credentials from replacing an existing
  // file with one that lacks its other settings.
  if (!text) throw std::runtime_error("cannot read " + path.string());
  return *text;
}

}  // namespace

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Offsets of the four hyphens: 8, then 8 + 1 + 4 = 13, 18 and 23. The other 32 places must be
    // hex digits of either case.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::optional<AuthCredentials> sign_in(cloud::Backend& backend, const support::DataDir& dir,
                                       const std::string& email, const std::string& password) {
  // Both are written into .env, which is read back as settings at start.
  if (has_control_character(email)) {
    throw InvalidCredentials("the e-mail address holds a control character or line break");
  }
  auto user_id = backend.sign_in(email, password);
  // An empty id is treated like a refusal; exceptions from the backend pass on to the caller.
  if (!user_id || user_id->empty()) return std::nullopt;
  if (!is_uuid(*user_id)) {
    throw InvalidCredentials("the backend's user id is not a UUID; not signed in");
  }
  AuthCredentials credentials{*user_id, email};
  save_credentials(dir, credentials);
  return credentials;
}

void save_credentials(const support::DataDir& dir, const AuthCredentials& credentials) {
  dir.ensure();
  const auto path = dir.credentials();
  Entries entries;
  if (std::filesystem::exists(path)) entries = parse(read_existing(path));
  // A line break in a value would add settings of its own to the file.
  if (has_line_break(credentials.user_id) || has_line_break(credentials.email)) {
    throw InvalidCredentials("a value for .env holds a line break; nothing written");
  }
  put(entries, "USER_ID", credentials.user_id);
  if (!credentials.email.empty()) put(entries, "USER_EMAIL", credentials.email);
  std::string text;
  for (const auto& [k, v] : entries) text += k + "=" + v + "\n";
  support::write_file_atomic(path, text);
  logger()->info("Credentials saved to {}", path.string());
}

std::optional<AuthCredentials> load_credentials(const support::DataDir& dir) {
  // A .env that cannot be used (a folder, a FIFO, too big: logged by the
  // reader) holds no user: the agent tracks locally.
  auto text = support::read_file(dir.credentials());
  if (!text) return std::nullopt;
  const Entries entries = parse(*text);
  const std::string* id = find(entries, "USER_ID");
  // An empty USER_ID counts as no user, while a missing USER_EMAIL only leaves the email empty.
  if (id == nullptr || id->empty()) return std::nullopt;
  const std::string* email = find(entries, "USER_EMAIL");
  return AuthCredentials{*id, email ? *email : ""};
}

}  // namespace pemberlux::cloud
