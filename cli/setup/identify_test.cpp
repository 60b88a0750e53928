/*
 * Runs `identify` against a scripted node and terminal and checks what the owner sees, which
 * requests go out and in what order. `identify_with` folds the three kinds of result into one
 * string, so that a table can hold outcomes of different kinds side by side. Replies and typed
 * input are set up before the call, since the coroutine runs to its end inside it. The texts, the
 * session file and the recorded requests are read afterwards.
 */
#include "cli/setup/identify.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/setup/setup_testing.hpp"

namespace parlox::setup {
namespace {

using parlox_testkit::error_reply;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

constexpr const char* kPolicies = "/.well-known/parlox";
constexpr const char* kCode = "/v0/owner/login/code";
constexpr const char* kVerify = "/v0/owner/login/verify";
constexpr const char* kPrincipals = "/v0/owner/principals";
constexpr const char* kSignedIn =
    R"({"session_token":"ses_new","owner":{"username":"alice"},"expires_at":"2030-01-01"})";
constexpr const char* kTwoAgents =
    R"({"principals":[{"kind":"agent","address":"a.alice@node.test","runtime":"claude"},)"
    R"({"kind":"agent","address":"b.alice@node.test","runtime":"codex"}]})";
// The menu as it reads when the node does not hand out access codes; the other wording of the
// first choice mentions an invitation code.
constexpr const char* kMenu =
    "这台机器要先认得你。两种办法：\n"
    "  1) 登录：往手机号或邮箱发一个验证码。第一次用的话，账号也在这一步建好\n"
    "  2) 配对码：你已经在另一台机器上登录过，到那边批准一下，这台机器不用登录\n"
    "选哪一种？[1] ";

class Identify : public testing_support::SetupFixture {
 protected:
  // The owner's Agent addresses, "pairing" without an owner, or "error: " and the text.
  std::string identify_with(SetupArgs args) {
    // `args` is passed as a copy, and `ctx_` belongs to the fixture, so it outlives the coroutine.
    auto owner = run([&] { return identify(home(), settings(), args, ctx_); });
    if (!owner) {
      return "error: " + owner.error();
    }
    if (!*owner) {
      return "pairing";
    }
    std::string out;
    for (const auto& agent : (*owner)->agents) {
      out += agent.address + ";";
    }
    return out;
  }
};

TEST_F(Identify, AValidSessionIsReused) {
  sign_in_as("ses_old");
  api_.ok("GET", kPrincipals, kTwoAgents);
  EXPECT_EQ(identify_with({}), "a.alice@node.test;b.alice@node.test;");
  EXPECT_EQ(err_.text(), "这台机器已经登录。\n");
  // A single request shows that the list fetched to test the session is also the one returned.
  EXPECT_THAT(api_.lines(), ElementsAre("GET /v0/owner/principals"));
  EXPECT_EQ(api_.calls()[0].headers.at("authorization"), "Bearer ses_old");
}

TEST_F(Identify, AnExpiredSessionSignsInAgainOnTheTerminal) {
  sign_in_as("ses_old");
  // The list is asked for twice: the first answer rejects the old session, the second serves the
  // new one after the sign-in.
  api_.script("GET", kPrincipals,
              {error_reply(401, "invalid_session", "expired"),
               parlox_testkit::FakeNode::Reply{200, kTwoAgents, {}}});
  api_.ok("GET", kPolicies, R"({"policies":{"owner_verification":["email"]}})");
  api_.ok("POST", kCode, "{}");
  api_.ok("POST", kVerify, kSignedIn);
  on_pty();
  // The blanks around the 1 check that the choice is trimmed before it is compared.
  pty_.type(" 1 \na@b.example\n123456\n");
  EXPECT_EQ(identify_with({}), "a.alice@node.test;b.alice@node.test;");
  // The prompts end without a line feed and the typed text is not part of the capture, so they run
  // together on one line.
  EXPECT_EQ(err_.text(), std::string("这台机器上的登录已经失效，要重新来。\n") + kMenu +
                             "邮箱：验证码已经发出。请输入验证码：已登录：alice\n");
  EXPECT_EQ(session_file(), "ses_new");
  const auto calls = api_.calls();
  EXPECT_EQ(calls.back().headers.at("authorization"), "Bearer ses_new");
  // The policies are fetched three times: for the menu, for the contact prompt, and once more
  // before the code is sent.
  EXPECT_THAT(api_.lines(), ElementsAre("GET /v0/owner/principals", "GET /.well-known/parlox",
                                        "GET /.well-known/parlox", "GET /.well-known/parlox",
                                        "POST /v0/owner/login/code", "POST /v0/owner/login/verify",
                                        "GET /v0/owner/principals"));
}

// A phone given in the arguments skips the saved session altogether, so the text has no line about
// being signed in already. The owner has no Agents, which gives an empty string, and the verify
// reply names no owner, which gives the short message.
TEST_F(Identify, AGivenPhoneSignsInEvenWithAValidSession) {
  sign_in_as("ses_old");
  api_.ok("GET", kPrincipals, R"({"principals":[]})");
  api_.ok("POST", kCode, "{}");
  api_.ok("POST", kVerify, R"({"session_token":"ses_new"})");
  on_pty();
  pty_.type("42\n");
  SetupArgs args;
  args.phone = "138-0000-0000";
  EXPECT_EQ(identify_with(args), "");
  EXPECT_EQ(err_.text(), "验证码已经发出。请输入验证码：已登录\n");
  const auto calls = api_.calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[1].path, kCode);
  // The dashes are dropped and the +86 prefix is added to the eleven-digit number.
  EXPECT_EQ(calls[1].body, R"({"phone":"+8613800000000"})");
}

TEST_F(Identify, WaysThatEndOrSkipTheSignIn) {
  struct Case {
    const char* name;
    SetupArgs args;
    std::string typed;
    std::string outcome;
  };
  SetupArgs pair;
  pair.pair = true;
  SetupArgs bad_phone;
  bad_phone.phone = "12345";
  // Two cases lead to pairing, by the flag and by typing 2. The rest fail before a code is
  // requested: an unknown choice, no input at all, and contacts that do not parse, whether typed
  // or given.
  const Case cases[] = {
      {"--pair", pair, "", "pairing"},
      {"the pairing route", {}, "2\n", "pairing"},
      {"another route", {}, "3\n", "error: 没有这个选项。重新执行 parlox setup"},
      {"the end of input", {}, "", "error: 没有输入"},
      {"a contact that is not one", {}, "1\nabc\n", "error: 这不像一个手机号"},
      {"a given phone that is not one", bad_phone, "",
       "error: 手机号要带国际区号，例如 +8613800000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answers(c.typed);
    EXPECT_EQ(identify_with(c.args), c.outcome);
  }
  // Checked once for the whole table: no case may have reached a login endpoint.
  for (const auto& line : api_.lines()) {
    EXPECT_THAT(line, testing::Not(HasSubstr("/login/")));
  }
}

TEST_F(Identify, TheContactPromptFollowsTheVerificationKinds) {
  struct Case {
    const char* name;
    std::optional<std::string> policies;  // none: the request fails
    std::string prompt;
  };
  // The prompt names one kind only when exactly that one is recognised. Both kinds, neither, a
  // value that is not a list and a failed request end in the prompt for either.
  const Case cases[] = {
      {"only email", R"({"policies":{"owner_verification":["email"]}})", "邮箱："},
      {"only a phone kind", R"({"policies":{"owner_verification":["phone_sms",1]}})", "手机号："},
      {"both", R"({"policies":{"owner_verification":["email","phone"]}})", "手机号或邮箱："},
      {"an e-mail kind that is not exactly email",
       R"({"policies":{"owner_verification":["emails"]}})", "手机号或邮箱："},
      {"an empty list", R"({"policies":{"owner_verification":[]}})", "手机号或邮箱："},
      {"not a list", R"({"policies":{"owner_verification":"email"}})", "手机号或邮箱："},
      {"the request fails", std::nullopt, "手机号或邮箱："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own capture, because the whole text is compared; the terminal points
    // into it only for the length of the round.
    owner::testing_support::Captured err;
    ctx_.terminal.err = err.get();
    if (c.policies) {
      api_.ok("GET", kPolicies, *c.policies);
    } else {
      api_.script("GET", kPolicies, {error_reply(500, "internal_error", "down")});
    }
    // Input ends after the choice, so `identify` stops right after printing the contact prompt,
    // which is then the last thing captured.
    answers("1\n");
    EXPECT_EQ(identify_with({}), "error: 没有输入");
    EXPECT_EQ(err.text(), kMenu + c.prompt);
  }
}

// Only `invalid_session` leads to a new sign-in; a refusal with another code comes back as its
// code and message.
TEST_F(Identify, OtherRefusalsOfTheAgentListEndSetup) {
  sign_in_as("ses_old");
  api_.script("GET", kPrincipals, {error_reply(403, "forbidden_thing", "no")});
  EXPECT_EQ(identify_with({}), "error: forbidden_thing：no");
}

TEST_F(Identify, AppModeDoesNotSignIn) {
  const std::filesystem::path root = home() / "app";
  // A root that is not null is what switches App mode on. It points at a local, which has to live
  // through the call below.
  ctx_.app.root = &root;
  EXPECT_EQ(identify_with({}), "error: 请在 Vemo App 中重新登录，再接入 Agent");
  EXPECT_THAT(api_.calls(), IsEmpty());
}

}  // namespace
}  // namespace parlox::setup
