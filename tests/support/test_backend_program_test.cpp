/*
 * Forks and execs the backend binary, reads its address and key from the child's piped stdout,
 * signs in over HTTP with a right and a wrong password, then sends SIGTERM and reaps the child.
 * The pipe is how the parent learns the address, so the printed lines must be read before any
 * request can be built.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/support/http_client.h"
#include "agent/support/unique_fd.h"

namespace pemberlux::testing {
namespace {

// The test backend as its own program, the way end-to-end tests and local
// demos start it: it prints its address and serves until SIGTERM.
TEST(TestBackendProgram, ServesSignInAndStopsOnSigterm) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  support::UniqueFd read_end(out[0]);
  support::UniqueFd write_end(out[1]);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(write_end.get(), STDOUT_FILENO);
    read_end.reset();
    ::execl(PEMBERLUX_TEST_BACKEND, "test-backend", "--seed",
            PEMBERLUX_TEST_DATA "/backend_seed.json", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Unless the parent drops its own write end, fgets would never see end of file if the child died
  // before printing.
  write_end.reset();
  FILE* lines = ::fdopen(read_end.release(), "r");
  std::string url, anon_key;
  char buf[4096];
  // Stops after three lines: the child keeps running with stdout open, so one read too many could
  // block.
  for (int i = 0; i < 3 && std::fgets(buf, sizeof buf, lines); ++i) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.starts_with("url=")) url = line.substr(4);
    if (line.starts_with("anon_key=")) anon_key = line.substr(9);
  }
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;

  support::HttpClient client("test");
  support::HttpRequest request;
  request.method = "POST";
  request.url = url + "/auth/v1/token?grant_type=password";
  request.headers = {{"apikey", anon_key}, {"Content-Type", "application/json"}};
  request.body = R"({"email": "dev@example.com", "password": "correct horse"})";
  auto reply = client.send(request);
  EXPECT_EQ(reply.status, 200) << reply.body;
  auto body = nlohmann::json::parse(reply.body, nullptr, false);
  EXPECT_EQ(body.value("/user/email"_json_pointer, ""), "dev@example.com");

  request.body = R"({"email": "dev@example.com", "password": "wrong"})";
  EXPECT_EQ(client.send(request).status, 400);

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Death by the signal itself would fail here: the program must handle SIGTERM and exit with 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::fclose(lines);
}

}  // namespace
}  // namespace pemberlux::testing
