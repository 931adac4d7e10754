/*
 * Passes HTTP requests to a helper process over a socket and waits for the replies on the calling
 * thread. send() registers a Pending under a fresh id, writes one frame, then takes reply frames
 * from its queue and runs the request's callbacks; a reader thread per Link sorts incoming frames
 * into those queues by id. A Link that has ended takes no new request, and the next send()
 * replaces it. State::lock is taken before Link::lock, and Link::lock also guards the fields of
 * every Pending. The write lock is taken with neither of them held.
 */
#include "agent/support/http_client.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "agent/support/http_wire.h"
#include "agent/support/package.h"
#include "agent/support/process.h"
#include "agent/support/text.h"
#include "agent/support/unique_fd.h"

namespace pemberlux::support {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Streamed bytes a caller has not taken yet; beyond this the helper waits.
constexpr std::size_t QUEUE_LIMIT = 1u << 20;
// Beyond a request's own time limit: a helper that never answers.
constexpr auto HELPER_SLACK = std::chrono::seconds(15);
// A helper let go has this long to end before it is killed.
constexpr auto HELPER_EXIT_WAIT = std::chrono::seconds(5);

// The first source that names a program wins: the caller's path, then a non-empty environment
// variable, then the installed place. The first two are not checked here, so a wrong path shows up
// when the helper is started.
std::optional<fs::path> find_helper(const fs::path& given, std::string& why) {
  if (!given.empty()) return given;
  if (const char* env = std::getenv("PEMBERLUX_NET_HELPER"); env != nullptr && *env != '\0') {
    return fs::path(env);
  }
  if (const auto exe = running_executable()) {
    if (auto helper = installed_beside(*exe, "pemberlux-net")) return helper;
  }
  why = "the network helper is not installed (pemberlux-net)";
  return std::nullopt;
}

// One request on its way: the frames the reader has for its caller.
struct Pending {
  std::deque<support::Frame> frames;
  // Sum of the `bytes` of the queued frames, which deliver() holds against QUEUE_LIMIT.
  std::size_t bytes = 0;
  bool abandoned = false;            // the caller stopped taking pieces
  std::optional<std::string> ended;  // the helper went before the reply
  std::condition_variable arrived;
};

}  // namespace

// One helper process and the thread that reads its replies.
struct HttpClient::Link {
  pid_t pid = -1;
  UniqueFd fd;
  std::thread reader;
  std::mutex lock;
  std::condition_variable room;  // the reader waits here for a caller to take pieces
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending;
  // Once true it stays true: no request may join this helper any more.
  bool ended = false;
  Clock::time_point last_used = Clock::now();
  // Keeps frames from different threads whole. It is separate from `lock` because a write can
  // block on a full socket while the reader still needs `lock` to deliver replies.
  std::mutex write_lock;

  bool write(const nlohmann::json& head, std::string_view bytes = {}) {
    std::lock_guard guard(write_lock);
    return support::write_frame(fd.get(), head, bytes);
  }

  // Hands one frame to its caller. Pieces of an abandoned request are
  // dropped; its final frame still goes, so the caller learns how it ended.
  void deliver(support::Frame frame) {
    // Request ids start at 1, so a frame without an id gets 0, matches no request and is dropped.
    const auto id = frame.head.value("id", std::uint64_t{0});
    const bool final = frame.head.contains("done") || frame.head.contains("error");
    std::unique_lock guard(lock);
    const auto it = pending.find(id);
    if (it == pending.end()) return;
    // This reference keeps the request alive after its entry is erased from the map below.
    const auto p = it->second;
    if (!final) {
      // Waiting here stops all reading from the helper, so one slow caller also holds up the other
      // requests on this link. The size is tested before the piece is added: with 1,048,575 bytes
      // queued, one more piece still goes in.
      room.wait(guard, [&] { return p->bytes < QUEUE_LIMIT || p->abandoned || ended; });
      if (p->abandoned || ended) return;
    } else {
      pending.erase(it);
      // The idle time counts from the end of the last request, not from its start.
      last_used = Clock::now();
    }
    p->bytes += frame.bytes.size();
    p->frames.push_back(std::move(frame));
    p->arrived.notify_all();
  }

  // Reads replies until the helper ends or has been idle for `idle`; then
  // lets it go and fails whatever still waits.
  void read_replies(std::chrono::milliseconds idle) {
    std::string why;
    while (true) {
      // With a request pending, poll waits without a limit, and giving up is left to the caller's
      // deadline in send().
      int timeout = -1;
      {
        std::lock_guard guard(lock);
        if (ended) break;
        if (pending.empty()) {
          const auto left =
              std::chrono::ceil<std::chrono::milliseconds>(last_used + idle - Clock::now());
          if (left.count() <= 0) {
            ended = true;  // idle: no new request joins this helper
            break;
          }
          // A request that joins during this wait does not wake poll. Should the wait run out
          // first, the next round finds it pending and waits without a limit.
          timeout = static_cast<int>(left.count());
        }
      }
      pollfd p{fd.get(), POLLIN, 0};
      const int r = ::poll(&p, 1, timeout);
      if (r < 0 && errno != EINTR) {
        why = std::string("poll failed: ") + std::strerror(errno);
        break;
      }
      if (r <= 0) continue;
      support::Frame frame;
      try {
        // A clean end leaves `why` empty, and the exit text from reap_child() becomes the whole
        // explanation.
        if (!support::read_frame(fd.get(), frame)) break;  // how it ended says the rest
      } catch (const std::exception& e) {
        why = e.what();
        break;
      }
      deliver(std::move(frame));
    }
    ::shutdown(fd.get(), SHUT_RDWR);
    // Done without the lock, since the helper may take seconds to end and callers still need to
    // take frames already queued.
    const std::string exit = reap_child(pid, HELPER_EXIT_WAIT);
    std::lock_guard guard(lock);
    ended = true;
    // Whoever is still registered got no final frame. The callers hold their own reference, so
    // clearing the map does not take the text away from them.
    for (auto& [id, p] : pending) {
      p->ended = why.empty() ? exit : why + ", " + exit;
      p->arrived.notify_all();
    }
    pending.clear();
    room.notify_all();
  }

  // `ended` frees a reader that waits for room, and the shutdown frees one that sits in poll or
  // read; the join needs both. Call it without holding `lock`, which the reader takes on its way
  // out. A second call finds nothing to join.
  void stop() {
    {
      std::lock_guard guard(lock);
      ended = true;
      room.notify_all();
    }
    ::shutdown(fd.get(), SHUT_RDWR);
    if (reader.joinable()) reader.join();
  }
};

struct HttpClient::State {
  mutable std::mutex lock;
  std::shared_ptr<Link> link;
  std::atomic<std::uint64_t> next_id{1};
};

std::shared_ptr<HttpClient::Link> HttpClient::start_helper(const fs::path& configured,
                                                           std::chrono::milliseconds idle) {
  std::string why;
  const auto program = find_helper(configured, why);
  if (!program) throw HttpTransportError(why);
  SocketChild child;
  try {
    child = start_with_socket({program->string()}, support::HELPER_FD);
  } catch (const std::system_error& e) {
    throw HttpTransportError("cannot start the network helper " + program->string() + ": " +
                             e.code().message());
  }
  // The reader thread borrows the link by plain pointer, so it does not keep the link alive. The
  // pid and socket are set before the thread starts because it uses them at once.
  auto link = std::make_shared<Link>();
  link->pid = child.pid;
  link->fd = std::move(child.socket);
  // Joined by stop(), which every link gets before it goes.
  link->reader = std::thread([link = link.get(), idle] { link->read_replies(idle); });
  return link;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // Just the name asked for is lower-cased; stored names must be lower-case already. With repeated
  // headers the first one is returned.
  const std::string key = to_lower(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return std::nullopt;
}

HttpClient::HttpClient(std::string user_agent, HttpHelperOptions helper)
    : user_agent_(std::move(user_agent)),
      helper_(std::move(helper)),
      state_(std::make_unique<State>()) {}

// No send() may still be running. The call can last until the helper has ended, because stop()
// joins the thread that reaps it.
HttpClient::~HttpClient() {
  std::shared_ptr<Link> link;
  {
    std::lock_guard guard(state_->lock);
    link = std::move(state_->link);
  }
  if (link) link->stop();
}

std::optional<int> HttpClient::helper_pid() const {
  std::lock_guard guard(state_->lock);
  if (!state_->link) return std::nullopt;
  std::lock_guard link_guard(state_->link->lock);
  if (state_->link->ended) return std::nullopt;
  return state_->link->pid;
}

HttpResponse HttpClient::send(const HttpRequest& request) {
  const std::uint64_t id = state_->next_id++;
  const auto head = support::encode_request(request, user_agent_);
  std::shared_ptr<Link> link;
  auto p = std::make_shared<Pending>();
  // A helper that went (idle, or died) before the request was written is
  // replaced once; one written to is never asked twice.
  for (int attempt = 0;; ++attempt) {
    {
      // Held across the check, the start and the registration, so two threads cannot each start a
      // helper.
      std::lock_guard guard(state_->lock);
      bool usable = false;
      if (state_->link) {
        std::lock_guard link_guard(state_->link->lock);
        usable = !state_->link->ended;
        if (usable) {
          // Registered before the write: deliver() drops replies to unknown ids, and a pending
          // entry keeps the reader from ending the helper as idle.
          state_->link->pending[id] = p;
          state_->link->last_used = Clock::now();
        }
      }
      if (!usable) {
        if (state_->link) state_->link->stop();
        state_->link = start_helper(helper_.program, helper_.idle);
        std::lock_guard link_guard(state_->link->lock);
        state_->link->pending[id] = p;
      }
      // An own reference keeps this link alive if another thread replaces it in the meantime.
      link = state_->link;
    }
    if (link->write({{"id", id}, {"request", head}}, request.body)) break;
    {
      std::lock_guard guard(link->lock);
      link->pending.erase(id);
      link->ended = true;
    }
    ::shutdown(link->fd.get(), SHUT_RDWR);
    if (attempt == 1) throw HttpTransportError("the network helper took no request");
  }

  // The helper is given the time limit itself, so this later deadline catches a helper that hangs:
  // a total of 30 s gives 45 s here.
  const auto deadline = request.timeouts.total.count() > 0
                            ? Clock::now() + request.timeouts.total + HELPER_SLACK
                            : Clock::time_point::max();
  HttpResponse response;
  std::exception_ptr failure;
  bool abandoned = false;
  // Stops taking pieces but not the request: the flag frees a reader waiting for room, the cancel
  // frame tells the helper, and the loop goes on until a final frame or the helper's end.
  auto abandon = [&] {
    abandoned = true;
    {
      std::lock_guard guard(link->lock);
      p->abandoned = true;
      link->room.notify_all();
    }
    link->write({{"id", id}, {"cancel", true}});
  };
  while (true) {
    support::Frame frame;
    {
      std::unique_lock guard(link->lock);
      const auto ready = [&] { return !p->frames.empty() || p->ended; };
      if (!p->arrived.wait_until(guard, deadline, ready)) {
        // Killing the helper also fails the other requests that share it.
        if (!link->ended) ::kill(link->pid, SIGKILL);
        guard.unlock();
        if (failure) std::rethrow_exception(failure);
        throw HttpTransportError("the network helper did not answer in time", true);
      }
      // Queued frames come before `ended`, so a final frame that arrived just before the helper
      // went still counts as the reply.
      if (p->frames.empty()) {
        guard.unlock();
        if (failure) std::rethrow_exception(failure);
        throw HttpTransportError("the network helper ended during the request (" + *p->ended + ")",
                                 true);
      }
      frame = std::move(p->frames.front());
      p->frames.pop_front();
      p->bytes -= frame.bytes.size();
      link->room.notify_all();
    }
    const auto& h = frame.head;
    if (h.contains("error")) {
      if (failure) std::rethrow_exception(failure);
      throw HttpTransportError(h.value("error", std::string("the transfer failed")),
                               h.value("sent", true));
    }
    const bool done = h.contains("done");
    for (const char* member : {"done", "head"}) {
      if (h.contains(member)) support::decode_reply(h[member], response);
    }
    if (done) {
      if (failure) std::rethrow_exception(failure);
      if (abandoned) throw HttpTransportError("the transfer was stopped by its reader", true);
      if (!request.on_data) response.body = std::move(frame.bytes);
      return response;
    }
    if (abandoned) continue;
    try {
      // Callbacks run with no lock held. A piece for which the request has no callback counts as a
      // refusal and stops the transfer.
      const bool go_on = h.contains("head") ? (request.on_head && request.on_head(response))
                                            : (request.on_data && request.on_data(frame.bytes));
      if (!go_on) abandon();
    } catch (...) {
      // Kept until the request is over, then thrown in place of whatever outcome the helper
      // reports.
      failure = std::current_exception();
      abandon();
    }
  }
}

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, because a byte of 0x80 or more would otherwise give a negative table index. '/' is
  // 0x2F: 2 and 15 give "%2F".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

bool url_allowed(std::string_view url) {
  // Only the plain form: scheme://host[:port][/...], printable ASCII, no
  // user part. The helper checks again with curl's own parser.
  if (url.empty() || std::any_of(url.begin(), url.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f ||
               c == '\\';
      })) {
    return false;
  }
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = to_lower(url.substr(0, sep));
  if (scheme != "https" && scheme != "http") return false;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    port = host.substr(close + 1);
    // The brackets stay on, as scheme_and_host_allowed() compares with "[::1]".
    host = host.substr(0, close + 1);
    if (host.size() < 3 ||
        host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") !=
            std::string_view::npos) {
      return false;
    }
  } else {
    const auto colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon);
      host = host.substr(0, colon);
    }
    if (host.empty() || host.find_first_not_of(
                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") !=
                            std::string_view::npos) {
      return false;
    }
  }
  if (!port.empty()) {
    port.remove_prefix(1);  // the colon
    // At most five digits reach std::stoi, so it cannot overflow: 65535 passes, 70000 is refused,
    // and so is a colon with nothing after it.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(port)) > 65535) {
      return false;
    }
  }
  return scheme_and_host_allowed(scheme, host);
}

std::string user_agent(std::string_view version) {
  if (version.empty()) version = PEMBERLUX_BUILD_VERSION;
  return "pemberlux/" + std::string(version) + " (Linux)";
}

}  // namespace pemberlux::support
