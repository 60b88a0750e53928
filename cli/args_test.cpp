/*
 * Exercises the parser through its public `parse` function on one sample tree that combines global
 * options, positionals, an environment fallback, conflicts, a group and a hidden command.
 * Successful parses are checked by value and source, failed ones by exit kind, status and text.
 * Both the table of usage errors and the table of help requests build a fresh tree for each row,
 * so rows do not affect one another. Several expectations depend on the order of arguments in the
 * sample and on which of its commands have an `about` text.
 */
#include "cli/args.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/expected_matchers.hpp"

namespace parlox::args {
namespace {

using parlox_testkit::IsOk;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// A small tree exercising every kind of argument.
CommandSpec sample(std::optional<std::string> token_env = std::nullopt) {
  // `token_env` plays the part of PROG_TOKEN: `std::nullopt` means unset, while an empty string
  // means set to nothing.
  CommandSpec root;
  root.name = "prog";
  root.about = "about";
  root.version = "1.2.3";
  ArgSpec home = opt("home", "HOME", "home dir").path();
  home.global = true;
  // `global` has no builder step, so the flag is made and marked in a lambda inside the list.
  root.args = {home, [] {
                 ArgSpec d = flag("desktop");
                 d.global = true;
                 return d;
               }()};

  CommandSpec run;
  run.name = "run";
  // The order matters beyond the two positionals: the conflict test reaches `socket` as `args[3]`.
  // `run` has no `about`, so its help begins directly with the usage line.
  run.args = {pos("TARGET").req(),
              pos("EXTRA"),
              opt("token", "TOKEN").req().from_env("PROG_TOKEN", token_env),
              opt("socket", "SOCKET").path(),
              flag("quick").conflicts_with("socket"),
              opt("kid", "KID").hyphen_values(),
              opt("limit", "LIMIT").of(Kind::kUInt32).or_default("20"),
              opt("mode", "MODE").one_of({"on", "off"}),
              opt("tag", "TAG").repeated(),
              opt("with", "WITH").many()};
  // Hidden, but still reachable by name, which the help cases rely on.
  CommandSpec secret;
  secret.name = "secret";
  secret.hidden = true;
  secret.about = "hidden one";
  CommandSpec group;
  group.name = "group";
  group.about = "a group";
  CommandSpec leaf;
  leaf.name = "leaf";
  group.subcommands = {leaf};
  // `run` has to stay first, since the conflict test changes it through `subcommands[0]`.
  root.subcommands = {run, group, secret};
  return root;
}

std::expected<Matches, ParseExit> parse_words(const CommandSpec& root,
                                              std::vector<std::string> words) {
  // `words` is a named vector so that braced lists can be passed by the tests; it lives until
  // `parse` returns, and the matches keep their own copies.
  return parse(root, words);
}

TEST(Parser, OptionsPositionalsAndGlobalsAnywhere) {
  // `--home` comes before the subcommand and `--desktop` after it, yet both are expected in the
  // root's matches. `--with` stands last because it takes every following word that does not look
  // like an option.
  const auto root = sample();
  auto m = parse_words(root, {"--home", "/a", "run", "t", "x", "--token=tok", "--desktop", "--tag",
                              "a", "--tag", "b", "--with", "p", "q"});
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->one("home"), "/a");
  EXPECT_TRUE(m->has("desktop"));
  const Matches& run = *m->sub;
  EXPECT_EQ(run.name, "run");
  EXPECT_EQ(run.one("target"), "t");
  EXPECT_EQ(run.one("extra"), "x");
  EXPECT_EQ(run.one("token"), "tok");
  EXPECT_THAT(run.all("tag"), ElementsAre("a", "b"));
  EXPECT_THAT(run.all("with"), ElementsAre("p", "q"));
  EXPECT_EQ(run.one("limit"), "20");
  // `limit` was not typed, so the source tells the default "20" apart from a typed "20".
  EXPECT_EQ(run.values.at("limit").source, Source::kDefault);
}

TEST(Parser, EnvironmentFallback) {
  {
    SCOPED_TRACE("option wins over the environment");
    // Both a typed value and an environment value exist here; the typed one must win and be
    // recorded as coming from the command line.
    auto m = parse_words(sample("from-env"), {"run", "t", "--token", "given"});
    ASSERT_THAT(m, IsOk());
    EXPECT_EQ(m->sub->one("token"), "given");
    EXPECT_EQ(m->sub->values.at("token").source, Source::kCommandLine);
  }
  {
    SCOPED_TRACE("environment stands for a missing option");
    // `--token` is required, so this also shows that an environment value satisfies the
    // requirement.
    auto m = parse_words(sample("from-env"), {"run", "t"});
    ASSERT_THAT(m, IsOk());
    EXPECT_EQ(m->sub->one("token"), "from-env");
    EXPECT_EQ(m->sub->values.at("token").source, Source::kEnvironment);
  }
  {
    SCOPED_TRACE("an empty text from the environment is a value");
    // An empty string must not be treated as unset: it fills the required option, and `one`
    // returns it as a value.
    auto m = parse_words(sample(""), {"run", "t"});
    ASSERT_THAT(m, IsOk());
    EXPECT_EQ(m->sub->one("token"), "");
  }
}

TEST(Parser, EnvironmentValueCountsForConflicts) {
  CommandSpec root = sample("tok");
  // Index 3 is `socket` in the argument order of `sample`. The token comes from the environment in
  // both trees, so a missing `--token` cannot hide the conflict.
  root.subcommands[0].args[3].env = "PROG_SOCKET";
  root.subcommands[0].args[3].env_value = "/run/s";
  auto without_env = sample("tok");
  // The control case: the same words parse when no environment value stands for `--socket`.
  EXPECT_THAT(parse_words(without_env, {"run", "t", "--quick"}), IsOk());
  auto m = parse_words(root, {"run", "t", "--quick"});
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().text,
              HasSubstr("the argument '--quick' cannot be used with '--socket <SOCKET>'"));
  // For a path, unlike for text, an empty environment value is refused, even though the command
  // line does not mention the option.
  root.subcommands[0].args[3].env_value = "";
  m = parse_words(root, {"run", "t"});
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().text, HasSubstr("invalid value '' for '--socket <SOCKET>'"));
}

TEST(Parser, UsageErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    // Must occur somewhere in the error text; it need not be the whole message.
    const char* message;
  };
  // Some rows sit right at a boundary. 4294967296 is one more than a 32-bit number can hold. In
  // "--token --quick" the second word must not become the token's value. "group --desktop" gives
  // an error and not the group's help, because the group is not the last word.
  const Case cases[] = {
      {"unknown option", {"run", "t", "--token", "x", "--nope"}, "unexpected argument '--nope'"},
      {"short option", {"run", "-t"}, "unexpected argument '-t' found"},
      {"unknown command", {"walk"}, "unrecognized subcommand 'walk'"},
      {"missing required", {"run", "t"}, "required arguments were not provided:\n  --token"},
      {"missing positional", {"run", "--token", "x"}, "not provided:\n  <TARGET>"},
      {"missing value", {"run", "t", "--token"}, "a value is required for '--token <TOKEN>'"},
      {"value that looks like an option",
       {"run", "t", "--token", "--quick"},
       "a value is required for '--token <TOKEN>'"},
      {"conflict",
       {"run", "t", "--token", "x", "--socket", "/s", "--quick"},
       "'--quick' cannot be used with '--socket <SOCKET>'"},
      {"empty path", {"--home", "", "run"}, "invalid value '' for '--home <HOME>'"},
      {"empty path inline", {"run", "t", "--token", "x", "--socket="}, "invalid value ''"},
      {"invalid UTF-8 in text", {"run", "t", "--token", "\xff\xfe"}, "invalid UTF-8"},
      {"invalid UTF-8 positional", {"run", "a\xc0\x80"}, "invalid UTF-8"},
      {"number", {"run", "t", "--token", "x", "--limit", "4294967296"}, "'--limit <LIMIT>'"},
      {"choice", {"run", "t", "--token", "x", "--mode", "maybe"}, "[possible values: on, off]"},
      {"repeated single option",
       {"run", "t", "--token", "x", "--token", "y"},
       "cannot be used multiple times"},
      {"value for a flag", {"run", "t", "--token", "x", "--quick=yes"}, "unexpected value 'yes'"},
      {"too many positionals", {"run", "a", "b", "c", "--token", "x"}, "unexpected argument 'c'"},
      {"missing subcommand", {"group", "--desktop"}, "'prog group' requires a subcommand"},
      {"help of unknown", {"help", "nope"}, "unrecognized subcommand 'nope'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No environment token is supplied, so rows about other mistakes pass `--token` themselves
    // where the parse would otherwise get as far as the required-argument check.
    auto m = parse_words(sample(), c.words);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, ParseExit::Kind::kUsage);
    EXPECT_EQ(m.error().status(), 2);
    EXPECT_FALSE(m.error().to_stdout());
    // Separates real errors from bare commands, which share the kind `kUsage` but print help
    // without this prefix.
    EXPECT_THAT(m.error().text, StartsWith("error: "));
    EXPECT_THAT(m.error().text, HasSubstr(c.message));
    EXPECT_THAT(m.error().text, HasSubstr("\nUsage: prog"));
  }
}

TEST(Parser, HyphenValuesOnlyWhereAllowed) {
  // `kid` is the one option in the sample that allows hyphen values.
  auto m = parse_words(sample(), {"run", "t", "--token", "x", "--kid", "-Abc"});
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->sub->one("kid"), "-Abc");
  // The word after `--kid` is taken even though it names a real flag, so `quick` must stay unset.
  m = parse_words(sample(), {"run", "t", "--token", "x", "--kid", "--quick"});
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->sub->one("kid"), "--quick");
  EXPECT_FALSE(m->sub->has("quick"));
  // After "--" the word "-t" is no longer read as an option and fills the positional instead.
  m = parse_words(sample(), {"run", "--token", "x", "--", "-t"});
  ASSERT_THAT(m, IsOk()) << m.error().text;
  EXPECT_EQ(m->sub->one("target"), "-t");
}

TEST(Parser, HelpVersionAndBareCommands) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    ParseExit::Kind kind;
    // The text must begin with this, so a row also shows whether an `about` line comes before the
    // usage.
    const char* start;
  };
  // Help wins over checks that come at the end: "run t --quick -h" lacks the required `--token`
  // and still gives help. Bare commands print the same kind of text but count as usage errors,
  // with status 2.
  const Case cases[] = {
      {"no arguments", {}, ParseExit::Kind::kUsage, "about\n\nUsage: prog [OPTIONS] <COMMAND>"},
      {"bare group", {"group"}, ParseExit::Kind::kUsage, "a group\n\nUsage: prog group"},
      {"bare group after a global", {"--desktop", "group"}, ParseExit::Kind::kUsage, "a group"},
      {"--help", {"--help"}, ParseExit::Kind::kHelp, "about\n"},
      {"--help deep", {"run", "--help"}, ParseExit::Kind::kHelp, "Usage: prog run"},
      {"help subcommand",
       {"help", "group", "leaf"},
       ParseExit::Kind::kHelp,
       "Usage: prog group leaf"},
      {"nested help subcommand", {"group", "help"}, ParseExit::Kind::kHelp, "a group"},
      {"hidden command's help", {"secret", "--help"}, ParseExit::Kind::kHelp, "hidden one"},
      {"hidden command via help", {"help", "secret"}, ParseExit::Kind::kHelp, "hidden one"},
      {"--version", {"--version"}, ParseExit::Kind::kVersion, "prog 1.2.3\n"},
      {"-h", {"-h"}, ParseExit::Kind::kHelp, "about\n"},
      {"-h deep", {"run", "-h"}, ParseExit::Kind::kHelp, "Usage: prog run"},
      {"-h after arguments",
       {"run", "t", "--quick", "-h"},
       ParseExit::Kind::kHelp,
       "Usage: prog run"},
      {"-h on a hidden command", {"secret", "-h"}, ParseExit::Kind::kHelp, "hidden one"},
      {"-h on a group", {"group", "-h"}, ParseExit::Kind::kHelp, "a group"},
      {"help help",
       {"help", "help"},
       ParseExit::Kind::kHelp,
       "Print this message or the help of the given subcommand(s)\n\nUsage: prog help [OPTIONS] "
       "[COMMAND]...\n"},
      {"help help in a group",
       {"group", "help", "help"},
       ParseExit::Kind::kHelp,
       "Print this message or the help of the given subcommand(s)\n\nUsage: prog group help "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parse_words(sample(), c.words);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, c.kind);
    EXPECT_EQ(m.error().status(), c.kind == ParseExit::Kind::kUsage ? 2 : 0);
    EXPECT_THAT(m.error().text, StartsWith(c.start));
  }
  auto h = parse_words(sample(), {"run", "-h"});
  ASSERT_FALSE(h);
  EXPECT_THAT(h.error().text, HasSubstr("\n  -h, --help "));
  // The first `help` starts the lookup and the second selects the help of `help` itself, which has
  // no subcommand `run`.
  auto help_after_help = parse_words(sample(), {"help", "help", "run"});
  ASSERT_FALSE(help_after_help);
  EXPECT_EQ(help_after_help.error().kind, ParseExit::Kind::kUsage);
  EXPECT_THAT(help_after_help.error().text, HasSubstr("unrecognized subcommand 'run'"));
  // `--kid` takes "-h" as its value before the main loop could see it as a help request.
  auto h_as_value = parse_words(sample(), {"run", "t", "--kid", "-h", "--token", "x"});
  // The streamed text is evaluated only when the assertion fails, which is when there is an error
  // to read.
  ASSERT_TRUE(h_as_value) << h_as_value.error().text;
  EXPECT_EQ(h_as_value->sub->one("kid"), "-h");
  // Only the root answers `--version`; below it the word is looked up as an ordinary option and
  // not found.
  auto version_below_root = parse_words(sample(), {"run", "--version"});
  ASSERT_FALSE(version_below_root);
  EXPECT_THAT(version_below_root.error().text, HasSubstr("unexpected argument '--version'"));
}

}  // namespace
}  // namespace parlox::args
