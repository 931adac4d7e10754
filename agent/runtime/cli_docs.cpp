/*
 * Generates the manual page and the bash, zsh and fish completion scripts from the parser's own
 * definitions, so options and commands are described in one place. Small helpers sort an app's
 * options into flags, named options and positionals, and each output format has its own escaping
 * on top. choices() recovers the allowed words of a positional from its validator, and
 * visible_subcommands() decides which commands appear at all. Files, environment variables and
 * exit statuses, which the parser does not describe, come from constant tables. The results are
 * returned as strings; nothing is written to disk.
 */
#include "agent/runtime/cli_docs.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "agent/support/text.h"

namespace pemberlux::runtime {

namespace {

// One row of a manual table. The text is plain, because man_entries escapes it for roff on output;
// escapes written into a row would show up literally.
struct Entry {
  std::string_view name;
  std::string_view text;
};

// What the manual says beyond the parser's definitions.
constexpr Entry kFiles[] = {
    {"~/.pemberlux/", "All per-user state, mode 0700; every file in it is mode 0600."},
    {"~/.pemberlux/agent.log", "The agent's log, appended."},
    {"~/.pemberlux/.env",
     "KEY=VALUE lines loaded into the environment at start; the variables below may be set "
     "here."},
    {"~/.pemberlux/settings.json", "The agent's own settings (idle_timeout_minutes)."},
    {"~/.pemberlux/events.db",
     "The local store of session events (SQLite). A store that cannot be read is moved aside as "
     "events.db.corrupt-<UTC time>."},
    {"~/.pemberlux/session.json",
     "The signed-in backend session, the only file that holds tokens; session.json.lock guards "
     "it."},
    {"~/.pemberlux/watched_folders.json, ~/.pemberlux/disabled_folders.json",
     "The watched folders and those switched off."},
    {"~/.pemberlux/insight_state.json", "The weeks whose weekly insights were handled."},
    {"~/.pemberlux/agent.lock, ~/.pemberlux/control.sock",
     "The running agent's single-instance lock and control socket."},
    {"~/.config/autostart/com.pemberlux.agent.desktop",
     "Launch at login, written by pemberlux autostart on."},
    {"pemberlux.service",
     "A systemd user unit that runs the agent without a desktop session: systemctl --user "
     "enable --now pemberlux.service."},
};

// Printed in this order under ENVIRONMENT. These rows are not tied to the code that reads the
// variables, so both have to be changed together.
constexpr Entry kEnvironment[] = {
    {"SUPABASE_URL", "Base URL of the hosted backend."},
    {"SUPABASE_ANON_KEY", "The backend's public anonymous key."},
    {"DASHBOARD_URL", "The web dashboard; the update manifest is <DASHBOARD_URL>/latest.json."},
    {"UPDATE_PUBLIC_KEY", "Ed25519 key (Base64) that updates must be signed with."},
    {"ANTHROPIC_API_KEY", "Key for the in-process insights; empty turns them off."},
    {"ANTHROPIC_BASE_URL", "Address of the Messages API."},
    {"PEMBERLUX_LOG_LEVEL", "debug lowers the log threshold from INFO to DEBUG."},
    {"PEMBERLUX_NET_HELPER", "Path of the network helper program."},
    {"DISPLAY, WAYLAND_DISPLAY",
     "Without either, the agent runs headless: notifications go to the log."},
    {"XDG_CONFIG_HOME, XDG_DATA_HOME",
     "Where the autostart entry and the GNOME Shell extension of the user go."},
};

// Has to agree with the statuses run() and the commands return, which are plain numbers there.
constexpr Entry kExitStatus[] = {
    {"0", "Success."},
    {"1", "The command failed, or the agent could not start or ended on an error."},
    {"2", "Wrong usage: an unknown command, option or value."},
};

bool is_flag(const CLI::Option& option) {
  // CLI11 gives a flag an expected value count of 0, while an option such as --email takes at
  // least one. The manual and all three scripts rely on this to tell whether a word follows the
  // name.
  return option.get_expected_max() == 0;
}

std::vector<std::string> option_names(const CLI::Option& option) {
  std::vector<std::string> names;
  // CLI11 keeps names without their dashes, so they are put back here. Short names come first: the
  // version flag gives -V, then --version.
  for (const auto& s : option.get_snames()) names.push_back("-" + s);
  for (const auto& l : option.get_lnames()) names.push_back("--" + l);
  return names;
}

std::vector<CLI::Option*> named_options(CLI::App& app) {
  // Has a short or long name, as opposed to the purely positional arguments below. The help flag
  // that CLI11 adds itself is included.
  return app.get_options([](CLI::Option* o) { return o->nonpositional(); });
}

std::vector<CLI::Option*> positionals(CLI::App& app) {
  return app.get_options([](CLI::Option* o) { return o->get_positional(); });
}

// ---- man(7) ----

// Text for a roff line: backslashes and dashes escaped, no line that starts
// a request, and characters beyond ASCII as \[uXXXX], which every troff reads.
std::string roff(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The text is taken to begin a line. The \& has no width, so it does no harm where the caller
    // puts the text in mid-line. This test must use line_start before the next statement updates
    // it for the following character.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    line_start = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // A bare dash may be typeset as a hyphen, which breaks option names copied from the page; \-
      // stays a minus.
      out += "\\-";
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // The lead byte tells how many continuation bytes follow, and the mask keeps its payload
      // bits. For the em dash, E2 80 94: extra is 2, E2 & 0F is 2, then 2<<6 | 0 is 80 and 80<<6 |
      // 14 is 2014 (all hex), giving \[u2014].
      const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
      char32_t code = c & (0x3F >> extra);
      int taken = 0;
      while (taken < extra && i + 1 < text.size() &&
             (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
        code = (code << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F);
        ++taken;
      }
      // A stray continuation byte or a sequence cut short becomes one replacement character. The
      // continuation bytes already taken are not looked at again, and the next character is read
      // normally.
      if (extra == 0 || taken < extra) {
        out += "\\[uFFFD]";
        continue;
      }
      // Large enough: the prefix takes 3 characters, the code at most 6 hex digits, then the
      // bracket and the terminating zero, 11 in all.
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\[u%04X]", static_cast<unsigned>(code));
      out += hex;
    }
  }
  return out;
}

// Builds the tag of an option, names in bold and the value's type in italics: --email comes out as
// --email TEXT, while a flag has no second part.
std::string man_option(const CLI::Option& option) {
  std::string out;
  for (const auto& name : option_names(option)) {
    if (!out.empty()) out += ", ";
    out += "\\fB" + roff(name) + "\\fR";
  }
  if (!is_flag(option)) out += " \\fI" + roff(option.get_type_name()) + "\\fR";
  return out;
}

void man_entries(std::ostringstream& out, const Entry* begin, const Entry* end, bool bold) {
  for (const Entry* e = begin; e != end; ++e) {
    // After .TP the next line is the hanging tag and the one after it the indented text, so the
    // name and the text each need a line of their own.
    out << ".TP\n" << (bold ? ".B " : ".I ") << roff(e->name) << "\n" << roff(e->text) << "\n";
  }
}

std::string usage(CLI::App& sub) {
  std::string out = "pemberlux " + sub.get_name();
  // Gives lines such as "pemberlux folders [OPTIONS] [action] [path]", positionals in the order of
  // declaration.
  if (!named_options(sub).empty()) out += " [OPTIONS]";
  for (auto* p : positionals(sub)) out += " [" + p->get_name() + "]";
  return out;
}

// ---- shell quoting ----

// A description inside zsh's [...] or name:description: brackets and colons
// are part of the syntax there.
std::string zsh_description(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The backslash is escaped as well, or one in the text would join with the character after it.
    // "login: on" becomes "login\: on". Quoting for the shell is a separate step that callers
    // apply afterwards.
    if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Inside '…' for fish, where \' and \\ are the escapes.
std::string fish_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string joined(const std::vector<std::string>& words, std::string_view separator = " ") {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += separator;
    out += w;
  }
  return out;
}

std::vector<std::string> all_option_names(CLI::App& app) {
  std::vector<std::string> out;
  for (auto* o : named_options(app)) {
    for (auto& n : option_names(*o)) out.push_back(std::move(n));
  }
  return out;
}

// The names after which the next word is a value. The bash script needs them to avoid counting
// that value as a command or a positional.
std::vector<std::string> value_option_names(CLI::App& app) {
  std::vector<std::string> out;
  for (auto* o : named_options(app)) {
    if (is_flag(*o)) continue;
    for (auto& n : option_names(*o)) out.push_back(std::move(n));
  }
  return out;
}

std::string bash_script(CLI::App& app) {
  std::ostringstream out;
  out << "# bash completion for pemberlux, generated from its command line.\n"
      << "_pemberlux() {\n"
      << "  local cur=${COMP_WORDS[COMP_CWORD]} cmd= npos=0 skip= i w words=\n"
      << "  local -A values=(";
  bool first = true;
  // Fills the table from command to its value-taking options, so report maps to --days, --from and
  // --to. Commands without any are left out, and the script's lookup falls back to an empty text
  // for them.
  for (auto* sub : visible_subcommands(app)) {
    const auto values = value_option_names(*sub);
    if (values.empty()) continue;
    out << (first ? "" : " ") << "[" << sub->get_name()
        << "]=" << support::shell_quote(joined(values));
    first = false;
  }
  // The generated loop walks the words before the cursor. In "login --email x --p", login becomes
  // cmd, --email sets skip, x is passed over, and --p is completed from login's options. The
  // spaces around both sides of the match make it compare whole words, so --fo does not pass for
  // --format.
  out << ")\n"
      << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      << "    w=${COMP_WORDS[i]}\n"
      << "    if [ -n \"$skip\" ]; then skip=; continue; fi\n"
      << "    case $w in\n"
      << "      -*) [[ \" ${values[${cmd:-.}]-} \" == *\" $w \"* ]] && skip=1 ;;\n"
      << "      *) if [ -z \"$cmd\" ]; then cmd=$w; else npos=$((npos + 1)); fi ;;\n"
      << "    esac\n"
      << "  done\n"
      << "  # An option's value: the shell's own completion.\n"
      << "  [ -n \"$skip\" ] && return 0\n"
      << "  case $cur in\n"
      << "    -*)\n"
      << "      case $cmd in\n"
      << "        '') words=" << support::shell_quote(joined(all_option_names(app))) << " ;;\n";
  for (auto* sub : visible_subcommands(app)) {
    out << "        " << sub->get_name()
        << ") words=" << support::shell_quote(joined(all_option_names(*sub))) << " ;;\n";
  }
  std::vector<std::string> names;
  for (auto* sub : visible_subcommands(app)) names.push_back(sub->get_name());
  // The key is command:position, counted from 0. With no command yet it is ":0", which offers the
  // command names; "folders:0" offers the actions.
  out << "      esac ;;\n"
      << "    *)\n"
      << "      case $cmd:$npos in\n"
      << "        :0) words=" << support::shell_quote(joined(names)) << " ;;\n";
  for (auto* sub : visible_subcommands(app)) {
    int index = 0;
    for (auto* p : positionals(*sub)) {
      const auto values = choices(*p);
      if (!values.empty()) {
        out << "        " << sub->get_name() << ":" << index
            << ") words=" << support::shell_quote(joined(values)) << " ;;\n";
      }
      // Counts positionals without choices too, or later ones would get the wrong number. Such a
      // position gets no case of its own, so words stays empty and the -o default of the last line
      // lets the shell complete file names.
      ++index;
    }
  }
  out << "      esac ;;\n"
      << "  esac\n"
      << "  [ -n \"$words\" ] && mapfile -t COMPREPLY < <(compgen -W \"$words\" -- \"$cur\")\n"
      << "  return 0\n"
      << "}\n"
      << "complete -o default -F _pemberlux pemberlux\n";
  return out.str();
}

// One _arguments entry per named option of `app`.
void zsh_option_specs(std::ostringstream& out, CLI::App& app, std::string_view indent) {
  // Each spec starts with its own backslash and newline, so the list can follow any _arguments
  // line and the last entry leaves no dangling continuation.
  for (auto* o : named_options(app)) {
    const auto names = option_names(*o);
    const std::string description = "[" + zsh_description(o->get_description()) + "]";
    // The single space as the action tells zsh that a value is needed but that there is nothing to
    // offer for it.
    const std::string value = is_flag(*o) ? "" : ":" + zsh_description(o->get_type_name()) + ": ";
    if (names.size() == 1) {
      out << " \\\n" << indent << support::shell_quote(names[0] + description + value);
    } else {
      // The braces stay outside the quotes so that zsh expands them into one spec per name. The
      // list in parentheses stops it from offering --version once -V has been typed.
      out << " \\\n"
          << indent << support::shell_quote("(" + joined(names) + ")") << "{" << joined(names, ",")
          << "}" << support::shell_quote(description + value);
    }
  }
}

std::string zsh_script(CLI::App& app) {
  std::ostringstream out;
  out << "#compdef pemberlux\n"
      << "# zsh completion for pemberlux, generated from its command line.\n"
      << "_pemberlux() {\n"
      << "  local curcontext=$curcontext state line\n"
      << "  typeset -A opt_args\n"
      << "  _arguments -C";
  zsh_option_specs(out, app, "    ");
  // The first word selects the command state and the rest goes to the argument state. The double
  // colon narrows the word list to those remaining arguments, so that the nested _arguments can
  // count them afresh.
  out << " \\\n    '1: :->command' \\\n    '*:: :->argument'\n"
      << "  case $state in\n"
      << "    command)\n"
      << "      local -a commands\n"
      << "      commands=(\n";
  for (auto* sub : visible_subcommands(app)) {
    out << "        "
        << support::shell_quote(sub->get_name() + ":" + zsh_description(sub->get_description()))
        << "\n";
  }
  out << "      )\n"
      << "      _describe -t commands 'pemberlux command' commands ;;\n"
      << "    argument)\n"
      << "      case $line[1] in\n";
  for (auto* sub : visible_subcommands(app)) {
    out << "        " << sub->get_name() << ")\n          _arguments";
    zsh_option_specs(out, *sub, "            ");
    // Positions count from 1 in _arguments, unlike the 0 used in the bash script. A positional
    // with known words lists them, as in 1:action:(on off status); one without gets file names.
    int index = 1;
    for (auto* p : positionals(*sub)) {
      const auto values = choices(*p);
      const std::string action = values.empty() ? "_files" : "(" + joined(values) + ")";
      out << " \\\n            "
          << support::shell_quote(std::to_string(index) + ":" + zsh_description(p->get_name()) +
                                  ":" + action);
      ++index;
    }
    out << " ;;\n";
  }
  out << "      esac ;;\n"
      << "  esac\n"
      << "}\n"
      << "_pemberlux \"$@\"\n";
  return out.str();
}

// The condition limits the options to one place: before any subcommand for the app's own, after a
// given subcommand for the others. -r marks an option that needs a value.
void fish_options(std::ostringstream& out, CLI::App& app, const std::string& condition) {
  for (auto* o : named_options(app)) {
    out << "complete -c pemberlux -n " << fish_quoted(condition);
    for (const auto& s : o->get_snames()) out << " -s " << s;
    for (const auto& l : o->get_lnames()) out << " -l " << l;
    if (!is_flag(*o)) out << " -r";
    out << " -d " << fish_quoted(o->get_description()) << "\n";
  }
}

std::string fish_script(CLI::App& app) {
  std::ostringstream out;
  // The -f turns file names off for the whole program, so they have to be switched on again below
  // where a positional takes a path.
  out << "# fish completion for pemberlux, generated from its command line.\n"
      << "complete -c pemberlux -f\n";
  fish_options(out, app, "__fish_use_subcommand");
  for (auto* sub : visible_subcommands(app)) {
    out << "complete -c pemberlux -n __fish_use_subcommand -a " << sub->get_name() << " -d "
        << fish_quoted(sub->get_description()) << "\n";
  }
  for (auto* sub : visible_subcommands(app)) {
    const std::string condition = "__fish_seen_subcommand_from " + sub->get_name();
    fish_options(out, *sub, condition);
    for (auto* p : positionals(*sub)) {
      const auto values = choices(*p);
      if (values.empty()) {
        // For a positional without a word list. The condition looks at the subcommand only and not
        // at the position, so folders offers its actions and file names together.
        out << "complete -c pemberlux -n " << fish_quoted(condition) << " -F\n";
        continue;
      }
      out << "complete -c pemberlux -n " << fish_quoted(condition) << " -a "
          << fish_quoted(joined(values)) << " -d " << fish_quoted(p->get_name()) << "\n";
    }
  }
  return out.str();
}

}  // namespace

std::vector<std::string> choices(CLI::Option& option) {
  // IsMember describes itself as {a,b,c}.
  std::string text;
  try {
    // Reads the first validator. An option that has none throws OptionNotFound, which here simply
    // means that there is no word list.
    text = option.get_validator()->get_description();
  } catch (const CLI::OptionNotFound&) {
    return {};
  }
  // Other validators describe themselves in other forms, and those give no choices instead of odd
  // words.
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return {};
  std::vector<std::string> out;
  std::string item;
  for (char c : std::string_view(text).substr(1, text.size() - 2)) {
    // Splits {on,off,status} into on, off and status, so a choice must not contain a comma itself.
    // The last word has no comma after it and is added after the loop.
    if (c == ',') {
      out.push_back(std::move(item));
      item.clear();
    } else {
      item += c;
    }
  }
  out.push_back(std::move(item));
  return out;
}

std::vector<CLI::App*> visible_subcommands(CLI::App& app) {
  // With a filter, get_subcommands() goes through all declared subcommands, not just the parsed
  // ones, so the result does not depend on the command line in use.
  return app.get_subcommands([](CLI::App* sub) { return !sub->get_group().empty(); });
}

std::string man_page(CLI::App& app, std::string_view version) {
  std::ostringstream out;
  const std::string description = app.get_description();
  // The date field is left empty, so the page depends only on the parser, the tables and the
  // version. Text written directly into this function must already be valid roff; everything taken
  // from the parser goes through roff().
  out << ".TH PEMBERLUX 1 \"\" \"pemberlux " << roff(version) << "\" \"User Commands\"\n"
      << ".SH NAME\n"
      << "pemberlux \\- automatic coding\\-time tracker\n"
      << ".SH SYNOPSIS\n"
      << ".B pemberlux\n[\\fIOPTIONS\\fR]\n.br\n"
      << ".B pemberlux\n\\fICOMMAND\\fR [\\fIOPTIONS\\fR] [\\fIARGUMENTS\\fR]\n"
      << ".SH DESCRIPTION\n"
      << roff(description) << "\n"
      << ".PP\n"
      << "Each command below talks to the running agent through its control socket where it "
         "needs to, and works on the files of the data folder otherwise.\n"
      << ".SH OPTIONS\n";
  for (auto* o : named_options(app)) {
    out << ".TP\n" << man_option(*o) << "\n" << roff(o->get_description()) << "\n";
  }
  out << ".SH COMMANDS\n";
  for (auto* sub : visible_subcommands(app)) {
    out << ".SS \"" << roff(usage(*sub)) << "\"\n" << roff(sub->get_description()) << "\n";
    for (auto* p : positionals(*sub)) {
      out << ".TP\n\\fI" << roff(p->get_name()) << "\\fR\n" << roff(p->get_description()) << "\n";
    }
    for (auto* o : named_options(*sub)) {
      out << ".TP\n" << man_option(*o) << "\n" << roff(o->get_description()) << "\n";
    }
  }
  out << ".SH FILES\n";
  man_entries(out, std::begin(kFiles), std::end(kFiles), false);
  out << ".SH ENVIRONMENT\n"
      << "A variable set in the environment wins over the same name in ~/.pemberlux/.env.\n";
  man_entries(out, std::begin(kEnvironment), std::end(kEnvironment), true);
  out << ".SH \"EXIT STATUS\"\n";
  man_entries(out, std::begin(kExitStatus), std::end(kExitStatus), true);
  out << ".SH \"SEE ALSO\"\n"
      << ".BR systemctl (1),\n"
      << ".BR loginctl (1)\n";
  return out.str();
}

std::string completion_script(CLI::App& app, std::string_view shell) {
  if (shell == "bash") return bash_script(app);
  if (shell == "zsh") return zsh_script(app);
  if (shell == "fish") return fish_script(app);
  // The parser lets only the three names above through, so a new shell has to be added both here
  // and in its check.
  throw std::invalid_argument("no completion for the shell '" + std::string(shell) + "'");
}

}  // namespace pemberlux::runtime
