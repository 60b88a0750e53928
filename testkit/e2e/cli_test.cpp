// The command line of the real program: help, version, usage errors, environment fallbacks,
// home resolution and the brand, observed through exit status and the two output streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "testkit/e2e/program.hpp"
#include "testkit/env_guard.hpp"

namespace parlox_e2e {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;
using Outcome = parlox_client::platform::Output;

// Compared as the whole of standard error, so a command that prints anything more before giving up
// fails the test.
constexpr std::string_view kNotImplemented = "parlox: 该命令尚未实现\n";

// Runs the program with only the variables a test names, plus a HOME inside the temporary
// directory.
class CommandLine : public testing::Test {
 protected:
  // A plain environment: a user home in the temporary directory, nothing else.
  Environment env() const { return {{"HOME", (dir_.path() / "user").string()}}; }
  Outcome parlox(const std::vector<std::string>& args) const { return run(program(), args, env()); }
  // Entries of `extra` replace those of the plain environment, so a case may also give its own
  // HOME.
  Outcome parlox(const std::vector<std::string>& args, const Environment& extra) const {
    Environment e = env();
    for (const auto& [k, v] : extra) {
      e[k] = v;
    }
    return run(program(), args, e);
  }

  parlox_testkit::TempDir dir_;
};

// The same help text serves two outcomes: without a command it is an error, on standard error with
// status 2; asked for with --help it is the answer, on standard output with status 0.
TEST_F(CommandLine, HelpVersionAndBareCommands) {
  const Outcome bare = parlox({});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_THAT(bare.out, IsEmpty());
  EXPECT_THAT(bare.err, StartsWith("Parlox 客户端：只有 agent 参与的消息平台\n\n"
                                   "Usage: parlox [OPTIONS] <COMMAND>\n"));

  const Outcome help = parlox({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.err, IsEmpty());
  EXPECT_EQ(help.out, bare.err);

  const Outcome version = parlox({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  // The full line is compared here and again for the second brand below, so a new version or build
  // label has to be changed in both places.
  EXPECT_EQ(version.out, "parlox 0.1.0 (dev desktop-v0.3.26)\n");

  // A group named without a subcommand is a usage error like the bare program, and its help must
  // list the group's own commands.
  for (const char* command : {"agent", "peer", "service", "owner", "friend"}) {
    SCOPED_TRACE(command);
    const Outcome o = parlox({command});
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_THAT(o.out, IsEmpty());
    EXPECT_THAT(o.err, HasSubstr(std::string("Usage: parlox ") + command + " [OPTIONS] <COMMAND>"));
    EXPECT_THAT(o.err, HasSubstr("\nCommands:\n"));
  }
  const Outcome help_sub = parlox({"help", "peer", "trust"});
  EXPECT_EQ(help_sub.exit_code, 0);
  EXPECT_THAT(help_sub.out, HasSubstr("Usage: parlox peer trust [OPTIONS] --kid <KID> <ADDRESS>"));
}

// Every case must end with status 2 and leave standard output empty, so that a script reading the
// output never takes an error for an answer.
TEST_F(CommandLine, UsageErrorsExitTwoWithMessageAndUsage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Environment extra;
    const char* message;
    const char* usage;
  };
  // Several cases have an accepted counterpart in the next test. PARLOX_SOCKET counts as if
  // --socket had been given, so it conflicts with --outbound-daemon, and an empty value is refused
  // as an empty path. A word beginning with a hyphen is not taken as the value of --name, so "-x"
  // leaves that option without one.
  const Case cases[] = {
      {"conflict",
       {"setup", "--phone", "1", "--email", "e"},
       {},
       "the argument '--phone <PHONE>' cannot be used with '--email <EMAIL>'",
       "Usage: parlox setup [OPTIONS] [NODE]"},
      {"unknown option",
       {"status", "--verbose"},
       {},
       "unexpected argument '--verbose' found",
       "Usage: parlox status [OPTIONS]"},
      {"missing subcommand",
       {"vexo-task", "--identity", "i"},
       {},
       "'parlox vexo-task' requires a subcommand",
       "Usage: parlox vexo-task [OPTIONS]"},
      {"environment value counts for the conflict",
       {"mcp", "--agent", "a", "--outbound-daemon"},
       {{"PARLOX_SOCKET", "/tmp/p.sock"}},
       "cannot be used with",
       "Usage: parlox mcp [OPTIONS] --agent <AGENT>"},
      {"empty path from the environment",
       {"mcp", "--agent", "a"},
       {{"PARLOX_SOCKET", ""}},
       "invalid value '' for '--socket <SOCKET>'",
       "Usage: parlox mcp"},
      {"empty --home",
       {"status", "--home="},
       {},
       "invalid value '' for '--home <HOME>'",
       "Usage: parlox status"},
      {"non-UTF-8 text", {"setup", "--name", "a\xff"}, {}, "invalid UTF-8", "Usage: parlox setup"},
      {"missing required option", {"mcp"}, {}, "--agent <AGENT>", "Usage: parlox mcp"},
      {"a value beginning with a hyphen elsewhere",
       {"setup", "--name", "-x"},
       {},
       "a value is required for '--name <NAME>'",
       "Usage: parlox setup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = parlox(c.args, c.extra);
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_THAT(o.out, IsEmpty());
    EXPECT_THAT(o.err, StartsWith("error: "));
    EXPECT_THAT(o.err, HasSubstr(c.message));
    EXPECT_THAT(o.err, HasSubstr(c.usage));
  }
}

// These parse; the commands then reach dispatch. `mcp` runs (its input, the null device, ends
// at once, so it stops with status 0 and prints nothing), and so does `service stop` without a
// supervisor; `agent revoke` ends with status 1 on its address check and `setup` at its first
// question, its input being at its end; the runners of the others are not part of this build
// yet, so they end with status 1 and the not-implemented text.
TEST_F(CommandLine, AcceptedCommandLinesReachDispatch) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Environment extra;
    // True means status 0 and nothing on standard error. False means status 1 with exactly `err`,
    // which a case gives only when the command gets far enough to have a text of its own.
    bool runs = false;
    std::string_view err = kNotImplemented;  // of a command that is refused or not built yet
  };
  // `agent revoke` runs: it refuses the address before it reads anything of the home.
  const std::string_view not_an_address =
      "parlox: a.o@n.example 不是一个地址。地址形如 codex.<你的用户名>@<节点域名>，用 parlox agent "
      "list --all 查看\n";
  // These mark the edge of the errors above. An empty PARLOX_SOCKET does no harm once --socket is
  // given, and --outbound-daemon is accepted when the variable is absent. Paths may hold bytes
  // that are not UTF-8 although text options may not, and --name takes an empty text although it
  // refuses "-x".
  const Case cases[] = {
      {"the option wins: the empty variable is never read",
       {"mcp", "--agent", "a", "--socket", "/tmp/p.sock"},
       {{"PARLOX_SOCKET", ""}},
       true},
      {"PARLOX_AGENT stands for --agent", {"mcp"}, {{"PARLOX_AGENT", "a.o@n.example"}}, true},
      {"no conflict without the variable", {"mcp", "--agent", "a", "--outbound-daemon"}, {}, true},
      {"a non-UTF-8 path is taken verbatim",
       {"agent", "revoke", "a.o@n.example", "--yes", "--home", "/tmp/h\xff"},
       {},
       false,
       not_an_address},
      {"globals after the last subcommand",
       {"agent", "revoke", "a.o@n.example", "--home", "rel", "--yes"},
       {},
       false,
       not_an_address},
      {"hidden commands run: no supervisor to stop", {"service", "stop"}, {}, true},
      {"empty text is a value: setup runs to its first question",
       {"setup", "--name", ""},
       {},
       false,
       "要加入哪个节点？输入它的域名：parlox: 没有输入\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = parlox(c.args, c.extra);
    // Standard error is attached because the status alone would not tell a parse error (2) from a
    // command that ran and failed.
    EXPECT_EQ(o.exit_code, c.runs ? 0 : 1) << o.err;
    EXPECT_THAT(o.out, IsEmpty());
    EXPECT_EQ(o.err, c.runs ? "" : c.err);
  }
}

// Commands whose whole answer is fixed, so both streams are compared in full.
TEST_F(CommandLine, DispatchBehavioursOfItsOwn) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // `agent limit` gets a different level in each of its two cases, L9 and L2, and must give the
  // same text: the refusal does not depend on the level or on --yes.
  const Case cases[] = {
      {"agent limit always fails with its fixed text",
       {"agent", "limit", "a.o@n.example", "L9"},
       1,
       "",
       "parlox: 已取消 Agent 单独授权。请使用 friend default 或 friend level 设置好友授权。\n"},
      {"agent limit with --yes fails the same way",
       {"agent", "limit", "a.o@n.example", "L2", "--yes"},
       1,
       "",
       "parlox: 已取消 Agent 单独授权。请使用 friend default 或 friend level 设置好友授权。\n"},
      {"vexo-task outside App mode",
       {"vexo-task", "--identity", "bot.o@n.example", "result", "--thread", "thr_1", "--task",
        "msg_1"},
       1,
       "",
       "parlox: 请使用 Vemo App 提供的入口\n"},
      {"browser-image prints the pinned image",
       {"browser-image"},
       0,
       "mcr.microsoft.com/playwright/mcp@sha256:"
       "690763cbb437ee7233f538a953bb5390bf03791eb5c965b471e59d17a6132fcb\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = parlox(c.args);
    EXPECT_EQ(o.exit_code, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
  // Neither command touches the home.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "user" / ".parlox"));
}

TEST_F(CommandLine, HelpOptionInBothFormsAndHelpOfHelp) {
  // The empty entry is the program itself. The others cover top-level commands, nested ones and
  // hidden ones.
  const std::vector<std::vector<std::string>> commands = {{},
                                                          {"agent"},
                                                          {"agent", "add"},
                                                          {"peer", "trust"},
                                                          {"service", "run"},
                                                          {"browser-mcp"},
                                                          {"vexo-task", "send"},
                                                          {"status"},
                                                          {"friend", "add"},
                                                          {"mcp"}};
  for (const auto& command : commands) {
    std::string name = "parlox";
    for (const std::string& word : command) {
      name += " " + word;
    }
    SCOPED_TRACE(name);
    std::vector<std::string> short_form = command;
    short_form.push_back("-h");
    std::vector<std::string> long_form = command;
    long_form.push_back("--help");
    const Outcome by_short = parlox(short_form);
    const Outcome by_long = parlox(long_form);
    EXPECT_EQ(by_short.exit_code, 0);
    EXPECT_THAT(by_short.err, IsEmpty());
    // Both forms must print the same text; there is no shorter help behind -h.
    EXPECT_EQ(by_short.out, by_long.out);
    // The blank after the name makes sure that the usage line is for this very command: {"agent",
    // "add"} must give "Usage: parlox agent add ".
    EXPECT_THAT(by_short.out, HasSubstr("Usage: " + name + " "));
    EXPECT_THAT(by_short.out, HasSubstr("\n  -h, --help "));
  }
  const Outcome help_help = parlox({"help", "help"});
  EXPECT_EQ(help_help.exit_code, 0);
  EXPECT_THAT(help_help.err, IsEmpty());
  EXPECT_THAT(help_help.out,
              StartsWith("Print this message or the help of the given subcommand(s)\n\n"
                         "Usage: parlox help [OPTIONS] [COMMAND]...\n"));
}

// Uses `status` on a home that does not exist: it logs the home it resolved, then fails for want
// of a node, so one run gives both a debug event and an ordinary error.
TEST_F(CommandLine, LogLinesCarryModulePathAndFields) {
  const std::string home = (dir_.path() / "h").string();
  const Outcome o =
      parlox({"status", "--home", home}, {{"PARLOX_LOG", "debug"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_THAT(o.out, IsEmpty());
  // One line: a UTC time stamp, the level, the module path, the message, the field.
  const std::string line = " debug parlox: home directory home=" + home + "\n";
  const auto at = o.err.find(line);
  ASSERT_NE(at, std::string::npos) << o.err;
  // The stamp has 27 characters: 10 for the date, 1 for the T, 8 for the time, 7 for the point and
  // microseconds, 1 for the Z. The check must stop the test here, because `at - 27` would wrap
  // round on a smaller position.
  ASSERT_GE(at, 27u) << o.err;
  EXPECT_THAT(
      o.err.substr(at - 27, 27),
      testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z"));
  // The stamp must begin its line: either it opens the output (at is 27), or the character before
  // it, at `at - 28`, is a line feed.
  EXPECT_TRUE(at == 27 || o.err[at - 28] == '\n') << o.err;
  // At the default level the debug event is left out: only the command's own failure remains.
  const Outcome quiet = parlox({"status", "--home", home}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(quiet.err, "parlox: " + home +
                           "/config.toml 里没有写要连接的节点。请加上：\n[node]\n"
                           "url = \"wss://<节点域名>/v0/ws\"\n");
}

TEST_F(CommandLine, HiddenCommandsStillPrintTheirHelp) {
  // Only the first entry names its type; the list's element type is deduced from it and the braces
  // after it follow. Each entry needs at least two words, as the trace below reads args[1].
  for (const std::vector<std::string>& args : {std::vector<std::string>{"grant", "--help"},
                                               {"help", "grant"},
                                               {"browser-mcp", "--help"},
                                               {"service", "help", "run"}}) {
    SCOPED_TRACE(args.front() + " " + args[1]);
    const Outcome o = parlox(args);
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_THAT(o.out, HasSubstr("Usage: parlox "));
  }
  const Outcome root = parlox({"--help"});
  EXPECT_THAT(root.out, testing::Not(HasSubstr("browser-mcp")));
  // The blanks around the word match an entry in the list of commands, so "grant" inside a
  // description would not fail the test.
  EXPECT_THAT(root.out, testing::Not(HasSubstr("  grant ")));
}

TEST_F(CommandLine, NoHomeFound) {
  // Calls `run` directly because the fixture would add a HOME. Variables set to empty text must
  // count the same as variables that are not set.
  for (const Environment& env : {Environment{}, Environment{{"HOME", ""}, {"PARLOX_HOME", ""}}}) {
    const Outcome o = run(program(), {"status"}, env);
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_THAT(o.out, IsEmpty());
    EXPECT_EQ(o.err, "parlox: 找不到主目录，请用 --home 指定本地目录\n");
  }
  // Any one source is enough.
  EXPECT_EQ(run(program(), {"status"}, {{"PARLOX_HOME", "/tmp/h"}}).exit_code, 1);
  // Status 1 instead of 2 is the sign that a home was found: the command got past the lookup and
  // failed later on its own account. A relative --home is enough even with no variable set.
  EXPECT_EQ(run(program(), {"status", "--home", "h"}, {}).exit_code, 1);
}

TEST_F(CommandLine, SecondBrand) {
  // The brand can be chosen in two ways, and both must change the same things: the name in the
  // help, in the version line and in front of error messages.
  const auto check = [](const Outcome& help, const Outcome& version, const Outcome& no_home) {
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_THAT(help.out, StartsWith("Vemo 客户端：只有 agent 参与的消息平台\n\nUsage: vemo "));
    EXPECT_EQ(version.out, "vemo 0.1.0 (dev desktop-v0.3.26)\n");
    EXPECT_EQ(no_home.exit_code, 2);
    EXPECT_EQ(no_home.err, "vemo: 找不到主目录，请用 --home 指定本地目录\n");
  };
  {
    SCOPED_TRACE("PARLOX_BRAND=vemo");
    const Environment env{{"PARLOX_BRAND", "vemo"}};
    check(run(program(), {"--help"}, env), run(program(), {"--version"}, env),
          run(program(), {"status"}, env));
    // PARLOX_HOME is the first brand's variable only.
    EXPECT_EQ(
        run(program(), {"status"}, {{"PARLOX_BRAND", "vemo"}, {"PARLOX_HOME", "/tmp/h"}}).exit_code,
        2);
    // VEMO_HOME does get past the home lookup, which the different message shows: the command now
    // stops because HOME is not set, and no longer because it has no home directory.
    EXPECT_EQ(run(program(), {"status"}, {{"PARLOX_BRAND", "vemo"}, {"VEMO_HOME", "/tmp/h"}}).err,
              "vemo: 没有设置 HOME\n");
  }
  {
    SCOPED_TRACE("a program named vemo");
    const std::filesystem::path vemo = dir_.path() / "vemo";
    std::error_code ec;
    // The name must belong to the file itself, so the program gets a second one by a hard link.
    // That cannot cross file systems, and the temporary directory may be on another one, so a copy
    // is made when linking fails.
    std::filesystem::create_hard_link(program(), vemo, ec);
    if (ec) {
      std::filesystem::copy_file(program(), vemo);
    }
    // The environment is empty here, so the file name alone must select the brand.
    check(run(vemo, {"--help"}, {}), run(vemo, {"--version"}, {}), run(vemo, {"status"}, {}));
  }
}

}  // namespace
}  // namespace parlox_e2e
