// pemberlux-net: the agent's HTTP transfers, in a process of their own so
// that the agent never maps curl and its TLS stack. Started by the agent's
// HTTP client with its end of a socket as descriptor 3; ends when the agent
// closes it (or ends), which is also how the agent lets an idle helper go.
// Each request runs on a thread of its own; replies, head first and streamed
// pieces where asked, go back in frames tagged with the request's id.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/support/curl_engine.h"
#include "agent/support/http_wire.h"

namespace {

using namespace pemberlux::support;
using nlohmann::json;

class Helper {
 public:
  explicit Helper(int fd) : fd_(fd) {}

  int run() {
    pemberlux::support::Frame frame;
    try {
      while (pemberlux::support::read_frame(fd_, frame)) {
        const auto id = frame.head.value("id", std::uint64_t{0});
        if (frame.head.contains("cancel")) {
          std::lock_guard lock(lock_);
          if (auto it = cancelled_.find(id); it != cancelled_.end()) it->second->store(true);
        } else if (frame.head.contains("request")) {
          start(id, frame.head["request"], std::move(frame.bytes));
        }
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "pemberlux-net: %s\n", e.what());
      return 1;
    }
    return 0;
  }

 private:
  void start(std::uint64_t id, const json& head, std::string body) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(lock_);
      cancelled_[id] = cancelled;
    }
    std::thread([this, id, head, body = std::move(body), cancelled]() mutable {
      serve(id, head, std::move(body), *cancelled);
      std::lock_guard lock(lock_);
      cancelled_.erase(id);
    }).detach();
  }

  void serve(std::uint64_t id, const json& head, std::string body, std::atomic<bool>& cancelled) {
    std::string user_agent;
    HttpRequest request = pemberlux::support::decode_request(head, user_agent);
    request.body = std::move(body);
    if (head.value("head", false)) {
      request.on_head = [&](const HttpResponse& reply) {
        return !cancelled && send({{"id", id}, {"head", pemberlux::support::encode_reply(reply)}});
      };
    }
    if (head.value("stream", false)) {
      request.on_data = [&](std::string_view piece) {
        return !cancelled && send({{"id", id}, {"data", true}}, piece);
      };
    }
    try {
      HttpResponse reply = engine_.send(request, user_agent);
      send({{"id", id}, {"done", pemberlux::support::encode_reply(reply)}}, reply.body);
    } catch (const HttpTransportError& e) {
      send({{"id", id}, {"error", e.what()}, {"sent", e.request_sent()}});
    } catch (const std::exception& e) {
      send({{"id", id}, {"error", e.what()}, {"sent", true}});
    }
  }

  bool send(const json& head, std::string_view bytes = {}) {
    std::lock_guard lock(write_lock_);
    return pemberlux::support::write_frame(fd_, head, bytes);
  }

  int fd_;
  CurlEngine engine_;
  std::mutex write_lock_;
  std::mutex lock_;
  std::map<std::uint64_t, std::shared_ptr<std::atomic<bool>>> cancelled_;
};

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  if (::fcntl(pemberlux::support::HELPER_FD, F_GETFD) < 0) {
    std::fprintf(stderr, "pemberlux-net: started by the agent only\n");
    return 2;
  }
  // Never destroyed: transfers still running when the agent goes are its
  // own, and the process ends without waiting for them.
  auto* helper = new Helper(pemberlux::support::HELPER_FD);
  const int status = helper->run();
  std::fflush(stderr);
  ::_exit(status);
}
