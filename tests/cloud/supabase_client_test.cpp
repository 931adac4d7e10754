/*
 * Exercises the account object that owns the stored sign-in session: signing in and out,
 * refreshing near expiry, telling a dead session from a passing failure, and making table calls
 * with the user's token. Tests sign in against a test backend, then shift a settable clock or edit
 * the session file, script a fault, and call ensure_session as the agent's periodic check would.
 * The session file is shared state, so several tests change it from outside or race two account
 * objects over it. Results are read from the return value, the log, the file and the recorded
 * requests.
 */
#include "agent/cloud/supabase_client.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "agent/support/json_text.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace pemberlux::testing {
namespace {

namespace sc = cloud;
using nlohmann::json;
using std::chrono::seconds;

class SupabaseClientTest : public BackendTest {
 protected:
  // Puts the check for leaked secrets at the end of each test of this fixture, whatever the test
  // itself looks at.
  ~SupabaseClientTest() override { expect_no_secrets_logged(); }

  // The item is itself JSON text, so it is parsed once more here. Without an item the result is a
  // JSON null.
  json stored_session() {
    auto item = session_storage().get_item("session");
    return item ? json::parse(*item) : json();
  }
  // Needs a stored session with an expiry: converting a JSON null to a number throws.
  long long expires_at() { return stored_session()["expires_at"].get<long long>(); }
  // Tests come close to expiry by moving the clock, not by waiting.
  void set_clock_to(long long epoch) { clock_->set(support::Instant(seconds(epoch))); }
  // Password sign-ins post to the same path, so requests are told apart by grant_type. The count
  // covers what has been recorded since the last clear_requests.
  size_t refreshes() {
    size_t n = 0;
    for (const auto& r : backend_->requests("POST", "/auth/v1/token")) {
      if (r.param("grant_type") == "refresh_token") ++n;
    }
    return n;
  }

  // What the agent passes to run when the session dies.
  std::function<void()> on_dead_;
};

TEST_F(SupabaseClientTest, SignInStoresTheSessionAsOneLineOwnerOnlyFile) {
  auto id = account_->sign_in(kEmail, kPassword);
  ASSERT_EQ(id, std::optional<std::string>(kUserId));
  EXPECT_TRUE(log_.contains("Signed in to Supabase as dev@example.com"));

  const auto path = home_.data_dir() / "session.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, here read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = slurp(path);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // The value opens with a quote, not a brace: the session is stored as a string holding JSON, not
  // as a nested object.
  EXPECT_EQ(text.rfind("{\"session\": \"", 0), 0u) << text;
  EXPECT_EQ(account_->current_user_id(), std::optional<std::string>(kUserId));
  EXPECT_TRUE(account_->is_signed_in());
}

TEST_F(SupabaseClientTest, RefusedSignInGivesNothingAndStoresNothing) {
  EXPECT_EQ(account_->sign_in(kEmail, "wrong password"), std::nullopt);
  EXPECT_TRUE(
      log_.contains("Sign-in failed: HTTP 400 invalid_credentials: Invalid login credentials"));
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / "session.json"));
  EXPECT_FALSE(account_->is_signed_in());
  EXPECT_FALSE(log_.contains("wrong password"));
}

TEST_F(SupabaseClientTest, RefreshesOnlyWithinThreeHundredSecondsOfExpiry) {
  struct Case {
    long long seconds_left;
    size_t refreshes;
  };
  // The boundary itself counts as near expiry: 301 seconds left sends nothing, 300 sends one
  // refresh. At -60 the token has already run out and is still renewed.
  for (const Case c : {Case{301, 0}, Case{300, 1}, Case{5, 1}, Case{-60, 1}}) {
    SCOPED_TRACE(c.seconds_left);
    // Without this the refreshes of earlier cases would be counted again.
    backend_->clear_requests();
    sign_in();
    set_clock_to(expires_at() - c.seconds_left);
    EXPECT_TRUE(account_->ensure_session(on_dead_));
    EXPECT_EQ(refreshes(), c.refreshes);
    // Holds on both paths: the untouched session still has 301 seconds, and a refreshed one has a
    // new expiry.
    EXPECT_GT(expires_at() - static_cast<long long>(clock_->epoch_seconds()), 300);
  }
  EXPECT_TRUE(log_.contains("Supabase session refreshed"));
}

TEST_F(SupabaseClientTest, SessionWithoutExpiryIsRefreshedOnEveryCall) {
  sign_in();
  auto session = stored_session();
  session.erase("expires_at");
  session_storage().set_item("session", session.dump());
  // With an hour to live, a renewed session is far outside the 300 second window, so a second
  // refresh can come only from the missing field.
  backend_->set_token_lifetime(seconds(3600));
  // The renewed session carries an expiry again; drop it before each call.
  for (int i = 1; i <= 2; ++i) {
    auto s = stored_session();
    s.erase("expires_at");
    session_storage().set_item("session", s.dump());
    EXPECT_TRUE(account_->ensure_session(on_dead_));
    // The count grows by one per round, since an unknown expiry has to be treated as due.
    EXPECT_EQ(refreshes(), static_cast<size_t>(i));
  }
}

// The periodic check trusts a session it has read only while the file stays
// as it was and the expiry is far: the clock and other writers still count.
TEST_F(SupabaseClientTest, ACheckedSessionIsReadAgainWhenItNearsExpiryOrItsFileChanges) {
  sign_in();
  const long long expiry = expires_at();
  set_clock_to(expiry - 400);
  ASSERT_TRUE(account_->ensure_session(on_dead_));
  // 301 seconds left is still outside the window, so the session checked at 400 may be used as it
  // is.
  set_clock_to(expiry - 301);
  EXPECT_TRUE(account_->ensure_session(on_dead_));
  EXPECT_EQ(refreshes(), 0u);
  // One second later the same unchanged file is due: an earlier good check must not hide the
  // clock.
  set_clock_to(expiry - 300);
  EXPECT_TRUE(account_->ensure_session(on_dead_));
  EXPECT_EQ(refreshes(), 1u);

  // Another process stores a session about to expire: it is renewed.
  ASSERT_TRUE(account_->ensure_session(on_dead_));
  auto soon = stored_session();
  // Ten seconds left is inside the window. The check just before found a fresh session, so the
  // second refresh happens only if the changed file is noticed.
  soon["expires_at"] = static_cast<long long>(clock_->epoch_seconds()) + 10;
  session_storage().set_item("session", soon.dump());
  EXPECT_TRUE(account_->ensure_session(on_dead_));
  EXPECT_EQ(refreshes(), 2u);

  // Another process signs out: nothing is stored any more.
  ASSERT_TRUE(account_->has_stored_session());
  // Removed through the storage, not through account_, which therefore has to find out from the
  // file.
  session_storage().remove_item("session");
  EXPECT_FALSE(account_->has_stored_session());
  EXPECT_FALSE(account_->ensure_session(on_dead_));
}

TEST_F(SupabaseClientTest, NoStoredSessionIsFalseSilentAndNotDead) {
  EXPECT_FALSE(account_->ensure_session(on_dead_));
  // Having no session differs from losing one: nothing asks the user to sign in again.
  EXPECT_FALSE(account_->is_session_dead());
  EXPECT_TRUE(backend_->requests().empty());
  EXPECT_FALSE(log_.contains("supabase_client"));
}

TEST_F(SupabaseClientTest, TwoCallersAtOnceMakeOneRefresh) {
  sign_in();
  set_clock_to(expires_at() - 100);
  // The slow reply keeps the first refresh open long enough for the second caller to arrive during
  // it.
  backend_->add_fault("POST", "/auth/v1/token", Fault::delayed(std::chrono::milliseconds(150)));
  std::atomic<int> ok{0};
  // Both callers must get true from one request, so the later one has to wait and then use the
  // renewed session. A second refresh would present a token that has already been spent.
  std::thread a([&] { ok += account_->ensure_session(on_dead_) ? 1 : 0; });
  std::thread b([&] { ok += account_->ensure_session(on_dead_) ? 1 : 0; });
  a.join();
  b.join();
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(refreshes(), 1u);
}

// The agent and `pemberlux login` are two processes on one session file: a
// login that lands while the agent refreshes must not be overwritten by the
// agent's rotated old session, nor the other way round.
TEST_F(SupabaseClientTest, ALoginWhileAnotherAccountRefreshesIsNeverOverwritten) {
  sign_in();
  set_clock_to(expires_at() - 100);
  // A second account object plays the other process: it is built from the same options and shares
  // the session file with the first.
  sc::Backend login(backend_options());
  backend_->add_fault("POST", "/auth/v1/token", Fault::delayed(std::chrono::milliseconds(400)), 1);
  std::thread agent([&] { EXPECT_TRUE(account_->ensure_session(on_dead_)); });
  // Waits until the refresh has reached the backend. Otherwise the login could finish first and
  // the two would not overlap.
  ASSERT_TRUE(wait_until([&] { return refreshes() == 1; }));
  ASSERT_TRUE(login.sign_in(kEmail, kPassword));
  // Taken before the join, so that a late write by the agent's thread shows up as a difference
  // afterwards.
  const auto after_login = session_storage().get_item("session");
  agent.join();
  EXPECT_EQ(session_storage().get_item("session"), after_login);
  EXPECT_TRUE(std::filesystem::exists(home_.data_dir() / "session.json.lock"));
  struct stat st {};
  ASSERT_EQ(::stat((home_.data_dir() / "session.json.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A sign-out elsewhere during a refresh: the session stays gone.
  set_clock_to(expires_at() - 100);
  backend_->add_fault("POST", "/auth/v1/token", Fault::delayed(std::chrono::milliseconds(400)), 1);
  // The refresh of the first half is still recorded; left there, it would satisfy the wait below
  // at once.
  backend_->clear_requests();
  // The result is left open, as the sign-out may win either way. What counts is that no session
  // comes back.
  std::thread again([&] { account_->ensure_session(on_dead_); });
  ASSERT_TRUE(wait_until([&] { return refreshes() == 1; }));
  login.sign_out();
  again.join();
  EXPECT_FALSE(session_storage().get_item("session").has_value());
}

TEST(SessionFileLockTest, AHolderElsewhereMakesTheWaitEndInATransientFailure) {
  TempHome home;
  const auto path = sc::detail::session_lock_path(home.data_dir() / "session.json");
  // Holder and waiter are two objects in one process, so the lock has to exclude them too, not
  // just separate processes.
  sc::detail::SessionFileLock held(path);
  try {
    // The short limit replaces the default wait and must end in an exception, not in a lock.
    sc::detail::SessionFileLock waiting(path, std::chrono::milliseconds(100));
    FAIL() << "took a lock that is held";
  } catch (const sc::BackendError& e) {
    // Not a rejection, so a busy lock cannot be taken for a session that has ended.
    EXPECT_FALSE(e.rejected());
    EXPECT_STREQ(e.what(), "the stored session is held by another Pemberlux process");
  }
}

TEST_F(SupabaseClientTest, RejectedRefreshMarksDeadAndCallsBackOncePerDeath) {
  int calls = 0;
  on_dead_ = [&] { ++calls; };
  sign_in();
  // Ends the session on the backend only. The file still looks valid, so the client learns of it
  // at the next refresh.
  backend_->revoke_sessions(kUserId);
  // 100 seconds left: the access token is still good, but a refresh is due.
  set_clock_to(expires_at() - 100);

  EXPECT_FALSE(account_->ensure_session(on_dead_));
  EXPECT_TRUE(account_->is_session_dead());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(log_.contains(
      "Session refresh rejected (sign-in required): HTTP 400 refresh_token_not_found"));
  EXPECT_TRUE(log_.contains("Supabase session is dead — sign-in required"));

  EXPECT_FALSE(account_->ensure_session(on_dead_));  // still dead: no second call
  EXPECT_EQ(calls, 1);

  sign_in();  // a new sign-in leaves the dead state
  EXPECT_FALSE(account_->is_session_dead());
  backend_->revoke_sessions(kUserId);
  set_clock_to(expires_at() - 100);
  EXPECT_FALSE(account_->ensure_session(on_dead_));
  // The new sign-in has also reset the callback, so the second death is reported again.
  EXPECT_EQ(calls, 2);
}

TEST_F(SupabaseClientTest, ReusedRefreshTokenIsARejection) {
  sign_in();
  // Kept for the replay, because each refresh replaces the token in the file.
  const std::string first = stored_session()["refresh_token"];
  set_clock_to(expires_at() - 100);
  // Two refreshes are needed. A token just one generation old is still accepted, as the test of
  // the lost reply shows, so a single refresh would not lead to a rejection.
  ASSERT_TRUE(account_->ensure_session(on_dead_));
  set_clock_to(expires_at() - 100);
  ASSERT_TRUE(account_->ensure_session(on_dead_));
  // Someone replays the first token (two generations old): the family dies.
  auto s = stored_session();
  // Only the token is put back; the rest of the stored session stays current.
  s["refresh_token"] = first;
  session_storage().set_item("session", s.dump());
  set_clock_to(expires_at() - 100);
  EXPECT_FALSE(account_->ensure_session(on_dead_));
  EXPECT_TRUE(account_->is_session_dead());
  EXPECT_TRUE(log_.contains("refresh_token_already_used"));
}

TEST_F(SupabaseClientTest, ExpiredSessionRejectedOnReadIsDead) {
  int calls = 0;
  on_dead_ = [&] { ++calls; };
  sign_in();
  backend_->revoke_sessions(kUserId);
  // Past expiry, not just near it: the renewal then happens while the session is read, which is
  // why the log names get_session and not the session refresh.
  set_clock_to(expires_at() + 60);
  EXPECT_FALSE(account_->ensure_session(on_dead_));
  EXPECT_TRUE(log_.contains("get_session rejected (sign-in required): "));
  EXPECT_TRUE(account_->is_session_dead());
  EXPECT_EQ(calls, 1);
}

TEST_F(SupabaseClientTest, ExpiredSessionWithTransientFailureOnReadRetries) {
  sign_in();
  set_clock_to(expires_at() + 60);
  // Two faults for two reads: one is used by ensure_session, the other by current_user_id, and the
  // third call gets through.
  backend_->add_fault("POST", "/auth/v1/token", Fault::with_status(503, R"({"message":"down"})"),
                      2);
  EXPECT_FALSE(account_->ensure_session(on_dead_));
  EXPECT_TRUE(log_.contains("get_session failed (will retry): HTTP 503: down"));
  // An outage gives no id, just like being signed out, but the session is not marked dead.
  EXPECT_EQ(account_->current_user_id(), std::nullopt);
  EXPECT_TRUE(log_.contains("Failed to read Supabase session: HTTP 503: down"));
  EXPECT_FALSE(account_->is_session_dead());
  EXPECT_TRUE(
      account_->ensure_session(on_dead_));  // the fault is used up: the expired session is renewed
  EXPECT_EQ(account_->current_user_id(), std::optional<std::string>(kUserId));
}

TEST_F(SupabaseClientTest, TransientFailuresNeverKillTheSession) {
  struct Case {
    const char* name;
    Fault fault;
  };
  // The status decides before the error code: 429 and 500 stay transient even with a code that
  // would end the session under 400. A 400 whose body is not JSON is no clear refusal either.
  const Case cases[] = {
      {"503", Fault::with_status(503, R"({"message":"upstream unavailable"})")},
      {"429 naming the token",
       Fault::with_status(
           429, R"({"code":429,"error_code":"refresh_token_not_found","msg":"slow down"})")},
      {"500 invalid_grant",
       Fault::with_status(500, R"({"error":"invalid_grant","error_description":"db down"})")},
      {"not JSON", Fault::not_json(400)},
      {"stall", Fault::stalled()},
      {"closed connection", Fault::closed()},
  };
  int calls = 0;
  on_dead_ = [&] { ++calls; };
  // One sign-in serves all the cases, so each failure must leave the session usable for the next.
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->add_fault("POST", "/auth/v1/token", c.fault, 1);
    // No refresh has succeeded so far, so the expiry is unchanged and each round starts from the
    // same 100 seconds.
    set_clock_to(expires_at() - 100);
    EXPECT_FALSE(account_->ensure_session(on_dead_));
    EXPECT_FALSE(account_->is_session_dead());
    backend_->release_stalls();
  }
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(log_.contains("Session refresh failed (will retry): "));
  // The stored token was never spent: the next cycle succeeds.
  EXPECT_TRUE(account_->ensure_session(on_dead_));
}

// Each way the auth service refuses a refresh for good ends the session once;
// its answers to load (409 on piled-up refreshes, 429) are retried.
TEST_F(SupabaseClientTest, EveryRefusalOfTheServiceEndsTheSessionAndLoadDoesNot) {
  // Changes the token in the file behind the account's back and keeps the other fields, expiry
  // included.
  auto set_refresh_token = [this](const std::string& token) {
    auto s = stored_session();
    s["refresh_token"] = token;
    session_storage().set_item("session", s.dump());
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool dead;
    const char* logged;
  };
  // The steps run later, on the session signed in for their round. The ban comes last, because
  // nothing here lifts it and each round begins with a sign-in.
  const Case cases[] = {
      {"signed out elsewhere", [&] { backend_->end_sessions(kUserId, SessionEnd::signed_out); },
       true, "HTTP 400 refresh_token_not_found: "},
      {"past its time-box", [&] { backend_->end_sessions(kUserId, SessionEnd::expired); }, true,
       "HTTP 400 session_expired: "},
      {"session row gone", [&] { backend_->end_sessions(kUserId, SessionEnd::orphaned); }, true,
       "HTTP 400 session_not_found: "},
      {"malformed token", [&] { set_refresh_token("not a token"); }, true,
       "HTTP 400 refresh_token_not_found: Invalid Refresh Token: Refresh Token Not Found"},
      {"empty token", [&] { set_refresh_token(""); }, true,
       "HTTP 400 invalid_request: refresh_token required"},
      {"refreshes piled up",
       [&] { backend_->add_fault("POST", "/auth/v1/token", Fault::refresh_conflict(), 1); }, false,
       "Session refresh failed (will retry): HTTP 409 conflict: "},
      {"rate limited",
       [&] { backend_->add_fault("POST", "/auth/v1/token", Fault::rate_limited(), 1); }, false,
       "Session refresh failed (will retry): HTTP 429 over_request_rate_limit: "},
      {"user banned", [&] { backend_->ban_user(kUserId); }, true, "HTTP 400 user_banned: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    on_dead_ = [&] { ++calls; };
    // A new sign-in also clears the dead state that the case before may have left.
    sign_in();
    c.arrange();
    // Comes after the arranging step, since the expiry is read from the stored session as that
    // step left it.
    set_clock_to(expires_at() - 100);
    EXPECT_FALSE(account_->ensure_session(on_dead_));
    EXPECT_EQ(account_->is_session_dead(), c.dead);
    // The counter is new in each round, so 1 means one callback for this death.
    EXPECT_EQ(calls, c.dead ? 1 : 0);
    EXPECT_TRUE(log_.contains(c.logged)) << log_.text();
    if (c.dead) {
      EXPECT_FALSE(account_->ensure_session(on_dead_));  // asked once, not every cycle
      EXPECT_EQ(calls, 1);
    } else {
      EXPECT_TRUE(account_->ensure_session(on_dead_));  // the next cycle gets through
    }
  }
}

// The service stored the rotated token but its reply was lost: the next
// cycle presents the spent token and gets the current session back.
TEST_F(SupabaseClientTest, LostRefreshReplyIsRecoveredNextCycle) {
  sign_in();
  set_clock_to(expires_at() - 100);
  backend_->add_fault("POST", "/auth/v1/token", Fault::stored_then_closed(), 1);
  EXPECT_FALSE(account_->ensure_session(on_dead_));
  EXPECT_FALSE(account_->is_session_dead());
  // 40 of the 100 seconds are left: the access token is still valid and the refresh is still due.
  clock_->advance(seconds(60));
  EXPECT_TRUE(account_->ensure_session(on_dead_));
  // The lost attempt reached the backend and counts, so the recovery is the second request.
  EXPECT_EQ(refreshes(), 2u);
}

TEST_F(SupabaseClientTest, SignOutWithAnExpiredTokenRefreshesFirstSoTheSessionEnds) {
  sign_in();
  // Copied now, because signing out removes the item that holds it.
  const std::string refresh_token = stored_session()["refresh_token"];
  set_clock_to(expires_at() + 600);
  account_->sign_out();
  // The expired access token could not authorise the logout, so one refresh has to come before it.
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(backend_->count("POST", "/auth/v1/logout"), 1u);
  EXPECT_FALSE(log_.contains("Sign-out error"));
  // Were the session alive, its last token would give the current one back.
  support::HttpClient http("test");
  support::HttpRequest r;
  r.method = "POST";
  r.url = backend_->url() + "/auth/v1/token?grant_type=refresh_token";
  r.headers = {{"apikey", backend_->anon_key()}, {"Content-Type", "application/json"}};
  r.body = json{{"refresh_token", refresh_token}}.dump();
  const auto reply = http.send(r);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(json::parse(reply.body)["error_code"], "refresh_token_not_found");
}

TEST_F(SupabaseClientTest, SignOutRefusedForABadTokenIsReportedAndTheItemStillGoes) {
  sign_in();
  backend_->add_fault("POST", "/auth/v1/logout",
                      Fault::auth_error(403, "bad_jwt", "invalid JWT: unable to parse"));
  account_->sign_out();
  EXPECT_TRUE(log_.contains("Sign-out error (ignored): HTTP 403 bad_jwt"));
  // The local item goes whatever the service answers; otherwise a failed logout would leave the
  // user signed in on this machine.
  EXPECT_EQ(session_storage().get_item("session"), std::nullopt);
}

TEST_F(SupabaseClientTest, SignOutOfASessionTheServiceAlreadyEndedIsQuiet) {
  sign_in();
  backend_->end_sessions(kUserId, SessionEnd::signed_out);
  account_->sign_out();
  // The service no longer knows the session, which is what a sign-out wants, so this answer is not
  // reported, unlike the bad token above.
  EXPECT_FALSE(log_.contains("Sign-out error"));
  EXPECT_EQ(session_storage().get_item("session"), std::nullopt);
}

// The hosted service's newer key shape works as the old JWT key does.
TEST_F(SupabaseClientTest, PublishableKeyWorksEndToEnd) {
  auto options = backend_options();
  options.anon_key = backend_->publishable_key();
  // The key is part of the options given at construction, so a new account is needed to change it.
  account_ = std::make_shared<sc::Backend>(options);
  sign_in();
  set_clock_to(expires_at() - 100);
  EXPECT_TRUE(account_->ensure_session(on_dead_));
  auto client = account_->client();
  EXPECT_TRUE(client->select_one("projects", "id", {{"name", "api"}}));
  client->insert("insights", support::ordered_json{
                                 {"user_id", kUserId}, {"type", "deep_work"}, {"content", "x"}});
  EXPECT_EQ(backend_->rows("insights").size(), 1u);
  // Covers the auth requests as well as the table calls: the key goes out in the apikey header of
  // all of them.
  for (const auto& r : backend_->requests())
    EXPECT_EQ(r.header("apikey"), backend_->publishable_key());
}

TEST_F(SupabaseClientTest, ThrowingCallbackIsLoggedAtDebug) {
  on_dead_ = [] { throw std::runtime_error("boom"); };
  sign_in();
  backend_->revoke_sessions(kUserId);
  set_clock_to(expires_at() - 100);
  // The exception must stay inside ensure_session, or a faulty handler would break the caller's
  // cycle.
  EXPECT_FALSE(account_->ensure_session(on_dead_));
  EXPECT_TRUE(log_.contains("on_session_dead handler error: boom"));
}

TEST_F(SupabaseClientTest, SignOutRevokesAndRemovesTheItem) {
  sign_in();
  // A second item in the same file shows that signing out removes its own entry and not the whole
  // file.
  session_storage().set_item("other", "kept");
  account_->sign_out();
  EXPECT_EQ(backend_->count("POST", "/auth/v1/logout"), 1u);
  EXPECT_EQ(session_storage().get_item("session"), std::nullopt);
  EXPECT_EQ(session_storage().get_item("other"), std::optional<std::string>("kept"));
  EXPECT_FALSE(account_->is_signed_in());
}

TEST_F(SupabaseClientTest, SignOutWithoutSessionLeavesNoFile) {
  account_->sign_out();
  // Removing an item that is not there must not create an empty file.
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / "session.json"));
  EXPECT_TRUE(backend_->requests().empty());
}

TEST_F(SupabaseClientTest, SignOutFailureIsIgnoredAndTheItemStillGoes) {
  sign_in();
  backend_->add_fault("POST", "/auth/v1/logout", Fault::closed());
  account_->sign_out();
  EXPECT_TRUE(log_.contains("Sign-out error (ignored): "));
  EXPECT_EQ(session_storage().get_item("session"), std::nullopt);
}

TEST_F(SupabaseClientTest, UnreadableSessionFileReadsAsSignedOut) {
  // Four depths of damage: no JSON at all, an array instead of an object, an item that is not a
  // string, and a string whose own content is not JSON.
  for (const char* text :
       {"not json", "[1, 2]", "{\"session\": 42}", "{\"session\": \"{broken\"}"}) {
    SCOPED_TRACE(text);
    std::filesystem::create_directories(home_.data_dir());
    std::ofstream(home_.data_dir() / "session.json") << text;
    EXPECT_FALSE(account_->is_signed_in());
    EXPECT_FALSE(account_->ensure_session(on_dead_));
    // Unreadable means signed out, not dead: no service has refused anything.
    EXPECT_FALSE(account_->is_session_dead());
  }
  sign_in();  // the next write replaces it
  EXPECT_TRUE(account_->is_signed_in());
}

TEST_F(SupabaseClientTest, TableCallsCarryTheUserTokenAndEncodeValues) {
  sign_in();
  auto client = account_->client();
  // The & would split the query string if sent as it is, and commas, parentheses and quotes have a
  // meaning in filters. All of them have to arrive as part of the value.
  const std::string name = "a&b,c(d)'e\" é";
  backend_->add_row("projects", {{"id", "d2000000-0000-4000-a000-000000000002"},
                                 {"user_id", kUserId},
                                 {"name", name},
                                 {"client_id", nullptr},
                                 {"is_billable", false}});
  auto row = client->select_one("projects", "id, client_id, is_billable",
                                {{"user_id", kUserId}, {"name", name}});
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["id"], "d2000000-0000-4000-a000-000000000002");
  // No matching row is a normal result, not an error.
  EXPECT_EQ(client->select_one("projects", "id", {{"name", "nope"}}), std::nullopt);
  const auto r = backend_->requests("GET", "/rest/v1/projects").front();
  EXPECT_EQ(r.header("apikey"), backend_->anon_key());
  // A JWT starts with the Base64 form of {", which is ey.
  EXPECT_EQ(r.header("Authorization").value().rfind("Bearer ey", 0), 0u);
  // The key may be a JWT too, so the prefix alone would not prove that the user's own token was
  // sent.
  EXPECT_NE(r.header("Authorization"), "Bearer " + backend_->anon_key());
  // Compared after decoding: the backend sees the name whole behind the eq. operator, with no
  // quotes added.
  EXPECT_EQ(r.param("name"), "eq." + name);
  EXPECT_EQ(r.header("User-Agent").value().rfind("pemberlux/", 0), 0u);
}

TEST_F(SupabaseClientTest, TableErrorsCarryCodeAndMessage) {
  sign_in();
  auto client = account_->client();
  try {
    client->insert("sessions", support::ordered_json::array({{{"user_id", kUserId}, {"nope", 1}}}));
    FAIL() << "insert should fail";
  } catch (const sc::BackendError& e) {
    EXPECT_STREQ(
        e.what(),
        "HTTP 400 PGRST204: Could not find the 'nope' column of 'sessions' in the schema cache");
    // A refused row is no refused sign-in: in spite of the 400, it must not end the session.
    EXPECT_FALSE(e.rejected());
  }
}

TEST_F(SupabaseClientTest, PlainHttpOnlyToLoopback) {
  auto options = backend_options();
  options.url = "http://backend.example.com";
  sc::Backend remote(options);
  // Building the account succeeds; the address is judged when the client is first asked for.
  EXPECT_THROW(remote.client(), std::invalid_argument);
  EXPECT_THROW(remote.client(), std::invalid_argument);  // a failed build is tried again
  EXPECT_NO_THROW(account_->client());                   // http:// to loopback is fine
}

TEST(FileStorageTest, RemovingAnAbsentItemCreatesNothing) {
  TempHome home;
  sc::detail::FileStorage storage(home_data().file("session.json"));
  storage.remove_item("session");
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "session.json"));
  storage.set_item("a", "1");
  // An unchanged write time shows that removing a missing item does not rewrite the file.
  const auto before = std::filesystem::last_write_time(home.data_dir() / "session.json");
  storage.remove_item("missing");
  EXPECT_EQ(std::filesystem::last_write_time(home.data_dir() / "session.json"), before);
  EXPECT_EQ(slurp(home.data_dir() / "session.json"), "{\"a\": \"1\"}");
  sc::detail::FileStorage other(home_data().file("session.json"));  // instances share the one file
  EXPECT_EQ(other.get_item("a"), std::optional<std::string>("1"));
}

}  // namespace
}  // namespace pemberlux::testing
