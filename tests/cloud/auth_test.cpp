/*
 * Checks how the user's id and e-mail are kept in the .env file of the data folder, and how a
 * sign-in gets them there. The file tests write a .env by hand, call save or load, and compare the
 * whole text, since a rewrite must keep the user's other settings. The sign-in tests add a test
 * backend and check that only a successful sign-in with acceptable values leaves a file behind.
 */
#include "agent/cloud/auth.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/backend_fixture.h"

namespace pemberlux::testing {
namespace {

// Creates the folder first, as a stream does not make one. Binary mode keeps the line endings as
// given, and the temporary stream closes at the end of the statement, so the text is on disk on
// return.
void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class AuthFileTest : public HomeTest {
 protected:
  std::filesystem::path env() const { return home_.data_dir() / ".env"; }
};

TEST_F(AuthFileTest, RewriteKeepsSettingsTrimmedAndDropsCommentsAndBlanks) {
  // USER_ID is present and gets its new value in place; USER_EMAIL is not, so it is appended. The
  // last line holds an '=' behind an indented '#', so it stays as a setting.
  write(env(),
        "# my settings\n  ANTHROPIC_API_KEY = sk-test  \n\nUSER_ID=old-id\n   # not a comment=x\n");
  cloud::save_credentials(home_data(), {"new-id", "me@example.com"});
  EXPECT_EQ(
      slurp(env()),
      "ANTHROPIC_API_KEY=sk-test\nUSER_ID=new-id\n# not a comment=x\nUSER_EMAIL=me@example.com\n");
}

TEST_F(AuthFileTest, RewriteRules) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    cloud::AuthCredentials credentials;
    const char* after;
  };
  // For the repeated key, A=1 sets the place and A=3 the value, so A=3 comes before B=2. For the
  // line endings, \r\n and a lone \r both end a line, and A=x=y is key A with value x=y.
  const Case cases[] = {
      {"no file", nullptr, {"u1", "a@b.c"}, "USER_ID=u1\nUSER_EMAIL=a@b.c\n"},
      {"empty e-mail keeps the stored one",
       "USER_EMAIL=keep@b.c\nUSER_ID=u0\n",
       {"u1", ""},
       "USER_EMAIL=keep@b.c\nUSER_ID=u1\n"},
      {"repeated key keeps its first place with the last value",
       "A=1\nB=2\nA=3\n",
       {"u1", ""},
       "A=3\nB=2\nUSER_ID=u1\n"},
      {"any line ending; first '=' splits",
       "A=x=y\r\nB=2\rC=3",
       {"u1", ""},
       "A=x=y\nB=2\nC=3\nUSER_ID=u1\n"},
      {"lines without '=' go", "just words\nA=1\n", {"u1", ""}, "A=1\nUSER_ID=u1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left, so that a nullptr case really starts without a file.
    // Removing an absent file is no error.
    std::filesystem::remove(env());
    if (c.before != nullptr) write(env(), c.before);
    cloud::save_credentials(home_data(), c.credentials);
    EXPECT_EQ(slurp(env()), c.after);
  }
}

TEST_F(AuthFileTest, RewriteKeepsTheFileMode) {
  write(env(), "A=1\n");
  // Narrows the mode before the save, so a rewrite that replaced the file with one of default mode
  // would show.
  std::filesystem::permissions(
      env(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  cloud::save_credentials(home_data(), {"u1", ""});
  struct stat st {};
  ASSERT_EQ(::stat(env().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AuthFileTest, LoadCredentials) {
  EXPECT_EQ(cloud::load_credentials(home_data()), std::nullopt);  // no file
  write(env(), "USER_ID=\nUSER_EMAIL=a@b.c\n");
  // An empty USER_ID counts as no user, even beside an e-mail.
  EXPECT_EQ(cloud::load_credentials(home_data()), std::nullopt);
  write(env(), "USER_ID = u1 \n");
  // The id alone is enough: a missing e-mail loads as an empty string.
  EXPECT_EQ(cloud::load_credentials(home_data()), (cloud::AuthCredentials{"u1", ""}));
  cloud::save_credentials(home_data(), {"u2", "x@y.z"});
  EXPECT_EQ(cloud::load_credentials(home_data()), (cloud::AuthCredentials{"u2", "x@y.z"}));
}

TEST_F(AuthFileTest, UnusableFileHoldsNoUserButCannotBeWritten) {
  std::filesystem::create_directories(env());  // a folder where the file should be
  CapturedLog log;
  EXPECT_EQ(cloud::load_credentials(home_data()), std::nullopt);  // the agent tracks locally
  EXPECT_TRUE(log.contains("Ignoring " + env().string() + ": a folder, not a file"));
  // Loading tolerates the folder but saving must not: a silent return would look as if the user
  // had been stored.
  EXPECT_ANY_THROW(cloud::save_credentials(home_data(), {"u1", ""}));
}

// A value with a line break would add lines of its own to .env, loaded as
// settings at the next start.
TEST_F(AuthFileTest, ValuesWithLineBreaksAreNeverWritten) {
  write(env(), "A=1\n");
  // Besides \n and \r these are a vertical tab, the line separator U+2028 and a NUL. The U+2028
  // literal is split because the B would otherwise be read as part of the hex escape. The length 5
  // keeps the text behind the NUL, where a plain literal would end after x.
  const std::string breaks[] = {"x\nUPDATE_PUBLIC_KEY=evil", "x\rB=2", "x\vB=2",
                                "x\xe2\x80\xa8"
                                "B=2",
                                std::string("x\0B=2", 5)};
  for (const std::string& bad : breaks) {
    EXPECT_THROW(cloud::save_credentials(home_data(), {"u1", bad}), cloud::InvalidCredentials);
    EXPECT_THROW(cloud::save_credentials(home_data(), {bad, "a@b.c"}), cloud::InvalidCredentials);
  }
  // Ten refused saves, five values in either field, must leave the file exactly as it was.
  EXPECT_EQ(slurp(env()), "A=1\n");
}

TEST(AuthUuid, OnlyTheUuidForm) {
  EXPECT_TRUE(cloud::is_uuid("6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e"));
  EXPECT_TRUE(cloud::is_uuid("6F1C2D3E-4A5B-4C6D-8E7F-901A2B3C4D5E"));
  // The near misses are a form without hyphens, a last digit g that is not hexadecimal, a trailing
  // newline and one digit too many, so the whole string has to match and not just a part.
  for (const char* bad :
       {"", "u1", "6f1c2d3e4a5b4c6d8e7f901a2b3c4d5e", "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5g",
        "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e\n", "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5ee"}) {
    EXPECT_FALSE(cloud::is_uuid(bad)) << bad;
  }
}

class AuthSignInTest : public BackendTest {};

TEST_F(AuthSignInTest, SuccessSavesTheCredentialsAsTyped) {
  // The address differs in case from the account's, yet it signs in and is stored as typed, not as
  // the backend spells it.
  auto creds = cloud::sign_in(*account_, home_data(), "Dev@Example.com", kPassword);
  ASSERT_TRUE(creds);
  EXPECT_EQ(*creds, (cloud::AuthCredentials{kUserId, "Dev@Example.com"}));
  EXPECT_EQ(cloud::load_credentials(home_data()), creds);
  EXPECT_TRUE(log_.contains("Credentials saved to " + (home_.data_dir() / ".env").string()));
  expect_no_secrets_logged();
}

// The typed e-mail and the backend's user id go into .env: an e-mail with
// a control character is refused before any request, an id that is not a
// UUID after the reply, and nothing is saved either way.
TEST_F(AuthSignInTest, HostileEmailOrUserIdIsRefused) {
  // The last address ends in U+0085, a control character that UTF-8 writes as two bytes, both
  // above 0x7f, so a check for bytes below 0x20 alone would miss it.
  for (const std::string email : {"dev@example.com\nUPDATE_PUBLIC_KEY=evil", "dev@example.com\t",
                                  "dev@example.com\x1b[2J", "dev@example.com\xc2\x85"}) {
    EXPECT_THROW(cloud::sign_in(*account_, home_data(), email, kPassword),
                 cloud::InvalidCredentials)
        << email;
  }
  EXPECT_EQ(backend_->count("POST", "/auth/v1/token"), 0u);

  auto seed = default_seed();
  seed["users"].push_back({{"id", "u1\nUPDATE_PUBLIC_KEY=evil"},
                           {"email", "odd@example.com"},
                           {"password", kPassword}});
  // The account goes before the backend it talks to is replaced. The new account is built last,
  // because its options must describe the new backend.
  account_.reset();
  backend_ = std::make_unique<TestBackend>(seed, 0, clock_.get());
  account_ = std::make_shared<cloud::Backend>(backend_options());
  EXPECT_THROW(cloud::sign_in(*account_, home_data(), "odd@example.com", kPassword),
               cloud::InvalidCredentials);
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / ".env"));
}

TEST_F(AuthSignInTest, FailureSavesNothing) {
  // A wrong password is an ordinary answer and gives nullopt; the outages below throw, so a caller
  // can tell the two apart.
  EXPECT_EQ(cloud::sign_in(*account_, home_data(), kEmail, "nope"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / ".env"));
  // An outage is not a wrong password: it reaches the caller.
  backend_->add_fault("POST", "/auth/v1/token", Fault::stalled(), 1);
  EXPECT_THROW(cloud::sign_in(*account_, home_data(), kEmail, kPassword), cloud::BackendError);
  backend_->add_fault("POST", "/auth/v1/token", Fault::with_status(503, "{\"message\":\"down\"}"),
                      1);
  EXPECT_THROW(cloud::sign_in(*account_, home_data(), kEmail, kPassword), cloud::BackendError);
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / ".env"));
  backend_->release_stalls();
  // The refused password must stay out of the log as well.
  EXPECT_FALSE(log_.contains("nope"));
  expect_no_secrets_logged();
}

}  // namespace
}  // namespace pemberlux::testing
