/*
 * Checks how an action string such as "rm:-1" finds its entry in the table and how its argument is
 * parsed before a handler runs. The fixture registers plain, choice, number and index entries
 * whose handlers write what they received into one shared list. run() empties that list,
 * dispatches, and keeps the returned flag, so a test can tell an unknown name from a known one
 * whose argument was refused.
 */
#include "agent/desktop/actions.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pemberlux::desktop {
namespace {

using ::testing::ElementsAre;

// Which handler ran, with what it got.
class ActionTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_.add("settings", [this] { seen_.push_back("settings"); });
    // No refusal callback is given here, so a word outside the two choices is dropped in silence,
    // though the name still counts as known.
    table_.add_choice("settings:theme", {"light", "dark"},
                      [this](const std::string& w) { seen_.push_back("theme " + w); });
    // The second callback receives the raw text when it is not a number, an empty argument
    // included.
    table_.add_number(
        "panel:height", [this](long long n) { seen_.push_back("height " + std::to_string(n)); },
        [this](std::string_view t) { seen_.push_back("bad height '" + std::string(t) + "'"); });
    // The list is fetched by a callback at dispatch, not at registration. With from_end, -1 on
    // three entries means 3 - 1 = index 2.
    table_.add_index<std::string>(
        "rm", [this] { return list_; }, Negative::from_end,
        [this](const std::vector<std::string>& l, std::size_t i) { seen_.push_back("rm " + l[i]); },
        [this](const std::string& e) { seen_.push_back(e); });
    // Negative indexes are refused here, and without an error callback a refusal leaves no trace
    // in seen_.
    table_.add_index<std::string>(
        "settings:rm", [this] { return list_; }, Negative::refused,
        [this](const std::vector<std::string>& l, std::size_t i) {
          seen_.push_back("settings rm " + l[i]);
        });
  }
  // Clearing first keeps results of an earlier action out of the comparison.
  std::vector<std::string> run(const char* action) {
    seen_.clear();
    known_ = table_.dispatch(action);
    return seen_;
  }

  ActionTable table_;
  std::vector<std::string> list_ = {"a", "b", "c"};
  std::vector<std::string> seen_;
  bool known_ = false;
};

TEST_F(ActionTableTest, NamesAndArguments) {
  struct Case {
    const char* action;
    std::vector<std::string> seen;
    bool known;
  } cases[] = {
      {"settings", {"settings"}, true},
      {"settings:theme:dark", {"theme dark"}, true},  // the longest name wins
      {"settings:theme:blue", {}, true},
      {"settings:theme", {}, false},  // its argument is missing
      {"settings:", {}, false},
      {"panel:height:480", {"height 480"}, true},
      {"panel:height: +7 ", {"height 7"}, true},
      {"panel:height:", {"bad height ''"}, true},
      {"panel:height:1:300", {"height 300"}, true},  // what follows the last ':'
      {"panel:heightx:1", {}, false},
      {"rm:-1", {"rm c"}, true},
      {"rm:-3", {"rm a"}, true},
      {"rm:-4", {"list index -4 out of range"}, true},
      {"rm:3", {"list index 3 out of range"}, true},
      {"rm:x", {"not a whole number: 'x'"}, true},
      {"settings:rm:2", {"settings rm c"}, true},
      {"settings:rm:-1", {}, true},
      {"settings:rm:3", {}, true},
      {"nonsense", {}, false},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.action), c.seen) << c.action;
    EXPECT_EQ(known_, c.known) << c.action;
  }
}

// The handler gets the very list its index was checked against, even when
// the list is read afresh for each action.
TEST_F(ActionTableTest, AnIndexIsCheckedAgainstTheListTheHandlerGets) {
  // SetUp has already registered the entries, so this change shows only because the list is read
  // at dispatch.
  list_ = {"only"};
  EXPECT_THAT(run("rm:0"), ElementsAre("rm only"));
  list_.clear();
  EXPECT_THAT(run("rm:0"), ElementsAre("list index 0 out of range"));
  EXPECT_THAT(run("rm:-1"), ElementsAre("list index -1 out of range"));
}

TEST_F(ActionTableTest, ANameIsListedOnce) {
  // A duplicate throws instead of replacing the first handler.
  EXPECT_THROW(table_.add("settings", [] {}), std::logic_error);
  EXPECT_THROW(table_.add_number("panel:height", [](long long) {}), std::logic_error);
  // A name alone and the same name with an argument are two actions.
  table_.add("rm", [this] { seen_.push_back("rm alone"); });
  EXPECT_THAT(run("rm"), ElementsAre("rm alone"));
  EXPECT_THAT(run("rm:0"), ElementsAre("rm a"));
}

}  // namespace
}  // namespace pemberlux::desktop
