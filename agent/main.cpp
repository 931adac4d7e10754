/*
 * Parses the command line, runs at most one subcommand and returns its exit status. The order is
 * parse, configuration, version flag, log, then the command, so the commands and the final
 * exception handler can rely on an open log.
 */
#include <exception>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "agent/config.h"
#include "agent/startup_manager.h"
#include "agent/support/log.h"
#include "agent/updater.h"

namespace {

// Opens the log before a command does any work of its own.
bool open_log() {
  try {
    pemberlux::log::setup();
    return true;
  } catch (const std::exception& e) {
    // Goes to stderr because there is no log to write to yet.
    std::cerr << "pemberlux: cannot open the data folder: " << e.what() << "\n";
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pemberlux;
  CLI::App app{"Pemberlux — automatic coding-time tracker"};
  app.require_subcommand(0, 1);
  bool show_version = false;
  app.add_flag("-V,--version", show_version, "Print the agent's version and exit");

  // Bound by reference: parsing overwrites it only when an action is given, so a bare `autostart`
  // means status.
  std::string autostart_action = "status";
  auto* autostart = app.add_subcommand("autostart", "Start Pemberlux at login: on, off or status");
  autostart->add_option("action", autostart_action, "on | off | status")
      ->check(CLI::IsMember({"on", "off", "status"}));

  std::string update_action = "check";
  auto* update = app.add_subcommand("update", "Look for a newer version, or install it");
  update->add_option("action", update_action, "check | install")
      ->check(CLI::IsMember({"check", "install"}));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help also arrives here as a ParseError; exit() prints the text and gives the matching
    // status, 0 for help.
    return app.exit(e);
  }

  config::init();
  // The flag wins over a subcommand: `-V update` prints the version and checks nothing.
  if (show_version) {
    std::cout << config::AGENT_VERSION << "\n";
    return 0;
  }
  if (!open_log()) return 1;

  try {
    if (autostart->parsed()) return startup_manager::command(autostart_action, std::cout);
    if (update->parsed()) return updater::command(update_action, std::cout);
    log::get("main")->info(
        "Pemberlux agent {} — the tracking agent is not available in this build yet",
        config::AGENT_VERSION);
    return 0;
  } catch (const std::exception& e) {
    log::get("main")->critical("Unhandled exception — agent crashed\n{}", log::describe(e));
    return 1;
  }
}
