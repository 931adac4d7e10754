#pragma once

#include <string>
#include <string_view>

namespace pemberlux::platform {

// Built-in values of the settings the environment does not give.
inline constexpr std::string_view DEFAULT_SUPABASE_URL = "https://xqzmbvrlkdpnwhgtcyas.supabase.co";
inline constexpr std::string_view DEFAULT_SUPABASE_ANON_KEY =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
    "eyJpc3MiOiJzdXBhYmFzZSIsInJlZiI6Inhxem1idnJsa2RwbndoZ3RjeWFzIiwicm9sZSI6ImFub24iLCJpYXQiOjE3"
    "MzU2ODk2MDAsImV4cCI6MjA1MTI2NTYwMH0.2m9vJ0m8Yb8oS4N6pQh8hH2mWq3v1rXcL0kZ7aFjE5U";
inline constexpr std::string_view DEFAULT_DASHBOARD_URL = "https://app.pemberlux.com";
inline constexpr std::string_view DEFAULT_UPDATE_PUBLIC_KEY =
    "oPq+GxQTbREze90VMak7LnEkipHOQ8+CTqDsZRrWnRo=";
// The version of the source tree this program was built from, for a
// missing VERSION file.
inline constexpr std::string_view FALLBACK_VERSION = PEMBERLUX_BUILD_VERSION;

// What start-up reads once (the process environment, .env of the data
// folder, the VERSION file), fixed for the process's life. A new setting is
// a member here and a line where start-up reads it (runtime/env_file.cpp).
// The idle window is not one of them: the settings page changes it while
// the agent runs, so its users read it from settings.json
// (tracking/idle_setting.h).
struct Settings {
  std::string agent_version{FALLBACK_VERSION};
  std::string supabase_url{DEFAULT_SUPABASE_URL};
  std::string supabase_anon_key{DEFAULT_SUPABASE_ANON_KEY};
  std::string dashboard_url{DEFAULT_DASHBOARD_URL};
  std::string update_public_key{DEFAULT_UPDATE_PUBLIC_KEY};
  // The Messages API key; empty: in-process insights are off.
  std::string anthropic_api_key;
};

}  // namespace pemberlux::platform
