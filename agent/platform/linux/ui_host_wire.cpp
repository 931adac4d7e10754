#include "agent/platform/linux/ui_host_wire.h"

#include <array>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/support/big_endian.h"

namespace pemberlux::platform::linux_desktop {

namespace {

using json = nlohmann::json;

template <class T>
concept Described = requires(T& t) {
  T::fields(t, [](const char*, auto&) {});
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Two messages of one kind with one name could never be told apart.
template <class Variant>
constexpr bool names_unique() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    const std::array<std::string_view, sizeof...(I)> names{
        std::variant_alternative_t<I, Variant>::NAME...};
    for (std::size_t a = 0; a < names.size(); ++a) {
      for (std::size_t b = a + 1; b < names.size(); ++b) {
        if (names[a] == names[b]) return false;
      }
    }
    return true;
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>{});
}
static_assert(names_unique<Request>(), "two requests share a name");
static_assert(names_unique<Event>(), "two events share a name");

template <class T>
json value_of(const T& value) {
  if constexpr (Described<T>) {
    json object = json::object();
    T::fields(value,
              [&](const char* name, const auto& member) { object[name] = value_of(member); });
    return object;
  } else if constexpr (IsOptional<T>::value) {
    return value ? value_of(*value) : json(nullptr);
  } else {
    return json(value);
  }
}

// Reads `j` into `out`; `where` names the place for an error ("show.near.x").
template <class T>
void read(const json& j, T& out, const std::string& where) {
  if constexpr (Described<T>) {
    if (!j.is_object()) throw WireError(where + " is not an object");
    T::fields(out, [&](const char* name, auto& member) {
      const auto it = j.find(name);
      if (it == j.end()) throw WireError(where + "." + name + " is missing");
      read(*it, member, where + "." + name);
    });
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
    } else {
      read(j, out.emplace(), where);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) throw WireError(where + " is not true or false");
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!j.is_number_integer()) throw WireError(where + " is not a whole number");
    const bool fits = j.is_number_unsigned()
                          ? j.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<T>::max())
                          : j.get<std::int64_t>() >= std::numeric_limits<T>::min() &&
                                j.get<std::int64_t>() <= std::numeric_limits<T>::max();
    if (!fits) throw WireError(where + " is out of range");
    out = static_cast<T>(j.get<std::int64_t>());
  } else {
    static_assert(std::is_same_v<T, std::string>, "a member type the wire does not carry");
    if (!j.is_string()) throw WireError(where + " is not a string");
    out = j.get<std::string>();
  }
}

template <class Variant>
std::string encode_as(const Variant& message, const char* tag) {
  json j = std::visit([](const auto& m) { return value_of(m); }, message);
  j[tag] = std::string(name_of(message));
  // Text from pages and files may hold broken UTF-8: it travels replaced.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// `a_kind` and `kind` name what is read in errors: "a request", "request".
template <class Variant>
Variant decode_as(std::string_view text, const char* tag, const std::string& a_kind,
                  const char* kind) {
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) throw WireError(a_kind + " that is not JSON");
  if (!j.is_object()) throw WireError(a_kind + " that is not a JSON object");
  const auto it = j.find(tag);
  if (it == j.end() || !it->is_string()) {
    throw WireError(a_kind + " without its name (\"" + tag + "\")");
  }
  const std::string name = it->get<std::string>();
  std::optional<Variant> out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((std::variant_alternative_t<I, Variant>::NAME == name &&
            (read(j, std::get<I>(out.emplace(std::in_place_index<I>)), name), true)) ||
           ...);
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>{});
  if (!out) throw WireError(std::string("an unknown ") + kind + " \"" + name + "\"");
  return std::move(*out);
}

}  // namespace

std::string encode(const Request& request) {
  return encode_as(request, "op");
}
std::string encode(const Event& event) {
  return encode_as(event, "ev");
}

Request decode_request(std::string_view text) {
  return decode_as<Request>(text, "op", "a request", "request");
}
Event decode_event(std::string_view text) {
  return decode_as<Event>(text, "ev", "an event", "event");
}

std::string_view name_of(const Request& request) {
  return std::visit([](const auto& m) { return std::decay_t<decltype(m)>::NAME; }, request);
}
std::string_view name_of(const Event& event) {
  return std::visit([](const auto& m) { return std::decay_t<decltype(m)>::NAME; }, event);
}

void append_frame(std::string& out, std::string_view text) {
  support::append_u32_be(out, static_cast<std::uint32_t>(text.size()));
  out += text;
}

std::optional<std::string_view> next_frame(std::string_view in, std::size_t& used) {
  used = 0;
  if (in.size() < 4) return std::nullopt;
  const std::uint32_t n = support::read_u32_be(in.data());
  if (n > MAX_FRAME) throw WireError("a frame of " + std::to_string(n) + " bytes");
  if (in.size() - 4 < n) return std::nullopt;
  used = 4 + std::size_t(n);
  return in.substr(4, n);
}

}  // namespace pemberlux::platform::linux_desktop
