/*
 * Checks how .env text becomes ordered key and value pairs, how settings are put together from the
 * environment, the credentials file and built-in defaults, and how the agent version is found. The
 * parser gets a literal string, while the settings and version tests first write the files they
 * need under the test home. ScopedEnv pins the variables before read_settings runs, so values set
 * on the machine cannot decide the result.
 */
#include "agent/runtime/env_file.h"

#include <fstream>

#include <gtest/gtest.h>

#include "agent/support/paths.h"
#include "tests/support/temp_home.h"

namespace pemberlux::runtime {
namespace {

using testing::HomeTest;
using testing::ScopedEnv;

void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(EnvFile, ParsesEntries) {
  auto entries = parse_env_text(
      "# comment\n"
      "\n"
      "USER_ID=abc-123\n"
      "  USER_EMAIL = dev@example.com  \n"
      "export SUPABASE_URL=\"https://x.example\"\n"
      "QUOTED='a # not a comment'\n"
      "TRAILING=value # comment\n"
      "EMPTY=\n"
      "EQUALS=a=b\n"
      "no separator\n"
      "BAD KEY=1\n"
      "WINDOWS=crlf\r\n");
  // The whole vector is compared, so file order counts as well as content. The line without a
  // separator and the key with a space in it leave no entry, while EMPTY= stays with an empty
  // value. EQUALS=a=b splits at its first equals sign only.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"USER_ID", "abc-123"},
      {"USER_EMAIL", "dev@example.com"},
      {"SUPABASE_URL", "https://x.example"},
      {"QUOTED", "a # not a comment"},
      {"TRAILING", "value"},
      {"EMPTY", ""},
      {"EQUALS", "a=b"},
      {"WINDOWS", "crlf"},
  };
  EXPECT_EQ(entries, expected);
}

class ReadSettingsTest : public HomeTest {};

TEST_F(ReadSettingsTest, EnvironmentWinsOverEnvFileAndEmptyCountsAsSet) {
  ScopedEnv url("SUPABASE_URL", "https://from-environment.example");
  ScopedEnv dashboard("DASHBOARD_URL", "");
  ScopedEnv key("ANTHROPIC_API_KEY", std::nullopt);
  ScopedEnv anon("SUPABASE_ANON_KEY", std::nullopt);
  ScopedEnv update("UPDATE_PUBLIC_KEY", std::nullopt);
  write(testing::home_data().credentials(),
        "SUPABASE_URL=https://from-file.example\nANTHROPIC_API_KEY=sk-file\nDASHBOARD_URL=x\n");
  const platform::Settings settings = read_settings(testing::home_data());
  EXPECT_EQ(settings.supabase_url, "https://from-environment.example");
  // The empty variable beats the file's x. Only the two names found in neither source fall back to
  // defaults below.
  EXPECT_EQ(settings.dashboard_url, "");
  EXPECT_EQ(settings.anthropic_api_key, "sk-file");
  EXPECT_EQ(settings.supabase_anon_key, platform::DEFAULT_SUPABASE_ANON_KEY);
  EXPECT_EQ(settings.update_public_key, platform::DEFAULT_UPDATE_PUBLIC_KEY);
  ::unsetenv("ANTHROPIC_API_KEY");
}

TEST_F(ReadSettingsTest, VersionFromSourceTreeOrFirstNonBlankPackagedFile) {
  EXPECT_EQ(read_settings(testing::home_data()).agent_version, "3.2.6");

  auto resources = home_.path() / "share";
  write(resources / ".pemberlux" / "VERSION", " \n\t\n");
  EXPECT_EQ(determine_version(resources), "3.2.6");  // blank file passed over
  write(resources / ".pemberlux" / "VERSION", "  4.0.1\n");
  EXPECT_EQ(determine_version(resources), "4.0.1");
}

}  // namespace
}  // namespace pemberlux::runtime
