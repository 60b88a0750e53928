/*
 * Runs the whole wizard against a scripted fake node, with answers read from a file, and checks
 * its result, its prompts, the requests it sent and config.toml. A test first sets the node's
 * replies, the local state and the answers, and only then calls wizard(). No run gets as far as a
 * registered Agent: each ends in a refusal, in used-up input, or in the early return on a machine
 * that already has one.
 */
#include "cli/setup/setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/setup/setup_testing.hpp"
#include "client/state/store.hpp"
#include "testkit/agent_store.hpp"

namespace parlox::setup {
namespace {

namespace fs = std::filesystem;
using parlox_testkit::error_reply;
using testing::EndsWith;
using testing::HasSubstr;

constexpr const char* kPrincipals = "/v0/owner/principals";
constexpr const char* kEnrollment = "/v0/owner/enrollment-tokens";
// Both Agents have a key and a runtime other than the wizard's "claude", so they bring up no
// take-over menu, yet they still count for the question about mutual grants.
constexpr const char* kTwoAgents =
    R"({"principals":[{"kind":"agent","address":"ann.alice@node.test","runtime":"codex",)"
    R"("kid":"k1"},{"kind":"agent","address":"bob.alice@node.test","runtime":"gemini",)"
    R"("kid":"k2"}]})";

// The wizard up to its registration, with a usable `claude` of its own on PATH.
class Wizard : public testing_support::SetupFixture {
 protected:
  Wizard() {
    // Only api_url leads to the fake node; the websocket address does not.
    home_.write("config.toml",
                "[node]\nurl = \"ws://127.0.0.1:9/v0/ws\"\ndomain = \"node.test\"\n"
                "api_url = \"" +
                    node_.api() + "\"\n");
    // The script must be executable to count as a program on PATH, hence the permissions.
    const fs::path claude = bin_.write("claude", "#!/bin/sh\nexit 0\n");
    fs::permissions(claude, fs::perms::owner_all);
    ctx_.detection.limit = std::chrono::seconds(5);
  }

  // Sets the runtime on its own copy of the arguments, so no test has to answer a question about
  // it.
  std::expected<void, std::string> wizard(SetupArgs args) {
    args.runtime = "claude";
    return run([&] { return setup(home(), args, ctx_); });
  }

  // Must run before wizard(), which reads the same state.db; the store is closed again before this
  // returns.
  void add_local_agent(const std::string& address) {
    parlox_testkit::run_async([&]() -> boost::asio::awaitable<void> {
      auto store = co_await parlox_client::store::Store::open(home() / "state.db");
      CO_ASSERT_TRUE(store.has_value());
      const auto key = parlox_proto::keys::SigningKey::generate().value();
      CO_ASSERT_TRUE((co_await parlox_testkit::add_agent(*store, address, key)).has_value());
      co_await store->close();
    });
  }

  std::string enrollment_body() const {
    for (const auto& call : api_.calls()) {
      if (call.path == kEnrollment) {
        return call.body;
      }
    }
    return "<none>";
  }

  // Has to stay above path_, whose initializer reads this directory's path. Destruction runs the
  // other way round, so PATH is restored before the directory goes.
  parlox_testkit::TempDir bin_;
  parlox_testkit::EnvGuard path_{"PATH", (bin_.path().string() + ":/usr/bin:/bin").c_str()};
};

constexpr const char* kHello = "Parlox：把这台机器上的 agent 运行时接进 node.test。\n";

TEST_F(Wizard, TheQuestionsOfASignedInOwnerInTheirOrder) {
  sign_in_as("ses_1");
  api_.ok("GET", kPrincipals, kTwoAgents);
  // The reply carries no token, so the run stops right after the last question and err_ holds the
  // full transcript.
  api_.ok("POST", kEnrollment, R"({"grant_level":"L1"})");
  // The suggested name, yes to the mutual grants, no workspace, no service.
  answers("\ny\n-\nn\n");
  EXPECT_EQ(wizard({}), owner::testing_support::fails("节点没有给出注册令牌"));
  // Answers from a file are not echoed, so a prompt without a line break runs straight into the
  // next text.
  EXPECT_EQ(err_.text(),
            std::string(kHello) +
                "这台机器已经登录。\n"
                "给这个 Agent 起个名字 [claude]："
                "让它和你名下的其他 Agent（ann、bob）可以互相派任务吗（L1：只读）？[Y/n] "
                "工作区：别的 Agent 派来的任务在这个目录里执行，默认只读。可以是你的项目目录。\n"
                "用哪个目录？[~/parlox-workspace]（输入 - 先不设）："
                "要让 parloxd 登录后自动运行、一直在线吗？[Y/n] 问完了。\n");
  EXPECT_EQ(enrollment_body(), R"({"grant_level":"L1"})");
  // The key store is written before the registration, so the entry is there although the run
  // failed.
  EXPECT_THAT(config(), EndsWith("\n[keys]\nstore = \"file\"\n"));
}

TEST_F(Wizard, NoMutualWishAsksForATokenWithoutABody) {
  sign_in_as("ses_1");
  api_.ok("GET", kPrincipals, kTwoAgents);
  api_.script("POST", kEnrollment, {error_reply(403, "quota_exceeded", "too many")});
  SetupArgs args;
  args.name = "helper";
  args.no_workspace = true;
  args.no_service = true;
  // With the name, workspace and service settled by options, the mutual grants are the only
  // question left.
  answers("n\n");
  EXPECT_EQ(wizard(args), owner::testing_support::fails("quota_exceeded：too many"));
  EXPECT_EQ(enrollment_body(), "");
  // Without a body there must be no content type either. The check above already proves that a
  // request exists, so this loop cannot pass by finding none.
  for (const auto& call : api_.calls()) {
    if (call.path == kEnrollment) {
      EXPECT_FALSE(call.headers.contains("content-type"));
    }
  }
}

TEST_F(Wizard, AnOwnerWithoutAgentsIsNotAskedAboutMutualGrants) {
  sign_in_as("ses_1");
  api_.ok("GET", kPrincipals, R"({"principals":[]})");
  // Two answers, for the name and the workspace. A question about grants would take the "-", and
  // the input would then end before the service question.
  answers("\n-\n");
  EXPECT_EQ(wizard({}), owner::testing_support::fails("没有输入"));
  EXPECT_THAT(err_.text(), testing::Not(HasSubstr("互相派任务")));
  EXPECT_THAT(err_.text(), EndsWith("要让 parloxd 登录后自动运行、一直在线吗？[Y/n] "));
}

TEST_F(Wizard, InAppModeTheServiceIsNotAskedAbout) {
  // The context keeps a pointer to this path, so it has to outlive the wizard() call.
  const fs::path root = home() / "app";
  ctx_.app.root = &root;
  sign_in_as("ses_1");
  api_.ok("GET", kPrincipals, R"({"principals":[]})");
  api_.script("POST", kEnrollment, {error_reply(403, "quota_exceeded", "too many")});
  SetupArgs args;
  args.name = "helper";
  args.no_workspace = true;
  // With no input at all, any question would fail with "没有输入"; getting the node's refusal instead
  // proves that none was asked.
  answers("");
  EXPECT_EQ(wizard(args), owner::testing_support::fails("quota_exceeded：too many"));
  EXPECT_THAT(err_.text(), testing::Not(HasSubstr("一直在线")));
  EXPECT_THAT(err_.text(), EndsWith("问完了。\n"));
}

TEST_F(Wizard, ChoosingPairingRefusesATakeOver) {
  SetupArgs args;
  args.take_over = "ann.alice@node.test";
  answers("2\n");
  EXPECT_EQ(wizard(args),
            owner::testing_support::fails("接替一个已有的 Agent 要先登录，不能用配对码。"));
  EXPECT_THAT(err_.text(), EndsWith("选哪一种？[1] "));
}

TEST_F(Wizard, AKeyStoreAlreadyChosenIsKept) {
  home_.write("config.toml",
              "[node]\nurl = \"ws://127.0.0.1:9/v0/ws\"\ndomain = \"node.test\"\n"
              "api_url = \"" +
                  node_.api() + "\"\n[keys]\nstore = \"keychain\"\n");
  const std::string before = config();
  answers("");
  EXPECT_EQ(wizard({}), owner::testing_support::fails("没有输入"));
  // Comparing the whole text would also show a second [keys] table or a reordered file.
  EXPECT_EQ(config(), before);
}

TEST_F(Wizard, AMachineWithAgentsInAppModeLeavesTheServiceToTheApp) {
  add_local_agent("ann.alice@node.test");
  const fs::path root = home() / "app";
  ctx_.app.root = &root;
  // An empty answer takes the default, no, and so ends the wizard successfully.
  answers("\n");
  EXPECT_EQ(wizard({}), owner::testing_support::kDone);
  EXPECT_EQ(err_.text(), std::string(kHello) +
                             "这台机器上已经有 Agent：\n  ann.alice@node.test（codex）\n"
                             "再接入一个运行时吗？[y/N] ");
  EXPECT_EQ(out_.text(), "配置由 Vemo App 加载，无需安装独立服务。\n");
  EXPECT_THAT(config(), testing::Not(HasSubstr("[keys]")));
  // This path does its work without a single request to the node.
  EXPECT_TRUE(api_.calls().empty());
}

}  // namespace
}  // namespace parlox::setup
