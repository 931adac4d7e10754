#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

// The UI host's socket: what the agent asks of its UI host, what the host
// tells it, and how each travels. Both ends are the same program, so the
// form is this file's alone. A request or event is a struct below: its
// NAME on the wire, its members, and `fields` naming each member for the
// codec; the variants list them. A new one is a struct here (or a shared
// shape with its name), a line in its variant, and its handling at the two
// ends (a visit that misses it does not compile).
namespace pemberlux::platform::linux_desktop {

// Pages and scripts are a few hundred kB at most; a length beyond this is a
// broken peer, not a message.
inline constexpr std::uint32_t MAX_FRAME = 64u << 20;

// A frame or message that cannot be read; what() says what is wrong.
class WireError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A message's name on the wire, as a template argument: messages of one
// shape differ by it alone.
template <std::size_t N>
struct Name {
  // Implicit, so `PageOnly<"close">` reads as it is meant.
  constexpr Name(const char (&text)[N]) { std::copy_n(text, N, chars); }
  constexpr std::string_view view() const { return {chars, N - 1}; }
  char chars[N];
};

// Shapes several messages share.

// Names a page and nothing more.
template <Name N>
struct PageOnly {
  static constexpr std::string_view NAME = N.view();
  long id = 0;
  static void fields(auto& m, auto&& f) { f("id", m.id); }
  bool operator==(const PageOnly&) const = default;
};

// A page and a size.
template <Name N>
struct PageSize {
  static constexpr std::string_view NAME = N.view();
  long id = 0;
  int width = 0;
  int height = 0;
  static void fields(auto& m, auto&& f) {
    f("id", m.id);
    f("width", m.width);
    f("height", m.height);
  }
  bool operator==(const PageSize&) const = default;
};

// A page and a text (an error, a script, a message's body).
template <Name N>
struct PageText {
  static constexpr std::string_view NAME = N.view();
  long id = 0;
  std::string text;
  static void fields(auto& m, auto&& f) {
    f("id", m.id);
    f("text", m.text);
  }
  bool operator==(const PageText&) const = default;
};

// A popover's answer to show `gen` (a window's: `gen` 0).
template <Name N>
struct ShowAnswer {
  static constexpr std::string_view NAME = N.view();
  long id = 0;
  long gen = 0;
  static void fields(auto& m, auto&& f) {
    f("id", m.id);
    f("gen", m.gen);
  }
  bool operator==(const ShowAnswer&) const = default;
};

// ---- Requests: agent to host. `id` names a page (popover or window),
// numbered by the agent.

struct Point {
  int x = 0;
  int y = 0;
  static void fields(auto& m, auto&& f) {
    f("x", m.x);
    f("y", m.y);
  }
  bool operator==(const Point&) const = default;
};

using MakePopover = PageSize<"popover">;

struct MakeWindow {
  static constexpr std::string_view NAME = "window";
  long id = 0;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  static void fields(auto& m, auto&& f) {
    f("id", m.id);
    f("title", m.title);
    f("width", m.width);
    f("height", m.height);
    f("min_width", m.min_width);
    f("min_height", m.min_height);
    f("resizable", m.resizable);
  }
  bool operator==(const MakeWindow&) const = default;
};

using Destroy = PageOnly<"destroy">;

// The page's HTML, and the folder its relative links resolve in.
struct Load {
  static constexpr std::string_view NAME = "load";
  long id = 0;
  std::string html;
  std::string base;
  static void fields(auto& m, auto&& f) {
    f("id", m.id);
    f("html", m.html);
    f("base", m.base);
  }
  bool operator==(const Load&) const = default;
};

using Eval = PageText<"eval">;  // a script to run in the page

// Shows a popover, by `near` when given. `gen` numbers the shows: the
// host's answers name the one they follow.
struct Show {
  static constexpr std::string_view NAME = "show";
  long id = 0;
  long gen = 0;
  std::optional<Point> near;
  static void fields(auto& m, auto&& f) {
    f("id", m.id);
    f("gen", m.gen);
    f("near", m.near);
  }
  bool operator==(const Show&) const = default;
};

using Close = PageOnly<"close">;

// A popover's content size.
using Resize = PageSize<"size">;

using Center = PageOnly<"center">;

using Present = PageOnly<"present">;

using Hide = PageOnly<"hide">;

// Opens the folder chooser; answered by Chosen with the same `call`.
struct Choose {
  static constexpr std::string_view NAME = "choose";
  long call = 0;
  std::string prompt;
  long timeout_seconds = 0;
  static void fields(auto& m, auto&& f) {
    f("call", m.call);
    f("prompt", m.prompt);
    f("timeout", m.timeout_seconds);
  }
  bool operator==(const Choose&) const = default;
};

using Request = std::variant<MakePopover, MakeWindow, Destroy, Load, Eval, Show, Close, Resize,
                             Center, Present, Hide, Choose>;

// ---- Events: host to agent.

// The host's first word: whether it could open the display, and why not.
struct Hello {
  static constexpr std::string_view NAME = "hello";
  bool ok = false;
  std::string error;
  static void fields(auto& m, auto&& f) {
    f("ok", m.ok);
    f("error", m.error);
  }
  bool operator==(const Hello&) const = default;
};

// One of the host's log lines, at an spdlog level.
struct Log {
  static constexpr std::string_view NAME = "log";
  int level = 0;
  std::string text;
  static void fields(auto& m, auto&& f) {
    f("level", m.level);
    f("text", m.text);
  }
  bool operator==(const Log&) const = default;
};

struct Chosen {
  static constexpr std::string_view NAME = "chosen";
  long call = 0;
  std::optional<std::string> path;  // nothing when cancelled or failed
  std::string error;
  static void fields(auto& m, auto&& f) {
    f("call", m.call);
    f("path", m.path);
    f("error", m.error);
  }
  bool operator==(const Chosen&) const = default;
};

// A page's "dw" message.
using Message = PageText<"message">;

using Loaded = PageOnly<"loaded">;

using LoadFailed = PageText<"load_failed">;

using NavFailed = PageText<"nav_failed">;

// A page has drawn after a show (a popover's, `gen` names it) or a present
// (a window's, `gen` 0).
using Painted = ShowAnswer<"painted">;

// The popover closed itself (it lost the focus) after show `gen`.
using PopoverClosed = ShowAnswer<"closed">;

struct ShowFailed {
  static constexpr std::string_view NAME = "show_failed";
  long id = 0;
  long gen = 0;
  std::string error;
  static void fields(auto& m, auto&& f) {
    f("id", m.id);
    f("gen", m.gen);
    f("error", m.error);
  }
  bool operator==(const ShowFailed&) const = default;
};

// The window's close button hid it.
using WindowClosed = PageOnly<"window_closed">;

using Event = std::variant<Hello, Log, Chosen, Message, Loaded, LoadFailed, NavFailed, Painted,
                           PopoverClosed, ShowFailed, WindowClosed>;

// ---- The codec.

// A message's text: a JSON object with its name ("op" for a request, "ev"
// for an event) and its members. Text that is not valid UTF-8 (from pages
// and files) travels with U+FFFD in its place.
std::string encode(const Request& request);
std::string encode(const Event& event);
// The message a text holds. Throws WireError saying what is wrong: not a
// JSON object, an unknown name, a member missing or of the wrong type.
Request decode_request(std::string_view text);
Event decode_event(std::string_view text);

std::string_view name_of(const Request& request);
std::string_view name_of(const Event& event);

// On the socket each text goes in a frame: a 4-byte big-endian length, then
// the text.
void append_frame(std::string& out, std::string_view text);
// The text of the whole frame at the front of `in`, with the bytes it takes
// in `used`; nothing while the frame is incomplete. Throws WireError for a
// length beyond MAX_FRAME.
std::optional<std::string_view> next_frame(std::string_view in, std::size_t& used);

// For the ends' visits: one callable from several lambdas.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace pemberlux::platform::linux_desktop
