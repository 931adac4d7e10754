#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent/cloud/supabase_client.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_backend.h"

namespace pemberlux::testing {

// A temporary HOME, a fake clock shared by the backend and the client, a fresh test backend seeded
// with default_seed(), and an account pointing at it with short time-outs (so stalls end quickly).
class BackendTest : public ::testing::Test {
 protected:
  static constexpr const char* kUserId = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
  static constexpr const char* kEmail = "dev@example.com";
  static constexpr const char* kPassword = "correct horse";

  BackendTest() : clock_(support::Instant(std::chrono::seconds(1767225600))) {  // 2026-01-01
    backend_ = std::make_unique<TestBackend>(default_seed(), 0, clock_.get());
    account_ = std::make_shared<cloud::Backend>(backend_options());
  }
  ~BackendTest() override {
    account_.reset();  // drops its connection before the server goes
    backend_.reset();
  }

  // The test backend's address and key, short time-outs, the fake clock.
  cloud::Backend::Options backend_options() const {
    cloud::Backend::Options o;
    o.url = backend_->url();
    o.anon_key = backend_->anon_key();
    o.session_file = home_data().file("session.json");
    o.timeouts.connect = std::chrono::seconds(2);
    o.timeouts.total = std::chrono::milliseconds(1500);
    o.clock = clock_.get();
    return o;
  }
  // The session file the account keeps its session in.
  cloud::detail::FileStorage session_storage() const {
    return cloud::detail::FileStorage(account_ ? account_->options().session_file
                                               : home_data().file("session.json"));
  }

  // Signs the seeded user in through the account.
  void sign_in() { ASSERT_TRUE(account_->sign_in(kEmail, kPassword)); }

  // Every secret the tests handle: none may reach a log line.
  void expect_no_secrets_logged() {
    const std::string text = log_.text();
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    EXPECT_EQ(text.find(backend_->anon_key()), std::string::npos);
    EXPECT_EQ(text.find(backend_->publishable_key()), std::string::npos);
    EXPECT_EQ(text.find(backend_->api_key()), std::string::npos);
    for (const auto& r : backend_->requests()) {
      if (auto auth = r.header("Authorization"); auth && auth->size() > 7) {
        EXPECT_EQ(text.find(auth->substr(7)), std::string::npos);
      }
    }
    if (auto stored = session_storage().get_item("session")) {
      auto session = nlohmann::json::parse(*stored, nullptr, false);
      for (const char* key : {"access_token", "refresh_token"}) {
        if (session.is_object() && session.contains(key) &&
            !session[key].get<std::string>().empty()) {
          EXPECT_EQ(text.find(session[key].get<std::string>()), std::string::npos);
        }
      }
    }
    for (const auto& r : backend_->requests("POST", "/auth/v1/token")) {
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (body.is_object() && body.contains("refresh_token") &&
          !body["refresh_token"].get<std::string>().empty()) {
        EXPECT_EQ(text.find(body["refresh_token"].get<std::string>()), std::string::npos);
      }
    }
  }

  TempHome home_;
  TestClock clock_;
  std::unique_ptr<TestBackend> backend_;
  std::shared_ptr<cloud::Backend> account_;
  CapturedLog log_;
};

}  // namespace pemberlux::testing
