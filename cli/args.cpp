/*
 * Turns a list of words into `Matches` for a command tree, or into a `ParseExit` at the first
 * problem or help request. `run` reads the words left to right: options go to `long_option`, other
 * words to `word`, which descends into a subcommand or fills the next positional. Once the words
 * are used up, `finish_level` visits the commands from the deepest to the root to apply
 * environment values, conflicts, required arguments and defaults. The command path in `chain_` is
 * shared by these steps and decides which usage an error shows. The builders at the end derive the
 * ids under which values are stored.
 */
#include "cli/args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "cli/help.hpp"
#include "cli/utf8.hpp"
#include "client/state/platform.hpp"

namespace parlox::args {
namespace {

using parlox_client::platform::utf8_lossy;

// A lone "-" has size 1 and so counts as an ordinary word, while "-1" looks like an option and
// needs `allow_hyphen` to be taken as a value.
bool looks_like_option(std::string_view token) { return token.size() >= 2 && token[0] == '-'; }

// "--name <NAME>", "--yes" or "<NAME>": how an argument is named in messages.
std::string display_name(const ArgSpec& arg) {
  if (arg.long_name.empty()) {
    return fmt::format("<{}>", arg.value_name);
  }
  if (arg.kind == Kind::kFlag) {
    return "--" + arg.long_name;
  }
  return fmt::format("--{} <{}>", arg.long_name, arg.value_name);
}

// While words are read, `chain_`, `levels_` and `positionals_` grow together in `word`, so one
// index means the same command in all three. `help_subcommand` extends `chain_` alone, which works
// because it ends the parse every time.
class Parser {
 public:
  Parser(const CommandSpec& root, std::span<const std::string> args)
      : args_(args), help_command_(help_command()) {
    chain_.push_back(&root);
    root_.name = root.name;
    // `levels_` points at the member `root_`, so a copied or moved parser would still refer to the
    // old object.
    levels_.push_back(&root_);
    positionals_.push_back(0);
  }

  std::expected<Matches, ParseExit> run();

 private:
  const CommandSpec& current() const { return *chain_.back(); }
  const CommandSpec& root() const { return *chain_.front(); }

  ParseExit help_exit(ParseExit::Kind kind) const { return {kind, render_help(chain_)}; }
  ParseExit error(const std::string& message) const {
    return {ParseExit::Kind::kUsage,
            fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                        usage(chain_))};
  }

  const ArgSpec* find_option(std::string_view name) const;
  std::expected<void, ParseExit> long_option(std::size_t& i);
  std::expected<void, ParseExit> word(std::size_t& i);
  std::expected<void, ParseExit> help_subcommand(std::size_t i);
  std::expected<void, ParseExit> check_value(const ArgSpec& arg, const std::string& value) const;
  std::expected<void, ParseExit> finish_level(std::size_t level);
  // Global options land in the root's matches even when typed after a subcommand, so giving one
  // before and again after it counts as a duplicate.
  Matches& target(const ArgSpec& arg) { return arg.global ? root_ : *levels_.back(); }

  std::span<const std::string> args_;
  const CommandSpec help_command_;  // the `help` of every command that has subcommands
  std::vector<const CommandSpec*> chain_;
  Matches root_;
  std::vector<Matches*> levels_;          // matches of each command in `chain_`
  std::vector<std::size_t> positionals_;  // positionals filled at each level
  bool only_positional_ = false;
};

// The current command is searched before the root, so its own option wins over a global one of the
// same name. Below the root, root options that are not global stay unknown.
const ArgSpec* Parser::find_option(std::string_view name) const {
  for (const CommandSpec* cmd : {&current(), &root()}) {
    for (const ArgSpec& arg : cmd->args) {
      // The test for an empty long name keeps "--=x", whose name part is empty, from matching a
      // positional.
      if (!arg.long_name.empty() && arg.long_name == name && (cmd == &current() || arg.global)) {
        return &arg;
      }
    }
  }
  return nullptr;
}

// Only validates; the value stays a string in the matches. Command-line and environment values
// both pass through here, defaults do not.
std::expected<void, ParseExit> Parser::check_value(const ArgSpec& arg,
                                                   const std::string& value) const {
  switch (arg.kind) {
    case Kind::kFlag:
      return {};
    case Kind::kPath:
      if (value.empty()) {
        return std::unexpected(error(
            fmt::format("invalid value '' for '{}': a path cannot be empty", display_name(arg))));
      }
      return {};
    case Kind::kText:
      if (!valid_utf8(value)) {
        return std::unexpected(error(
            fmt::format("invalid UTF-8 was detected in the value of '{}'", display_name(arg))));
      }
      // Text is the one kind that goes on to the `choices` check below; the others return from
      // their case.
      break;
    case Kind::kUInt32:
    case Kind::kUInt64: {
      const std::uint64_t max = arg.kind == Kind::kUInt32
                                    ? std::numeric_limits<std::uint32_t>::max()
                                    : std::numeric_limits<std::uint64_t>::max();
      std::uint64_t number = 0;
      const char* end = value.data() + value.size();
      // `from_chars` takes no leading space or sign, and `ptr != end` rejects trailing characters
      // as in "12x". Parsing in 64 bits lets 4294967296 be read in full and then refused against
      // the 32-bit maximum of 4294967295.
      const auto [ptr, ec] = std::from_chars(value.data(), end, number);
      if (value.empty() || ec != std::errc{} || ptr != end || number > max) {
        return std::unexpected(
            error(fmt::format("invalid value '{}' for '{}': expected a whole number from 0 to {}",
                              utf8_lossy(value), display_name(arg), max)));
      }
      return {};
    }
  }
  if (!arg.choices.empty() &&
      std::find(arg.choices.begin(), arg.choices.end(), value) == arg.choices.end()) {
    return std::unexpected(
        error(fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", value,
                          display_name(arg), fmt::join(arg.choices, ", "))));
  }
  return {};
}

// On success `i` has moved past the option and all the values it took.
std::expected<void, ParseExit> Parser::long_option(std::size_t& i) {
  std::string_view token = args_[i];
  token.remove_prefix(2);
  std::optional<std::string> inline_value;
  if (const auto eq = token.find('='); eq != std::string_view::npos) {
    // The value is copied before the name is cut off. Splitting at the first '=' turns
    // "--token=a=b" into the name "token" and the value "a=b".
    inline_value = std::string(token.substr(eq + 1));
    token = token.substr(0, eq);
  }
  if (token == "help" && !inline_value) {
    return std::unexpected(help_exit(ParseExit::Kind::kHelp));
  }
  // Once a subcommand has been entered, `--version` falls through to the lookup and is unknown
  // unless the command declares it.
  if (token == "version" && !inline_value && root().version && chain_.size() == 1) {
    return std::unexpected(
        ParseExit{ParseExit::Kind::kVersion, fmt::format("{} {}\n", root().name, *root().version)});
  }
  const ArgSpec* arg = find_option(token);
  if (arg == nullptr) {
    return std::unexpected(
        error(fmt::format("unexpected argument '--{}' found", utf8_lossy(token))));
  }
  Matches& into = target(*arg);
  // This has to come before `operator[]` below, which creates the entry and would make each option
  // look like a duplicate.
  if (into.values.contains(arg->id) && !arg->repeatable) {
    return std::unexpected(
        error(fmt::format("the argument '{}' cannot be used multiple times", display_name(*arg))));
  }
  // The entry itself records that the option was given; for a flag it stays without values.
  Value& slot = into.values[arg->id];
  ++i;
  if (arg->kind == Kind::kFlag) {
    if (inline_value) {
      return std::unexpected(
          error(fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                            utf8_lossy(*inline_value), arg->long_name)));
    }
    return {};
  }
  std::vector<std::string> taken;
  if (inline_value) {
    // An inline value is the sole one taken, even for a `multi` option: in "--with=p q" the word
    // "q" is handled as a separate word.
    taken.push_back(*inline_value);
  } else {
    // A value that looks like an option is refused unless the argument allows it: that keeps a
    // forgotten value from swallowing the next option.
    while (i < args_.size() && (arg->allow_hyphen || !looks_like_option(args_[i]))) {
      taken.push_back(args_[i++]);
      // A `multi` option goes on until the end or a word that looks like an option, "--" included,
      // so positionals placed right after its values are taken too.
      if (!arg->multi) {
        break;
      }
    }
  }
  if (taken.empty()) {
    return std::unexpected(error(
        fmt::format("a value is required for '{}' but none was supplied", display_name(*arg))));
  }
  for (const std::string& value : taken) {
    if (auto ok = check_value(*arg, value); !ok) {
      return ok;
    }
    // Appending lets repeated options collect their values in the order typed.
    slot.values.push_back(value);
  }
  return {};
}

// Follows the words after `help` down the tree and ends in an exit in every case. With no words
// left it shows the help of the command reached so far.
std::expected<void, ParseExit> Parser::help_subcommand(std::size_t i) {
  for (; i < args_.size(); ++i) {
    const std::string& name = args_[i];
    const auto& subs = current().subcommands;
    if (name == "help" && !subs.empty()) {
      chain_.push_back(&help_command_);  // "help help": the help of `help` itself
      continue;
    }
    // The `hidden` mark is not consulted, so help for a hidden command can still be asked for by
    // name.
    const auto it = std::find_if(subs.begin(), subs.end(),
                                 [&](const CommandSpec& c) { return c.name == name; });
    if (it == subs.end()) {
      return std::unexpected(error(fmt::format("unrecognized subcommand '{}'", utf8_lossy(name))));
    }
    chain_.push_back(&*it);
  }
  return std::unexpected(help_exit(ParseExit::Kind::kHelp));
}

// A command that has subcommands reads the word as a subcommand name; otherwise the word fills the
// next free positional. On success `i` moves on by one.
std::expected<void, ParseExit> Parser::word(std::size_t& i) {
  const std::string& token = args_[i];
  const CommandSpec& cmd = current();
  if (!cmd.subcommands.empty()) {
    if (token == "help") {
      return help_subcommand(i + 1);
    }
    const auto it = std::find_if(cmd.subcommands.begin(), cmd.subcommands.end(),
                                 [&](const CommandSpec& c) { return c.name == token; });
    if (it == cmd.subcommands.end()) {
      return std::unexpected(error(fmt::format("unrecognized subcommand '{}'", utf8_lossy(token))));
    }
    Matches& parent = *levels_.back();
    parent.sub = std::make_unique<Matches>();
    parent.sub->name = it->name;
    chain_.push_back(&*it);
    // The child is owned by a `unique_ptr`, so its address stays valid while deeper levels are
    // added.
    levels_.push_back(parent.sub.get());
    positionals_.push_back(0);
    ++i;
    // Applies when the group is the last word. In "group --desktop" more words follow, and
    // `finish_level` reports the missing subcommand instead.
    if (i == args_.size() && !it->subcommands.empty()) {
      return std::unexpected(help_exit(ParseExit::Kind::kUsage));
    }
    return {};
  }
  std::size_t seen = 0;
  for (const ArgSpec& arg : cmd.args) {
    if (!arg.long_name.empty()) {
      continue;
    }
    // Skips the positionals already filled: with one filled, the first has `seen` 0 and is passed
    // over, the second has `seen` 1 and takes the word.
    if (seen++ < positionals_.back()) {
      continue;
    }
    if (auto ok = check_value(arg, token); !ok) {
      return ok;
    }
    levels_.back()->values[arg.id].values.push_back(token);
    ++positionals_.back();
    ++i;
    return {};
  }
  return std::unexpected(error(fmt::format("unexpected argument '{}' found", utf8_lossy(token))));
}

// Environment fallbacks, then the checks that need the whole command line: the subcommand,
// conflicts, required arguments; defaults last so that they count for none of these.
std::expected<void, ParseExit> Parser::finish_level(std::size_t level) {
  const CommandSpec& cmd = *chain_[level];
  Matches& matches = *levels_[level];
  chain_.resize(level + 1);  // errors show this level's usage
  for (const ArgSpec& arg : cmd.args) {
    // An environment value that is set but empty still counts as given: accepted for text, refused
    // for a path.
    if (!arg.env_value || matches.values.contains(arg.id)) {
      continue;
    }
    if (auto ok = check_value(arg, *arg.env_value); !ok) {
      return ok;
    }
    matches.values[arg.id] = Value{Source::kEnvironment, {*arg.env_value}};
  }
  if (!cmd.subcommands.empty() && !matches.sub) {
    std::vector<std::string> names;
    for (const CommandSpec& sub : cmd.subcommands) {
      if (!sub.hidden) {
        names.push_back(sub.name);
      }
    }
    // `help` is handled by `word` and is not part of `subcommands`, so it is added by hand.
    names.emplace_back("help");
    std::string path;
    for (const CommandSpec* c : chain_) {
      path += (path.empty() ? "" : " ") + c->name;
    }
    return std::unexpected(
        error(fmt::format("'{}' requires a subcommand but one was not provided\n"
                          "  [subcommands: {}]",
                          path, fmt::join(names, ", "))));
  }
  for (const ArgSpec& arg : cmd.args) {
    if (!matches.values.contains(arg.id)) {
      continue;
    }
    // Declaring a conflict on one side is enough, since this looks at what is present and not at
    // the order typed. Ids are looked up within this level, so both arguments must belong to the
    // same command.
    for (const std::string& other_id : arg.conflicts) {
      if (!matches.values.contains(other_id)) {
        continue;
      }
      const auto other = std::find_if(cmd.args.begin(), cmd.args.end(),
                                      [&](const ArgSpec& a) { return a.id == other_id; });
      return std::unexpected(error(fmt::format("the argument '{}' cannot be used with '{}'",
                                               display_name(arg), display_name(*other))));
    }
  }
  // Missing arguments are gathered so that one message names them all.
  std::string missing;
  for (const ArgSpec& arg : cmd.args) {
    if (arg.required && !matches.values.contains(arg.id)) {
      missing += "\n  " + display_name(arg);
    }
  }
  if (!missing.empty()) {
    return std::unexpected(error("the following required arguments were not provided:" + missing));
  }
  for (const ArgSpec& arg : cmd.args) {
    if (arg.default_value && !matches.values.contains(arg.id)) {
      // A default is stored as declared, without `check_value`, so the tree has to supply one that
      // fits the kind and choices.
      matches.values[arg.id] = Value{Source::kDefault, {*arg.default_value}};
    }
  }
  return {};
}

std::expected<Matches, ParseExit> Parser::run() {
  // A root without subcommands goes on to `finish_level`, where an empty command line may well be
  // valid.
  if (args_.empty() && !root().subcommands.empty()) {
    return std::unexpected(help_exit(ParseExit::Kind::kUsage));
  }
  std::size_t i = 0;
  // Each branch either advances `i` or fails, which is what ends the loop.
  while (i < args_.size()) {
    const std::string& token = args_[i];
    std::expected<void, ParseExit> step;
    if (!only_positional_ && token == "--") {
      // Later words skip option handling, a second "--" included, but `word` still matches them
      // against subcommand names where there are any.
      only_positional_ = true;
      ++i;
      continue;
    }
    if (!only_positional_ && token.starts_with("--")) {
      step = long_option(i);
    } else if (!only_positional_ && token == "-h") {
      // Has to be tested before `looks_like_option`, which is also true for "-h".
      step = std::unexpected(help_exit(ParseExit::Kind::kHelp));
    } else if (!only_positional_ && looks_like_option(token)) {
      step =
          std::unexpected(error(fmt::format("unexpected argument '{}' found", utf8_lossy(token))));
    } else {
      step = word(i);
    }
    if (!step) {
      return std::unexpected(std::move(step.error()));
    }
  }
  // Deepest first, because `finish_level` shortens `chain_` to its own level. With two levels the
  // body sees 1, then 0.
  for (std::size_t level = chain_.size(); level-- > 0;) {
    if (auto ok = finish_level(level); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  // `Matches` holds a `unique_ptr` and cannot be copied. Moving it out leaves `root_` spent, so a
  // parser runs once.
  return std::move(root_);
}

}  // namespace

namespace {

// Lowers ASCII letters only; other bytes pass through unchanged.
std::string field_of(std::string_view name, char from, char to, bool lower) {
  std::string out(name);
  for (char& c : out) {
    if (c == from) {
      c = to;
    } else if (lower && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

}  // namespace

ArgSpec opt(std::string long_name, std::string value_name, std::string help) {
  ArgSpec arg;
  // The id is derived before `long_name` is moved from; "outbound-only" gives "outbound_only".
  arg.id = field_of(long_name, '-', '_', false);
  arg.long_name = std::move(long_name);
  arg.value_name = std::move(value_name);
  arg.help = std::move(help);
  return arg;
}

ArgSpec flag(std::string long_name, std::string help) {
  ArgSpec arg = opt(std::move(long_name), {}, std::move(help));
  arg.kind = Kind::kFlag;
  return arg;
}

ArgSpec pos(std::string value_name, std::string help) {
  ArgSpec arg;
  arg.id = field_of(value_name, '-', '_', true);
  arg.value_name = std::move(value_name);
  arg.help = std::move(help);
  return arg;
}

bool Matches::has(std::string_view id) const { return values.find(id) != values.end(); }

std::optional<std::string> Matches::one(std::string_view id) const {
  const auto it = values.find(id);
  // A flag has an entry without values, so this returns nothing for it; use `has` to test a flag.
  if (it == values.end() || it->second.values.empty()) {
    return std::nullopt;
  }
  return it->second.values.front();
}

std::vector<std::string> Matches::all(std::string_view id) const {
  const auto it = values.find(id);
  return it == values.end() ? std::vector<std::string>{} : it->second.values;
}

std::expected<Matches, ParseExit> parse(const CommandSpec& root,
                                        std::span<const std::string> args) {
  // The result owns its strings, so `root` and `args` need to live only for the call.
  return Parser(root, args).run();
}

}  // namespace parlox::args
