#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pemberlux::desktop {

// How an index a page sends is read against the list it shows.
enum class Negative {
  refused,   // only 0 <= i < size names an entry
  from_end,  // -1 is the last entry, -size the first
};

// Reads an index against a list of `size` entries: the entry's position, or
// why there is none ("list index 7 out of range", "not a whole number: 'x'").
struct IndexResult {
  std::optional<std::size_t> index;
  std::string error;
};
IndexResult list_index(std::string_view text, std::size_t size, Negative negative);

// A whole number as a page writes it: optional blanks and sign, digits.
std::optional<long long> whole_number(std::string_view text);
// Why `text` is no whole number: "not a whole number: 'x'".
std::string not_a_whole_number(std::string_view text);

// The actions the pages post ("dw" messages), by name. An action is its
// name alone ("pause") or its name, ":" and one argument
// ("rm_folder:2", "settings:theme:dark"); the argument is what follows the
// last ":". Each entry parses its argument before its handler runs.
// Main thread only.
class ActionTable {
 public:
  // "name".
  void add(std::string name, std::function<void()> handler);
  // "name:{n}", n a whole number. `not_a_number` gets the text when it is
  // not one; without it such an action does nothing.
  void add_number(std::string name, std::function<void(long long)> handler,
                  std::function<void(std::string_view)> not_a_number = {});
  // "name:{word}", word one of `words`; any other word does nothing.
  void add_choice(std::string name, std::vector<std::string> words,
                  std::function<void(const std::string&)> handler);
  // "name:{i}", i an index into the list `read` gives (read once per action,
  // so the handler sees the very list the index was checked against).
  // `bad_index` gets why there is no such entry; without it nothing happens.
  template <class T>
  void add_index(std::string name, std::function<std::vector<T>()> read, Negative negative,
                 std::function<void(const std::vector<T>&, std::size_t)> handler,
                 std::function<void(const std::string&)> bad_index = {}) {
    add_raw(std::move(name), true,
            [read = std::move(read), negative, handler = std::move(handler),
             bad_index = std::move(bad_index)](std::string_view arg) {
              const auto list = read();
              const auto at = list_index(arg, list.size(), negative);
              if (at.index) {
                handler(list, *at.index);
              } else if (bad_index) {
                bad_index(at.error);
              }
            });
  }

  // Runs the action's handler; false when no entry has its name.
  bool dispatch(std::string_view action) const;

 private:
  struct Entry {
    std::string name;
    bool takes_argument;
    std::function<void(std::string_view)> run;
  };
  void add_raw(std::string name, bool takes_argument, std::function<void(std::string_view)> run);

  std::vector<Entry> entries_;
};

}  // namespace pemberlux::desktop
