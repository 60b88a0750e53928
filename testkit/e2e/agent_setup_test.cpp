// `agent setup` run as the real program against a fake `claude` on PATH that logs its
// arguments and succeeds, fails with an "Error:" line or fails printing only dashes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/state/store.hpp"
#include "testkit/async_run.hpp"
#include "testkit/e2e/program.hpp"
#include "testkit/e2e/runtime_states.hpp"
#include "testkit/env_guard.hpp"

namespace parlox_e2e {
namespace {

namespace fs = std::filesystem;
using parlox_client::store::Store;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Logs each call as one line with "|" after every argument, then chooses by the second argument
// and the mode. `--version` has no second argument, so it falls through to success. `remove` fails
// in every mode, as for a server that was never added. In mode "fail" the "Error:" line stands
// between two others; in mode "dashes" everything goes to standard output.
constexpr std::string_view kFakeClaude = R"sh(#!/bin/sh
printf '%s|' "$@" >> "$CLAUDE_LOG"
printf '\n' >> "$CLAUDE_LOG"
case "$2:$CLAUDE_MODE" in
  remove:*) echo "Error: no server named parlox" >&2; exit 1 ;;
  add:fail) echo "adding..."; echo "Error: scope user is locked" >&2; echo "bye" >&2; exit 1 ;;
  add:dashes) printf 'one\ntwo\n------\n'; exit 2 ;;
esac
exit 0
)sh";

// A file that cannot be opened reads as empty text, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own user home, Parlox home and fake runtime in a temporary directory, with
// one Agent already in the store.
class AgentSetup : public testing::Test {
 protected:
  AgentSetup() {
    fs::create_directories(user_);
    dir_.write("home/config.toml",
               "[node]\nurl = \"ws://127.0.0.1:9/v0/ws\"\ndomain = \"node.test\"\n");
    dir_.write("bin/claude", std::string(kFakeClaude));
    fs::permissions(dir_.path() / "bin/claude", fs::perms::owner_all);
    // The row is written straight into the store, so `agent setup` finds the Agent without a
    // registration. The store is closed again before the program under test opens the same file.
    parlox_testkit::run_async([&]() -> boost::asio::awaitable<void> {
      auto store = co_await Store::open(home_ / "state.db");
      CO_ASSERT_TRUE(store.has_value());
      auto done = co_await store->execute(
          "INSERT INTO agents (address, runtime, kid, key_ref, created_at) VALUES "
          "('cc.me@node.test', 'claude', 'kid', 'file:k', 1)");
      EXPECT_TRUE(done.has_value());
      co_await store->close();
    });
  }

  // The fake's directory comes first on PATH, so it is found before any installed claude.
  // CLAUDE_LOG and CLAUDE_MODE are meant for the fake and reach it only through the program's own
  // environment.
  parlox_client::platform::Output setup(const std::string& address, const std::string& mode) {
    return run(program(), {"agent", "setup", address, "--home", home_.string()},
               {{"HOME", user_.string()},
                {"PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin"},
                {"CLAUDE_LOG", log_.string()},
                {"CLAUDE_MODE", mode}});
  }

  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order they are declared.
  parlox_testkit::TempDir dir_;
  const fs::path user_ = dir_.path() / "user";
  const fs::path home_ = dir_.path() / "home";
  const fs::path log_ = dir_.path() / "claude.log";
};

// The fake's `remove` fails here, yet setup must go on to `add` and end with status 0. Comparing
// the whole log also fixes the order of the three calls and rules out a fourth.
TEST_F(AgentSetup, InstallsTheSkillThenRemovesAndAddsTheServer) {
  const auto out = setup("cc.me@node.test", "ok");
  ASSERT_EQ(out.exit_code, 0) << out.err;
  const fs::path skill = user_ / ".claude/skills/parlox/SKILL.md";
  EXPECT_THAT(read_text(skill), HasSubstr("name: parlox\n"));
  // The program registers itself by its real path, whatever path it was started by.
  const std::string prog = fs::canonical(program()).string();
  // The runtime's check comes first, as the daemon runs it.
  EXPECT_EQ(read_text(log_),
            "--version|\nmcp|remove|--scope|user|parlox|\nmcp|add|--scope|user|parlox|--|" + prog +
                "|--home|" + home_.string() + "|mcp|--agent|cc.me@node.test|\n");
  EXPECT_EQ(out.out, "已安装 Parlox Skill：" + skill.string() +
                         "\n已把 parlox-mcp 注册到 claude 的 MCP 配置里。重新启动 claude 之后，"
                         "它的会话里就有 Parlox 的工具了。\n");
}

// A runtime that refuses the entry is not a failure of the command: it ends with status 0 and
// prints the command to add by hand, with the reason in front.
TEST_F(AgentSetup, AFailingAddPrintsTheManualStepsWithItsReason) {
  const std::string manual =
      "请在 claude 的 MCP 配置里手动加一个名为 parlox 的 server，命令是：\n"
      "     " +
      fs::canonical(program()).string() + " --home " + home_.string() +
      " mcp --agent cc.me@node.test\n"
      "处理好之后也可以再执行一次：parlox agent setup cc.me@node.test\n";
  struct Case {
    const char* mode;
    std::string reason;
  };
  // In the first case only the "Error:" line is quoted, without "adding..." and "bye" around it.
  // In the second there is no such line, so the three lines printed are joined by blanks: "one two
  // ------".
  const Case cases[] = {
      {"fail", "claude 报告：Error: scope user is locked"},
      {"dashes", "claude 报告：one two ------"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto out = setup("cc.me@node.test", c.mode);
    ASSERT_EQ(out.exit_code, 0) << out.err;
    EXPECT_THAT(out.out,
                HasSubstr("没能把 parlox-mcp 自动注册到 claude（" + c.reason + "）。\n" + manual));
  }
}

TEST_F(AgentSetup, AnAddressOfAnotherMachineFailsAndChangesNothing) {
  const auto out = setup("cc.other@node.test", "ok");
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "parlox: 本机没有 cc.other@node.test 这个 Agent。用 parlox agent list 查看\n");
  EXPECT_EQ(out.out, "");
  // With no log the runtime was not run at all, not even for `--version`; without the .claude
  // directory the Skill was not installed either.
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_FALSE(fs::exists(user_ / ".claude"));
}

// `agent setup` says why the Agent's runtime cannot take tasks, as the wizard does; a runtime
// missing or unusable has none of its own commands run, so nothing it prints (opencode 1.x's
// help) is given as the reason the MCP entry could not be made.
TEST_F(AgentSetup, SaysWhyTheRuntimeIsUnusableAndTheFixAsTheWizardDoes) {
  const fs::path states = dir_.path() / "states";
  // Each state adds an Agent of its own runtime to the fixture's store, beside the cc.me row, and
  // runs setup for that address.
  for (const RuntimeState& c : kRuntimeStates) {
    SCOPED_TRACE(c.name);
    const std::string address = std::string(c.runtime) + ".me@node.test";
    parlox_testkit::run_async([&]() -> boost::asio::awaitable<void> {
      auto store = co_await Store::open(home_ / "state.db");
      CO_ASSERT_TRUE(store.has_value());
      auto done = co_await store->execute(
          "INSERT INTO agents (address, runtime, kid, key_ref, created_at) VALUES "
          "(?, ?, 'kid', 'file:k', 1)",
          {address, std::string(c.runtime)});
      EXPECT_TRUE(done.has_value());
      co_await store->close();
    });
    install(c, states);
    // The fixture's bin directory is left out of PATH on purpose. Otherwise the fake claude that
    // succeeds would stand in for a runtime that a state leaves missing.
    Environment env{{"HOME", user_.string()}, {"PATH", states.string() + ":/usr/bin:/bin"}};
    // insert keeps keys that are already there, so a state can add variables but not replace HOME
    // or PATH.
    env.insert(c.env.begin(), c.env.end());
    const auto out = run(program(), {"agent", "setup", address, "--home", home_.string()}, env);
    ASSERT_EQ(out.exit_code, 0) << out.err;
    const std::string remark = std::string("这台机器上的 ") + c.runtime + " ";
    // An empty reason marks a usable runtime: the remark must then be absent and the registration
    // must succeed.
    if (*c.reason == '\0') {
      EXPECT_THAT(out.out, Not(HasSubstr(remark)));
      EXPECT_THAT(out.out, HasSubstr("已把 parlox-mcp 注册到 claude 的 MCP 配置里"));
      continue;
    }
    // The remark has to open the output, ahead of whatever setup says about the Skill and the MCP
    // entry.
    EXPECT_THAT(out.out, StartsWith(remark + c.reason + "。\n"));
    EXPECT_THAT(out.out, Not(HasSubstr("show help")));
  }
}

}  // namespace
}  // namespace parlox_e2e
