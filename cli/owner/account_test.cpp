/*
 * Drives the `owner` command's entry points against a fake node and compares exact results: the
 * text on each output stream, the saved session, and the method, path, headers and body of the
 * requests that arrive. Most tests share one path: save a session, script the node's replies and
 * the consent window's answer, run a command, then read the captured streams and `api_`. Output
 * and recorded calls accumulate for the length of a test, so later assertions either compare the
 * whole history or cut off what came before. The last test needs no node and checks only how
 * parsed words become command values.
 */
#include "cli/owner/account.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/cli.hpp"
#include "cli/owner/owner_testing.hpp"

namespace parlox::owner {
namespace {

namespace fs = std::filesystem;
namespace oc = owner_command;
using parlox_proto::json::Value;
using parlox_testkit::error_reply;
using parlox_testkit::FakeNode;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

using Outcome = std::expected<void, std::string>;

// Puts the command's own error text in the failure message, which a bare `has_value()` check would
// lose.
MATCHER(Succeeds, "succeeds") {
  if (!arg.has_value()) {
    *result_listener << "fails with " << arg.error();
    return false;
  }
  return true;
}

constexpr const char* kMe =
    R"({"username":"alice","identities":[{"kind":"phone","value":"+8613800000000"},
        {"kind":"email","value":"a@b.example"},{"kind":"wechat","value":"w\u001bx"},{"kind":3}],
        "profile":{"name":"Alice\u0007 Liddell","nickname":"Al","searchable":false}})";
// The purpose is "invite" on purpose: the invite test expects the invite text from it, while the
// login-code test expects the owner's text in spite of it.
constexpr const char* kCodeRecord =
    R"({"code":"AC-1","value":"+8613800000000","expires_at":"2030-01-01T00:15:00.000Z","purpose":"invite"})";

class OwnerCommands : public testing_support::OwnerFixture {
 protected:
  // Runs one command outside App mode, since the `AppCells` is empty. The lambda may capture
  // `command` by reference because `run` hands back the finished outcome before this frame ends;
  // `owner` takes its own copy.
  Outcome owner_run(owner::OwnerCommand command) {
    return run([&]() -> boost::asio::awaitable<Outcome> {
      co_return co_await owner(home(), settings(), command, terminal_, AppCells{});
    });
  }
};

// A code is supplied up front, so the sign-in goes straight to the verify endpoint and no code is
// requested first. The escape character in the user name comes out as a space, and a missing
// expiry leaves an empty gap in the sentence instead of failing the sign-in.
TEST_F(OwnerCommands, LoginPrintsTheAccountAndTheSessionsEnd) {
  struct Case {
    const char* name;
    const char* reply;
    const char* out;
    const char* token;
  };
  const Case cases[] = {
      {"with a user name",
       R"({"session_token":"ses_a","owner":{"username":"ali\u001bce"},"expires_at":"2030-01-01"})",
       "已登录：ali ce\n登录状态保存在本机，到 2030-01-01 为止。\n", "ses_a"},
      {"without one", R"({"session_token":"ses_b","owner":{}})",
       "已登录（这个账号还没有用户名）\n登录状态保存在本机，到  为止。\n", "ses_b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.ok("POST", "/v0/owner/login/verify", c.reply);
    // `out_` still holds the earlier case's text, so only what follows this offset belongs to the
    // current one.
    const std::size_t before = out_.text().size();
    ASSERT_THAT(owner_run(oc::Login{.phone = "13800000000", .code = "1"}), Succeeds());
    EXPECT_EQ(out_.text().substr(before), c.out);
    // The second case also shows that a new sign-in replaces the stored token: `ses_a` is on disk
    // when it starts and `ses_b` when it ends.
    EXPECT_EQ(session_file(), c.token);
  }
  EXPECT_THAT(api_.lines(),
              ElementsAre("POST /v0/owner/login/verify", "POST /v0/owner/login/verify"));
  // The second sign-in carried the first one's session; it needs none, but it does no harm.
  EXPECT_FALSE(api_.calls()[0].headers.contains("authorization"));
}

// Both commands carry a code, so the contact is the only thing left to object to: absent in the
// first, not shaped like an email address in the second. Neither may reach the node.
TEST_F(OwnerCommands, LoginChecksTheContactBeforeAnything) {
  EXPECT_EQ(owner_run(oc::Login{.code = "1"}),
            std::unexpected(std::string("用 --phone 或 --email 给出一种联系方式")));
  EXPECT_EQ(owner_run(oc::Login{.email = "nobody", .code = "1"}),
            std::unexpected(std::string("这不像一个邮箱")));
  EXPECT_THAT(api_.calls(), IsEmpty());
}

// Login and logout are left out because they must work without a session. The contacts given here
// are well formed, so the missing session is what stops the commands, and it has to do so before
// any request.
TEST_F(OwnerCommands, EveryAccountCommandNeedsTheSession) {
  const owner::OwnerCommand commands[] = {
      oc::Profile{}, oc::Show{},   oc::Invite{.email = "b@c.example"},           oc::LoginCode{},
      oc::Totp{},    oc::StepUp{}, oc::Bind{.email = "b@c.example", .code = "1"}};
  for (const auto& command : commands) {
    // The trace shows the position in the `OwnerCommand` variant, counted from zero: 1 is
    // `Profile`, 8 is `Bind`. Reordering the variant changes these numbers.
    SCOPED_TRACE(command.index());
    EXPECT_EQ(
        owner_run(command),
        std::unexpected(std::string(
            "还没有登录。先执行：parlox owner login --email <邮箱>（或者 --phone <手机号>）")));
  }
  EXPECT_THAT(api_.calls(), IsEmpty());
}

// Without options the command reads the account and prints its nested "profile"; with any option
// here it sends a single PATCH, with no read before it, whose reply is the bare profile record.
TEST_F(OwnerCommands, ProfileReadsWithoutOptionsAndSendsWhatIsGiven) {
  sign_in_as("ses_me");
  api_.ok("GET", "/v0/owner/me", kMe);
  api_.ok("PATCH", "/v0/owner/profile", R"({"nickname":"","searchable":true})");
  ASSERT_THAT(owner_run(oc::Profile{}), Succeeds());
  EXPECT_EQ(out_.text(),
            "  姓名：Alice Liddell\n"
            "  昵称：Al\n"
            "  别人找不到你：只有知道你用户名或 Agent 地址的人能加你为好友\n");
  ASSERT_THAT(owner_run(oc::Profile{.nickname = "", .searchable = "on"}), Succeeds());
  ASSERT_THAT(owner_run(oc::Profile{.first_name = "A", .last_name = "B", .searchable = "off"}),
              Succeeds());
  EXPECT_THAT(api_.lines(), ElementsAre("GET /v0/owner/me", "PATCH /v0/owner/profile",
                                        "PATCH /v0/owner/profile"));
  const auto calls = api_.calls();
  EXPECT_EQ(calls[0].headers.at("authorization"), "Bearer ses_me");
  // An empty nickname is sent as an empty string, which differs from leaving the option out;
  // options not given do not appear in the body. "on" and "off" become JSON booleans. The
  // comparison is on text, so key order counts too.
  EXPECT_EQ(calls[1].body, R"({"nickname":"","searchable":true})");
  EXPECT_EQ(calls[2].body, R"({"first_name":"A","last_name":"B","searchable":false})");
}

// Only a boolean `false` selects the "cannot be found" line; a missing value or the string "no"
// gives the searchable wording. A name that is not a string counts as not filled in, and a missing
// nickname drops its line.
TEST_F(OwnerCommands, PrintProfileLines) {
  struct Case {
    const char* name;
    const char* profile;
    const char* out;
  };
  const Case cases[] = {
      {"nothing known", "{}",
       "  姓名：还没有填。好友靠它认出你：parlox owner profile --first-name <名> --last-name <姓>\n"
       "  别人可以按昵称、姓名、邮箱找到你，加你为好友（不想的话：parlox owner profile "
       "--searchable off）\n"},
      {"name of another type, searchable not false", R"({"name":1,"searchable":"no"})",
       "  姓名：还没有填。好友靠它认出你：parlox owner profile --first-name <名> --last-name <姓>\n"
       "  别人可以按昵称、姓名、邮箱找到你，加你为好友（不想的话：parlox owner profile "
       "--searchable off）\n"},
      {"all of it", R"({"name":"  Zi\n\nhan ","nickname":"z\u009bz","searchable":true})",
       "  姓名：Zi han\n  昵称：z z\n"
       "  别人可以按昵称、姓名、邮箱找到你，加你为好友（不想的话：parlox owner profile "
       "--searchable off）\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::Captured out;
    print_profile(parlox_proto::json::parse(c.profile).value(), out.get());
    EXPECT_EQ(out.text(), c.out);
  }
}

// The order is account, identities, profile. An unknown kind is printed as it came, and an element
// without usable kind and value still takes a line, made of the indent and the separator alone.
TEST_F(OwnerCommands, ShowPrintsAccountIdentitiesAndProfile) {
  sign_in_as("ses_me");
  api_.ok("GET", "/v0/owner/me", kMe);
  ASSERT_THAT(owner_run(oc::Show{}), Succeeds());
  EXPECT_EQ(out_.text(),
            "已登录：alice\n"
            "  手机号  +8613800000000\n"
            "  邮箱  a@b.example\n"
            "  wechat  w x\n"
            "    \n"
            "  姓名：Alice Liddell\n"
            "  昵称：Al\n"
            "  别人找不到你：只有知道你用户名或 Agent 地址的人能加你为好友\n");
  // An "identities" that is an object rather than an array yields no lines, so the profile follows
  // the account line directly. The match is on a substring because the first run's output is still
  // in `out_`.
  api_.ok("GET", "/v0/owner/me", R"({"identities":{},"profile":{"name":"N"}})");
  ASSERT_THAT(owner_run(oc::Show{}), Succeeds());
  EXPECT_THAT(out_.text(), HasSubstr("已登录（这个账号还没有用户名）\n  姓名：N\n"));
}

// Signing out is repeatable: the second run succeeds and only words its result differently. It is
// a local operation, so the node sees no request at all.
TEST_F(OwnerCommands, LogoutTwiceAndAStuckSession) {
  sign_in_as("ses_me");
  ASSERT_THAT(owner_run(oc::Logout{}), Succeeds());
  ASSERT_THAT(owner_run(oc::Logout{}), Succeeds());
  EXPECT_EQ(out_.text(), "已退出登录。\n本来就没有登录。\n");
  // A session that cannot be removed is not reported as gone.
  home_.write("owner.session/x", "");
  auto stuck = owner_run(oc::Logout{});
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error(), std::make_error_code(std::errc::is_a_directory).message());
  EXPECT_EQ(out_.text(), "已退出登录。\n本来就没有登录。\n");
  EXPECT_THAT(api_.calls(), IsEmpty());
}

// The number is typed with spaces and without a country code. The window and the request body must
// both show `+8613800000000`, so that the owner confirms exactly the address that is sent.
TEST_F(OwnerCommands, InviteAsksConsentWithTheNormalisedNumber) {
  sign_in_as("ses_me");
  // The window is stood in for by a shell command whose standard output is its answer; here it
  // prints the word that grants consent.
  window("printf allowed");
  api_.ok("POST", "/v0/owner/access-codes", kCodeRecord);
  ASSERT_THAT(owner_run(oc::Invite{.phone = "138 0000 0000"}), Succeeds());
  EXPECT_THAT(
      shown(),
      HasSubstr(
          "给 +8613800000000 发一个邀请码（或登录码）？\n拿到它的人可以用这个地址注册、登录。"));
  const auto calls = api_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, R"({"phone":"+8613800000000"})");
  EXPECT_EQ(calls[0].headers.at("authorization"), "Bearer ses_me");
  // The bare code goes to standard output and the instructions to standard error, so a script can
  // capture the code by itself.
  EXPECT_EQ(out_.text(), "AC-1\n");
  EXPECT_EQ(err_.text(),
            "这是给 +8613800000000 的邀请码：到 2030-01-01T00:15:00.000Z 为止有效，只能用一次。"
            "把下面这段发给他：\n\n    在 Mac 的终端里执行：curl -fsSL "
            "https://node.test/install.sh | sh\n    选「登录」，填 "
            "+8613800000000，在问邀请码的地方填上面这个码，再给自己选一个用户名。\n\n"
            "他注册之后就是一个独立的账号：再加机器、再加 Agent "
            "都不用再找你。他哪里都没有登录着的时候，再执行一次这条命令可以给他一个新的登录码。\n");
}

// A window that exits with 0 and prints nothing is a refusal, while exit status 1 means it could
// not open. The two give different errors, but neither lets a request or any output through.
TEST_F(OwnerCommands, InviteRefusedOrFailingSendsNothing) {
  struct Case {
    const char* name;
    const char* window;
    const char* error;
  };
  const Case cases[] = {
      {"refused", "exit 0", "没有确认，没有发邀请码"},
      {"no graphical session", "exit 1", confirm::kCannotOpen.data()},
  };
  sign_in_as("ses_me");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window(c.window);
    EXPECT_EQ(owner_run(oc::Invite{.email = "b@c.example"}), std::unexpected(std::string(c.error)));
  }
  EXPECT_THAT(api_.calls(), IsEmpty());
  EXPECT_EQ(out_.text(), "");
}

// The `not_found` reply carries its own message, yet the fixed text about the site is expected in
// its place. Other codes take the general route, which keeps the node's code in the text, here in
// full-width brackets.
TEST_F(OwnerCommands, AccessCodeRefusals) {
  sign_in_as("ses_me");
  window("printf allowed");
  api_.script("POST", "/v0/owner/access-codes", {error_reply(404, "not_found", "no codes here")});
  EXPECT_EQ(owner_run(oc::Invite{.email = "b@c.example"}),
            std::unexpected(std::string("这个站点不发邀请码和登录码：用手机号或邮箱收验证码登录")));
  api_.script("POST", "/v0/owner/access-codes", {error_reply(403, "invite_not_allowed", "")});
  auto refused = owner_run(oc::LoginCode{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), HasSubstr("（invite_not_allowed）"));
}

// The node must be able to tell this request from an invite, which names a contact: the body is
// empty and there is no content type.
TEST_F(OwnerCommands, LoginCodeSendsNoBodyAndUsesTheOwnersTemplate) {
  sign_in_as("ses_me");
  window("printf allowed");
  api_.ok("POST", "/v0/owner/access-codes", kCodeRecord);
  ASSERT_THAT(owner_run(oc::LoginCode{}), Succeeds());
  EXPECT_THAT(shown(), HasSubstr("发一个登录码，可以在另一台机器上登录你的账号？\n拿到它的人 15 "
                                 "分钟内可以登录你的账号一次。"));
  const auto calls = api_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, "");
  EXPECT_FALSE(calls[0].headers.contains("content-type"));
  EXPECT_EQ(out_.text(), "AC-1\n");
  // The node calls it an invite; it is still the owner's own code.
  EXPECT_EQ(err_.text(),
            "这是你自己的登录码：到 2030-01-01T00:15:00.000Z 为止有效，只能用一次。\n"
            "在另一台机器上执行安装命令（或者 parlox setup node.test），选「登录」，填 "
            "+8613800000000，在问邀请码或登录码的地方填它。\n");

  // The same command with consent refused: the error speaks of a login code rather than an invite,
  // and the call count stays at the one from the first run.
  window("exit 0");
  EXPECT_EQ(owner_run(oc::LoginCode{}), std::unexpected(std::string("没有确认，没有发登录码")));
  EXPECT_EQ(api_.calls().size(), 1u);
}

// Covers the two texts the command tests above do not reach: a login code for someone else, chosen
// by purpose "login" with `for_owner` false, and the owner's text with nothing to fill it. Missing
// record fields become empty, and without a configured node the domain is shown as a placeholder.
TEST_F(OwnerCommands, ExplainAccessCodeForSomeoneInvitedAndWithoutANode) {
  const auto record =
      parlox_proto::json::parse(
          R"({"code":"X","value":"b@c.example","expires_at":"soon","purpose":"login"})")
          .value();
  testing_support::Captured err;
  explain_access_code(settings(), record, false, err.get());
  EXPECT_EQ(err.text(),
            "这是给 b@c.example 的登录码：到 soon 为止有效，只能用一次。他执行 parlox setup "
            "node.test（或者 parlox owner login），在问邀请码或登录码的地方填它。\n");
  testing_support::Captured bare;
  explain_access_code(parlox_client::config::Settings{}, parlox_proto::json::parse("{}").value(),
                      true, bare.get());
  EXPECT_EQ(bare.text(),
            "这是你自己的登录码：到  为止有效，只能用一次。\n在另一台机器上执行安装命令（或者 "
            "parlox setup <节点域名>），选「登录」，填 ，在问邀请码或登录码的地方填它。\n");
}

// A code given to either command is not sent anywhere. Both only read the account, which proves
// the session still works, and then print that the second factor has been withdrawn.
TEST_F(OwnerCommands, TotpAndStepUpOnlyRead) {
  sign_in_as("ses_me");
  api_.ok("GET", "/v0/owner/me", kMe);
  ASSERT_THAT(owner_run(oc::Totp{.code = "123456"}), Succeeds());
  ASSERT_THAT(owner_run(oc::StepUp{.code = "123456"}), Succeeds());
  EXPECT_EQ(out_.text(),
            "Authenticator 二次验证已取消，登录后即可操作。\n"
            "Authenticator 二次验证已取消，登录后即可操作。\n");
  EXPECT_THAT(api_.lines(), ElementsAre("GET /v0/owner/me", "GET /v0/owner/me"));
  // The read matters even though its content is not printed: with an expired session the command
  // has to ask for a new sign-in instead of reporting success.
  api_.script("GET", "/v0/owner/me", {error_reply(401, "invalid_session", "")});
  EXPECT_EQ(owner_run(oc::Totp{}),
            std::unexpected(
                std::string("登录状态失效了，请重新登录：parlox owner login（invalid_session）")));
}

// With the code at hand the step that sends one is skipped. The list printed afterwards comes from
// the reply, so it includes the email address bound earlier as well as the new number.
TEST_F(OwnerCommands, BindWithACodeMakesOneRequest) {
  sign_in_as("ses_me");
  api_.ok(
      "POST", "/v0/owner/contacts/verify",
      R"({"identities":[{"kind":"email","value":"a@b.example"},{"kind":"phone","value":"+8613900000000"}]})");
  ASSERT_THAT(owner_run(oc::Bind{.phone = "13900000000", .code = "77"}), Succeeds());
  EXPECT_THAT(api_.lines(), ElementsAre("POST /v0/owner/contacts/verify"));
  EXPECT_EQ(api_.calls()[0].body, R"({"code":"77","phone":"+8613900000000"})");
  EXPECT_EQ(out_.text(),
            "已绑定。现在这个账号可以用下面任何一个登录：\n  邮箱  a@b.example\n  手机号  "
            "+8613900000000\n");
}

// Without a terminal the command still has the code sent, then fails with the instruction to run
// again with `--code`. On a terminal it prompts and finishes in the same run.
TEST_F(OwnerCommands, BindWithoutACodeAsksOnlyOnTheTerminal) {
  sign_in_as("ses_me");
  api_.ok("POST", "/v0/owner/contacts/code", R"({"ignored":true})");
  api_.ok("POST", "/v0/owner/contacts/verify", R"({"identities":[]})");
  EXPECT_EQ(owner_run(oc::Bind{.email = "c@d.example"}),
            std::unexpected(std::string(
                "验证码已经发到要绑定的地址。收到之后加上 --code <验证码> 再执行一次")));
  EXPECT_THAT(api_.lines(), ElementsAre("POST /v0/owner/contacts/code"));

  on_terminal();
  // The answer is queued before the command starts, so the prompt finds it waiting. The line end
  // is not part of the code, as the request body below shows.
  pty_.type("4242\n");
  ASSERT_THAT(owner_run(oc::Bind{.email = "c@d.example"}), Succeeds());
  EXPECT_EQ(err_.text(), "验证码已经发到要绑定的地址。请输入验证码：");
  EXPECT_EQ(api_.calls().back().body, R"({"code":"4242","email":"c@d.example"})");
}

// Asking for consent sends nothing by itself. The three outcomes stay apart: a copy, an empty
// optional for a refusal, and an error when the window's answer is not understood, as with
// "maybe".
TEST_F(OwnerCommands, WidenGivesACopyOnlyWhenAllowed) {
  const auto signed_in = client("ses_me");
  struct Case {
    const char* name;
    const char* window;
    std::optional<bool> copy;  // nothing: the window's error
  };
  const Case cases[] = {{"allowed", "printf allowed", true},
                        {"refused", "exit 0", false},
                        {"unreadable", "printf maybe", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window(c.window);
    auto widened = run(
        [&]() -> boost::asio::awaitable<
                  std::expected<std::optional<parlox_client::owner_api::OwnerApi>, std::string>> {
          co_return co_await widen("让 b 给 a 派任务？", signed_in, terminal_);
        });
    if (!c.copy) {
      EXPECT_EQ(widened, std::unexpected(std::string(confirm::kUnreadable)));
      continue;
    }
    ASSERT_TRUE(widened.has_value());
    ASSERT_EQ(widened->has_value(), *c.copy);
    if (*c.copy) {
      // Sending through the copy shows that it carries the session of `signed_in`.
      api_.ok("GET", "/v0/owner/grants", "{}");
      auto sent =
          run([&]() -> boost::asio::awaitable<std::expected<Value, parlox_client::error::Error>> {
            co_return co_await (*widened)->get("/v0/owner/grants");
          });
      EXPECT_TRUE(sent.has_value());
      EXPECT_EQ(api_.calls().back().headers.at("authorization"), "Bearer ses_me");
    }
  }
  EXPECT_THAT(shown(), HasSubstr("让 b 给 a 派任务？"));
  // The single call is the one made through the copy in the allowed case.
  EXPECT_EQ(api_.calls().size(), 1u);
}

// The command runs only while three things agree: the home it was given, the account the App was
// showing at start-up, and the account `active.json` names now. Each refusal below breaks one of
// them and must leave the call count at one.
TEST_F(OwnerCommands, InAppModeTheClientIsBoundToTheAppsAccount) {
  parlox_testkit::TempDir app;
  const fs::path root = app.path();
  const fs::path account = root / "accounts" / "a";
  fs::create_directories(account);
  ASSERT_TRUE(parlox_client::owner_api::save_session(account, "ses_app").has_value());
  const parlox_client::desktop_bridge::Active active{account, "g1"};
  api_.ok("GET", "/v0/owner/me", kMe);
  // Rewrites `active.json` before each run, while `active` keeps generation `g1`. Passing `g2`
  // therefore looks like a switch of account after start-up, even though the directory is the
  // same.
  const auto show_in = [&](const fs::path& home, const std::string& generation) {
    app.write("active.json",
              R"({"home":")" + account.string() + R"(","generation":")" + generation + R"("})");
    return run([&]() -> boost::asio::awaitable<Outcome> {
      co_return co_await owner(home, settings(), oc::Show{}, terminal_, AppCells{&root, &active});
    });
  };
  EXPECT_THAT(show_in(account, "g1"), Succeeds());
  ASSERT_EQ(api_.calls().size(), 1u);
  EXPECT_EQ(api_.calls()[0].headers.at("authorization"), "Bearer ses_app");
  // The App switched accounts since start-up: nothing is sent.
  EXPECT_EQ(show_in(account, "g2"),
            std::unexpected(std::string(parlox_client::owner_api::kAccountSwitched)));
  // This home has a valid session of its own, and `active.json` matches again. The refusal comes
  // from the home not being the App's account directory.
  sign_in_as("ses_other");
  EXPECT_EQ(show_in(home(), "g1"), std::unexpected(std::string("App 账号目录已变化，请重试")));
  EXPECT_EQ(api_.calls().size(), 1u);
}

// Parses through the real command tree, so a renamed option or subcommand fails here as well as a
// wrong mapping.
TEST(OwnerCommandOf, ReadsEachSubcommand) {
  const auto parse = [](std::vector<std::string> words) {
    auto m = args::parse(Cli::command_tree(), words);
    EXPECT_TRUE(m.has_value());
    // The first level of matches is `owner` itself; the command to convert is one level further
    // down.
    const args::Matches* sub = m->sub.get();
    return owner_command_of(*sub->sub);
  };
  auto login = parse({"owner", "login", "--email", "a@b", "--first-name", "F", "--last-name", "L",
                      "--nickname", "", "--username", "u", "--code", "c"});
  ASSERT_TRUE(login.has_value());
  const auto& l = std::get<oc::Login>(*login);
  EXPECT_EQ(l.email, "a@b");
  // An option left out stays empty, whereas `--nickname ""` below is kept as an empty string. The
  // profile command depends on that difference to clear a nickname.
  EXPECT_EQ(l.phone, std::nullopt);
  EXPECT_EQ(l.first_name, "F");
  EXPECT_EQ(l.last_name, "L");
  EXPECT_EQ(l.nickname, "");
  EXPECT_EQ(l.username, "u");
  EXPECT_EQ(l.code, "c");
  auto profile = parse({"owner", "profile", "--searchable", "off", "--nickname", ""});
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(std::get<oc::Profile>(*profile).searchable, "off");
  EXPECT_EQ(std::get<oc::Profile>(*profile).nickname, "");
  auto bind = parse({"owner", "bind", "--phone", "1", "--code", "2"});
  ASSERT_TRUE(bind.has_value());
  EXPECT_EQ(std::get<oc::Bind>(*bind).code, "2");
  for (const char* name : {"logout", "show", "login-code", "totp", "step-up"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(parse({"owner", name}).has_value());
  }
}

}  // namespace
}  // namespace parlox::owner
