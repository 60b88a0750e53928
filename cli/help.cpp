/*
 * Builds the usage line and the full help of the last command in a chain from the declared specs.
 * `options_of` decides which options apply, and `usage` and `render_help` both rely on it and on
 * the same two naming functions, so an argument is spelled alike in both places. `render_help`
 * works in three steps: it gathers rows into sections, measures the widest left column over all of
 * them, then writes the text.
 */
#include "cli/help.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "cli/utf8.hpp"

namespace parlox::args {
namespace {

constexpr std::string_view kHelpHelp = "Print help";
constexpr std::string_view kVersionHelp = "Print version";
constexpr std::string_view kHelpCommandHelp =
    "Print this message or the help of the given subcommand(s)";

using Row = std::pair<std::string, std::string>;  // left column, help text

struct Section {
  std::string_view title;
  std::vector<Row> rows;
};

// Angle brackets mark a required argument and square ones an optional one: AGENT, required and
// repeatable, becomes "<AGENT>...".
std::string positional_name(const ArgSpec& arg) {
  const std::string name =
      arg.required ? fmt::format("<{}>", arg.value_name) : fmt::format("[{}]", arg.value_name);
  return arg.multi ? name + "..." : name;
}

std::string option_name(const ArgSpec& arg) {
  if (arg.kind == Kind::kFlag) {
    return "--" + arg.long_name;
  }
  return fmt::format("--{} <{}>{}", arg.long_name, arg.value_name, arg.multi ? "..." : "");
}

// The options a command accepts: its own, then the root's global ones.
std::vector<const ArgSpec*> options_of(Chain chain) {
  // The pointers lead into the specs of the chain, which must outlive the list.
  std::vector<const ArgSpec*> out;
  for (const ArgSpec& arg : chain.back()->args) {
    if (!arg.long_name.empty()) {
      out.push_back(&arg);
    }
  }
  // For the root alone, front and back are the same command, and its global options would be
  // listed twice.
  if (chain.size() > 1) {
    for (const ArgSpec& arg : chain.front()->args) {
      if (arg.global) {
        out.push_back(&arg);
      }
    }
  }
  return out;
}

}  // namespace

std::string usage(Chain chain) {
  std::string out;
  for (const CommandSpec* cmd : chain) {
    out += (out.empty() ? "" : " ") + cmd->name;
  }
  out += " [OPTIONS]";
  const CommandSpec& cmd = *chain.back();
  for (const ArgSpec* arg : options_of(chain)) {
    if (arg->required) {
      out += " " + option_name(*arg);
    }
  }
  for (const ArgSpec& arg : cmd.args) {
    if (arg.long_name.empty()) {
      out += " " + positional_name(arg);
    }
  }
  if (!cmd.subcommands.empty()) {
    out += " <COMMAND>";
  }
  return out;
}

std::string render_help(Chain chain) {
  const CommandSpec& cmd = *chain.back();
  std::vector<Section> sections;
  if (!cmd.subcommands.empty()) {
    // The reference is good only inside this block, since adding a later section may move the
    // vector's elements.
    Section& s = sections.emplace_back(Section{"Commands", {}});
    for (const CommandSpec& sub : cmd.subcommands) {
      if (!sub.hidden) {
        s.rows.emplace_back(sub.name, sub.about);
      }
    }
    s.rows.emplace_back("help", kHelpCommandHelp);
  }
  // Built aside and added only when it has rows, so a command without visible positionals shows no
  // empty heading. "Options" needs no such test because it has the -h row.
  Section positionals{"Arguments", {}};
  for (const ArgSpec& arg : cmd.args) {
    if (arg.long_name.empty() && !arg.hidden) {
      positionals.rows.emplace_back(positional_name(arg), arg.help);
    }
  }
  if (!positionals.rows.empty()) {
    sections.push_back(std::move(positionals));
  }
  // No section is added after this one, so the reference stays valid while rows are appended.
  Section& options = sections.emplace_back(Section{"Options", {}});
  for (const ArgSpec* arg : options_of(chain)) {
    if (!arg->hidden) {
      options.rows.emplace_back(option_name(*arg), arg->help);
    }
  }
  options.rows.emplace_back("-h, --help", kHelpHelp);
  if (chain.size() == 1 && cmd.version) {
    options.rows.emplace_back("--version", kVersionHelp);
  }

  // One width serves all sections, so help texts start at the same column throughout.
  std::size_t column = 0;
  for (const Section& s : sections) {
    for (const auto& [left, help] : s.rows) {
      column = std::max(column, display_width(left));
    }
  }
  std::string out;
  if (!cmd.about.empty()) {
    out += cmd.about + "\n\n";
  }
  out += "Usage: " + usage(chain) + "\n";
  for (const Section& s : sections) {
    out += fmt::format("\n{}:\n", s.title);
    for (const auto& [left, help] : s.rows) {
      out += "  " + left;
      if (!help.empty()) {
        // The widest name gets two blanks; with a column of 18, a name 6 wide gets 14. `column` is
        // the maximum, so the unsigned subtraction cannot wrap. Rows without help skip this and
        // carry no trailing blanks.
        out += std::string(column - display_width(left) + 2, ' ') + help;
      }
      out += '\n';
    }
  }
  return out;
}

CommandSpec help_command() {
  CommandSpec help;
  help.name = "help";
  help.about = std::string(kHelpCommandHelp);
  help.args = {pos("COMMAND", "Print help for the subcommand(s)").many()};
  return help;
}

}  // namespace parlox::args
