/*
 * Runs the built program as a separate process and checks what it prints and the status it exits
 * with, so nothing is called in-process. The first tests compare commands with fixed text. The
 * later ones take the program's own help output as the reference: it is parsed into sets of names,
 * which are then looked up in the generated manual page and in what bash, fish and zsh get from
 * the completion scripts. That parsed help is kept for the whole test process, while generated
 * files go into the home folder of the current test.
 */
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/support/process.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_backend.h"

namespace pemberlux::testing {
namespace {

class CliTest : public HomeTest {
 protected:
  // Takes the arguments by value because the program's path is inserted in front; callers pass
  // only what follows the program name. The timeout bounds a command that would otherwise hang the
  // suite.
  support::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), PEMBERLUX_BINARY);
    return support::run_process(args, {.timeout = std::chrono::seconds(60)});
  }
};

TEST_F(CliTest, VersionAndUnknownActions) {
  auto version = run({"--version"});
  EXPECT_TRUE(version.ok());
  // The same version number is spelled out in the update and manual page tests, so a version
  // change has to touch all of them.
  EXPECT_EQ(version.out, "3.2.6\n");
  // Wrong usage is exit status 2, whatever the parser's own code; help is 0.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"autostart", "sideways"},
                                             {"no-such-command"},
                                             {"report", "--days", "x"},
                                             {"report", "--days", "3", "--from", "2026-03-01"},
                                             {"report", "--json", "--csv"},
                                             {"report", "--from", "2026-02-30"}}) {
    // The label shows only the first word, so the report cases look alike in a failure message.
    EXPECT_EQ(run(args).exit_code, 2) << args[0];
  }
  EXPECT_EQ(run({"--help"}).exit_code, 0);
}

TEST_F(CliTest, AutostartStatusFromTheSourceTree) {
  auto status = run({"autostart", "status"});
  EXPECT_TRUE(status.ok()) << status.err;
  EXPECT_EQ(status.out, "Launch at login: off\n");
  // Not packaged: switching on is refused and nothing is written.
  EXPECT_EQ(run({"autostart", "on"}).exit_code, 1);
  // Checks the folder itself, not a file in it: even an empty folder left behind by the refused
  // call fails.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".config/autostart"));
}

TEST_F(CliTest, ConfigShowsAndSetsTheIdleWindow) {
  EXPECT_EQ(run({"config"}).out, "idle-timeout  10 minutes\ntheme         auto\n");
  // An out-of-range number is clamped and reported, here 45 to 30, while a word that is no number
  // is a usage error with status 2.
  EXPECT_EQ(run({"config", "idle-timeout", "45"}).out,
            "Idle timeout: 30 minutes (45 is outside 3 to 30 minutes).\n");
  EXPECT_EQ(run({"config", "idle-timeout", "12"}).out, "Idle timeout: 12 minutes.\n");
  // Each run is a new process, so reading back 12 shows that the value was stored.
  EXPECT_EQ(run({"config", "idle-timeout"}).out, "idle-timeout  12 minutes\n");
  EXPECT_EQ(run({"config", "idle-timeout", "x"}).exit_code, 2);
  // An unknown theme is wrong usage, status 2, even with no agent running; a valid one gets as far
  // as needing the agent and ends with 1.
  EXPECT_EQ(run({"config", "theme", "blue"}).exit_code, 2);
  // The theme belongs to a running agent's panel.
  EXPECT_EQ(run({"config", "theme", "dark"}).exit_code, 1);
  EXPECT_EQ(run({"open"}).exit_code, 1);
  EXPECT_EQ(run({"report", "--open"}).err, "Pemberlux is not running.\n");
}

TEST_F(CliTest, UpdateCheckAgainstALocalManifest) {
  TestBackend host;
  ScopedEnv dashboard("DASHBOARD_URL", host.url() + "/");
  auto check = [&](const std::string& version) {
    // Replaces the manifest before each run. The archive it names is not put on the host here, so
    // the check has to answer from the manifest alone.
    host.serve_file("/latest.json",
                    nlohmann::json{{"version", version},
                                   {"url", host.url() + "/pemberlux.tar.gz"},
                                   {"sha256", std::string(64, 'a')},
                                   {"signature", "c2ln"}}
                        .dump(),
                    "application/json");
    return run({"update", "check"});
  };
  auto newer = check("99.0.0");
  EXPECT_TRUE(newer.ok()) << newer.err;
  EXPECT_EQ(newer.out, "Update available: 99.0.0 (running 3.2.6)\n");
  // An equal version is not an update, and finding none still counts as success.
  auto same = check("3.2.6");
  EXPECT_TRUE(same.ok()) << same.err;
  EXPECT_EQ(same.out, "No update available (running 3.2.6)\n");
}

// ---- The manual page and the completions against --help ----

// What `pemberlux [command] --help` lists: option names ("-V", "--json") and
// positional names under "Options:"/"Positionals:", commands under
// "Subcommands:".
struct Help {
  std::set<std::string> options, positionals, commands;
};

class CliDocsTest : public CliTest {
 protected:
  Help help(const std::vector<std::string>& command) {
    auto args = command;
    args.push_back("--help");
    auto r = run(args);
    // Not ASSERT, which cannot be used in a function that returns a value; after a failure the
    // parsing goes on with whatever was printed.
    EXPECT_TRUE(r.ok()) << r.err;
    Help h;
    std::string section;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      // A heading starts in the first column and ends with a colon; it decides which set the lines
      // after it go to.
      if (!line.empty() && line.back() == ':' && line.front() != ' ') {
        section = line;
        continue;
      }
      // Entries are indented by exactly two spaces; deeper lines are wrapped descriptions.
      if (!line.starts_with("  ") || line.starts_with("   ")) continue;
      // Takes the text up to the next space, or the whole rest if there is none. An entry "
      // -V,--version  text" gives "-V,--version", which is split at the comma below into two
      // names.
      std::string first = line.substr(2, line.find(' ', 2) - 2);
      if (section == "Subcommands:") h.commands.insert(first);
      if (section == "Positionals:") h.positionals.insert(first);
      if (section == "Options:") {
        std::istringstream names(first);
        for (std::string name; std::getline(names, name, ',');) h.options.insert(name);
      }
    }
    return h;
  }

  // Every command of --help with its own --help: "" is the program itself.
  // Read once for the suite: each is a run of the program.
  const std::map<std::string, Help>& everything() {
    static const std::map<std::string, Help> all = [this] {
      std::map<std::string, Help> read{{"", help({})}};
      // Adding to the map while looping over one of its values is fine: std::map insertions leave
      // references to existing elements valid.
      for (const auto& c : read[""].commands) read[c] = help({c});
      return read;
    }();
    return all;
  }

  std::string generated(const std::vector<std::string>& args, const std::string& name) {
    auto r = run(args);
    EXPECT_TRUE(r.ok()) << r.err;
    const auto file = home_.path() / name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // another program reads it.
    std::ofstream(file) << r.out;
    return file.string();
  }

  // The words a shell offers after `line` (the cursor at its end).
  std::set<std::string> bash_offers(const std::string& script, const std::string& line) {
    // Calls the completion function directly with the variables bash would set. Reading into an
    // array drops a trailing space, so an empty word is added for it: "pemberlux folders " becomes
    // three words with index 2 as the current one. With no offers printf prints one blank line,
    // which words() skips.
    auto r = support::run_process(
        {"bash", "-c",
         "source \"$1\"; read -ra COMP_WORDS <<<\"$2\"; [[ $2 == *' ' ]] && COMP_WORDS+=('');"
         " COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _pemberlux; printf '%s\\n' \"${COMPREPLY[@]}\"",
         "bash", script, line});
    EXPECT_TRUE(r.ok()) << r.err;
    return words(r.out);
  }
  std::set<std::string> fish_offers(const std::string& script, const std::string& line) {
    // In an empty folder: where files are offered, there are none.
    const auto empty = home_.path() / "empty";
    std::filesystem::create_directories(empty);
    auto r = support::run_process(
        {"fish", "--no-config", "-c", "source $argv[1]; complete -C $argv[2]", script, line},
        {.cwd = empty});
    EXPECT_TRUE(r.ok()) << r.err;
    std::set<std::string> out;
    // fish prints a tab and a description after a candidate; only the part before the tab is kept.
    for (const auto& w : words(r.out)) out.insert(w.substr(0, w.find('\t')));
    return out;
  }
  static std::set<std::string> words(const std::string& text) {
    std::set<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.insert(line);
    }
    return out;
  }
};

TEST_F(CliDocsTest, ManPageDocumentsEveryCommandAndOptionOfHelp) {
  const auto page = generated({"man-page"}, "pemberlux.1");
  const std::string text = slurp(page);
  // Hyphens are escaped in the page source, so "--json" has to be searched for as "\-\-json".
  auto roff = [](std::string name) {
    std::string out;
    for (char c : name) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
  };
  for (const auto& [command, h] : everything()) {
    SCOPED_TRACE(command);
    if (!command.empty()) {
      // The closing quote is left out of the search, so a heading may go on with arguments after
      // the command name.
      EXPECT_NE(text.find(".SS \"pemberlux " + roff(command)), std::string::npos);
    }
    for (const auto& o : h.options) {
      EXPECT_NE(text.find("\\fB" + roff(o) + "\\fR"), std::string::npos) << o;
    }
    for (const auto& p : h.positionals) {
      EXPECT_NE(text.find("\\fI" + p + "\\fR"), std::string::npos) << p;
    }
  }
  // The hidden commands are for the packages, not for the page.
  EXPECT_EQ(text.find("man\\-page"), std::string::npos);
  for (const char* section : {".SH FILES", ".SH ENVIRONMENT", ".SH \"EXIT STATUS\"",
                              "pemberlux 3.2.6", "PEMBERLUX_LOG_LEVEL", "events.db"}) {
    EXPECT_NE(text.find(section), std::string::npos) << section;
  }
  // groff reads it without a single warning.
  auto groff = support::run_process({"groff", "-man", "-Tutf8", "-ww", "-z", page});
  EXPECT_TRUE(groff.ok()) << groff.err;
  EXPECT_EQ(groff.err, "");
}

TEST_F(CliDocsTest, CompletionsOfferWhatHelpLists) {
  const auto bash = generated({"completions", "bash"}, "pemberlux.bash");
  const auto fish = generated({"completions", "fish"}, "pemberlux.fish");
  const auto zsh = generated({"completions", "zsh"}, "_pemberlux");
  const auto& all = everything();
  const std::set<std::string> commands = all.at("").commands;
  // Stops here if help parsing found no commands; otherwise empty sets could match each other
  // below.
  ASSERT_TRUE(commands.contains("folders"));
  EXPECT_FALSE(commands.contains("completions"));

  using Offers = std::set<std::string>;
  const struct {
    std::string line;
    Offers offered;
  } cases[] = {
      {"pemberlux ", commands},
      {"pemberlux --headless ", commands},
      {"pemberlux fol", {"folders"}},
      {"pemberlux folders ", {"list", "add", "remove", "enable", "disable"}},
      {"pemberlux folders en", {"enable"}},
      {"pemberlux update i", {"install"}},
      {"pemberlux config theme ", {}},  // a value: the shell's own completion
      {"pemberlux autostart on ", {}},
      {"pemberlux login --email ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Equality, so an offer too many fails just as a missing one does.
    EXPECT_EQ(bash_offers(bash, c.line), c.offered);
    // fish lists files where nothing is offered.
    if (!c.offered.empty()) {
      EXPECT_EQ(fish_offers(fish, c.line), c.offered);
    }
  }
  for (const auto& [command, h] : all) {
    SCOPED_TRACE(command);
    // Gives "pemberlux -" for the program itself and "pemberlux report -" for a command. A single
    // dash matches short and long options alike, so bash must offer the full set.
    const std::string line = "pemberlux " + (command.empty() ? "" : command + " ") + "-";
    Offers longs;
    for (const auto& o : h.options) longs.insert(o);
    EXPECT_EQ(bash_offers(bash, line), longs);
    // The second dash asks fish for long options, and only those are looked for; extra offers are
    // accepted here.
    const auto fish_longs = fish_offers(fish, line + "-");
    for (const auto& o : h.options) {
      if (o.starts_with("--")) {
        EXPECT_TRUE(fish_longs.contains(o)) << o;
      }
    }
  }
  // With -n zsh parses the script without running it, so its offers are checked only by searching
  // the text for each command's entry.
  auto parsed = support::run_process({"zsh", "-n", zsh});
  EXPECT_TRUE(parsed.ok()) << parsed.err;
  const std::string zsh_text = slurp(zsh);
  for (const auto& c : commands) EXPECT_NE(zsh_text.find("'" + c + ":"), std::string::npos) << c;

  EXPECT_EQ(run({"completions", "tcsh"}).exit_code, 2);
}

}  // namespace
}  // namespace pemberlux::testing
