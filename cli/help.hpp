// Help and usage texts of a declared command tree (see cli/args.hpp), laid out in columns by
// display width so that CJK text (two columns a character) lines up.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "cli/args.hpp"

namespace parlox::args {

// The chain of commands from the root (first) to the command concerned (last).
using Chain = std::span<const CommandSpec* const>;

// "parlox agent add [OPTIONS] --name <NAME> ..." for the last command of `chain`.
[[nodiscard]] std::string usage(Chain chain);

// The full help of the last command of `chain`: about text, usage, subcommands, positional
// arguments and options (global ones included); hidden commands and arguments are left out.
// Ends with a line feed.
[[nodiscard]] std::string render_help(Chain chain);

// The `help` subcommand that every command with subcommands has, as a command of its own, so
// that its help can be shown too ("help help").
[[nodiscard]] CommandSpec help_command();

}  // namespace parlox::args
