#include <cstdio>
#include <exception>
#include <iostream>

#include <CLI/CLI.hpp>

#include "agent/config.h"
#include "agent/support/log.h"

int main(int argc, char** argv) {
  using namespace pemberlux;
  CLI::App app{"Pemberlux — automatic coding-time tracker"};
  bool show_version = false;
  app.add_flag("-V,--version", show_version, "Print the agent's version and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  config::init();
  if (show_version) {
    std::cout << config::AGENT_VERSION << "\n";
    return 0;
  }

  try {
    log::setup();
  } catch (const std::exception& e) {
    std::cerr << "pemberlux: cannot open the data folder: " << e.what() << "\n";
    return 1;
  }
  log::get("main")->info(
      "Pemberlux agent {} — the tracking agent is not available in this build yet",
      config::AGENT_VERSION);
  return 0;
}
