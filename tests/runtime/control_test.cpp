#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "agent/runtime/control.h"
#include "agent/support/unique_fd.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace pemberlux::runtime {
namespace {

using support::ordered_json;
using support::UniqueFd;
using testing::HomeTest;

class InstanceLockTest : public HomeTest {};

TEST_F(InstanceLockTest, SecondInstanceIsRefusedAndToldWhoHoldsIt) {
  auto first = InstanceLock::acquire(testing::home_data());
  ASSERT_TRUE(first);
  std::optional<long> holder;
  EXPECT_FALSE(InstanceLock::acquire(testing::home_data(), &holder));
  EXPECT_EQ(holder, ::getpid());
  first.reset();
  EXPECT_TRUE(InstanceLock::acquire(testing::home_data()));
}

TEST_F(InstanceLockTest, MovedLockIsHeldUntilItsLastOwnerGoes) {
  auto first = InstanceLock::acquire(testing::home_data());
  ASSERT_TRUE(first);
  std::optional<InstanceLock> second(std::move(*first));
  first.reset();  // the moved-from lock must not let go
  EXPECT_FALSE(InstanceLock::acquire(testing::home_data()));
  second.reset();
  EXPECT_TRUE(InstanceLock::acquire(testing::home_data()));
}

// A raw client connected to the agent's socket.
UniqueFd connect_raw() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_path(testing::home_data()).c_str());
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{5, 0};  // a server that neither answers nor closes fails the test, not hangs it
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the server sends until it closes or `stop_at` arrives; "timed
// out" when it does neither.
std::string read_reply(int fd, std::string_view stop_at = {}) {
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EAGAIN) return "timed out";
    // A reset is a close too: the server drops a client whose input it left unread.
    if (n <= 0) return reply;
    reply.append(buf, static_cast<size_t>(n));
    if (!stop_at.empty() && reply.ends_with(stop_at)) return reply;
  }
}

// One status request on a raw client; the reply line.
std::string ask_status(int fd) {
  const std::string line = R"({"cmd":"status"})"
                           "\n";
  EXPECT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  return read_reply(fd, "\n");
}
constexpr std::string_view STATUS_REPLY = R"({"ok":true,"echo":"status"})"
                                          "\n";

// A raw client, to send what the agent's own client never would.
std::string exchange(const std::string& bytes) {
  UniqueFd fd = connect_raw();
  EXPECT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  ::shutdown(fd.get(), SHUT_WR);
  return read_reply(fd.get());
}

class ServerTest : public HomeTest {
 protected:
  ServerTest()
      : server_(testing::home_data(), [](const ordered_json& req) -> ordered_json {
          if (req["cmd"] == "boom") throw std::runtime_error("handler failed");
          return {{"ok", true}, {"echo", req["cmd"]}};
        }) {
    server_.start();
  }
  Server server_;
};

TEST_F(ServerTest, AnswersRequestsOverAPrivateSocket) {
  auto reply = request(testing::home_data(), {{"cmd", "status"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["echo"], "status");
  struct stat st {};
  ASSERT_EQ(::stat(socket_path(testing::home_data()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ServerTest, BadRequestsGetErrorRepliesAndTheServerGoesOn) {
  struct Case {
    std::string sent;
    std::string reply;
  } cases[] = {
      {"not json\n", R"({"ok":false,"error":"malformed request"})"
                     "\n"},
      {"[1,2]\n", R"({"ok":false,"error":"malformed request"})"
                  "\n"},
      {"{\"cmd\": 7}\n", R"({"ok":false,"error":"malformed request"})"
                         "\n"},
      {"{\"cmd\": \"boom\"}\n", R"({"ok":false,"error":"handler failed"})"
                                "\n"},
      {"\"\xff\"\n", R"({"ok":false,"error":"malformed request"})"
                     "\n"},
      {"{\"cmd\":\"a\"}\n{\"cmd\":\"b\"}\n",
       "{\"ok\":true,\"echo\":\"a\"}\n{\"ok\":true,\"echo\":\"b\"}\n"},
      {std::string(100000, 'x'), R"({"ok":false,"error":"request too long"})"
                                 "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.sent), c.reply) << c.sent.substr(0, 40);
  EXPECT_TRUE(request(testing::home_data(), {{"cmd", "status"}}));
}

TEST_F(ServerTest, StopsWhileAClientIsConnected) {
  UniqueFd client = connect_raw();
  ASSERT_EQ(ask_status(client.get()), STATUS_REPLY);  // accepted, not just queued
  server_.stop();
  EXPECT_EQ(read_reply(client.get()), "");  // closed, not left hanging
  EXPECT_FALSE(request(testing::home_data(), {{"cmd", "status"}}, 0.5));
}

// Clients that connect and say nothing, as many as a careless script leaves.
std::vector<UniqueFd> idle_clients(int count) {
  std::vector<UniqueFd> held;
  for (int i = 0; i < count; ++i) held.push_back(connect_raw());
  return held;
}

TEST_F(ServerTest, IdleClientsNeverLockOutTheCommandLine) {
  const auto held = idle_clients(200);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(request(testing::home_data(), {{"cmd", "status"}})) << "request " << i;
  }
}

// A server with limits of the test's choosing.
class LimitedServerTest : public HomeTest {
 protected:
  void start(ServerLimits limits) {
    server_ = std::make_unique<Server>(
        testing::home_data(),
        [](const ordered_json& req) -> ordered_json {
          return {{"ok", true}, {"echo", req["cmd"]}};
        },
        limits);
    server_->start();
  }
  std::unique_ptr<Server> server_;
};

TEST_F(LimitedServerTest, AClientThatSaysNothingIsClosedSoon) {
  start({.idle_timeout = std::chrono::seconds(1), .max_clients = 16});
  UniqueFd talker = connect_raw();
  ASSERT_EQ(ask_status(talker.get()), STATUS_REPLY);
  UniqueFd silent = connect_raw();
  // Closed by the server, long before the client's 5 s patience runs out.
  EXPECT_EQ(read_reply(silent.get()), "");
  EXPECT_EQ(read_reply(talker.get()), "");
}

TEST_F(LimitedServerTest, AtTheCapTheLongestIdleClientMakesRoom) {
  start({.idle_timeout = std::chrono::seconds(60), .max_clients = 16});
  auto held = idle_clients(16);
  // Heard from in order: the first is then the one idle the longest.
  for (auto& fd : held) ASSERT_EQ(ask_status(fd.get()), STATUS_REPLY);

  UniqueFd newcomer = connect_raw();
  EXPECT_EQ(ask_status(newcomer.get()), STATUS_REPLY);
  EXPECT_EQ(read_reply(held.front().get()), "");
  for (size_t i = 1; i < held.size(); ++i) {
    EXPECT_EQ(ask_status(held[i].get()), STATUS_REPLY) << "client " << i;
  }
}

TEST(ControlClient, NoAgentMeansNoReply) {
  testing::TempHome home;
  EXPECT_FALSE(request(testing::home_data(), {{"cmd", "status"}}, 0.5));
}

}  // namespace
}  // namespace pemberlux::runtime
