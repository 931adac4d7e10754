// The UI host's codec: every request and event crosses whole, and what is
// not a message is refused with a reason instead of a crash.
#include "agent/platform/linux/ui_host_wire.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pemberlux::platform::linux_desktop {
namespace {

// Values unlike the members' defaults, so a member the codec drops or mixes
// up shows.
const std::string kText = "é — \"quoted\" \\ \n{\"op\":1}";

// Each kind of request needs at least one row, and Show has two for its optional point. The last
// id is 2^53 + 1, the first whole number a double cannot hold, so a codec that passes ids through
// floating point returns a different one. The long Eval checks that a large script is not cut.
const std::vector<Request> kRequests = {
    MakePopover{7, 304, 310},
    MakeWindow{8, kText, 640, 480, 320, 240, false},
    Destroy{9},
    Load{10, "<p>" + kText + "</p>", "/pages dir/ü"},
    Eval{11, "window.render(" + std::string(100'000, 'x') + ")"},
    Show{12, 3, Point{-5, 1080}},
    Show{12, 4, std::nullopt},
    Close{13},
    Resize{14, 1, 2},
    Center{15},
    Present{16},
    Hide{17},
    Choose{5, kText, 120},
    MakePopover{9'007'199'254'740'993, -1, 0},
};

// Hello and Chosen appear once as a success and once as a failure, so both the filled and the
// empty path of Chosen cross the wire.
const std::vector<Event> kEvents = {
    Hello{true, ""},
    Hello{false, "cannot open the display :4097"},
    Log{4, kText},
    Chosen{6, "/home/u/Projects ü", ""},
    Chosen{6, std::nullopt, "the folder chooser timed out"},
    Message{7, kText},
    Loaded{8},
    LoadFailed{9, "no page"},
    NavFailed{10, "refused"},
    Painted{11, 2},
    PopoverClosed{12, 3},
    ShowFailed{13, 4, "no display"},
    WindowClosed{14},
};

// Shared by both directions: the sample type selects the overloads of encode and name_of, while
// the decoder is passed in because its name differs. Samples are compared as whole values, so a
// member lost on either side fails the row that carries it.
template <class Variant>
void expect_round_trip(const std::vector<Variant>& samples, Variant (*decode)(std::string_view)) {
  // Collects the variant index of each sample. If a message type is added without a row above, the
  // set stays smaller than the variant and the last check fails.
  std::set<std::size_t> kinds;
  for (const auto& sample : samples) {
    SCOPED_TRACE(std::string(name_of(sample)));
    kinds.insert(sample.index());
    const std::string text = encode(sample);
    // Declared outside the assertion because the macro runs its statement in a scope of its own;
    // the decoded value is needed afterwards.
    Variant back;
    ASSERT_NO_THROW(back = decode(text)) << text;
    EXPECT_EQ(back, sample) << text;
  }
  EXPECT_EQ(kinds.size(), std::variant_size_v<Variant>) << "a message without a row here";
}

TEST(UiHostWire, EveryRequestAndEventCrossesWhole) {
  expect_round_trip(kRequests, decode_request);
  expect_round_trip(kEvents, decode_event);
}

// Pages and files may hand over broken UTF-8: it travels, replaced.
TEST(UiHostWire, BrokenTextTravelsReplaced) {
  // The byte 0xff never occurs in valid UTF-8. It comes back as U+FFFD, the three bytes ef bf bd,
  // with its neighbours intact. The literals are split because a hex escape takes every hex digit
  // after it, and "b" is one.
  const Event back = decode_event(encode(Message{1,
                                                 "a\xff"
                                                 "b"}));
  EXPECT_EQ(std::get<Message>(back).text,
            "a\xef\xbf\xbd"
            "b");
}

// The rows go from the outside in: JSON at all, an object, a name, a known name, then each
// member's presence, type and range. A number too large is refused rather than wrapped: 4294967296
// is 2^32, which would become 0 in 32 bits, and 18446744073709551615 is 2^64 - 1, which would
// become -1 as a signed 64-bit id.
TEST(UiHostWire, WhatIsNotAMessageIsRefusedWithWhy) {
  struct Case {
    const char* text;
    const char* why;
    bool event = false;  // read as an event rather than a request
  } cases[] = {
      {"", "a request that is not JSON"},
      {"{\"op\":\"present\",\"id\":1", "a request that is not JSON"},
      {"\xff\xfe", "a request that is not JSON"},
      {"[\"present\",1]", "a request that is not a JSON object"},
      {"{\"id\":1}", "a request without its name (\"op\")"},
      {"{\"op\":7,\"id\":1}", "a request without its name (\"op\")"},
      {"{\"op\":\"fly\",\"id\":1}", "an unknown request \"fly\""},
      {"{\"ev\":\"loaded\",\"id\":1}", "a request without its name (\"op\")"},
      {"{\"op\":\"present\"}", "present.id is missing"},
      {"{\"op\":\"present\",\"id\":\"1\"}", "present.id is not a whole number"},
      {"{\"op\":\"present\",\"id\":1.5}", "present.id is not a whole number"},
      {"{\"op\":\"size\",\"id\":1,\"width\":4294967296,\"height\":1}",
       "size.width is out of range"},
      {"{\"op\":\"present\",\"id\":18446744073709551615}", "present.id is out of range"},
      {"{\"op\":\"window\",\"id\":1,\"title\":null,\"width\":1,\"height\":1,\"min_width\":1,"
       "\"min_height\":1,\"resizable\":true}",
       "window.title is not a string"},
      {"{\"op\":\"window\",\"id\":1,\"title\":\"t\",\"width\":1,\"height\":1,\"min_width\":1,"
       "\"min_height\":1,\"resizable\":1}",
       "window.resizable is not true or false"},
      {"{\"op\":\"show\",\"id\":1,\"gen\":1,\"near\":[1,2]}", "show.near is not an object"},
      {"{\"op\":\"show\",\"id\":1,\"gen\":1,\"near\":{\"x\":1}}", "show.near.y is missing"},
      {"{\"ev\":\"hello\",\"error\":\"\"}", "hello.ok is missing", true},
      {"{\"ev\":\"chosen\",\"call\":1,\"path\":5,\"error\":\"\"}", "chosen.path is not a string",
       true},
      {"{\"ev\":\"present\",\"id\":1}", "an unknown event \"present\"", true},
      {"[]", "an event that is not a JSON object", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      if (c.event) {
        decode_event(c.text);
      } else {
        decode_request(c.text);
      }
      // Reached only if the decoder accepted the text. An exception other than WireError is not
      // caught here and fails the whole test, leaving later rows unread.
      ADD_FAILURE() << "decoded";
    } catch (const WireError& e) {
      // The full wording is compared, so changing a message in the codec means changing its row.
      EXPECT_STREQ(e.what(), c.why);
    }
  }
  // Members the codec does not know are left alone.
  EXPECT_EQ(decode_request("{\"op\":\"hide\",\"id\":3,\"later\":true}"), Request(Hide{3}));
}

// append_frame adds to the end of a buffer, so a fresh string gives exactly one frame, ready to be
// joined to others or cut short.
std::string frame_of(std::string_view text) {
  std::string out;
  append_frame(out, text);
  return out;
}

TEST(UiHostWire, FramesAreTakenWholeOneAtATime) {
  // A frame is a four-byte length followed by its text. The empty text still makes a frame of four
  // bytes and must be returned as "", which is different from having no frame.
  const std::string two = frame_of("first") + frame_of("") + frame_of("third");
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> texts;  // the whole frames, in order
    // "hello" cut to 7 bytes is the length and "hel": nothing can be taken and all 7 stay. "bc"
    // cut to 5 is its length and one letter, so 5 remain after "a".
    std::size_t left;                // bytes of an incomplete frame after them
  } cases[] = {
      {"nothing", "", {}, 0},
      {"part of a length", std::string("\0\0", 2), {}, 2},
      {"a length and part of its text", frame_of("hello").substr(0, 7), {}, 7},
      {"back to back, an empty one among them", two, {"first", "", "third"}, 0},
      {"a whole one and part of the next", frame_of("a") + frame_of("bc").substr(0, 5), {"a"}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string_view in = c.bytes;
    std::vector<std::string> texts;
    std::size_t used = 0;
    // `used` is the size of the frame just taken, length included. The text is copied into `texts`
    // before the view moves on, and the loop ends at the first incomplete frame.
    while (auto text = next_frame(in, used)) {
      texts.emplace_back(*text);
      in.remove_prefix(used);
    }
    // An incomplete frame must reset `used`, not leave the previous frame's size: after "a" it is
    // 5, and the next call has to bring it back to 0. A caller dropping `used` bytes then loses
    // nothing of the part still arriving.
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(in.size(), c.left);
  }
  // A length beyond the bound is a broken peer, said before any wait for
  // its bytes.
  std::size_t used = 0;
  try {
    // The length is read highest byte first: 04 00 00 01 is 4 * 16777216 + 1 = 67108865. The count
    // of 4 is needed because the bytes include zeros, at which a plain literal would end.
    next_frame(std::string("\x04\x00\x00\x01", 4), used);
    ADD_FAILURE() << "took a frame of 64 MiB and a byte";
  } catch (const WireError& e) {
    EXPECT_STREQ(e.what(), "a frame of 67108865 bytes");
  }
}

}  // namespace
}  // namespace pemberlux::platform::linux_desktop
