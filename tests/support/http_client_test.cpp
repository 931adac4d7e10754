// The HTTP client against the test backend, and the backend's own wire
// behaviour that other suites rely on.
#include "agent/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "agent/support/unique_fd.h"
#include "tests/support/fake_clock.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_backend.h"

namespace pemberlux::testing {
namespace {

using nlohmann::json;
using support::HttpClient;
using support::HttpRequest;
using support::HttpTransportError;

// Each test gets its own backend with the default seed and a clock standing at 1767225600, which
// is 2026-01-01T00:00:00Z. Expected times in the tests are sums on that number, and time passes
// for the backend when a test advances clock_.
class HttpTest : public ::testing::Test {
 protected:
  HttpTest()
      : clock_(support::Instant(std::chrono::seconds(1767225600))),
        backend_(default_seed(), 0, clock_.get()) {}

  HttpRequest request(std::string method, const std::string& path, std::string body = "") {
    HttpRequest r;
    r.method = std::move(method);
    r.url = backend_.url() + path;
    r.body = std::move(body);
    // The apikey must stay the first header: tests swap or remove it through headers[0] and
    // headers.begin().
    r.headers = {{"apikey", backend_.anon_key()}, {"Content-Type", "application/json"}};
    // Short, so that tests of stalled replies end soon; a reply must come within 1.5 s unless a
    // test sets its own limit.
    r.timeouts.total = std::chrono::milliseconds(1500);
    return r;
  }
  // Sends and checks the status. A wrong status is reported but does not stop the test. An empty
  // body comes back as a null value, and a body that is not JSON as a discarded value rather than
  // an exception.
  json call(HttpRequest r, long expect_status) {
    const auto res = http_.send(r);
    EXPECT_EQ(res.status, expect_status) << r.method << " " << r.url << " -> " << res.body;
    return res.body.empty() ? json() : json::parse(res.body, nullptr, false);
  }
  json sign_in() {
    return call(request("POST", "/auth/v1/token?grant_type=password",
                        R"({"email":"dev@example.com","password":"correct horse"})"),
                200);
  }
  json refresh(const std::string& token, long status) {
    return call(request("POST", "/auth/v1/token?grant_type=refresh_token",
                        json{{"refresh_token", token}}.dump()),
                status);
  }
  HttpRequest as_user(HttpRequest r, const std::string& access_token) {
    // Added beside the apikey, not in its place: the two headers are checked separately, and r is
    // a copy, so the caller's request stays as it was.
    r.headers.emplace_back("Authorization", "Bearer " + access_token);
    return r;
  }

  // Declared before backend_, whose constructor is given this clock.
  TestClock clock_;
  TestBackend backend_;
  HttpClient http_{support::user_agent("9.9.9")};
};

// Answers the first request on a connection with 201; reads the second
// whole and closes without a byte (the reply lost once the request had
// arrived); answers anything after that with 201 again. Counts the requests
// that arrived whole.
class LosesTheSecondReply {
 public:
  LosesTheSecondReply() : listener_(4), fd_(listener_.fd.get()), port_(listener_.port) {
    thread_ = std::thread([this] { serve(); });
  }
  ~LosesTheSecondReply() {
    // serve() looks at the flag between connections, after at most 50 ms when idle. With a
    // connection still open, the join may also wait out the 2 s poll in read_request().
    stop_ = true;
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rest/v1/x"; }
  int requests() const { return requests_; }

 private:
  // One request, headers and Content-Length body; false when the peer left.
  static bool read_request(int c) {
    std::string data;
    char buf[4096];
    // npos means that the end of the headers has not been seen yet; afterwards this is the full
    // size of the request.
    size_t want = std::string::npos;
    while (want == std::string::npos || data.size() < want) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return false;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
      const auto end = data.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        const auto at = data.find("Content-Length: ");
        // The name, colon and space take 16 characters. With the blank line found at offset 150
        // and "Content-Length: 10", the request is whole at 150 + 4 + 10 = 164 bytes. Without the
        // header the body counts as empty.
        const size_t length = at == std::string::npos ? 0 : std::stoul(data.substr(at + 16));
        want = end + 4 + length;
      }
    }
    return true;
  }
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      while (read_request(c)) {
        // The count runs across connections, so it is the second whole request overall that gets
        // no answer. Leaving the loop closes its connection, and the third request arrives on a
        // new one.
        if (++requests_ == 2) break;
        const std::string reply = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would
        // end the whole test program.
        if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
      }
      ::close(c);
    }
  }

  // Owns the socket whose number fd_ repeats. The destructor joins the thread before the members
  // go, so serve() does not poll a closed descriptor.
  LoopbackListener listener_;
  int fd_;
  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Both modes meet the same lost reply on a kept connection. Without send_once the client repeats
// the POST and the server sees it twice; with it the caller gets an error instead and can decide
// for itself.
TEST(HttpSendOnce, ABodyThatReachedTheServerIsNeverSentThereAgain) {
  for (const bool once : {false, true}) {
    SCOPED_TRACE(once ? "send once" : "as curl does on its own");
    LosesTheSecondReply server;
    HttpClient http(support::user_agent({}));
    HttpRequest r;
    r.method = "POST";
    r.url = server.url();
    r.body = R"([{"n": 1}])";
    r.send_once = once;
    r.timeouts.total = std::chrono::milliseconds(3000);
    EXPECT_EQ(http.send(r).status, 201);  // the connection is kept for the next
    if (!once) {
      // The dead connection's request goes out again on a fresh one.
      EXPECT_EQ(http.send(r).status, 201);
      // The first request, the one whose reply was lost, and its repeat.
      EXPECT_EQ(server.requests(), 3);
      continue;
    }
    try {
      http.send(r);
      ADD_FAILURE() << "a reply came";
    } catch (const HttpTransportError& e) {
      // The server had read the whole body, so the error must say that the request may have taken
      // effect.
      EXPECT_TRUE(e.request_sent()) << e.what();
      EXPECT_EQ(std::string(e.what()), "the connection dropped before a reply came");
    }
    EXPECT_EQ(server.requests(), 2);
  }
}

// A refused connection means the server saw nothing, so a repeat cannot store rows twice. A
// stalled reply leaves that open, and request_sent() is what tells the two apart.
TEST_F(HttpTest, TransportFailuresSayWhetherTheRequestLeft) {
  HttpRequest refused;
  refused.method = "POST";
  refused.url = "http://127.0.0.1:9/rest/v1/sessions";  // discard: nothing listens
  refused.body = "[]";
  try {
    http_.send(refused);
    ADD_FAILURE() << "a reply came";
  } catch (const HttpTransportError& e) {
    EXPECT_FALSE(e.request_sent()) << e.what();
  }
  backend_.add_fault("POST", "/rest/v1/sessions", Fault::stalled());
  try {
    http_.send(request("POST", "/rest/v1/sessions", "[]"));
    ADD_FAILURE() << "a reply came";
  } catch (const HttpTransportError& e) {
    EXPECT_TRUE(e.request_sent()) << e.what();
  }
  backend_.release_stalls();
}

TEST_F(HttpTest, ManyRequestsShareOneConnection) {
  for (int i = 0; i < 50; ++i) call(request("GET", "/nothing"), 404);
  EXPECT_EQ(backend_.count("GET", "/nothing"), 50u);
  // All 50 replies came over one kept connection, even though each was a 404.
  EXPECT_EQ(backend_.connection_count(), 1u);
  const auto r = backend_.requests().front();
  EXPECT_EQ(r.header("user-agent"), "pemberlux/9.9.9 (Linux)");
  EXPECT_EQ(r.header("Expect"), std::nullopt);
}

// Four different causes end in the same exception type: a closed connection, a time-out, a scheme
// the client does not take and a failed TLS handshake.
TEST_F(HttpTest, TransportFailuresThrow) {
  backend_.add_fault("GET", "/a", Fault::closed());
  EXPECT_THROW(http_.send(request("GET", "/a")), HttpTransportError);
  backend_.add_fault("GET", "/b", Fault::stalled());
  EXPECT_THROW(http_.send(request("GET", "/b")), HttpTransportError);
  backend_.release_stalls();
  auto r = request("GET", "/");
  r.url = "ftp://127.0.0.1/";
  EXPECT_THROW(http_.send(r), HttpTransportError);
  r.url = backend_.url().replace(0, 4, "https");  // a TLS hello to a plain HTTP port
  EXPECT_THROW(http_.send(r), HttpTransportError);
}

// An error status is still a reply: send() returns it with its body and headers and does not
// throw.
TEST_F(HttpTest, ScriptedStatusesAndBodiesAreReplies) {
  // The empty method matches the POST below, and the final 1 limits the fault to one request.
  backend_.add_fault("", "/x", Fault::with_status(418, "teapot", "text/plain"), 1);
  const auto res = http_.send(request("POST", "/x", "{}"));
  EXPECT_EQ(res.status, 418);
  EXPECT_EQ(res.body, "teapot");
  EXPECT_EQ(res.header("Content-Type"), "text/plain");
  EXPECT_EQ(http_.send(request("POST", "/x", "{}")).status, 404);  // used up
}

TEST_F(HttpTest, StreamedBodiesAndStaticFiles) {
  backend_.serve_file("/latest.json", R"({"version":"9.9.9"})", "application/json");
  std::string got;
  auto r = request("GET", "/latest.json");
  // Returning true lets the transfer go on. The body may come in several pieces, so they are
  // joined before the comparison.
  r.on_data = [&](std::string_view piece) {
    got.append(piece);
    return true;
  };
  EXPECT_EQ(http_.send(r).status, 200);
  EXPECT_EQ(got, R"({"version":"9.9.9"})");
}

// The head comes before the first body byte, so a caller can refuse an error
// reply before any of its body reaches a file.
TEST_F(HttpTest, HeadBeforeTheBody) {
  backend_.serve_file("/latest.json", R"({"version":"9.9.9"})", "application/json");
  // Given no count, so it still answers when the second /gone case asks.
  backend_.add_fault("GET", "/gone", Fault::with_status(410, "gone for good", "text/plain"));
  struct Case {
    std::string path;
    // What on_head returns: false ends the transfer before on_data is called.
    bool accept;
    long status;
    std::string streamed;
  };
  const Case cases[] = {
      {"/latest.json", true, 200, R"({"version":"9.9.9"})"},
      {"/gone", true, 410, "gone for good"},
      {"/gone", false, 410, ""},  // refused: aborted, nothing streamed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> events;
    auto r = request("GET", c.path);
    r.on_head = [&](const support::HttpResponse& head) {
      events.push_back("head " + std::to_string(head.status) + " " +
                       head.header("content-type").value_or("?"));
      return c.accept;
    };
    std::string streamed;
    r.on_data = [&](std::string_view piece) {
      events.push_back("data");
      streamed.append(piece);
      return true;
    };
    if (c.accept) {
      EXPECT_EQ(http_.send(r).status, c.status);
    } else {
      // A refusal by on_head comes out of send() as a transport error, although the server did
      // answer.
      EXPECT_THROW(http_.send(r), HttpTransportError);
    }
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events[0].starts_with("head " + std::to_string(c.status) + " "));
    // The head must be reported once and not again for later pieces of the body.
    EXPECT_EQ(std::count(events.begin(), events.end(), events[0]), 1);
    EXPECT_EQ(streamed, c.streamed);
  }

  // The caller's own exception comes out of send() unchanged.
  auto r = request("GET", "/latest.json");
  r.on_head = [](const support::HttpResponse& head) -> bool {
    throw std::runtime_error("refused " + std::to_string(head.status));
  };
  // The transport error has its own handler so that a callback exception wrapped by send() shows
  // up as a failure and not as the expected one.
  try {
    http_.send(r);
    ADD_FAILURE() << "no exception";
  } catch (const HttpTransportError& e) {
    ADD_FAILURE() << "transport error instead: " << e.what();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "refused 200");
  }
}

// The transfers run in the network helper process: it comes with the first
// request, goes once idle, and a helper that dies or hangs fails only the
// requests it held.
class HttpHelperTest : public HttpTest {
 protected:
  // A loopback port that takes connections (the kernel's backlog) and never
  // answers: a request to it waits until its time-out.
  struct SilentServer {
    std::string url() const {
      return "http://127.0.0.1:" + std::to_string(listener.port) + "/slow";
    }
    LoopbackListener listener{4};
  };
  // Waits until the helper holds a connection to `server`.
  static void wait_connected(const SilentServer& server) {
    // Up to 500 rounds of 10 ms, about 5 s. If no connection shows up it returns all the same, and
    // the checks in the test have to notice.
    for (int i = 0; i < 500; ++i) {
      if (slurp("/proc/net/tcp").find(port_hex(server.listener.port) + " 0100007F") !=
          std::string::npos) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  static std::string port_hex(int port) {
    char text[8];
    // Four upper-case digits with leading zeros, as the kernel's table has them: port 80 gives
    // "0050".
    std::snprintf(text, sizeof text, "%04X", port);
    return text;
  }
  // Signal 0 checks that the process exists without sending anything. One that has ended but is
  // not yet reaped still counts as running, so ends_within() waits for the reaping too.
  static bool running(int pid) { return ::kill(pid, 0) == 0; }
  static bool ends_within(int pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (running(pid)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // The status or the error of a request sent on a thread of its own; the
  // text is read once `done` holds.
  struct Outcome {
    std::string text;
    // Atomic because the test may look while the thread runs. It is set after text is complete, so
    // seeing it true makes text readable.
    std::atomic<bool> done{false};
  };
  // The request moves into the thread, but http and outcome are taken by reference. Both must
  // outlive the thread, so a test joins it before they leave scope.
  std::thread send_aside(HttpClient& http, HttpRequest r, Outcome& outcome) {
    return std::thread([&http, r = std::move(r), &outcome] {
      try {
        outcome.text = std::to_string(http.send(r).status);
      } catch (const HttpTransportError& e) {
        // The prefix keeps request_sent() in the text, so one comparison checks both the flag and
        // the message.
        outcome.text = std::string(e.request_sent() ? "sent: " : "not sent: ") + e.what();
      }
      outcome.done = true;
    });
  }
};

// With an idle limit of 300 ms the helper's whole life fits in one test: none at first, one shared
// by two requests, none after the pause, then a new one.
TEST_F(HttpHelperTest, ComesWithTheFirstRequestAndGoesWhenIdle) {
  HttpClient http(support::user_agent({}), {.idle = std::chrono::milliseconds(300)});
  EXPECT_EQ(http.helper_pid(), std::nullopt);
  EXPECT_EQ(http.send(request("GET", "/nothing")).status, 404);
  const auto first = http.helper_pid();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(http.send(request("GET", "/nothing")).status, 404);
  EXPECT_EQ(http.helper_pid(), first);  // one helper for a series
  // The limit is far above the 300 ms, so a slow machine does not fail the test.
  EXPECT_TRUE(ends_within(*first, std::chrono::seconds(5)));
  EXPECT_EQ(http.helper_pid(), std::nullopt);
  // The next request starts another.
  EXPECT_EQ(http.send(request("GET", "/nothing")).status, 404);
  EXPECT_NE(http.helper_pid(), first);
  EXPECT_EQ(backend_.count("GET", "/nothing"), 3u);
}

TEST_F(HttpHelperTest, AStalledRequestHoldsNoOther) {
  SilentServer silent;
  Outcome slow;
  auto r = request("GET", "/slow");
  r.url = silent.url();
  // Twice the usual 1.5 s, so that the five quick requests below can finish while this one still
  // waits.
  r.timeouts.total = std::chrono::seconds(3);
  std::thread aside = send_aside(http_, r, slow);
  // Without this the quick requests could run before the slow one has reached the helper, and the
  // test would show nothing.
  wait_connected(silent);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(http_.send(request("GET", "/nothing")).status, 404);
  // This is the actual proof: had the others queued behind the slow request, it would have ended
  // before they were answered.
  EXPECT_FALSE(slow.done);  // still waiting
  aside.join();
  EXPECT_TRUE(slow.text.starts_with("sent: ")) << slow.text;  // its own time-out
}

TEST_F(HttpHelperTest, AHelperThatDiesFailsWhatItHeldAndIsReplaced) {
  SilentServer silent;
  Outcome outcome;
  auto r = request("POST", "/slow", "[]");
  r.url = silent.url();
  // Long enough that the helper's death, and not a time-out, is what ends the request.
  r.timeouts.total = std::chrono::seconds(20);
  std::thread aside = send_aside(http_, r, outcome);
  wait_connected(silent);
  const auto pid = http_.helper_pid();
  ASSERT_TRUE(pid.has_value());
  ::kill(*pid, SIGKILL);
  aside.join();
  // The insert may have reached the server: the caller is told so.
  EXPECT_EQ(outcome.text, "sent: the network helper ended during the request (killed by SIGKILL)");
  // The failure belongs to the request the helper held; the same client starts a new helper for
  // the next one.
  EXPECT_EQ(http_.send(request("GET", "/nothing")).status, 404);
  EXPECT_NE(http_.helper_pid(), pid);
}

TEST_F(HttpHelperTest, AMissingHelperIsSaidPlainly) {
  HttpClient http(support::user_agent({}), {.program = "/nonexistent/pemberlux-net"});
  try {
    http.send(request("GET", "/nothing"));
    ADD_FAILURE() << "a reply came";
  } catch (const HttpTransportError& e) {
    // The request cannot have left when no helper ran, so the caller may repeat it without storing
    // anything twice.
    EXPECT_FALSE(e.request_sent());
    EXPECT_EQ(std::string(e.what()),
              "cannot start the network helper /nonexistent/pemberlux-net: No such file or "
              "directory");
  }
  EXPECT_EQ(backend_.count("GET", "/nothing"), 0u);
}

// https is allowed to any host, plain http only to this machine. The scheme may be in capitals,
// and a URL may stop after the host or go straight to a query.
TEST(UrlPolicy, HttpsOrLoopback) {
  for (const char* ok : {"https://example.com/a.tar.gz", "http://127.0.0.1:8080/x",
                         "http://localhost/x", "http://[::1]:9/x", "HTTPS://example.com/x",
                         "https://example.com", "http://127.0.0.1?x=1"}) {
    EXPECT_TRUE(support::url_allowed(ok)) << ok;
  }
  // Several of these merely contain a loopback name: as the start of a longer host, in the path,
  // or before an @, where it is user information and the real host follows. The rest are
  // malformed, such as a missing host, an unclosed bracket, an empty port or port 99999, which is
  // above 65535.
  for (const char* bad :
       {"http://example.com/x", "http://127.0.0.1.evil.net/x", "http://localhost.evil.net/x",
        "http://user@evil.net/127.0.0.1", "ftp://example.com/x", "file:///etc/passwd", "not a url",
        "", "http://127.0.0.1\\@evil.net/", "http://localhost:80@evil.net/", "https:///x",
        "https://[::1/x", "https://example.com:99999/", "https://example.com:/",
        "https://exa mple.com/", "http://[::2]/x"}) {
    EXPECT_FALSE(support::url_allowed(bad)) << bad;
  }
}

// Letters, digits and - . _ ~ stay; other bytes become % and two capital hex digits. A space is
// %20, not +, and a literal + is encoded as well.
TEST(UrlEncode, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(support::url_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(support::url_encode("a b&c,d(e)'f\"+=%"), "a%20b%26c%2Cd%28e%29%27f%22%2B%3D%25");
  // Encoding works on bytes, not characters: this letter is the two bytes C3 A9 in UTF-8.
  EXPECT_EQ(support::url_encode("é"), "%C3%A9");
}

TEST_F(HttpTest, AuthNeedsTheApiKey) {
  auto r = request("POST", "/auth/v1/token?grant_type=password", "{}");
  // Removes the apikey, which request() puts first; the wrong key is then added at the end.
  r.headers.erase(r.headers.begin());
  EXPECT_EQ(call(r, 401)["message"], "No API key found in request");
  r.headers.emplace_back("apikey", "wrong");
  EXPECT_EQ(call(r, 401)["message"], "Invalid API key");
}

TEST_F(HttpTest, PasswordGrantGivesASignedSession) {
  const json s = sign_in();
  EXPECT_EQ(s["token_type"], "bearer");
  EXPECT_EQ(s["expires_in"], 3600);
  // The expiry is counted from the fake clock: one hour after 1767225600 is 1767229200.
  EXPECT_EQ(s["expires_at"], 1767225600 + 3600);
  EXPECT_EQ(s["user"]["id"], "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e");
  EXPECT_EQ(s["user"]["email"], "dev@example.com");
  const json user = call(as_user(request("GET", "/auth/v1/user"), s["access_token"]), 200);
  EXPECT_EQ(user["id"], s["user"]["id"]);

  const json bad = call(request("POST", "/auth/v1/token?grant_type=password",
                                R"({"email":"dev@example.com","password":"nope"})"),
                        400);
  // The outer parentheses keep the commas inside the braces from being read as separators of macro
  // arguments.
  EXPECT_EQ(bad, (json{{"code", 400},
                       {"error_code", "invalid_credentials"},
                       {"msg", "Invalid login credentials"}}));
}

// Follows one family of tokens, s0 to s1 to s2. The clock stands still at first, so a repeated s0
// counts as a client that missed its reply and gets s1 again. Once s0 is old, using it ends the
// family.
TEST_F(HttpTest, RefreshTokensRotateOnceAndReuseRevokesTheFamily) {
  const json s0 = sign_in();
  const json s1 = refresh(s0["refresh_token"], 200);
  EXPECT_NE(s1["refresh_token"], s0["refresh_token"]);
  // The parent of the active token gives the active one again.
  EXPECT_EQ(refresh(s0["refresh_token"], 200)["refresh_token"], s1["refresh_token"]);
  const json s2 = refresh(s1["refresh_token"], 200);
  // s0 is now two generations back and past the reuse window: an attack.
  clock_->advance(std::chrono::seconds(11));
  EXPECT_EQ(refresh(s0["refresh_token"], 400),
            (json{{"code", 400},
                  {"error_code", "refresh_token_already_used"},
                  {"msg", "Invalid Refresh Token: Already Used"}}));
  // s2 was the current token and had not been used, so its refusal shows that the reuse of s0
  // revoked the whole family.
  EXPECT_EQ(refresh(s2["refresh_token"], 400)["error_code"], "refresh_token_already_used");
  // Unknown is unknown, whatever its length or format.
  for (const char* unknown : {"abcdefghij12", "unknown", "no-such-token-1", "not a token"}) {
    EXPECT_EQ(refresh(unknown, 400),
              (json{{"code", 400},
                    {"error_code", "refresh_token_not_found"},
                    {"msg", "Invalid Refresh Token: Refresh Token Not Found"}}))
        << unknown;
  }
}

TEST_F(HttpTest, OlderTokensAreHonouredWithinTheReuseWindowOnly) {
  json strict_seed = default_seed();
  // An interval of zero seconds gives an old token no grace, so one second is already too late.
  strict_seed["refresh_token_reuse_interval_seconds"] = 0;
  // Runs on the same clock as backend_, so one advance() moves time for both.
  TestBackend strict(strict_seed, 0, clock_.get());
  struct Case {
    TestBackend* backend;
    std::chrono::seconds after;
    long status;
  };
  // With the default seed 9 s is still inside the window and 11 s is outside.
  for (const Case c : {Case{&backend_, std::chrono::seconds(9), 200},
                       Case{&backend_, std::chrono::seconds(11), 400},
                       Case{&strict, std::chrono::seconds(1), 400}}) {
    SCOPED_TRACE(c.after.count());
    // Points a request at the case's backend: the address of backend_ is cut off the front, the
    // path is kept, and the apikey in headers[0] is replaced by that backend's own.
    auto on = [&](HttpRequest r) {
      r.url = c.backend->url() + r.url.substr(backend_.url().size());
      r.headers[0].second = c.backend->anon_key();
      return r;
    };
    auto swap = [&](const json& token, long status) {
      return call(on(request("POST", "/auth/v1/token?grant_type=refresh_token",
                             json{{"refresh_token", token}}.dump())),
                  status);
    };
    const json s0 = call(on(request("POST", "/auth/v1/token?grant_type=password",
                                    R"({"email":"dev@example.com","password":"correct horse"})")),
                         200);
    const json s1 = swap(s0["refresh_token"], 200);
    // Makes s0 two generations old. Without this step s0 would be the parent of the active token,
    // a different rule from the one tested here.
    swap(s1["refresh_token"], 200);
    clock_->advance(c.after);
    const json again = swap(s0["refresh_token"], c.status);
    if (c.status == 400) {
      EXPECT_EQ(again["error_code"], "refresh_token_already_used");
    }
  }
}

// Each way of ending a session has its own error code, so a client can tell a sign-out from an
// expiry or a ban. Every case adds its own user, which keeps one ending from affecting the next.
TEST_F(HttpTest, SessionsEndTheWaysTheAuthServiceEndsThem) {
  struct Case {
    const char* name;
    std::function<void(TestBackend&, const std::string& user)> end;
    const char* code;
  };
  const Case cases[] = {
      {"signed out",
       [](TestBackend& b, const std::string& u) { b.end_sessions(u, SessionEnd::signed_out); },
       "refresh_token_not_found"},
      {"time-boxed",
       [](TestBackend& b, const std::string& u) { b.end_sessions(u, SessionEnd::expired); },
       "session_expired"},
      {"session row gone",
       [](TestBackend& b, const std::string& u) { b.end_sessions(u, SessionEnd::orphaned); },
       "session_not_found"},
      {"banned", [](TestBackend& b, const std::string& u) { b.ban_user(u); }, "user_banned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = std::string(c.name) + "@example.com";
    const std::string user = backend_.add_user(email, "pw");
    const json s = call(request("POST", "/auth/v1/token?grant_type=password",
                                json{{"email", email}, {"password", "pw"}}.dump()),
                        200);
    c.end(backend_, user);
    EXPECT_EQ(refresh(s["refresh_token"], 400)["error_code"], c.code);
  }
  // An empty token is refused as a malformed request, in the error and error_description form and
  // not with an error_code.
  EXPECT_EQ(refresh("", 400),
            (json{{"error", "invalid_request"}, {"error_description", "refresh_token required"}}));
}

// One session has two limits: 86400 s, or 24 hours, in total and 7200 s, or 2 hours, without a
// refresh.
TEST_F(HttpTest, SessionTimeLimitsFollowTheClock) {
  json seed = default_seed();
  seed["session_timebox_seconds"] = 86400;
  seed["session_inactivity_timeout_seconds"] = 7200;
  TestBackend limited(seed, 0, clock_.get());
  auto on = [&](HttpRequest r) {
    r.url = limited.url() + r.url.substr(backend_.url().size());
    r.headers[0].second = limited.anon_key();
    return r;
  };
  auto swap = [&](const json& token, long status) {
    return call(on(request("POST", "/auth/v1/token?grant_type=refresh_token",
                           json{{"refresh_token", token}}.dump())),
                status);
  };
  json s = call(on(request("POST", "/auth/v1/token?grant_type=password",
                           R"({"email":"dev@example.com","password":"correct horse"})")),
                200);
  // Twenty refreshes an hour apart stay under the 2-hour limit each time and reach 20 hours in
  // total, short of 24. The newest token is carried along in s.
  for (int i = 0; i < 20; ++i) {  // active every hour: alive for a day
    clock_->advance(std::chrono::hours(1));
    s = swap(s["refresh_token"], 200);
  }
  // Now 25 hours since the sign-in and 5 since the last refresh, so both limits are past.
  clock_->advance(std::chrono::hours(5));
  EXPECT_EQ(swap(s["refresh_token"], 400)["msg"], "Invalid Refresh Token: Session Expired");
}

// The payload of a JWT, read without checking it.
json jwt_claims(const std::string& token) {
  // Takes what lies between the first and the second dot: for "aa.bbb.cc" the part starts at 3 and
  // is 3 characters long.
  const auto from = token.find('.') + 1;
  std::string part = token.substr(from, token.find('.', from) - from);
  std::string bytes;
  unsigned bits = 0;
  int count = 0;
  // Each character adds 6 bits, and a byte is taken from the top as soon as 8 are there. "eyJ" has
  // the values 30, 50 and 9: after two characters 12 bits give 0x7B, the opening brace, and 4
  // remain; the third makes 10 and gives 0x22, the quote.
  for (char c : part) {
    const auto at =
        std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
            .find(c);
    if (at == std::string_view::npos) break;
    // Old bits run off the top of the unsigned value, which does no harm because only the lowest
    // count bits are still needed.
    bits = (bits << 6) | static_cast<unsigned>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xff);
    }
  }
  // Throws when the text is not JSON, so a broken token fails the test here.
  return json::parse(bytes);
}

// What the service signs into a user's token, before and after a refresh:
// the session and its sign-in stay, the issue time moves.
TEST_F(HttpTest, AccessTokensCarryTheClaimsOfTheService) {
  const json s = sign_in();
  json first = jwt_claims(s["access_token"]);  // not const: a missing claim reads as null
  EXPECT_EQ(first["iss"], backend_.url() + "/auth/v1");
  EXPECT_EQ(first["sub"], "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e");
  EXPECT_EQ(first["aud"], "authenticated");
  EXPECT_EQ(first["role"], "authenticated");
  EXPECT_EQ(first["email"], "dev@example.com");
  EXPECT_EQ(first["aal"], "aal1");
  EXPECT_EQ(first["amr"], json::parse(R"([{"method":"password","timestamp":1767225600}])"));
  EXPECT_EQ(first["is_anonymous"], false);
  EXPECT_EQ(first["iat"], 1767225600);
  EXPECT_EQ(first["exp"], 1767225600 + 3600);
  ASSERT_TRUE(first["session_id"].is_string());
  // The length of a UUID in text: 32 hex digits and 4 hyphens.
  EXPECT_EQ(first["session_id"].get<std::string>().size(), 36u);

  clock_->advance(std::chrono::seconds(60));
  json later = jwt_claims(refresh(s["refresh_token"], 200)["access_token"]);
  EXPECT_EQ(later["session_id"], first["session_id"]);
  // The sign-in time inside amr stays at 1767225600 although the new token was issued 60 s later.
  EXPECT_EQ(later["amr"], first["amr"]);
  EXPECT_EQ(later["iat"], 1767225660);
}

TEST_F(HttpTest, AuthErrorsComeInTheFormatTheClientAsksFor) {
  auto r = request("POST", "/auth/v1/token?grant_type=password",
                   R"({"email":"dev@example.com","password":"nope"})");
  // With this header the reply has a textual code and a message. Without it the same failure gives
  // a numeric code, error_code and msg, as the password test above expects.
  r.headers.emplace_back("X-Supabase-Api-Version", "2024-01-01");
  const auto res = http_.send(r);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(json::parse(res.body),
            (json{{"code", "invalid_credentials"}, {"message", "Invalid login credentials"}}));
}

TEST_F(HttpTest, UserEndpointRefusesBadSignaturesAndEndedSessions) {
  const json s = sign_in();
  const std::string token = s["access_token"];
  // Keeps header and payload with their final dot and replaces the signature, so the claims are
  // still well formed and just the signature check can refuse them.
  const std::string forged = token.substr(0, token.rfind('.') + 1) + "AAAA";
  EXPECT_EQ(call(as_user(request("GET", "/auth/v1/user"), forged), 403)["error_code"], "bad_jwt");
  EXPECT_EQ(call(request("GET", "/auth/v1/user"), 401)["error_code"], "no_authorization");
  call(as_user(request("POST", "/auth/v1/logout"), token), 204);
  // The token is still correctly signed and not expired, as the clock has not moved. It is refused
  // because logout ended its session.
  EXPECT_EQ(call(as_user(request("GET", "/auth/v1/user"), token), 403)["error_code"],
            "session_not_found");
  EXPECT_EQ(call(as_user(request("POST", "/auth/v1/logout"), token), 403)["error_code"],
            "session_not_found");
}

TEST_F(HttpTest, PublishableKeyServesAsTheAnonKey) {
  auto r = request("POST", "/auth/v1/token?grant_type=password",
                   R"({"email":"dev@example.com","password":"correct horse"})");
  r.headers[0].second = backend_.publishable_key();
  EXPECT_EQ(backend_.publishable_key().rfind("sb_publishable_", 0), 0u);
  const std::string token = call(r, 200)["access_token"];
  // The publishable key as the bearer names no user, so the query works but returns no rows. With
  // a user's token as the bearer the same apikey gives that user's one project.
  auto anon = as_user(request("GET", "/rest/v1/projects?select=id"), backend_.publishable_key());
  anon.headers[0].second = backend_.publishable_key();
  EXPECT_EQ(call(anon, 200), json::array());
  auto mine = as_user(request("GET", "/rest/v1/projects?select=id"), token);
  mine.headers[0].second = backend_.publishable_key();
  EXPECT_EQ(call(mine, 200).size(), 1u);
}

// An insert whose reply is lost or late has still happened. The client gets an exception both
// times while the row count rises, so repeating such a request without a check would store the row
// twice.
TEST_F(HttpTest, LostAndSlowRepliesStillStoreTheRows) {
  const std::string token = sign_in()["access_token"];
  auto insert = as_user(request("POST", "/rest/v1/insights",
                                R"({"user_id":"6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e",)"
                                R"("type":"deep_work","content":"x"})"),
                        token);
  backend_.add_fault("POST", "/rest/v1/insights", Fault::stored_then_closed(), 1);
  EXPECT_THROW(http_.send(insert), HttpTransportError);
  EXPECT_EQ(backend_.rows("insights").size(), 1u);
  // The reply is held for 3000 ms, twice what the request allows, so the client gives up after the
  // row is stored.
  backend_.add_fault("POST", "/rest/v1/insights",
                     Fault::stored_then_slow(std::chrono::milliseconds(3000)), 1);
  EXPECT_THROW(http_.send(insert), HttpTransportError);  // past the client's 1.5 s
  EXPECT_EQ(backend_.rows("insights").size(), 2u);
  // A script per request: the first passes, the second is refused.
  backend_.add_fault("POST", "/rest/v1/insights", Fault::pass(), 1);
  backend_.add_fault("POST", "/rest/v1/insights", Fault::with_status(503, "{}"), 1);
  EXPECT_EQ(http_.send(insert).status, 201);
  EXPECT_EQ(http_.send(insert).status, 503);
  // The passed request added the third row; the one answered with 503 stored nothing.
  EXPECT_EQ(backend_.rows("insights").size(), 3u);
}

TEST_F(HttpTest, SeedRowsAreTypedAndChecked) {
  // The ids here are not UUIDs, and a bad seed row throws at once instead of showing up later as
  // an odd reply.
  EXPECT_THROW(backend_.add_row("projects", {{"id", "p9"}, {"user_id", "u"}, {"name", "x"}}),
               std::invalid_argument);
  backend_.add_row("projects",
                   {{"user_id", "6F1C2D3E-4A5B-4C6D-8E7F-901A2B3C4D5E"}, {"name", "web"}});
  const json row = backend_.rows("projects").back();
  // An id given in capitals is stored in small letters, so it compares equal to the id in the
  // user's token.
  EXPECT_EQ(row["user_id"], "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e");
  EXPECT_EQ(row["is_billable"], true);
  EXPECT_EQ(row["id"].get<std::string>().size(), 36u);
  // Columns left out get defaults, and this one comes from the fake clock and not from the
  // machine's time.
  EXPECT_EQ(row["created_at"], "2026-01-01T00:00:00+00:00");
}

TEST_F(HttpTest, LogoutRevokesTheSession) {
  const json s = sign_in();
  auto r = as_user(request("POST", "/auth/v1/logout"), s["access_token"]);
  EXPECT_EQ(http_.send(r).status, 204);
  // The check is inside the helper: a refresh after logout has to give 400.
  refresh(s["refresh_token"], 400);
}

TEST_F(HttpTest, TablesFollowRowLevelSecurity) {
  const std::string other = backend_.add_user("other@example.com", "pw2");
  // The other user's project is also called "api", so the name filter would match both rows and
  // ownership alone decides what comes back.
  backend_.add_row(
      "projects",
      {{"id", "d9000000-0000-4000-a000-000000000009"}, {"user_id", other}, {"name", "api"}});
  const json s = sign_in();
  const std::string token = s["access_token"];

  // The %20 in the select list is a space after the comma, which the backend has to tolerate.
  const json mine =
      call(as_user(request("GET", "/rest/v1/projects?select=id,%20is_billable&name=eq.api&limit=1"),
                   token),
           200);
  EXPECT_EQ(mine,
            json::parse(R"([{"id":"d1000000-0000-4000-a000-000000000001","is_billable":true}])"));
  const json anon = call(request("GET", "/rest/v1/projects?select=id&name=eq.api"), 200);
  // Without a user the rows are filtered away: the answer is 200 with an empty list and not an
  // error.
  EXPECT_EQ(anon, json::array());

  const std::string row =
      R"({"user_id":"6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e","type":"deep_work","content":"x"})";
  auto insert = [&](const std::string& body) {
    auto r = as_user(request("POST", "/rest/v1/insights", body), token);
    // Asks for no rows in the reply, so call() sees an empty body and returns the null value
    // compared below.
    r.headers.emplace_back("Prefer", "return=minimal");
    return r;
  };
  EXPECT_EQ(call(insert("[" + row + "]"), 201), json());
  EXPECT_EQ(backend_.rows("insights").size(), 1u);
  // Inserting a row for another user is refused with Postgres's code for insufficient privilege.
  EXPECT_EQ(
      call(insert(R"([{"user_id":")" + other + R"(","type":"t","content":"x"}])"), 403)["code"],
      "42501");
  EXPECT_EQ(
      call(insert(R"([{"user_id":"6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e","kind":"t"}])"), 400),
      (json{{"code", "PGRST204"},
            {"details", nullptr},
            {"hint", nullptr},
            {"message", "Could not find the 'kind' column of 'insights' in the schema cache"}}));
  // The two rows of this batch have different sets of columns, which is refused for the batch as a
  // whole.
  EXPECT_EQ(call(insert("[" + row + R"(,{"user_id":"6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e"}])"),
                 400)["code"],
            "PGRST102");
  EXPECT_EQ(backend_.rows("insights").size(), 1u);  // a refused batch stores nothing

  // The access token lasts 3600 s, so after two hours the insert that worked before gets 401.
  clock_->advance(std::chrono::hours(2));
  EXPECT_EQ(call(insert("[" + row + "]"), 401), (json{{"code", "PGRST303"},
                                                      {"details", nullptr},
                                                      {"hint", nullptr},
                                                      {"message", "JWT expired"}}));
}

// Three steps on one request: without a version header it is refused as invalid, with it it is
// answered, and with a wrong key it fails authentication.
TEST_F(HttpTest, MessagesApiChecksKeyAndVersion) {
  auto r = request(
      "POST", "/v1/messages",
      R"({"model":"claude-sonnet-4-6","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})");
  // Replaces the whole list, because this endpoint reads the key from x-api-key. The key comes
  // first again, so the last step can swap it through headers[0].
  r.headers = {{"x-api-key", backend_.api_key()}, {"Content-Type", "application/json"}};
  EXPECT_EQ(call(r, 400)["error"]["type"], "invalid_request_error");
  r.headers.emplace_back("anthropic-version", "2023-06-01");
  const json ok = call(r, 200);
  EXPECT_EQ(ok["type"], "message");
  EXPECT_EQ(ok["content"][0]["type"], "text");
  r.headers[0].second = "wrong";
  EXPECT_EQ(call(r, 401)["error"],
            json::parse(R"({"type":"authentication_error","message":"invalid x-api-key"})"));
}

TEST_F(HttpTest, FunctionRepliesAreScriptedPerType) {
  const std::string token = sign_in()["access_token"];
  backend_.script_insight("weekly_summary", 200, R"({"insight":"You coded 3 hours."})");
  auto r = as_user(
      request("POST", "/functions/v1/generate-insight", R"({"type":"weekly_summary"})"), token);
  EXPECT_EQ(call(r, 200)["insight"], "You coded 3 hours.");
  r.body = R"({"type":"peak_hour"})";
  // No reply was scripted for this type, so the backend says it skipped the insight; the status is
  // still 200.
  EXPECT_EQ(call(r, 200)["skipped"], "not_enough_data");
}

}  // namespace
}  // namespace pemberlux::testing
