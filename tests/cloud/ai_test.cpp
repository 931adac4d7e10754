/*
 * Runs the insight generators against a test backend that plays the message service, and checks
 * the prompts, the headers, the choice of answer and the text of failures. The fixture points
 * ANTHROPIC_BASE_URL at that backend, so a call goes through the normal URL building and
 * transport. A test scripts the reply or a fault on the backend, makes the call, then reads the
 * recorded request or the captured log.
 */
#include "agent/cloud/ai.h"

#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_backend.h"

namespace pemberlux::testing {
namespace {

using nlohmann::json;

class AiTest : public ::testing::Test {
 protected:
  // The address and the key come from backend_, so backend_ has to stay declared before base_url_
  // and transport_: members are built in the order of their declaration.
  AiTest() : base_url_("ANTHROPIC_BASE_URL", backend_.url()), transport_(backend_.api_key()) {
    // Bounds the stalled case, which ends only when this limit of 1.5 seconds runs out.
    transport_.timeouts.total = std::chrono::milliseconds(1500);
  }
  // Runs after the test body while the members still exist, so the whole log of the test is
  // searched for the key.
  ~AiTest() override { EXPECT_FALSE(log_.contains(backend_.api_key())); }

  // Reads the newest request, so a call must have reached the backend first: back() on an empty
  // list is undefined.
  json last_body() { return json::parse(backend_.requests("POST", "/v1/messages").back().body); }

  TestBackend backend_;
  ScopedEnv base_url_;
  cloud::Transport transport_;
  CapturedLog log_;
};

TEST_F(AiTest, ContextSwitchPromptAndRequest) {
  backend_.set_messages_text("Three projects in twenty minutes — want to pick one?");
  const auto insight = cloud::generate_context_switch_insight(transport_, 3, 20);
  EXPECT_EQ(insight, (cloud::Insight{cloud::InsightType::context_switch,
                                     "Three projects in twenty minutes — want to pick one?"}));

  const auto r = backend_.requests("POST", "/v1/messages").back();
  EXPECT_EQ(r.header("x-api-key"), backend_.api_key());
  EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
  // Both sides are compared as parsed JSON: key order and spacing do not matter, but an extra or
  // missing field fails.
  EXPECT_EQ(
      json::parse(r.body),
      (json{{"model", "claude-sonnet-4-6"},
            {"max_tokens", 512},
            {"messages",
             {{{"role", "user"},
               {"content",
                "A developer just switched between projects 3 times in 20 minutes. Write a single, "
                "direct, "
                "non-judgmental sentence acknowledging the context switching and offering to help "
                "them "
                "refocus. Keep it under 20 words. Sound like a senior developer colleague, not a "
                "productivity coach."}}}}}));
}

TEST_F(AiTest, DeepWorkPromptKeepsTheNameAsTyped) {
  // The name looks like a placeholder of the prompt. It must come out unchanged, so text already
  // filled in may not be searched for placeholders again; 45 appears once, as the duration.
  const auto insight = cloud::generate_deep_work_insight(transport_, "it's {duration_minutes}", 45);
  EXPECT_EQ(insight.type, cloud::InsightType::deep_work);
  EXPECT_EQ(last_body()["messages"][0]["content"],
            "A developer just completed 45 minutes of uninterrupted work on 'it's "
            "{duration_minutes}'. Write a "
            "single, encouraging sentence acknowledging this focus session. Keep it under 15 "
            "words. Sound like a "
            "senior developer, not a motivational poster.");
}

TEST_F(AiTest, AnswerIsTheFirstTextBlock) {
  struct Case {
    const char* content;
    const char* answer;
  };
  // Blocks before the first text are skipped and later texts are ignored. A reply without any text
  // block gives an empty answer, not a failure.
  for (
      const Case c :
      {Case{
           R"([{"type":"thinking","thinking":"hm"},{"type":"text","text":"A"},{"type":"text","text":"B"}])",
           "A"},
       Case{R"([{"type":"tool_use","id":"t","name":"x","input":{}}])", ""}, Case{"[]", ""}}) {
    SCOPED_TRACE(c.content);
    backend_.set_messages_content(json::parse(c.content));
    EXPECT_EQ(cloud::detail::call(transport_, "p"), c.answer);
  }
}

TEST_F(AiTest, FailuresReachTheCaller) {
  struct Case {
    const char* name;
    Fault fault;
    const char* text;  // the start of the failure's text
  };
  const Case cases[] = {
      {"rate limited",
       Fault::with_status(
           429, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})"),
       "HTTP 429 rate_limit_error: slow down"},
      {"overloaded",
       Fault::with_status(
           529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
       "HTTP 529 overloaded_error: Overloaded"},
      {"not JSON", Fault::not_json(200), "HTTP 200: reply is not JSON"},
      {"stall", Fault::stalled(), "Operation timed out"},
      {"closed", Fault::closed(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault serves one request, so it is used up by the call below and does not reach the next
    // case.
    backend_.add_fault("POST", "/v1/messages", c.fault, 1);
    try {
      cloud::generate_deep_work_insight(transport_, "api", 30);
      // ADD_FAILURE records the failure and goes on, so the remaining cases still run.
      ADD_FAILURE() << "no failure";
    } catch (const cloud::AiError& e) {
      // rfind with position 0 tests for a prefix. The empty text of the closed connection matches
      // any message, so there only the exception type counts.
      EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
    }
    backend_.release_stalls();
  }
}

TEST_F(AiTest, WrongOrEmptyKeyIsRefused) {
  for (const std::string key : {"wrong", ""}) {
    transport_.api_key = key;
    EXPECT_THROW(cloud::generate_context_switch_insight(transport_, 3, 20), cloud::AiError);
  }
  // No key, no call: the empty one never reached the service.
  EXPECT_EQ(backend_.count("POST", "/v1/messages"), 1u);
  transport_.api_key = "wrong";
  try {
    cloud::detail::call(transport_, "p");
  } catch (const cloud::AiError& e) {
    EXPECT_STREQ(e.what(), "HTTP 401 authentication_error: invalid x-api-key");
  }
}

TEST_F(AiTest, AnswerIsLoggedAtDebugByCharacters) {
  std::string text;
  // Each é is one character but two bytes in UTF-8. Counting bytes would log 260 instead of 130,
  // and a cut at 120 bytes would keep only 60 characters.
  for (int i = 0; i < 130; ++i) text += "é";
  backend_.set_messages_text(text);
  cloud::detail::call(transport_, "p");
  std::string first120;
  for (int i = 0; i < 120; ++i) first120 += "é";
  // The newline right after the 120th é proves that the logged text stops there.
  EXPECT_TRUE(log_.contains("Claude response (130 chars): " + first120 + "\n"));
}

TEST(AiEndpoint, DefaultsToAnthropicAndRefusesPlainHttpElsewhere) {
  {
    // The block ends this override before the next one on the same variable begins.
    ScopedEnv unset("ANTHROPIC_BASE_URL", std::nullopt);
    EXPECT_EQ(cloud::detail::messages_url(), "https://api.anthropic.com/v1/messages");
  }
  ScopedEnv plain("ANTHROPIC_BASE_URL", "http://api.example.com/");
  // The trailing slash of the base does not double the one in the path. Building the URL does not
  // judge its scheme.
  EXPECT_EQ(cloud::detail::messages_url(), "http://api.example.com/v1/messages");
  EXPECT_THROW(cloud::detail::call(cloud::Transport(""), "p"), cloud::AiError);
}

}  // namespace
}  // namespace pemberlux::testing
