// `setup` runs as the real program against the fake node: a fresh home signed in on a terminal (a
// pty as standard input) ends with an Agent registered with mutual L1 grants, its key in a file, a
// workspace and the service installed through a fake `systemctl`; a home with Agents refreshes a
// changed skill and says whether the daemon needs a restart; input at its end stops the first
// question.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/link/owner_session.hpp"
#include "testkit/e2e/owner_home.hpp"
#include "testkit/e2e/program.hpp"
#include "testkit/e2e/runtime_states.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/fake_node_owner.hpp"
#include "testkit/fake_service_manager.hpp"

namespace parlox_e2e {
namespace {

namespace fs = std::filesystem;
using parlox_testkit::FakeNode;
using testing::HasSubstr;
using testing::Not;
using Outcome = parlox_client::platform::Output;

constexpr const char* kSignedIn =
    R"({"session_token":"ses_e2e","owner":{"username":"alice"},"expires_at":"2030-01-01"})";

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so a missing file
// shows up as a failed comparison and not as an exception.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the program with a fake `systemctl` ahead of the system's own, so a test can install the
// service without touching the machine. Each test scripts the API replies it needs, starts the
// program, and then looks at the output, the files and the recorded calls.
class SetupWizard : public OwnerHome {
 protected:
  // This is the starting state for each test; one that needs a registered service scripts status 0
  // later, before the run concerned.
  SetupWizard() {
    // Not registered yet: the status command fails.
    manager_.answer("systemctl", "status", 3);
  }

  // This name hides the base's `env`, so the call needs the `OwnerHome::` qualifier. The colon
  // belongs to the argument: it separates the fake's directory from the rest of the search path.
  Environment env() const { return OwnerHome::env(manager_.dir().string() + ":"); }
  // Takes its own copy of the arguments and puts `--home` at the end, after any subcommand, so
  // that no run reads or writes the home of the person running the tests.
  std::vector<std::string> with_home(std::vector<std::string> args) const {
    args.insert(args.end(), {"--home", home_.string()});
    return args;
  }
  Outcome parlox(std::vector<std::string> args) const {
    return run(program(), with_home(std::move(args)), env());
  }
  // `typed` holds the answers to all questions in order, one line each. An empty line takes the
  // default shown in brackets, so a new question in the wizard shifts every later answer and the
  // string must change with it.
  Outcome on_terminal(std::vector<std::string> args, const std::string& typed) const {
    return run_on_terminal(program(), with_home(std::move(args)), env(), typed, dir_.path());
  }
  // Looks for `enable` as a whole argument in any call recorded since the fixture was built. It
  // does not tell one run from another within the same test.
  bool service_installed() const {
    for (const auto& call : manager_.calls()) {
      if (std::find(call.begin(), call.end(), "enable") != call.end()) {
        return true;
      }
    }
    return false;
  }

  parlox_testkit::FakeServiceManager manager_;
};

// Without the config file the node's domain is the first thing the wizard has to ask. The run must
// stop there and leave no config behind.
TEST_F(SetupWizard, InputAtItsEndStopsTheFirstQuestion) {
  fs::remove(home_ / "config.toml");
  const Outcome o = parlox({"setup"});
  EXPECT_EQ(o.exit_code, 1);
  // The prompt has no newline of its own, so the error follows it on the same line.
  EXPECT_EQ(o.err, "要加入哪个节点？输入它的域名：parlox: 没有输入\n");
  EXPECT_FALSE(fs::exists(home_ / "config.toml"));
}

// The email comes from the command line, so the first line typed is the code. The four empty lines
// then accept the name `claude`, the mutual grants, `~/parlox-workspace` and the service.
TEST_F(SetupWizard, AFreshMachineSignsInOnTheTerminalAndEndsOnline) {
  api_.ok("POST", "/v0/owner/login/code", "{}");
  api_.ok("POST", "/v0/owner/login/verify", kSignedIn);
  // An Agent already under this owner is what brings up the question about mutual grants. With an
  // empty list, as in the next test, it is not asked.
  api_.ok("GET", "/v0/owner/principals",
          R"({"principals":[{"kind":"agent","address":"old.alice@node.test","runtime":"codex",)"
          R"("kid":"k1","state":"online"}]})");
  api_.ok("POST", "/v0/owner/enrollment-tokens", R"({"token":"pxe_1","grant_level":"L1"})");
  // The code, the suggested name, the mutual grants, the default workspace, the service.
  const Outcome o = on_terminal({"setup", "--email", "a@b.example"}, "123456\n\n\n\n\n");
  ASSERT_EQ(o.exit_code, 0) << o.err << o.out;
  // Comparing the whole text fixes the order of the questions as well as their wording. What was
  // typed is not part of it, so each prompt directly follows the one before.
  EXPECT_EQ(o.err,
            "Parlox：把这台机器上的 agent 运行时接进 node.test。\n"
            "验证码已经发出。请输入验证码：已登录：alice\n"
            "给这个 Agent 起个名字 [claude]："
            "让它和你名下的其他 Agent（old）可以互相派任务吗（L1：只读）？[Y/n] "
            "工作区：别的 Agent "
            "派来的任务在这个目录里执行，默认只读。可以是你的项目目录。\n"
            "用哪个目录？[~/parlox-workspace]（输入 - 先不设）："
            "要让 parloxd 登录后自动运行、一直在线吗？[Y/n] 问完了。\n"
            "正在让 claude 回答节点的验证题，大约需要一分钟……\n");
  const auto regs = node_.registrations();
  ASSERT_EQ(regs.size(), 1u);
  // The token issued by the owner API must reach the node's registration unchanged.
  EXPECT_EQ(regs[0].token, "pxe_1");
  EXPECT_EQ(regs[0].name, "claude");
  // The consent to mutual grants travels with the request for the token. The loop keeps the body
  // of the last such request.
  std::string enrollment_body;
  for (const auto& call : api_.calls()) {
    if (call.path == "/v0/owner/enrollment-tokens") {
      enrollment_body = call.body;
    }
  }
  EXPECT_EQ(enrollment_body, R"({"grant_level":"L1"})");
  EXPECT_THAT(o.out, HasSubstr("已注册：claude.owner@node.test\n"));
  EXPECT_THAT(o.out, HasSubstr("它和你名下的其他 Agent 可以互相派任务了（L1）。\n"
                               "工作区 parlox-workspace：~/parlox-workspace（只读）。\n"
                               "你名下的 Agent 给它派任务时指定工作区 parlox-workspace，任务就在"
                               "这个目录里执行。\n"));
  EXPECT_THAT(o.out, testing::EndsWith("\n完成：claude.owner@node.test 已经接入。\n"
                                       "再接一台机器：在那台机器上执行同一条安装命令，"
                                       "选「配对码」，回到这里执行 "
                                       "parlox approve <配对码>。\n"));
  const std::string config = read_text(home_ / "config.toml");
  EXPECT_THAT(config, HasSubstr("\n\n[keys]\nstore = \"file\"\n"));
  EXPECT_THAT(config, HasSubstr("[[workspace]]"));
  // The workspace is opened to the owner's other Agents by a pattern, so it does not have to name
  // `old`.
  EXPECT_THAT(config, HasSubstr("\"*.owner@node.test\""));
  EXPECT_TRUE(fs::is_directory(user_ / "parlox-workspace"));
  EXPECT_EQ(read_text(home_ / "owner.session"), "ses_e2e");
  EXPECT_TRUE(fs::exists(user_ / ".claude/skills/parlox/SKILL.md"));
  EXPECT_TRUE(service_installed());
}

// Here the typed code is an invite code, so no reply is scripted for sending a code. The options
// settle the workspace and the service, and the empty list of Agents drops the grant question: two
// typed lines are enough.
TEST_F(SetupWizard, WithoutTheServiceItSaysHowToStartTheDaemon) {
  api_.ok("POST", "/v0/owner/login/verify", kSignedIn);
  api_.ok("GET", "/v0/owner/principals", R"({"principals":[]})");
  api_.ok("POST", "/v0/owner/enrollment-tokens", R"({"token":"pxe_2"})");
  api_.ok("GET", "/.well-known/parlox", R"({"policies":{"access_codes":true}})");
  // The invite code at the first question, then a name taken by nobody, no workspace.
  const Outcome o = on_terminal(
      {"setup", "--phone", "13800000000", "--no-service", "--no-setup", "--workspace", "~/proj"},
      "INV-1\nhelper\n");
  ASSERT_EQ(o.exit_code, 0) << o.err << o.out;
  EXPECT_THAT(o.err, Not(HasSubstr("互相派任务")));
  EXPECT_THAT(o.err, Not(HasSubstr("登录后自动运行")));
  EXPECT_THAT(o.out, HasSubstr("工作区 proj：~/proj（只读）。\n"));
  EXPECT_THAT(o.out, HasSubstr("接下来：启动 parloxd：parlox daemon\n"));
  // `--no-setup` must leave the runtime's own directory alone, so not even an empty `.claude` may
  // appear.
  EXPECT_FALSE(fs::exists(user_ / ".claude"));
  EXPECT_FALSE(service_installed());
}

TEST_F(SetupWizard, AMachineWithAgentsRefreshesItsSkillAndOffersNoMore) {
  const Outcome added =
      parlox({"agent", "add", "--token", "t", "--name", "helper", "--runtime", "claude"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  const fs::path skill = user_ / ".claude/skills/parlox/SKILL.md";
  // The reference is the text the program itself has just installed, so the test holds when the
  // skill's wording changes.
  const std::string current = read_text(skill);
  // The temporary stream is closed at the end of this statement, so the old text is on disk before
  // the next run reads it.
  std::ofstream(skill) << "an older skill\n";

  Outcome o = on_terminal({"setup"}, "n\n");
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.err,
            "Parlox：把这台机器上的 agent 运行时接进 node.test。\n"
            "这台机器上已经有 Agent：\n  helper.owner@node.test（claude）\n"
            "再接入一个运行时吗？[y/N] ");
  EXPECT_EQ(o.out, "已更新 claude 里的 Parlox Skill：重新启动 claude 之后生效。\n");
  EXPECT_EQ(read_text(skill), current);

  // The skill is now current, so a second run has nothing to update. The empty line takes the
  // default, which is no.
  o = on_terminal({"setup"}, "\n");
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, "没有改动。\n");

  // A registered service is offered a restart first.
  manager_.answer("systemctl", "status", 0);
  o = on_terminal({"setup", "--no-setup"}, "n\ny\n");
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_THAT(
      o.err, testing::EndsWith("再接入一个运行时吗？[y/N] "
                               "parloxd 正作为系统服务运行。现在重启它、换上刚装的程序吗？[Y/n] "));
  // The restart also goes through `enable`, which is why the same check serves here.
  EXPECT_TRUE(service_installed());
  EXPECT_THAT(api_.calls(), testing::IsEmpty());
}

// A null `kid` marks an Agent that has no key at the moment. The typed `1` picks it from the list
// and `-` leaves the workspace unset.
TEST_F(SetupWizard, ASignedInMachineTakesOverAnAgentWithoutAKey) {
  ASSERT_TRUE(parlox_client::owner_api::save_session(home_, "ses_1").has_value());
  api_.ok("GET", "/v0/owner/principals",
          R"({"principals":[{"kind":"agent","address":"agent.owner@node.test",)"
          R"("runtime":"codex","kid":null}]})");
  // Taking over uses a migration token for this one address; no reply is scripted for an
  // enrollment token.
  api_.ok("POST", "/v0/owner/principals/agent.owner@node.test/migration-tokens",
          R"({"token":"pxm_1"})");
  const Outcome o = on_terminal({"setup", "--no-service", "--no-setup"}, "1\n-\n");
  ASSERT_EQ(o.exit_code, 0) << o.err << o.out;
  EXPECT_THAT(o.err, HasSubstr("这台机器已经登录。\n你名下已经有这些 Agent：\n"
                               "  1) agent.owner@node.test（codex，"));
  // A taken-over Agent keeps its name and gets no mutual grant question.
  EXPECT_THAT(o.err, Not(HasSubstr("起个名字")));
  EXPECT_THAT(o.err, Not(HasSubstr("互相派任务")));
  EXPECT_THAT(o.out, HasSubstr("已接过来：agent.owner@node.test。"));
  EXPECT_THAT(o.out, HasSubstr("\n完成：agent.owner@node.test 已经接到这台机器上。\n"));
  EXPECT_EQ(node_.registrations().size(), 1u);
}

// The name typed here is only a proposal: `scribe` goes out with the pairing request, the approval
// answers `writer`, and the registration must use `writer`.
TEST_F(SetupWizard, PairingRegistersUnderTheApproversName) {
  api_.ok("POST", "/v0/pairings", R"({"device_code":"dev-1","code":"ABCD-EFGH","interval":1})");
  api_.ok("POST", "/v0/pairings/poll", R"({"status":"approved","token":"pxe_p","name":"writer"})");
  // The name asked for, the default workspace, the service.
  const Outcome o = on_terminal({"setup", "--pair"}, "scribe\n\n\n");
  ASSERT_EQ(o.exit_code, 0) << o.err << o.out;
  EXPECT_THAT(o.err, HasSubstr("给这个 Agent 起个名字 ["));
  const auto regs = node_.registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].token, "pxe_p");
  EXPECT_EQ(regs[0].name, "writer");
  std::string asked;
  for (const auto& call : api_.calls()) {
    if (call.path == "/v0/pairings") {
      asked = call.body;
    }
  }
  EXPECT_THAT(asked, HasSubstr(R"("name":"scribe")"));
  EXPECT_THAT(o.out, HasSubstr("配对码：ABCD-EFGH\n"));
  // After pairing there is no line about adding another machine.
  EXPECT_THAT(o.out, testing::EndsWith("\n完成：writer.owner@node.test 已经接入。\n"));
  EXPECT_TRUE(service_installed());
  EXPECT_TRUE(fs::is_directory(user_ / "parlox-workspace"));
  EXPECT_THAT(read_text(home_ / "config.toml"), HasSubstr("[keys]\nstore = \"file\"\n"));
  // A paired machine gets a token for one Agent and no session of the owner.
  EXPECT_FALSE(fs::exists(home_ / "owner.session"));
}

// The wizard's runtime check says why a runtime cannot take tasks and what fixes it, as the
// daemon's health check finds it. A healthy runtime goes on to pairing, as the tests above show.
TEST_F(SetupWizard, TheRuntimeCheckSaysWhyARuntimeIsUnusableAndTheFix) {
  const fs::path states = dir_.path() / "states";
  for (const RuntimeState& c : kRuntimeStates) {
    if (*c.reason == '\0') {
      continue;
    }
    SCOPED_TRACE(c.name);
    install(c, states);
    Environment e = OwnerHome::env(states.string() + ":");
    e.insert(c.env.begin(), c.env.end());
    const Outcome o = run(program(), with_home({"join", "--runtime", c.runtime, "--yes"}), e);
    EXPECT_EQ(o.exit_code, 1);
    // For gemini this gives `parlox: 这台机器上的 gemini 没有装。`, with the full stop added here and not in
    // the table.
    EXPECT_EQ(o.err, std::string("parlox: 这台机器上的 ") + c.runtime + " " + c.reason + "。\n");
  }
}

}  // namespace
}  // namespace parlox_e2e
