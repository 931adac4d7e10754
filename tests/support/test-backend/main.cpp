// The test backend as a program, for end-to-end tests and local demos:
//   test-backend [--port N] [--seed file.json]
// Prints its URL, anon and publishable keys and Messages API key, then serves until SIGINT or
// SIGTERM.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "tests/support/test_backend.h"

int main(int argc, char** argv) {
  CLI::App app{"Pemberlux test backend (127.0.0.1 only)"};
  int port = 0;
  std::string seed_path;
  app.add_option("--port", port, "port to listen on (0 picks a free one)");
  app.add_option("--seed", seed_path, "JSON seed: users, projects, clients, profiles, ...");
  CLI11_PARSE(app, argc, argv);

  nlohmann::json seed = pemberlux::testing::default_seed();
  if (!seed_path.empty()) {
    std::ifstream in(seed_path);
    seed = nlohmann::json::parse(in, nullptr, false);
    if (!in || !seed.is_object()) {
      std::cerr << "test-backend: cannot read a JSON object from " << seed_path << "\n";
      return 2;
    }
  }

  // Block the stop signals in every thread, then wait for one here.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    pemberlux::testing::TestBackend backend(seed, port);
    std::cout << "url=" << backend.url() << "\n"
              << "anon_key=" << backend.anon_key() << "\n"
              << "publishable_key=" << backend.publishable_key() << "\n"
              << "api_key=" << backend.api_key() << std::endl;
    int sig = 0;
    sigwait(&signals, &sig);
    backend.stop();
  } catch (const std::exception& e) {
    std::cerr << "test-backend: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
