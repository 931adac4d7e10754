/*
 * Packs requests and replies into frames on a stream socket and unpacks them again. A frame is a
 * 4-byte big-endian length of all that follows, a 4-byte length of the head, the head as JSON, and
 * then raw bytes, so bodies need no JSON escaping. No state is kept between calls: each descriptor
 * needs one writer and one reader at a time, or frames would mix. After a failed write or a thrown
 * read the position in the stream is lost, and the connection has to be given up.
 */
#include "agent/support/http_wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "agent/support/big_endian.h"

namespace pemberlux::support {

namespace {

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // send() rather than write(): a gone peer is an error, not SIGPIPE.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A socket may take just part of the data, so the loop goes on with the rest.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// False at a clean end before the first byte; throws for an end or an error
// inside the block.
bool read_all(int fd, char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("read failed: ") + std::strerror(errno));
    }
    if (n == 0) {
      if (got == 0) return false;
      throw std::runtime_error("the stream ended inside a frame");
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

long long millis(std::chrono::milliseconds d) {
  return static_cast<long long>(d.count());
}

// A list of pairs keeps the order and repeated names, which a JSON object would lose.
nlohmann::json encode_headers(const HttpHeaders& headers) {
  auto list = nlohmann::json::array();
  for (const auto& [name, value] : headers) list.push_back({name, value});
  return list;
}

HttpHeaders decode_headers(const nlohmann::json& list) {
  HttpHeaders headers;
  if (!list.is_array()) return headers;
  for (const auto& pair : list) {
    // Entries that are not a pair of strings are skipped, and the rest are kept.
    if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) {
      headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  return headers;
}

}  // namespace

bool write_frame(int fd, const nlohmann::json& head, std::string_view bytes) {
  // Bytes that are not valid UTF-8, say in a header value, are replaced; dump() would throw on
  // them by default.
  const std::string text = head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string prefix;
  // The length leaves out its own four bytes: a 20-byte head with 100 bytes of body gives 4 + 20 +
  // 100 = 124, and 128 bytes go out.
  append_u32_be(prefix, static_cast<std::uint32_t>(4 + text.size() + bytes.size()));
  append_u32_be(prefix, static_cast<std::uint32_t>(text.size()));
  prefix += text;
  return write_all(fd, prefix.data(), prefix.size()) && write_all(fd, bytes.data(), bytes.size());
}

bool read_frame(int fd, Frame& frame) {
  char len[4];
  if (!read_all(fd, len, 4)) return false;
  const std::uint32_t total = read_u32_be(len);
  // Checked before the buffer is allocated, so a broken length cannot ask for more than MAX_FRAME.
  // The lower bound also keeps `total - 4` below from wrapping.
  if (total < 4 || total > MAX_FRAME) throw std::runtime_error("a frame of a broken size");
  std::string data(total, '\0');
  if (!read_all(fd, data.data(), total))
    throw std::runtime_error("the stream ended inside a frame");
  const std::uint32_t head_size = read_u32_be(data.data());
  if (head_size > total - 4) throw std::runtime_error("a frame head of a broken size");
  // Parsing without exceptions yields a discarded value on bad JSON, which the object check then
  // rejects.
  frame.head = nlohmann::json::parse(std::string_view(data).substr(4, head_size), nullptr, false);
  if (!frame.head.is_object()) throw std::runtime_error("a frame head that is not a JSON object");
  // With a total of 124 and a 20-byte head, the bytes start at offset 24 and are 100 long.
  frame.bytes = data.substr(4 + head_size);
  return true;
}

nlohmann::json encode_reply(const HttpResponse& reply) {
  return {{"status", reply.status}, {"headers", encode_headers(reply.headers)}};
}

// Overwrites status and headers but leaves the body alone; missing members give status 0 and no
// headers.
void decode_reply(const nlohmann::json& head, HttpResponse& reply) {
  reply.status = head.value("status", 0L);
  reply.headers = decode_headers(head.value("headers", nlohmann::json()));
}

// The body is not in here; it travels as the frame's raw bytes. Callbacks cannot cross to another
// process, so "stream" and "head" just say whether they are set.
nlohmann::json encode_request(const HttpRequest& request, std::string_view user_agent) {
  nlohmann::json timeouts = {{"connect_ms", millis(request.timeouts.connect)},
                             {"total_ms", millis(request.timeouts.total)}};
  if (request.timeouts.stalled) timeouts["stalled_ms"] = millis(*request.timeouts.stalled);
  return {{"method", request.method},
          {"url", request.url},
          {"headers", encode_headers(request.headers)},
          {"timeouts", timeouts},
          {"follow_redirects", request.follow_redirects},
          {"send_once", request.send_once},
          {"stream", static_cast<bool>(request.on_data)},
          {"head", static_cast<bool>(request.on_head)},
          {"user_agent", user_agent}};
}

// Restores what the head holds, with defaults for missing members. The body and the callbacks stay
// empty, and "stream" and "head" are not read here, so the caller has to see to them.
HttpRequest decode_request(const nlohmann::json& head, std::string& user_agent) {
  HttpRequest r;
  r.method = head.value("method", "GET");
  r.url = head.value("url", "");
  r.headers = decode_headers(head.value("headers", nlohmann::json::array()));
  const auto timeouts = head.value("timeouts", nlohmann::json::object());
  r.timeouts.connect = std::chrono::milliseconds(timeouts.value("connect_ms", 10'000LL));
  r.timeouts.total = std::chrono::milliseconds(timeouts.value("total_ms", 30'000LL));
  // A missing member means no stall limit, which is not the same as a limit of 0 ms.
  if (timeouts.contains("stalled_ms")) {
    r.timeouts.stalled = std::chrono::milliseconds(timeouts.value("stalled_ms", 0LL));
  }
  r.follow_redirects = head.value("follow_redirects", false);
  r.send_once = head.value("send_once", false);
  user_agent = head.value("user_agent", "");
  return r;
}

}  // namespace pemberlux::support
