#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

// The manual page and the shell completions, written from the command line's
// own definitions so they list exactly what `--help` lists. The packages
// ship their output; the program prints it with hidden subcommands.
namespace pemberlux::runtime {

// The values a CLI::IsMember check on `option` allows, in their order;
// empty when the option has no such check.
std::vector<std::string> choices(CLI::Option& option);

// The subcommands a user sees (hidden ones left out), in declaration order.
std::vector<CLI::App*> visible_subcommands(CLI::App& app);

// pemberlux(1) in man(7) markup for the program whose command line is
// `app`, running `version`.
std::string man_page(CLI::App& app, std::string_view version);

// The completion script for "bash", "zsh" or "fish"; std::invalid_argument
// for another shell.
std::string completion_script(CLI::App& app, std::string_view shell);

}  // namespace pemberlux::runtime
