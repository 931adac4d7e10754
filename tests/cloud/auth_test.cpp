#include "agent/cloud/auth.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/backend_fixture.h"

namespace pemberlux::testing {
namespace {

void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class AuthFileTest : public HomeTest {
 protected:
  std::filesystem::path env() const { return home_.data_dir() / ".env"; }
};

TEST_F(AuthFileTest, RewriteKeepsSettingsTrimmedAndDropsCommentsAndBlanks) {
  write(env(),
        "# my settings\n  ANTHROPIC_API_KEY = sk-test  \n\nUSER_ID=old-id\n   # not a comment=x\n");
  auth::save_credentials({"new-id", "me@example.com"});
  EXPECT_EQ(
      slurp(env()),
      "ANTHROPIC_API_KEY=sk-test\nUSER_ID=new-id\n# not a comment=x\nUSER_EMAIL=me@example.com\n");
}

TEST_F(AuthFileTest, RewriteRules) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    auth::AuthCredentials credentials;
    const char* after;
  };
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
    std::filesystem::remove(env());
    if (c.before != nullptr) write(env(), c.before);
    auth::save_credentials(c.credentials);
    EXPECT_EQ(slurp(env()), c.after);
  }
}

TEST_F(AuthFileTest, RewriteKeepsTheFileMode) {
  write(env(), "A=1\n");
  std::filesystem::permissions(
      env(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auth::save_credentials({"u1", ""});
  struct stat st {};
  ASSERT_EQ(::stat(env().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AuthFileTest, LoadCredentials) {
  EXPECT_EQ(auth::load_credentials(), std::nullopt);  // no file
  write(env(), "USER_ID=\nUSER_EMAIL=a@b.c\n");
  EXPECT_EQ(auth::load_credentials(), std::nullopt);
  write(env(), "USER_ID = u1 \n");
  EXPECT_EQ(auth::load_credentials(), (auth::AuthCredentials{"u1", ""}));
  auth::save_credentials({"u2", "x@y.z"});
  EXPECT_EQ(auth::load_credentials(), (auth::AuthCredentials{"u2", "x@y.z"}));
}

TEST_F(AuthFileTest, UnreadableFileReachesTheCaller) {
  std::filesystem::create_directories(env());  // a folder where the file should be
  EXPECT_ANY_THROW(auth::load_credentials());
  EXPECT_ANY_THROW(auth::save_credentials({"u1", ""}));
}

class AuthSignInTest : public BackendTest {};

TEST_F(AuthSignInTest, SuccessSavesTheCredentialsAsTyped) {
  auto creds = auth::sign_in(*account_, "Dev@Example.com", kPassword);
  ASSERT_TRUE(creds);
  EXPECT_EQ(*creds, (auth::AuthCredentials{kUserId, "Dev@Example.com"}));
  EXPECT_EQ(auth::load_credentials(), creds);
  EXPECT_TRUE(log_.contains("Credentials saved to " + (home_.data_dir() / ".env").string()));
  expect_no_secrets_logged();
}

TEST_F(AuthSignInTest, FailureSavesNothing) {
  EXPECT_EQ(auth::sign_in(*account_, kEmail, "nope"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / ".env"));
  // An outage is not a wrong password: it reaches the caller.
  backend_->add_fault("POST", "/auth/v1/token", Fault::stalled(), 1);
  EXPECT_THROW(auth::sign_in(*account_, kEmail, kPassword), supabase_client::BackendError);
  backend_->add_fault("POST", "/auth/v1/token", Fault::with_status(503, "{\"message\":\"down\"}"),
                      1);
  EXPECT_THROW(auth::sign_in(*account_, kEmail, kPassword), supabase_client::BackendError);
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / ".env"));
  backend_->release_stalls();
  EXPECT_FALSE(log_.contains("nope"));
  expect_no_secrets_logged();
}

}  // namespace
}  // namespace pemberlux::testing
