/*
 * Runs the sign-in coroutine against a scripted fake node and scripted terminal input, then checks
 * the requests the node saw, the questions on the error stream and the session file left in the
 * home. A test scripts its replies and types its answers before it starts the run, because the run
 * returns only once the sign-in has finished. Without on_terminal() a case takes the path that
 * stops with instructions instead of asking. The last test covers the parsing of --phone and
 * --email alone, without a node.
 */
#include "cli/owner/sign_in.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli/helpers.hpp"
#include "cli/owner/owner_testing.hpp"

namespace parlox::owner {
namespace {

using parlox_proto::json::Object;
using parlox_proto::json::Value;
using parlox_testkit::error_reply;
using parlox_testkit::FakeNode;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

using Reply = std::expected<Value, std::string>;

constexpr const char* kVerify = "/v0/owner/login/verify";
constexpr const char* kCode = "/v0/owner/login/code";
constexpr const char* kPolicies = "/.well-known/parlox";
constexpr const char* kSignedIn =
    R"({"session_token":"ses_new","owner":{"username":"alice"},"expires_at":"2030-01-01T00:00:00.000Z"})";

FakeNode::Reply ok(std::string body) { return FakeNode::Reply{200, std::move(body), {}}; }

class SignIn : public testing_support::OwnerFixture {
 protected:
  // Pass only a contact that parses: the expectation records a failure but does not leave the
  // helper, and the value is read right after it. With `session` left out the client is anonymous,
  // as for an owner who has not signed in.
  Reply sign_in_with(std::string contact_input, SignInOptions options,
                     std::optional<std::string> session = std::nullopt) {
    auto contact = owner::contact(contact_input);
    EXPECT_TRUE(contact.has_value());
    const auto api = client(std::move(session));
    // The coroutine borrows the client, the contact and the options by reference. They are locals
    // of this call, so the run has to be over before it returns; run() hands back the finished
    // reply.
    return run([&]() -> boost::asio::awaitable<Reply> {
      co_return co_await sign_in(home(), api, *contact, options, terminal_);
    });
  }

  // The bodies of the verify calls in the order they were sent, refused attempts included, so a
  // test can see how the request grows from one attempt to the next.
  std::vector<std::string> verify_bodies() const {
    std::vector<std::string> out;
    for (const auto& call : api_.calls()) {
      if (call.path == kVerify) {
        out.push_back(call.body);
      }
    }
    return out;
  }
};

TEST_F(SignIn, WithACodeOnlyVerifiesAndSavesThePrivateToken) {
  // An earlier session is put in place so that finding "ses_new" at the end proves a replacement
  // and not just a first save.
  sign_in_as("ses_old");
  api_.ok("POST", kVerify, kSignedIn);
  auto reply = sign_in_with("a@b.example", {.code = "123456", .nickname = "Al"});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(text(*reply, "expires_at"), "2030-01-01T00:00:00.000Z");
  const auto calls = api_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, kVerify);
  // The old token still lies in the home at this point, yet signing in must not send it.
  EXPECT_FALSE(calls[0].headers.contains("authorization"));
  EXPECT_EQ(calls[0].headers.at("content-type"), "application/json");
  // The members come in alphabetical order, whatever order they were added in. Options that were
  // not given leave no member behind, so there is no "username" here.
  EXPECT_EQ(calls[0].body,
            R"({"client":"console","code":"123456","email":"a@b.example","nickname":"Al"})");
  EXPECT_EQ(session_file(), "ses_new");
  struct stat st{};
  ASSERT_EQ(::stat((home() / "owner.session").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits: read and write for the file's
  // user, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SignIn, AReplyWithoutAUsableTokenKeepsTheOldSession) {
  struct Case {
    const char* name;
    const char* reply;
  };
  // All these replies have status 200, so only the check of the token itself can refuse them. The
  // last one holds a well-formed token, but in an array and not under "session_token".
  const Case cases[] = {
      {"a number", R"({"session_token":42})"},
      {"missing", R"({"owner":{}})"},
      {"not a session token", R"({"session_token":"abc def"})"},
      {"without the session prefix", R"({"session_token":"tok_123"})"},
      {"not an object", R"(["ses_x"])"},
  };
  // Saved once before the loop: each case has to leave the same file untouched for the next one to
  // find it.
  sign_in_as("ses_old");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.ok("POST", kVerify, c.reply);
    auto reply = sign_in_with("+8613800000000", {.code = "1"});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), kNoSessionToken);
    EXPECT_EQ(session_file(), "ses_old");
  }
}

// Whatever goes wrong while the policies are read counts as "no access codes", so a code is still
// requested. Only then does the run stop, since nobody is there to type the code.
TEST_F(SignIn, OffTheTerminalACodeIsRequestedThenTheRunStops) {
  struct Case {
    const char* name;
    std::optional<FakeNode::Reply> policies;  // none: unscripted, 404
  };
  const Case cases[] = {
      {"a mail node", ok(R"({"policies":{"access_codes":false}})")},
      {"access_codes not the value true", ok(R"({"policies":{"access_codes":"true"}})")},
      {"a failing policy request", std::nullopt},
      {"a policy reply that is not JSON", ok("<html>")},
      {"a policy request refused", error_reply(500, "oops", "down")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A node of its own for each case keeps the recorded calls apart, so the exact list of two
    // requests below holds in every round.
    parlox_testkit::FakeNode node;
    parlox_testkit::FakeOwnerApi api(node);
    if (c.policies) {
      api.script("GET", kPolicies, {*c.policies});
    }
    api.ok("POST", kCode, R"({"sent":"to you"})");
    const auto anonymous =
        parlox_client::owner_api::OwnerApi::create({"node.test", node.api(), ""}, std::nullopt)
            .value();
    auto contact = owner::contact("13800000000").value();
    auto reply = run([&]() -> boost::asio::awaitable<Reply> {
      co_return co_await sign_in(home(), anonymous, contact, {}, terminal_);
    });
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "验证码已经发出。收到之后加上 --code <验证码> 再执行一次");
    EXPECT_THAT(api.lines(), ElementsAre("GET /.well-known/parlox", "POST /v0/owner/login/code"));
    // The number typed without a country code reaches the node in full form: 13800000000 becomes
    // +8613800000000.
    EXPECT_EQ(api.calls()[1].body, R"({"phone":"+8613800000000"})");
  }
  // The instruction travels as the returned error; nothing may be printed on the output stream in
  // any of the cases above.
  EXPECT_EQ(out_.text(), "");
}

// With access codes switched on, the run ends after the policy request: the owner has to bring a
// code, so no code request may go out.
TEST_F(SignIn, OffTheTerminalAnAccessCodeNodeRequestsNothing) {
  api_.ok("GET", kPolicies, R"({"policies":{"access_codes":true}})");
  auto reply = sign_in_with("a@b.example", {});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(),
            "这个站点凭邀请码或登录码登录。拿到之后加上 --code <邀请码或登录码> 再执行一次");
  EXPECT_THAT(api_.lines(), ElementsAre("GET /.well-known/parlox"));
}

TEST_F(SignIn, AFailedCodeRequestIsExplained) {
  // The policies are left unscripted, which reads as false and leads straight to the code request.
  // The 30 given here comes back in the error text as the seconds to wait.
  api_.script("POST", kCode, {error_reply(429, "rate_limited", "slow down", 30)});
  auto reply = sign_in_with("a@b.example", {});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "操作太频繁了，过一会儿再试（30 秒后可以重试）（rate_limited）");
}

TEST_F(SignIn, OnTheTerminalAnAccessCodeIsTyped) {
  on_terminal();
  api_.ok("GET", kPolicies, R"({"policies":{"access_codes":true}})");
  api_.ok("POST", kVerify, kSignedIn);
  // The spaces around the answer are trimmed, so "  INV-42 " is sent as "INV-42". Having a code
  // already, the run skips the code request.
  pty_.type("  INV-42 \n");
  auto reply = sign_in_with("a@b.example", {});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_THAT(api_.lines(), ElementsAre("GET /.well-known/parlox", "POST /v0/owner/login/verify"));
  EXPECT_THAT(verify_bodies(),
              ElementsAre(R"({"client":"console","code":"INV-42","email":"a@b.example"})"));
  EXPECT_EQ(err_.text(), "有邀请码或登录码吗？有就输入；没有直接回车，改往这个地址发验证码：");
}

TEST_F(SignIn, OnTheTerminalNoAccessCodeFallsBackToASentCode) {
  on_terminal();
  api_.ok("GET", kPolicies, R"({"policies":{"access_codes":true}})");
  api_.ok("POST", kCode, "{}");
  api_.ok("POST", kVerify, kSignedIn);
  // Two empty lines with different meanings: the first declines the access code and triggers the
  // code request, the second answers the question for the code that was sent.
  pty_.type("\n\n");
  auto reply = sign_in_with("a@b.example", {});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_THAT(api_.lines(), ElementsAre("GET /.well-known/parlox", "POST /v0/owner/login/code",
                                        "POST /v0/owner/login/verify"));
  // An empty answer to the code question is still the code.
  EXPECT_THAT(verify_bodies(),
              ElementsAre(R"({"client":"console","code":"","email":"a@b.example"})"));
  EXPECT_EQ(err_.text(),
            "有邀请码或登录码吗？有就输入；没有直接回车，改往这个地址发验证码："
            "验证码已经发出。请输入验证码：");
}

// Each refusal names what is lacking; the run asks for it, adds it to the same request and
// verifies again with the same code. Three attempts therefore carry no extras, then the user name,
// then the user name and both names.
TEST_F(SignIn, ANewAccountIsAskedEachThingOnce) {
  on_terminal();
  api_.script("POST", kVerify,
              {error_reply(400, "username_required", ""), error_reply(400, "name_required", ""),
               ok(kSignedIn)});
  // Four answers: user name, given name, family name and an empty nickname. The empty nickname is
  // left out of the request, unlike an empty given name, which is sent.
  pty_.type("alice\n子涵\n欧阳\n\n");
  auto reply = sign_in_with("a@b.example", {.code = "9"});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_THAT(
      verify_bodies(),
      ElementsAre(
          R"({"client":"console","code":"9","email":"a@b.example"})",
          R"({"client":"console","code":"9","email":"a@b.example","username":"alice"})",
          R"({"client":"console","code":"9","email":"a@b.example","first_name":"子涵","last_name":"欧阳","username":"alice"})"));
  EXPECT_EQ(err_.text(),
            "这个地址还没有注册过。如果你以前用另一个手机号或邮箱注册过，那是另一个账号：按 Ctrl-C "
            "退出，改用它登录，之后可以用 parlox owner bind 把这个也绑上去。\n"
            "这是一个新账号。选一个用户名（也是你的个人命名空间）："
            "你的名（比如\"子涵\"或 \"Zihan\"）："
            "你的姓（比如\"欧阳\"或 \"Ouyang\"）："
            "昵称（可以不填，直接回车）：");
  EXPECT_EQ(session_file(), "ses_new");
}

TEST_F(SignIn, ASecondRefusalOfTheSameKindIsExplained) {
  on_terminal();
  // The user name and the names are asked after the first two refusals. The third repeats
  // name_required and ends the run, so the fourth reply is not reached and the count below is 3.
  api_.script("POST", kVerify,
              {error_reply(400, "username_required", ""), error_reply(400, "name_required", ""),
               error_reply(400, "name_required", ""), error_reply(400, "username_required", "")});
  pty_.type("alice\nA\nB\nnick\n");
  auto reply = sign_in_with("a@b.example", {.code = "9"});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(),
            "这是一个新账号，要用 --first-name 和 --last-name 填上名和姓（name_required）");
  EXPECT_EQ(verify_bodies().size(), 3u);

  // The limit of one question holds per run: a new sign-in asks for the user name again, and the
  // second refusal in that run is the one explained.
  api_.script(
      "POST", kVerify,
      {error_reply(400, "username_required", ""), error_reply(400, "username_required", "")});
  pty_.type("bob\n");
  reply = sign_in_with("a@b.example", {.code = "9"});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "这是一个新账号，要用 --username 选一个用户名（username_required）");
  // Neither of the two failed runs may leave a session file.
  EXPECT_EQ(session_file(), "<none>");
}

TEST_F(SignIn, AGivenNicknameIsNotAskedFor) {
  on_terminal();
  // The node does not ask for a user name here, so the final request has no "username" member.
  api_.script("POST", kVerify, {error_reply(400, "name_required", ""), ok(kSignedIn)});
  // With a family name missing both are asked, and the answers replace the given name, even
  // with an empty one.
  pty_.type("\nOuyang\n");
  auto reply = sign_in_with("a@b.example", {.code = "9", .first_name = "Old", .nickname = "zz"});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_THAT(err_.text(), Not(HasSubstr("昵称")));
  EXPECT_EQ(
      verify_bodies().back(),
      R"({"client":"console","code":"9","email":"a@b.example","first_name":"","last_name":"Ouyang","nickname":"zz"})");
}

// Follows an owner who adds options run by run: first only the code, then the user name, then the
// names. Each refusal has to name the options for the next run, and the third run passes without a
// question.
TEST_F(SignIn, OffTheTerminalANewAccountNeedsItsOptions) {
  api_.script("POST", kVerify, {error_reply(400, "username_required", "")});
  auto reply = sign_in_with("a@b.example", {.code = "9"});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(
      reply.error(),
      "这是一个新账号，要选一个用户名（也是个人命名空间）：加上 --username <用户名> 再执行一次");
  // The hint that the address is not registered yet is printed even when no question can follow,
  // because the owner may have meant another account.
  EXPECT_THAT(err_.text(), HasSubstr("这个地址还没有注册过。"));

  api_.script("POST", kVerify, {error_reply(400, "name_required", "")});
  reply = sign_in_with("a@b.example", {.code = "9", .username = "alice"});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(),
            "这是一个新账号，要填名和姓（好友靠它认出你）：加上 --first-name <名> --last-name "
            "<姓>（可以再加 --nickname <昵称>）再执行一次");

  api_.ok("POST", kVerify, kSignedIn);
  reply = sign_in_with("a@b.example",
                       {.code = "9", .username = "alice", .first_name = "A", .last_name = "B"});
  ASSERT_TRUE(reply.has_value()) << reply.error();
}

TEST_F(SignIn, EndOfInputAtAQuestionEndsTheRun) {
  on_terminal();
  // The code is requested before the question is put, so the end of input comes after two
  // requests. No verify call may follow, as a missing answer is not an empty code.
  api_.ok("POST", kCode, "{}");
  pty_.end_input();
  auto reply = sign_in_with("a@b.example", {});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "没有输入");
  EXPECT_THAT(api_.lines(), ElementsAre("GET /.well-known/parlox", "POST /v0/owner/login/code"));
}

TEST(GivenContact, OneOfPhoneAndEmail) {
  struct Case {
    const char* name;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::expected<Value, std::string> want;
  };
  const auto phone = [](const char* p) { return Value(Object{{"phone", Value(p)}}); };
  // Two refusals for phone numbers: "12345" has no plus and is told to add a country code, while a
  // lone "+" is told it is no phone number. Eleven digits such as 13800000000 get +86 in front,
  // and separators are dropped.
  const Case cases[] = {
      {"mainland number", "13800000000", std::nullopt, phone("+8613800000000")},
      {"with hyphens", "138-0000-0000", std::nullopt, phone("+8613800000000")},
      {"with parentheses", "(138) 0000 0000", std::nullopt, phone("+8613800000000")},
      {"own plus", "+86 138 0000 0000", std::nullopt, phone("+8613800000000")},
      {"five digits", "12345", std::nullopt,
       std::unexpected(std::string("手机号要带国际区号，例如 +8613800000000"))},
      {"lone plus", "+", std::nullopt, std::unexpected(std::string("这不像一个手机号"))},
      {"email", std::nullopt, " a@b.example ", Value(Object{{"email", Value("a@b.example")}})},
      {"email without at", std::nullopt, "ab.example",
       std::unexpected(std::string("这不像一个邮箱"))},
      {"both", "13800000000", "a@b.example",
       std::unexpected(std::string("用 --phone 或 --email 给出一种联系方式"))},
      {"neither", std::nullopt, std::nullopt,
       std::unexpected(std::string("用 --phone 或 --email 给出一种联系方式"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole result, so a wrong error text fails as much as a wrong contact.
    EXPECT_EQ(given_contact(c.phone, c.email), c.want);
  }
}

}  // namespace
}  // namespace parlox::owner
