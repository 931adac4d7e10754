#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "agent/runtime/control.h"
#include "tests/support/temp_home.h"

namespace pemberlux::control {
namespace {

using support::ordered_json;
using testing::HomeTest;

class InstanceLockTest : public HomeTest {};

TEST_F(InstanceLockTest, SecondInstanceIsRefusedAndToldWhoHoldsIt) {
  auto first = InstanceLock::acquire();
  ASSERT_TRUE(first);
  std::optional<long> holder;
  EXPECT_FALSE(InstanceLock::acquire(&holder));
  EXPECT_EQ(holder, ::getpid());
  first.reset();
  EXPECT_TRUE(InstanceLock::acquire());
}

// A raw client, to send what the agent's own client never would.
std::string exchange(const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_path().c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

class ServerTest : public HomeTest {
 protected:
  ServerTest()
      : server_([](const ordered_json& req) -> ordered_json {
          if (req["cmd"] == "boom") throw std::runtime_error("handler failed");
          return {{"ok", true}, {"echo", req["cmd"]}};
        }) {
    server_.start();
  }
  Server server_;
};

TEST_F(ServerTest, AnswersRequestsOverAPrivateSocket) {
  auto reply = request({{"cmd", "status"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["echo"], "status");
  struct stat st {};
  ASSERT_EQ(::stat(socket_path().c_str(), &st), 0);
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
  EXPECT_TRUE(request({{"cmd", "status"}}));
}

TEST_F(ServerTest, StopsWhileAClientIsConnected) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_path().c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  server_.stop();
  ::close(fd);
  EXPECT_FALSE(request({{"cmd", "status"}}, 0.5));
}

TEST(ControlClient, NoAgentMeansNoReply) {
  testing::TempHome home;
  EXPECT_FALSE(request({{"cmd", "status"}}, 0.5));
}

}  // namespace
}  // namespace pemberlux::control
