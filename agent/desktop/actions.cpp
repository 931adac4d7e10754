/*
 * Turns the action strings that pages post into handler calls. Registering an action wraps its
 * handler in a closure that takes the raw argument text, so dispatch only has to match a name, cut
 * out the argument and run the closure. Parsing, and turning a bad argument away, happen inside
 * that closure. A true from dispatch therefore means that the name was known, not that the handler
 * ran.
 */
#include "agent/desktop/actions.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace pemberlux::desktop {

std::optional<long long> whole_number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // from_chars reads a leading minus but no plus, so "+7" has to lose its sign first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits must fill the whole text: "12x" stops at the x and is refused. A number too large for
  // long long sets ec and is refused too.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string not_a_whole_number(std::string_view text) {
  return fmt::format("not a whole number: '{}'", text);
}

IndexResult list_index(std::string_view text, std::size_t size, Negative negative) {
  const auto i = whole_number(text);
  if (!i) return {std::nullopt, not_a_whole_number(text)};
  const auto n = static_cast<long long>(size);
  // With three entries, from_end accepts -3 to 2 and maps -1 to position 2, while refused accepts
  // 0 to 2. An empty list leaves no valid index in either mode.
  const long long low = negative == Negative::from_end ? -n : 0;
  if (*i < low || *i >= n) return {std::nullopt, fmt::format("list index {} out of range", *i)};
  return {static_cast<std::size_t>(*i < 0 ? *i + n : *i), {}};
}

void ActionTable::add_raw(std::string name, bool takes_argument,
                          std::function<void(std::string_view)> run) {
  // One name may stand twice, once bare and once with an argument, as the two never fit the same
  // action.
  const bool taken = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.name == name && e.takes_argument == takes_argument;
  });
  if (taken) throw std::logic_error("page action listed twice: " + name);
  entries_.push_back({std::move(name), takes_argument, std::move(run)});
}

void ActionTable::add(std::string name, std::function<void()> handler) {
  add_raw(std::move(name), false, [handler = std::move(handler)](std::string_view) { handler(); });
}

void ActionTable::add_number(std::string name, std::function<void(long long)> handler,
                             std::function<void(std::string_view)> not_a_number) {
  add_raw(
      std::move(name), true,
      [handler = std::move(handler), not_a_number = std::move(not_a_number)](std::string_view arg) {
        if (const auto n = whole_number(arg)) {
          handler(*n);
        } else if (not_a_number) {
          not_a_number(arg);
        }
      });
}

void ActionTable::add_choice(std::string name, std::vector<std::string> words,
                             std::function<void(const std::string&)> handler) {
  add_raw(std::move(name), true,
          [words = std::move(words), handler = std::move(handler)](std::string_view arg) {
            // Words are compared exactly: neither blanks nor case are evened out.
            const auto it = std::find(words.begin(), words.end(), arg);
            if (it != words.end()) handler(*it);
          });
}

bool ActionTable::dispatch(std::string_view action) const {
  // The longest name that fits wins, so "settings:theme" never passes for
  // a "settings" with an argument.
  const Entry* best = nullptr;
  std::string_view arg;
  for (const auto& e : entries_) {
    const bool fits = e.takes_argument
                          ? action.size() > e.name.size() && action.starts_with(e.name) &&
                                action[e.name.size()] == ':'
                          : action == e.name;
    if (!fits || (best && best->name.size() >= e.name.size())) continue;
    best = &e;
    // The argument is what follows the last ':', as the pages have always
    // been read.
    arg = e.takes_argument ? action.substr(action.rfind(':') + 1) : std::string_view();
  }
  if (!best) return false;
  best->run(arg);
  return true;
}

}  // namespace pemberlux::desktop
