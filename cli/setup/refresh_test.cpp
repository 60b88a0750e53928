/*
 * Exercises the refresh in two fixtures. The first writes skill files under a temporary user
 * directory and checks which are rewritten, which runtimes are returned and what is printed. The
 * second puts a fake service manager on the PATH and a listening socket in the daemon's place, and
 * tells a restart from a mere notice by the recorded manager calls and the output.
 */
#include "cli/setup/refresh.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/setup/setup_testing.hpp"
#include "testkit/fake_service_manager.hpp"
#include "testkit/listening_socket.hpp"

namespace parlox {
namespace {

namespace fs = std::filesystem;
using setup::LocalAgent;
using testing::ElementsAre;
using testing::IsEmpty;

// Skill files live under user(), while home() is what the code gets as the program's home; a new
// test must not mix the two.
class RefreshSkills : public setup::testing_support::SetupFixture {
 protected:
  // For the runtime "codex" this gives `.codex/skills/parlox/SKILL.md` in the user directory.
  fs::path skill_file(const std::string& runtime) const {
    return user() / ("." + runtime) / "skills/parlox/SKILL.md";
  }
  std::vector<std::string> refresh(std::vector<LocalAgent> agents, const std::string& config = "") {
    // value() throws when the configuration doesn't parse, so a typo in a test's TOML fails that
    // test instead of passing unnoticed.
    auto settings = parlox_client::config::Settings::parse(config, user()).value();
    return run([&] { return refresh_skills(home(), settings, agents, ctx_.settle.hook); });
  }
};

TEST_F(RefreshSkills, ADifferingSkillIsReplacedOncePerRuntime) {
  user_.write(".claude/skills/parlox/SKILL.md", "the old skill\n");
  // Two agents share the runtime, and the second must add neither a result nor a printed line.
  auto refreshed = refresh({{"a.alice@node.test", "claude"}, {"b.alice@node.test", "claude"}});
  EXPECT_THAT(refreshed, ElementsAre("claude"));
  EXPECT_EQ(contents(skill_file("claude")), skill());
  EXPECT_EQ(out_.text(), "已更新 claude 里的 Parlox Skill：重新启动 claude 之后生效。\n");
}

TEST_F(RefreshSkills, AMissingOrCurrentSkillIsLeftAlone) {
  user_.write(".codex/skills/parlox/SKILL.md", skill());
  // Three reasons to do nothing, one per agent: no skill file, a file equal to this program's, and
  // a runtime without a built-in template.
  auto refreshed = refresh({{"a.alice@node.test", "claude"},
                            {"b.alice@node.test", "codex"},
                            {"c.alice@node.test", "no-such-runtime"}});
  EXPECT_THAT(refreshed, IsEmpty());
  EXPECT_FALSE(fs::exists(skill_file("claude")));
  EXPECT_EQ(contents(skill_file("codex")), skill());
  EXPECT_EQ(out_.text(), "");
}

TEST_F(RefreshSkills, TheRuntimeConfiguredForAnAgentWinsOverTheStoredOne) {
  user_.write(".codex/skills/parlox/SKILL.md", skill());
  user_.write(".claude/skills/parlox/SKILL.md", "old\n");
  // The stored runtime has a current skill and the configured one an old skill, so ignoring the
  // configuration would give an empty result. The first agent has no entry and keeps its stored
  // runtime.
  auto refreshed = refresh({{"a.alice@node.test", "codex"}, {"b.alice@node.test", "codex"}},
                           "[[agent]]\naddress = \"b.alice@node.test\"\nruntime = \"claude\"\n");
  EXPECT_THAT(refreshed, ElementsAre("claude"));
  EXPECT_EQ(contents(skill_file("claude")), skill());
}

class RefreshService : public setup::testing_support::SetupFixture {
 protected:
  RefreshService() { ctx_.service.program = "/opt/parlox/bin/parlox"; }
  std::expected<void, std::string> refresh(bool no_service, bool changed) {
    return run([&] { return setup::refresh_service(home(), no_service, changed, ctx_); });
  }
  // The service manager knows the unit (its status command succeeds) or not.
  void registered(bool yes) { manager_.answer("systemctl", "status", yes ? 0 : 3); }
  // An installation shows as a recorded call with the argument "enable"; the status query has
  // none.
  bool reinstalled() const {
    for (const auto& call : manager_.calls()) {
      if (std::find(call.begin(), call.end(), "enable") != call.end()) {
        return true;
      }
    }
    return false;
  }

  // Must stay declared before path_, whose initializer calls it: members are built in declaration
  // order.
  parlox_testkit::FakeServiceManager manager_;
  parlox_testkit::EnvGuard path_{"PATH", manager_.path_with_system().c_str()};
};

TEST_F(RefreshService, WhatIsSaidWithoutARestart) {
  struct Case {
    const char* name;
    bool registered;
    bool no_service;
    bool changed;
    bool running;
    std::string typed;
    std::string out;
  };
  // Carries its own line end, so "没有改动。" in front of it makes a single line.
  const std::string restart = "parloxd 正在运行：重启它之后才会用上刚装的程序。\n";
  // Declining a registered service gives the same text as running without one, since both fall
  // through to the notice.
  const Case cases[] = {
      {"nothing changed, not running", false, false, false, false, "", "没有改动。\n"},
      {"nothing changed, running", false, false, false, true, "", "没有改动。" + restart},
      {"changed, running", false, false, true, true, "", restart},
      {"changed, not running", false, false, true, false, "", ""},
      {"a registered service, restart declined", true, false, false, true, "n\n",
       "没有改动。" + restart},
      {"--no-service skips the question", true, true, false, false, "", "没有改动。\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    owner::testing_support::Captured out;
    owner::testing_support::Captured err;
    ctx_.terminal.out = out.get();
    ctx_.terminal.err = err.get();
    registered(c.registered);
    answers(c.typed);
    // The cases share one home, so a socket file left by an earlier one is removed first.
    fs::remove(home() / "parloxd.sock");
    // Filled just for a running daemon, and destroyed at the end of the iteration.
    std::optional<parlox_e2e::ListeningSocket> daemon;
    if (c.running) {
      daemon.emplace(home() / "parloxd.sock");
    }
    EXPECT_EQ(refresh(c.no_service, c.changed), owner::testing_support::kDone);
    EXPECT_EQ(out.text(), c.out);
    // Whether the question appears depends on registration and the flag, not on the daemon
    // running.
    EXPECT_EQ(err.text(), c.registered && !c.no_service
                              ? "parloxd 正作为系统服务运行。现在重启它、换上刚装的程序吗？[Y/n] "
                              : "");
    EXPECT_FALSE(reinstalled());
  }
}

TEST_F(RefreshService, ARegisteredServiceIsRestartedOnYes) {
  registered(true);
  // An empty line takes the default, which is yes.
  answers("\n");
  EXPECT_EQ(refresh(false, false), owner::testing_support::kDone);
  EXPECT_TRUE(reinstalled());
  // `changed` is false here, yet the notice must be missing, because the reinstall returns before
  // it.
  EXPECT_THAT(out_.text(), testing::Not(testing::HasSubstr("没有改动")));
}

TEST_F(RefreshService, TheQuestionsReadErrorIsReturned) {
  registered(true);
  // No input at all, unlike an empty line, is a read error and must not pass for the default yes.
  answers("");
  EXPECT_EQ(refresh(false, true), owner::testing_support::fails("没有输入"));
}

TEST_F(RefreshService, InAppModeOnlyTheAppLine) {
  // A registered service and a listening daemon would both cause output outside App mode, so their
  // silence here comes from the mode alone.
  registered(true);
  const fs::path root = home() / "app";
  // The context keeps a pointer, so `root` has to live until the call is over.
  ctx_.app.root = &root;
  parlox_e2e::ListeningSocket daemon(home() / "parloxd.sock");
  EXPECT_EQ(refresh(false, false), owner::testing_support::kDone);
  EXPECT_EQ(out_.text(), "配置由 Vemo App 加载，无需安装独立服务。\n");
  EXPECT_EQ(err_.text(), "");
  // Even the status query must not be made.
  EXPECT_THAT(manager_.calls(), IsEmpty());
}

}  // namespace
}  // namespace parlox
