/*
 * Runs command lines through the program's real command tree and checks the typed `Cli`, the
 * refusal or the help text that comes out. `parse` builds a tree whose variables come from a map,
 * hands the words to `args::parse` and passes the matches to `Cli::from_matches`; an error from
 * either step comes back as plain text. `help_of` and the last test stop after `args::parse`,
 * because a help request ends the parse as an error. No state is shared between tests, and a tree
 * is built anew for each parse that differs in its variables.
 */
#include "cli/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "cli/help.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox {
namespace {

using parlox_testkit::IsOk;
using testing::HasSubstr;
using testing::Not;

using Env = std::map<std::string, std::string, std::less<>>;

// The lambda holds `env` by reference, and callers such as `help_of` pass a temporary that is gone
// once the tree is returned. This works only while `command_tree` reads the variables during the
// call and keeps no copy of the lookup.
args::CommandSpec tree_with(const Env& env) {
  return Cli::command_tree([&](std::string_view name) -> std::optional<std::string> {
    // The map's `std::less<>` comparator lets `find` take the `string_view` directly, without
    // building a string for the key.
    const auto it = env.find(name);
    // A variable set to "" gives an engaged optional holding an empty string, not `nullopt`; the
    // empty `PARLOX_SOCKET` case depends on that difference.
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
}

// `words` starts after the program name, so {"mcp"} is the line `parlox mcp`. With the default
// `env` both variables count as unset, whatever the shell running the tests has set.
std::expected<Cli, std::string> parse(std::vector<std::string> words, const Env& env = {}) {
  const auto tree = tree_with(env);
  auto m = args::parse(tree, words);
  if (!m) {
    // Only the text survives here. A test that needs the error's kind or exit status has to call
    // `args::parse` itself.
    return std::unexpected(m.error().text);
  }
  return Cli::from_matches(*m);
}

TEST(CommandTree, McpEnvironmentFallbacks) {
  {
    SCOPED_TRACE("PARLOX_AGENT supplies a missing --agent");
    auto cli = parse({"mcp"}, {{"PARLOX_AGENT", "a.o@n"}});
    ASSERT_THAT(cli, IsOk());
    EXPECT_EQ(std::get<command::Mcp>(cli->command).agent, "a.o@n");
  }
  {
    SCOPED_TRACE("the option wins over the variable");
    auto cli = parse({"mcp", "--agent", "b.o@n"}, {{"PARLOX_AGENT", "a.o@n"}});
    ASSERT_THAT(cli, IsOk());
    EXPECT_EQ(std::get<command::Mcp>(cli->command).agent, "b.o@n");
  }
  {
    SCOPED_TRACE("neither: a missing argument");
    auto cli = parse({"mcp"});
    // This has to be an ASSERT: calling `error()` on an `expected` that holds a value is
    // undefined.
    ASSERT_FALSE(cli);
    EXPECT_THAT(cli.error(), HasSubstr("--agent <AGENT>"));
  }
  {
    SCOPED_TRACE("--outbound-daemon with --agent alone is accepted while PARLOX_SOCKET is unset");
    auto cli = parse({"mcp", "--agent", "a", "--outbound-daemon"});
    ASSERT_THAT(cli, IsOk());
    EXPECT_TRUE(std::get<command::Mcp>(cli->command).outbound_daemon);
    EXPECT_FALSE(std::get<command::Mcp>(cli->command).socket);
  }
  {
    // The words are the same as in the block before, so the refusal comes from the variable alone:
    // a socket from the environment conflicts with the flag just as a typed one would.
    SCOPED_TRACE("and refused as the conflict while it is set");
    auto cli = parse({"mcp", "--agent", "a", "--outbound-daemon"}, {{"PARLOX_SOCKET", "/s"}});
    ASSERT_FALSE(cli);
    EXPECT_THAT(cli.error(), HasSubstr("cannot be used with"));
  }
  {
    SCOPED_TRACE("PARLOX_SOCKET set to the empty string is a usage error");
    auto cli = parse({"mcp", "--agent", "a"}, {{"PARLOX_SOCKET", ""}});
    ASSERT_FALSE(cli);
    EXPECT_THAT(cli.error(), HasSubstr("invalid value '' for '--socket <SOCKET>'"));
  }
  {
    SCOPED_TRACE("PARLOX_SOCKET is taken as the socket path");
    auto cli = parse({"mcp", "--agent", "a"}, {{"PARLOX_SOCKET", "/run/p.sock"}});
    ASSERT_THAT(cli, IsOk());
    // Comparing an optional with a plain value is false when the optional is empty, so this one
    // check covers both presence and content.
    EXPECT_EQ(std::get<command::Mcp>(cli->command).socket, "/run/p.sock");
  }
}

TEST(CommandTree, AcceptedAndRefusedCombinations) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    bool accepted;
  };
  // `accepted` covers parsing and conversion together, so a row does not show which of them
  // refused. Some rows mark where a rule stops: `--take-over` excludes `--name` and `--pair` but
  // goes with `--phone`, and the level "L9" passes here while the limit "ten" does not.
  const Case cases[] = {
      {"setup phone with email", {"setup", "--phone", "1", "--email", "e"}, false},
      {"setup email with pair", {"setup", "--email", "e", "--pair"}, false},
      {"setup phone with pair", {"setup", "--pair", "--phone", "1"}, false},
      {"setup take-over with name", {"setup", "--take-over", "a", "--name", "n"}, false},
      {"setup take-over with pair", {"setup", "--take-over", "a", "--pair"}, false},
      {"setup workspace with no-workspace", {"setup", "--workspace", "w", "--no-workspace"}, false},
      {"setup phone with take-over", {"setup", "--phone", "1", "--take-over", "a"}, true},
      {"setup two bare words", {"setup", "a", "b"}, false},
      {"join without a node", {"join"}, true},
      {"approve without a code", {"approve"}, false},
      {"empty --home", {"--home", "", "status"}, false},
      {"empty text is a value", {"setup", "--name", ""}, true},
      {"agent add without name", {"agent", "add", "--runtime", "codex", "--token", "t"}, false},
      {"agent add without runtime", {"agent", "add", "--name", "n", "--token", "t"}, false},
      {"agent complete needs both", {"agent", "complete", "--registration", "r"}, false},
      {"agent revoke needs the address", {"agent", "revoke", "--yes"}, false},
      {"hidden agent limit, any level", {"agent", "limit", "a.o@n", "L9"}, true},
      {"hidden browser-mcp", {"browser-mcp", "--socket", "/s"}, true},
      {"hidden grant", {"grant", "list"}, true},
      {"hidden service run", {"service", "run"}, true},
      {"hidden daemon flag", {"daemon", "--until-stdin-closes"}, true},
      {"vexo-task send without identity",
       {"vexo-task", "send", "--to", "a", "--title", "t", "--text", "x"},
       false},
      {"vexo-task without subcommand", {"vexo-task", "--identity", "i"}, false},
      {"group edit cap with no cap",
       {"group", "edit", "g", "--max-tokens-per-day", "5", "--no-token-limit"},
       false},
      {"friend only takes several agents",
       {"friend", "only", "a", "--friend", "f", "--with", "x", "y"},
       true},
      {"thread list limit is a number", {"thread", "list", "--limit", "ten"}, false},
      {"owner profile searchable on/off", {"owner", "profile", "--searchable", "maybe"}, false},
      {"workspace add repeats trusted dirs",
       {"workspace", "add", "d", "--trusted-read-dir", "a", "--trusted-read-dir", "b"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cli = parse(c.words);
    // EXPECT lets the remaining rows run after a mismatch, and the error is read only when there
    // is one.
    EXPECT_EQ(cli.has_value(), c.accepted) << (cli ? "" : cli.error());
  }
  // The table shows only that this line is refused; the text must also name the option of the
  // outer command, although the words go straight on to `send`.
  auto no_identity = parse({"vexo-task", "send", "--to", "a", "--title", "t", "--text", "x"});
  ASSERT_FALSE(no_identity);
  EXPECT_THAT(no_identity.error(), HasSubstr("--identity <IDENTITY>"));
}

TEST(CommandTree, ConvertsIntoTypedCommands) {
  auto cli = parse({"peer", "trust", "a.o@n", "--kid", "-Abc"});
  ASSERT_THAT(cli, IsOk());
  // `std::get` throws when another alternative is held, which fails the test. The reference points
  // into `cli`, so it must not be used after the next assignment to `cli`.
  const auto& trust = std::get<peer_command::Trust>(std::get<command::Peer>(cli->command).command);
  EXPECT_EQ(trust.address, "a.o@n");
  // A value may begin with a hyphen here: "-Abc" is taken as the key id and not as a group of
  // short options.
  EXPECT_EQ(trust.kid, "-Abc");

  cli = parse({"setup", "example.net", "--phone", "+86", "--no-service"});
  ASSERT_THAT(cli, IsOk());
  const auto& setup = std::get<command::Setup>(cli->command).args;
  EXPECT_EQ(setup.node, "example.net");
  EXPECT_EQ(setup.phone, "+86");
  EXPECT_TRUE(setup.no_service);
  EXPECT_FALSE(setup.pair);
  EXPECT_FALSE(setup.email);

  cli = parse({"agent", "receiver-preflight", "a.o@n"});
  ASSERT_THAT(cli, IsOk());
  // The purpose was not among the words, so this value is the tree's default.
  EXPECT_EQ(
      std::get<agent_command::ReceiverPreflight>(std::get<command::Agent>(cli->command).command)
          .purpose,
      "mode_upgrade");

  cli = parse({"agent", "token", "--move", "a.o@n"});
  ASSERT_THAT(cli, IsOk());
  EXPECT_EQ(std::get<agent_command::Token>(std::get<command::Agent>(cli->command).command).moving,
            "a.o@n");
  cli = parse({"agent", "token"});
  ASSERT_THAT(cli, IsOk());
  EXPECT_FALSE(
      std::get<agent_command::Token>(std::get<command::Agent>(cli->command).command).moving);

  // `--home` and `--desktop` are given after the subcommand and still land in `Cli` itself, while
  // `--all` goes to `List`. The relative path stays as typed.
  cli = parse({"agent", "list", "--home", "rel", "--desktop", "--all"});
  ASSERT_THAT(cli, IsOk());
  EXPECT_EQ(cli->home, "rel");
  EXPECT_TRUE(cli->desktop);
  EXPECT_TRUE(std::get<agent_command::List>(std::get<command::Agent>(cli->command).command).all);

  cli = parse({"service", "install", "--dry-run"});
  ASSERT_THAT(cli, IsOk());
  EXPECT_TRUE(
      std::get<service_command::Install>(std::get<command::Service>(cli->command).command).dry_run);

  cli = parse({"friend", "add", "bob"});
  ASSERT_THAT(cli, IsOk());
  // `friend` has no typed form, so its subcommand arrives as matches: the name tells which one was
  // chosen and the values are read by id. The level was not typed, so "L1" is a default.
  const args::Matches& add = std::get<command::Friend>(cli->command).command;
  EXPECT_EQ(add.name, "add");
  EXPECT_EQ(add.one("who"), "bob");
  EXPECT_EQ(add.one("level"), "L1");
}

// The text of `words`' help request.
std::string help_of(std::vector<std::string> words) {
  const auto tree = tree_with({});
  // Added last, so the help asked for is that of the deepest command in `words`; an empty list
  // gives the root's.
  words.emplace_back("--help");
  auto m = args::parse(tree, words);
  EXPECT_FALSE(m);
  // The EXPECT above does not stop the function, so an unexpected success must not reach
  // `error()`.
  return m ? std::string() : m.error().text;
}

TEST(CommandTree, HiddenEntriesLeftOutOfListings) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::vector<std::string> listed;
    std::vector<std::string> hidden;
  };
  // The spaces around a name match it as an entry in the listing's column, so the same word inside
  // a description is less likely to count.
  const Case cases[] = {
      {"root", {}, {"  daemon ", "  friend ", "  help "}, {"browser-mcp", "  grant "}},
      {"agent", {"agent"}, {"  revoke ", "  receiver-preflight "}, {"  limit "}},
      {"service", {"service"}, {"  install ", "  status "}, {"  run ", "  stop "}},
      {"daemon", {"daemon"}, {"--home"}, {"--until-stdin-closes"}},
      {"owner", {"owner"}, {"  login ", "  bind "}, {"  totp ", "  step-up "}},
      {"friend", {"friend"}, {"  alias "}, {"  exclude ", "  only ", "  reset "}},
      {"group", {"group"}, {"  close "}, {"  grant "}},
      {"friend add", {"friend", "add"}, {"--note <NOTE>"}, {"--level"}},
      {"workspace add", {"workspace", "add"}, {"--contact"}, {"--agent", "--group", "--level"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string help = help_of(c.command);
    for (const std::string& text : c.listed) {
      EXPECT_THAT(help, HasSubstr(text));
    }
    for (const std::string& text : c.hidden) {
      // Hidden means absent from the listing only; the table of accepted lines shows such commands
      // still parse.
      EXPECT_THAT(help, Not(HasSubstr(text)));
    }
  }
  // A hidden command's own help still prints.
  EXPECT_THAT(help_of({"grant"}), HasSubstr("决定谁可以联系你名下的 Agent、到什么程度"));
  EXPECT_THAT(help_of({"agent", "limit"}), HasSubstr("Usage: parlox agent limit"));
}

// Every command and subcommand of the real tree, each as the words that name it.
void command_paths(const args::CommandSpec& cmd, std::vector<std::string> path,
                   std::vector<std::vector<std::string>>& out) {
  // A parent is recorded before its children, so the first path is the root's empty one.
  out.push_back(path);
  for (const args::CommandSpec& sub : cmd.subcommands) {
    // Each child extends its own copy, so siblings do not pick up each other's words: {"agent"}
    // leads to {"agent", "add"} and then {"agent", "list"}.
    std::vector<std::string> next = path;
    next.push_back(sub.name);
    command_paths(sub, std::move(next), out);
  }
}

TEST(CommandTree, EveryCommandHasTheHelpOptionInBothForms) {
  const auto tree = tree_with({});
  std::vector<std::vector<std::string>> paths;
  command_paths(tree, {}, paths);
  // Guards against a walk that finds too little, which would let the loop pass without checking
  // much. `Command` has 18 alternatives, and the root adds one more path.
  ASSERT_GT(paths.size(), 18u);
  for (const auto& path : paths) {
    std::string name = "parlox";
    for (const std::string& word : path) {
      name += " " + word;
    }
    SCOPED_TRACE(name);
    std::vector<std::string> short_form = path;
    short_form.push_back("-h");
    std::vector<std::string> long_form = path;
    long_form.push_back("--help");
    // No required arguments are supplied, so help must win over the complaint about them: `approve
    // -h` prints help although `approve` alone is refused.
    const auto by_short = args::parse(tree, short_form);
    const auto by_long = args::parse(tree, long_form);
    ASSERT_FALSE(by_short);
    ASSERT_FALSE(by_long);
    EXPECT_EQ(by_short.error().kind, args::ParseExit::Kind::kHelp);
    EXPECT_EQ(by_short.error().status(), 0);
    EXPECT_EQ(by_short.error().text, by_long.error().text);
    // The space after the name keeps its last word from matching as the mere beginning of a longer
    // one.
    EXPECT_THAT(by_short.error().text, HasSubstr("Usage: " + name + " "));
    EXPECT_THAT(by_short.error().text, HasSubstr("\n  -h, --help "));
  }
  const auto help_help = args::parse(tree, std::vector<std::string>{"help", "help"});
  ASSERT_FALSE(help_help);
  EXPECT_EQ(help_help.error().kind, args::ParseExit::Kind::kHelp);
  // Anchored at the start, this fixes the order: description, blank line, usage.
  EXPECT_THAT(help_help.error().text,
              testing::StartsWith("Print this message or the help of the given subcommand(s)\n\n"
                                  "Usage: parlox help "));
}

}  // namespace
}  // namespace parlox
