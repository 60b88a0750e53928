// The owner's account commands run as the real program against the fake node's owner API:
// sign-in with and without a code, off and on a terminal (a pty as standard input), sign-out,
// and App mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testkit/e2e/program.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/fake_node_owner.hpp"
#include "testkit/listening_socket.hpp"

namespace parlox_e2e {
namespace {

namespace fs = std::filesystem;
using parlox_testkit::error_reply;
using parlox_testkit::FakeNode;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using Outcome = parlox_client::platform::Output;

// The user name and expiry here reappear in kSignedInLines, and the token is what the first test
// expects in owner.session, so the three change together.
constexpr const char* kSignedIn =
    R"({"session_token":"ses_e2e","owner":{"username":"alice"},"expires_at":"2030-01-01T00:00:00.000Z"})";
constexpr const char* kSignedInLines =
    "已登录：alice\n登录状态保存在本机，到 2030-01-01T00:00:00.000Z 为止。\n";

// Binary mode keeps the bytes as they are. A missing file reads as an empty string, so tests that
// care whether the file is there ask fs::exists.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a home with a config but no session. It sets the owner API's replies first, runs
// the program, then checks its output, the recorded calls and the session file.
class OwnerCommands : public testing::Test {
 protected:
  OwnerCommands() {
    fs::create_directories(user_);
    write_config(home_);
  }

  // Takes the home as a parameter because the App mode test needs a second one, for the App's
  // account.
  void write_config(const fs::path& home) const {
    fs::create_directories(home);
    std::ofstream(home / "config.toml")
        << "[node]\nurl = \"ws://127.0.0.1:9/v0/ws\"\ndomain = \"node.test\"\napi_url = \""
        << node_.api() << "\"\n";
  }

  Environment env() const { return {{"HOME", user_.string()}, {"PATH", "/usr/bin:/bin"}}; }

  // Adds --home to every run. The App mode test calls run() itself, since there the home has to
  // come from the App's own files.
  Outcome parlox(std::vector<std::string> args) const {
    args.insert(args.end(), {"--home", home_.string()});
    return run(program(), args, env());
  }

  // The program with a pty as standard input, on which `typed` is typed up front.
  Outcome on_terminal(std::vector<std::string> args, const std::string& typed) const {
    args.insert(args.end(), {"--home", home_.string()});
    return run_on_terminal(program(), args, env(), typed, dir_.path());
  }

  // The order matters: user_ and home_ are computed from dir_, and api_ is built on node_.
  parlox_testkit::TempDir dir_;
  const fs::path user_ = dir_.path() / "user";
  const fs::path home_ = dir_.path() / "home";
  FakeNode node_;
  parlox_testkit::FakeOwnerApi api_{node_};
};

TEST_F(OwnerCommands, LoginWithACodeOnlyVerifies) {
  api_.ok("POST", "/v0/owner/login/verify", kSignedIn);
  const Outcome o = parlox({"owner", "login", "--email", "a@b.example", "--code", "123456"});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, kSignedInLines);
  const auto calls = api_.calls();
  // With --code given no code is requested, so verifying is the only call.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method + " " + calls[0].path, "POST /v0/owner/login/verify");
  EXPECT_FALSE(calls[0].headers.contains("authorization"));
  // Compared as exact text, so the order of the members counts as well as their values.
  EXPECT_EQ(calls[0].body, R"({"client":"console","code":"123456","email":"a@b.example"})");
  struct stat st{};
  ASSERT_EQ(::stat((home_ / "owner.session").c_str(), &st), 0);
  // The mask drops the file type bits. What is left must be read and write for the owner alone,
  // because the file holds the session token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(home_ / "owner.session"), "ses_e2e");
}

TEST_F(OwnerCommands, ATokenThatIsNotAStringKeepsTheOldSession) {
  std::ofstream(home_ / "owner.session") << "ses_old";
  // The request itself succeeds but the token is a number, so the program has to check its type
  // before it replaces the session file.
  api_.ok("POST", "/v0/owner/login/verify", R"({"session_token":7})");
  const Outcome o = parlox({"owner", "login", "--phone", "13800000000", "--code", "1"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "parlox: 节点没有给出会话令牌\n");
  EXPECT_EQ(read_text(home_ / "owner.session"), "ses_old");
}

TEST_F(OwnerCommands, OffTheTerminalACodeIsSentThenTheRunAsksForIt) {
  api_.ok("POST", "/v0/owner/login/code", R"({"debug_code":"999"})");
  const Outcome o = parlox({"owner", "login", "--phone", "13800000000"});
  EXPECT_EQ(o.exit_code, 1);
  // The reply carries a debug_code, but nothing reaches standard output, and the exact match on
  // the error text below shows that it is not passed on there either.
  EXPECT_THAT(o.out, IsEmpty());
  EXPECT_EQ(o.err, "parlox: 验证码已经发出。收到之后加上 --code <验证码> 再执行一次\n");
  EXPECT_THAT(api_.lines(), ElementsAre("GET /.well-known/parlox", "POST /v0/owner/login/code"));
  EXPECT_FALSE(fs::exists(home_ / "owner.session"));
}

TEST_F(OwnerCommands, OnATerminalANewAccountIsAskedItsNamesOnce) {
  // The replies are used in order. The first refusal makes the program ask for the user name, the
  // second for the given and family names, and the third attempt signs in. The three typed lines
  // answer those questions in turn.
  api_.script("POST", "/v0/owner/login/verify",
              {error_reply(400, "username_required", ""), error_reply(400, "name_required", ""),
               FakeNode::Reply{200, kSignedIn, {}}});
  const Outcome o =
      on_terminal({"owner", "login", "--email", "a@b.example", "--code", "5", "--nickname", "Al"},
                  "alice\n子涵\n欧阳\n");
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, kSignedInLines);
  // The prompts stand directly one after another, because typed input is not part of the program's
  // error output. Nothing else may be printed between them.
  EXPECT_THAT(o.err, HasSubstr("这是一个新账号。选一个用户名（也是你的个人命名空间）："
                               "你的名（比如\"子涵\"或 \"Zihan\"）："
                               "你的姓（比如\"欧阳\"或 \"Ouyang\"）："));
  // The nickname came with --nickname, so it must not be asked for.
  EXPECT_THAT(o.err, Not(HasSubstr("昵称")));
  const auto calls = api_.calls();
  ASSERT_EQ(calls.size(), 3u);
  // Each attempt sends the same code again with the answers so far. By the third, "alice", "子涵"
  // and "欧阳" have become username, first_name and last_name.
  EXPECT_EQ(
      calls[2].body,
      R"({"client":"console","code":"5","email":"a@b.example","first_name":"子涵","last_name":"欧阳","nickname":"Al","username":"alice"})");
}

TEST_F(OwnerCommands, LogoutTwice) {
  std::ofstream(home_ / "owner.session") << "ses_old";
  const Outcome first = parlox({"owner", "logout"});
  const Outcome second = parlox({"owner", "logout"});
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.out, "已退出登录。\n");
  // Signing out with no session is not an error; only the message differs.
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, "本来就没有登录。\n");
  // Signing out is local: neither run calls the owner API, even with a token to give up.
  EXPECT_THAT(api_.calls(), IsEmpty());
}

TEST_F(OwnerCommands, InAppModeTheAppsAccountIsUsed) {
  const fs::path root = dir_.path() / "app";
  const fs::path account = root / "accounts" / "a";
  write_config(account);
  std::ofstream(account / "owner.session") << "ses_app";
  // active.json tells the program which account's home to use. The path is pasted in unescaped, so
  // it must not contain quotes or backslashes.
  std::ofstream(root / "active.json")
      << R"({"home":")" + account.string() + R"(","generation":"g1"})";
  // Listens where the account's daemon would, as no real daemon runs in this test.
  ListeningSocket daemon(account / "parloxd.sock");
  Environment app = env();
  app["VEMO_DESKTOP_ROOT"] = root.string();

  for (const char* sub : {"login", "logout"}) {
    SCOPED_TRACE(sub);
    const Outcome refused = run(program(), {"--desktop", "owner", sub}, app);
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_EQ(refused.err, "服务和账号由 Vemo App 管理，请在 App 中启动、退出或切换账号\n");
  }
  // The refused logout must leave the App's session in place; the show command below depends on
  // it.
  EXPECT_TRUE(fs::exists(account / "owner.session"));

  api_.ok("GET", "/v0/owner/me", R"({"username":"app-user","profile":{"name":"A"}})");
  const Outcome shown = run(program(), {"--desktop", "owner", "show"}, app);
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("已登录：app-user\n"));
  const auto calls = api_.calls();
  // Calls add up over the whole test, so a single one also shows that the refused login and logout
  // did not reach the owner API.
  ASSERT_EQ(calls.size(), 1u);
  // The token is the one from the account's folder; home_ has no session at all.
  EXPECT_EQ(calls[0].headers.at("authorization"), "Bearer ses_app");
}

}  // namespace
}  // namespace parlox_e2e
