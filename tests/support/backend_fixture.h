#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent/cloud/supabase_client.h"
#include "agent/runtime/config.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_backend.h"

namespace pemberlux::testing {

// A temporary HOME, a fake clock shared by the backend and the client, a fresh test backend seeded
// with default_seed(), the settings pointing at it, and a fresh shared client with short time-outs
// (so stalls end quickly).
class BackendTest : public ::testing::Test {
 protected:
  static constexpr const char* kUserId = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
  static constexpr const char* kEmail = "dev@example.com";
  static constexpr const char* kPassword = "correct horse";

  BackendTest() : clock_(support::Instant(std::chrono::seconds(1767225600))) {  // 2026-01-01
    backend_ = std::make_unique<TestBackend>(default_seed(), 0, clock_.get());
    config::SUPABASE_URL = backend_->url();
    config::SUPABASE_ANON_KEY = backend_->anon_key();
    support::HttpTimeouts t;
    t.connect = std::chrono::seconds(2);
    t.total = std::chrono::milliseconds(1500);
    supabase_client::detail::reset_for_tests(t, clock_.get());
  }
  ~BackendTest() override {
    supabase_client::detail::reset_for_tests();
    backend_.reset();
    config::SUPABASE_URL.clear();
    config::SUPABASE_ANON_KEY.clear();
  }

  // Signs the seeded user in through the shared client.
  void sign_in() { ASSERT_TRUE(supabase_client::sign_in(kEmail, kPassword)); }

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
    if (auto stored = supabase_client::detail::FileStorage().get_item("session")) {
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
  CapturedLog log_;
};

}  // namespace pemberlux::testing
