#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/support/http_client.h"

// The network helper's socket: the agent's HTTP requests go to a process of
// its own (pemberlux-net), so the agent never maps curl and its TLS stack.
namespace pemberlux::support {

// The helper's end of the socket, in the helper.
inline constexpr int HELPER_FD = 3;

// One message: a JSON head and raw bytes (a request or reply body, or a piece
// of a streamed body). On the socket: a 4-byte big-endian length of the rest,
// a 4-byte big-endian length of the head, the head's text, the bytes.
struct Frame {
  nlohmann::json head;
  std::string bytes;
};

// A frame beyond this is a broken peer (bodies are sent whole, and an
// upload batch is bounded well below it).
inline constexpr std::uint32_t MAX_FRAME = 256u << 20;

// Writes a whole frame, blocking. False when the peer is gone.
bool write_frame(int fd, const nlohmann::json& head, std::string_view bytes = {});
// Reads one whole frame, blocking. False at the end of the stream; throws
// std::runtime_error for a broken frame or a failed read.
bool read_frame(int fd, Frame& frame);

// A request's fields in a frame head (the body goes as its bytes; the two
// callbacks as whether they are wanted).
nlohmann::json encode_request(const HttpRequest& request, std::string_view user_agent);
// The request a head describes, callbacks unset; `user_agent` is filled.
HttpRequest decode_request(const nlohmann::json& head, std::string& user_agent);

// A reply's status and headers (its body goes as the frame's bytes).
nlohmann::json encode_reply(const HttpResponse& reply);
// Sets `reply`'s status and headers from what encode_reply() made.
void decode_reply(const nlohmann::json& head, HttpResponse& reply);

}  // namespace pemberlux::support
