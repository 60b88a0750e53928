// A small table-driven command-line parser: a command tree declared as data (`CommandSpec`,
// `ArgSpec`), parsed into `Matches`, with usage errors, help and version requests reported as
// a `ParseExit` carrying the text to print and the exit status. Long options only (the help
// option's -h aside), nested subcommands, global options accepted at any depth, environment
// fallbacks read when the tree is built, a `help` subcommand wherever there are subcommands.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parlox::args {

// What kind of value an argument takes.
enum class Kind {
  kText,    // any valid UTF-8 text, the empty text included
  kPath,    // raw bytes as the operating system gives them; empty is refused
  kFlag,    // no value: present or absent
  kUInt32,  // a decimal unsigned 32-bit number
  kUInt64,  // a decimal unsigned 64-bit number
};

// One option (`long_name` set) or positional argument (`long_name` empty).
struct ArgSpec {
  std::string id;          // the field identifier the value is carried under
  std::string long_name;   // typed after two hyphens; empty for a positional
  std::string value_name;  // shown in usage and help
  Kind kind = Kind::kText;
  bool required = false;
  bool hidden = false;                       // left out of help, parsed normally
  bool global = false;                       // declared on the root, accepted at any depth
  bool repeatable = false;                   // may be given several times; values are collected
  bool multi = false;                        // one occurrence takes one or more values
  bool allow_hyphen = false;                 // a value beginning with '-' is still the value
  std::optional<std::string> default_value;  // used when neither given nor from the environment
  std::vector<std::string> choices;          // when not empty, the only values accepted
  std::vector<std::string> conflicts;        // ids that may not be given together with this one
  std::string env;                           // the environment variable named as fallback
  std::optional<std::string> env_value;      // its value when the tree was built, if set
  std::string help;

  // Builder steps for declaring trees compactly: `opt("name", "NAME", "...").req()`.
  ArgSpec req() && {
    required = true;
    return std::move(*this);
  }
  ArgSpec hide() && {
    hidden = true;
    return std::move(*this);
  }
  ArgSpec path() && {
    kind = Kind::kPath;
    return std::move(*this);
  }
  ArgSpec of(Kind k) && {
    kind = k;
    return std::move(*this);
  }
  ArgSpec as(std::string field) && {
    id = std::move(field);
    return std::move(*this);
  }
  ArgSpec hyphen_values() && {
    allow_hyphen = true;
    return std::move(*this);
  }
  ArgSpec repeated() && {
    repeatable = true;
    return std::move(*this);
  }
  ArgSpec many() && {
    multi = true;
    return std::move(*this);
  }
  ArgSpec or_default(std::string value) && {
    default_value = std::move(value);
    return std::move(*this);
  }
  ArgSpec one_of(std::vector<std::string> values) && {
    choices = std::move(values);
    return std::move(*this);
  }
  ArgSpec conflicts_with(std::string other) && {
    conflicts.push_back(std::move(other));
    return std::move(*this);
  }
  ArgSpec from_env(std::string name, std::optional<std::string> value) && {
    env = std::move(name);
    env_value = std::move(value);
    return std::move(*this);
  }
};

// An option taking one value; its field is the long name with '-' turned into '_'.
[[nodiscard]] ArgSpec opt(std::string long_name, std::string value_name, std::string help = {});
// A flag option.
[[nodiscard]] ArgSpec flag(std::string long_name, std::string help = {});
// A positional argument; its field is the value name in lower case.
[[nodiscard]] ArgSpec pos(std::string value_name, std::string help = {});

struct CommandSpec {
  std::string name;
  std::string about;
  std::optional<std::string> version;  // root only: enables --version
  bool hidden = false;                 // left out of the parent's listing
  std::vector<ArgSpec> args;
  std::vector<CommandSpec> subcommands;  // a command with subcommands requires one
};

// Where a matched value came from.
enum class Source { kCommandLine, kEnvironment, kDefault };

struct Value {
  Source source = Source::kCommandLine;
  std::vector<std::string> values;  // empty for a flag
};

// The parse of one command level; `sub` is the chosen subcommand, if any.
struct Matches {
  std::string name;
  std::map<std::string, Value, std::less<>> values;
  std::unique_ptr<Matches> sub;

  // Whether the argument was given (command line or environment) or has a default.
  [[nodiscard]] bool has(std::string_view id) const;
  // The first value of the argument, if any.
  [[nodiscard]] std::optional<std::string> one(std::string_view id) const;
  // Every value of the argument (repeated or multi-valued options).
  [[nodiscard]] std::vector<std::string> all(std::string_view id) const;
};

// How parsing ended when it did not produce matches.
struct ParseExit {
  enum class Kind { kHelp, kVersion, kUsage };
  Kind kind = Kind::kUsage;
  std::string text;  // ends with a line feed
  [[nodiscard]] int status() const { return kind == Kind::kUsage ? 2 : 0; }
  [[nodiscard]] bool to_stdout() const { return kind != Kind::kUsage; }
};

// Parses `args` (without the program name) against `root`, whose `name` is the program name
// shown in usage and help. Invoked with no arguments at all, a command with subcommands gives
// its help as a usage error. `-h` or `--help` (any level), `help [COMMAND...]` (`help help`
// included) and `--version` (root) give kHelp / kVersion. Global options are stored in the root's
// matches.
[[nodiscard]] std::expected<Matches, ParseExit> parse(const CommandSpec& root,
                                                      std::span<const std::string> args);

}  // namespace parlox::args
