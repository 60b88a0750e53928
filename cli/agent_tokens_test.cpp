/*
 * Exercises the token, revoke and delete coroutines against a scripted node and a scripted
 * confirmation window. The window's behaviour is a shell command: "printf allowed" accepts, "true"
 * ends without output and counts as a refusal, and "exit 1" makes the window itself fail. Captured
 * output, recorded requests and the window text build up within a test, so checks made after an
 * earlier run compare against a size or offset taken beforehand.
 */
#include "cli/agent_tokens.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/owner/owner_testing.hpp"

namespace parlox::agents {
namespace {

using parlox_testkit::error_reply;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

using owner::testing_support::fails;
using owner::testing_support::kDone;
using owner::testing_support::Outcome;

constexpr const char* kAddress = "codex.me@n.test";
// The text begins with the rejected input, so it fits only the input "codex"; other inputs need
// that prefix replaced.
constexpr const char* kNotAnAddress =
    "codex 不是一个地址。地址形如 codex.<你的用户名>@<节点域名>，用 parlox agent list --all 查看";

// Each test starts signed in; those about a missing session remove it themselves. The helpers call
// the coroutines directly and bypass the `run_*` wrappers.
class AgentTokens : public owner::testing_support::OwnerFixture {
 public:
  AgentTokens() { sign_in_as("ses_me"); }

  // `Body` is one of the command coroutines and `Command` its argument type. The lambda captures
  // both by reference, which works because `run` returns a finished `Outcome`, so they are still
  // alive while the coroutine uses them.
  template <typename Command, typename Body>
  Outcome run_body(Body body, Command command) {
    return run([&]() -> boost::asio::awaitable<Outcome> {
      co_return co_await body(home(), settings(), command, terminal_, owner::AppCells{});
    });
  }
  // The address fills the optional `moving`, which selects the migration form; a default `Token{}`
  // selects enrollment.
  Outcome move(const std::string& address) {
    return run_body(token, agent_command::Token{address});
  }
  Outcome revoke_run(const std::string& address) {
    // `true` is the `yes` flag, set so that the tests prove the window appears in spite of it.
    return run_body(revoke, agent_command::Revoke{address, true});
  }
  Outcome delete_run(const std::string& address) {
    return run_body(delete_agent, agent_command::Delete{address, true});
  }
};

TEST(AgentAddress, CheckedGivesTheTextAsTyped) {
  EXPECT_EQ(checked(kAddress), kAddress);
  EXPECT_EQ(checked("codex"), fails(kNotAnAddress));
  // `substr(5)` drops the five bytes of "codex" from the expected text, leaving the part that is
  // the same for any input. The capital letter shows that case is not folded.
  EXPECT_EQ(checked("Codex.me@n.test"),
            fails(std::string("Codex.me@n.test") + std::string(kNotAnAddress).substr(5)));
}

TEST_F(AgentTokens, EnrollmentTokenAloneOnStandardOutput) {
  window("printf allowed");
  api_.ok("POST", "/v0/owner/enrollment-tokens", R"({"token":"enr_1","grant_level":"L0"})");
  EXPECT_EQ(run_body(token, agent_command::Token{}), kDone);
  EXPECT_THAT(api_.lines(), ElementsAre("POST /v0/owner/enrollment-tokens"));
  // The request carries no body; the path alone says what is wanted.
  EXPECT_EQ(api_.calls().front().body, "");
  // The exact comparison matters: a single extra word on standard output would break scripts that
  // capture the token.
  EXPECT_EQ(out_.text(), "enr_1\n");
  EXPECT_EQ(
      err_.text(),
      "这是一个注册令牌：15 分钟内有效，只能用一次。它能在你名下注册一个 Agent，不要发给别人。\n"
      "在另一台机器上执行：parlox agent add --token <令牌> --name <名称> --runtime <运行时>\n");
  EXPECT_THAT(shown(), HasSubstr("发一个注册令牌？\n拿到它的人可以在你名下注册一个 Agent。"));
}

TEST_F(AgentTokens, EnrollmentTokenAsksTheWindowFirst) {
  window("true");
  EXPECT_EQ(run_body(token, agent_command::Token{}), fails("没有确认，没有发令牌"));
  // A refusal must cost nothing: the node is not contacted, so no token is created and then lost.
  EXPECT_THAT(api_.calls(), IsEmpty());
  EXPECT_EQ(out_.text(), "");

  // Without a session the window has been shown before the missing sign-in is reported.
  window("printf allowed");
  ASSERT_TRUE(parlox_client::owner_api::remove_session(home()).has_value());
  // The refused run above has already left text in `shown()`, so only growth beyond this size
  // proves that a second window appeared.
  const std::size_t seen = shown().size();
  const Outcome signed_out = run_body(token, agent_command::Token{});
  ASSERT_FALSE(signed_out.has_value());
  EXPECT_THAT(signed_out.error(), testing::StartsWith("还没有登录。"));
  EXPECT_GT(shown().size(), seen);
  EXPECT_THAT(api_.calls(), IsEmpty());
}

TEST_F(AgentTokens, MoveTokenAloneOnStandardOutput) {
  window("printf allowed");
  api_.ok("POST", "/v0/owner/principals/codex.me@n.test/migration-tokens", R"({"token":"mig_1"})");
  EXPECT_EQ(move(kAddress), kDone);
  EXPECT_THAT(api_.lines(),
              ElementsAre("POST /v0/owner/principals/codex.me@n.test/migration-tokens"));
  EXPECT_EQ(api_.calls().front().body, "");
  EXPECT_EQ(out_.text(), "mig_1\n");
  EXPECT_EQ(err_.text(),
            "这是一个迁移令牌：15 分钟内有效，只能用一次。它能把 codex.me@n.test 搬到另一台机器上，"
            "不要发给别人。\n在新机器上执行：parlox agent move --token <令牌> --runtime <运行时>\n"
            "搬过去之后，原来那台机器上的它立即失效。\n");
  EXPECT_THAT(shown(), HasSubstr("发一个迁移令牌，可以把 codex.me@n.test 搬到另一台机器上？\n拿到它"
                                 "的人能把这个 Agent 接走。"));
}

// In each case standard output must stay empty, so that a script never takes an error for a token.
TEST_F(AgentTokens, MoveTokenFailures) {
  struct Case {
    const char* name;
    const char* window;
    const char* address;
    std::optional<parlox_testkit::FakeNode::Reply> reply;
    std::string error;
    // `asked` says whether the window must have appeared and `sent` whether exactly one request
    // must have reached the node.
    bool asked;
    bool sent;
  };
  // The cases follow the order of the steps: window, address, reply. The bad address still has
  // `asked` true because it is checked after the window. The last case leaves `error` empty, which
  // switches to a partial match below.
  const Case cases[] = {
      {"refused", "true", kAddress, std::nullopt, "没有确认，没有发令牌", true, false},
      {"the window fails", "exit 1", kAddress, std::nullopt, std::string(confirm::kCannotOpen),
       true, false},
      {"an invalid address is reported after the window", "printf allowed", "codex", std::nullopt,
       kNotAnAddress, true, false},
      {"no token in the reply", "printf allowed", kAddress,
       parlox_testkit::FakeNode::Reply{200, R"({"token":7})", {}}, "节点没有给出迁移令牌", true,
       true},
      {"the node refuses", "printf allowed", kAddress, error_reply(429, "rate_limited", "slow", 30),
       "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window(c.window);
    // Cases without a reply script nothing, since they must end before any request is made.
    if (c.reply) {
      api_.script("POST", "/v0/owner/principals/codex.me@n.test/migration-tokens", {*c.reply});
    }
    const std::size_t calls = api_.calls().size();
    const std::size_t seen = shown().size();
    const Outcome outcome = move(c.address);
    ASSERT_FALSE(outcome.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(outcome.error(), c.error);
    } else {
      // The 30 given to `error_reply` has to come back as the waiting time in the message,
      // followed by the node's error code.
      EXPECT_THAT(outcome.error(), HasSubstr("（30 秒后可以重试）（rate_limited）"));
    }
    EXPECT_EQ(shown().size() > seen, c.asked);
    EXPECT_EQ(api_.calls().size() - calls, c.sent ? 1u : 0u);
    EXPECT_EQ(out_.text(), "");
  }
}

// The counterpart of the enrollment test: here the session is looked up first, so an allowed
// window would be of no use and must not open.
TEST_F(AgentTokens, MoveNeedsTheSessionBeforeTheWindow) {
  window("printf allowed");
  ASSERT_TRUE(parlox_client::owner_api::remove_session(home()).has_value());
  EXPECT_EQ(
      move(kAddress),
      fails("还没有登录。先执行：parlox owner login --email <邮箱>（或者 --phone <手机号>）"));
  EXPECT_EQ(shown(), "");
}

TEST_F(AgentTokens, RevokeAndDeleteShowTheWindowEvenWithYes) {
  struct Case {
    const char* name;
    // A pointer to a member function lets both commands go through the same refused and allowed
    // steps.
    Outcome (AgentTokens::*run)(const std::string&);
    const char* method_path;
    const char* review;
    const char* refused;
    const char* done;
  };
  const Case cases[] = {
      {"revoke", &AgentTokens::revoke_run, "POST /v0/owner/principals/codex.me@n.test/revoke-key",
       "吊销 codex.me@n.test 现在的密钥？\n它所在的那台机器上，它立刻下线，那把私钥从此作废。地址、"
       "联系人和授权都留着，之后可以在一台机器上接替它、再用。",
       "没有吊销。\n",
       "已吊销 codex.me@n.test 的密钥。它的联系人已经得到通知。\n接下来：在要用它的那台机器上执行 "
       "parlox setup，选择接替它。\n"},
      {"delete", &AgentTokens::delete_run, "DELETE /v0/owner/principals/codex.me@n.test",
       "删除 "
       "codex.me@n.test？这一步不能撤销。\n这个地址永久作废，不能再注册，也不能再接回来；它的联"
       "系人会得到通知。只是换机器或者机器丢了的话，不用删除。",
       "没有删除。\n", "已删除 codex.me@n.test。它的联系人已经得到通知。\n"},
  };
  // The replies "{}" and "null" differ on purpose in shape: success must not depend on what the
  // body holds.
  api_.ok("POST", "/v0/owner/principals/codex.me@n.test/revoke-key", "{}");
  api_.ok("DELETE", "/v0/owner/principals/codex.me@n.test", "null");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused: a line and success, nothing sent.
    window("true");
    // The output of earlier runs is still in the buffer, so only the text after this offset
    // belongs to the run under test.
    std::size_t before = out_.text().size();
    std::size_t calls = api_.calls().size();
    EXPECT_EQ((this->*c.run)(kAddress), kDone);
    EXPECT_EQ(out_.text().substr(before), c.refused);
    EXPECT_EQ(api_.calls().size(), calls);
    EXPECT_THAT(shown(), HasSubstr(c.review));

    window("printf allowed");
    before = out_.text().size();
    EXPECT_EQ((this->*c.run)(kAddress), kDone);
    EXPECT_EQ(out_.text().substr(before), c.done);
    EXPECT_EQ(api_.lines().back(), c.method_path);
    EXPECT_EQ(api_.calls().back().body, "");
  }
}

// The window is set to allow, so the empty `shown()` proves that the address check stopped the run
// before the window.
TEST_F(AgentTokens, RevokeAndDeleteCheckTheAddressFirstAndExplainRefusals) {
  window("printf allowed");
  EXPECT_EQ(revoke_run("codex"), fails(kNotAnAddress));
  EXPECT_EQ(delete_run("codex"), fails(kNotAnAddress));
  EXPECT_EQ(shown(), "");
  EXPECT_THAT(api_.calls(), IsEmpty());

  api_.script("DELETE", "/v0/owner/principals/codex.me@n.test",
              {error_reply(404, "odd_code", "no such\nagent")});
  // The line break inside the node's message becomes a space, which keeps the error on one line,
  // and the code comes first.
  EXPECT_EQ(delete_run(kAddress), fails("odd_code：no such agent"));
}

}  // namespace
}  // namespace parlox::agents
