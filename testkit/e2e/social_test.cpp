// The friend and group commands run as the real program against the fake node's owner API,
// with a fake consent window on PATH: what is sent, what is printed, the exit status, and
// the questions that are asked only on a terminal (a pty as standard input).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testkit/e2e/program.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/fake_node_owner.hpp"

namespace parlox_e2e {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using Outcome = parlox_client::platform::Output;

// Gives each test a signed-in home in a temporary directory, with a fake node's API behind it. A
// test can check three things side by side: the requests that arrived, the text the consent window
// showed, and what the program printed.
class SocialCommands : public testing::Test {
 protected:
  SocialCommands() {
    fs::create_directories(dir_.path() / "user");
    // Logs what it was shown, then answers as `parlox` was told (0 confirms, 1 cancels).
    dir_.write("bin/zenity", fake_window(log_));
    fs::permissions(dir_.path() / "bin/zenity", fs::perms::owner_all);
    // Only `api_url` leads to the fake node. The link address is a fixed one, so the commands
    // tested here have to work through the owner API alone.
    dir_.write("home/config.toml",
               "[node]\nurl = \"ws://127.0.0.1:9/v0/ws\"\ndomain = \"node.test\"\napi_url = \"" +
                   node_.api() + "\"\n");
    // The content of this file is the bearer token that the requests carry.
    dir_.write("home/owner.session", "ses_e2e");
  }

  // The fake's directory comes before the system's, so a `zenity` installed on the machine is not
  // the one found.
  Environment env() const {
    return {{"HOME", (dir_.path() / "user").string()},
            {"PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin"},
            {"DISPLAY", ":99"}};
  }

  // `dialog_exit` is the window's answer for this run: 0 confirms, 1 cancels. It is written before
  // the program starts and again for every run, so an answer does not carry over. `with_window`
  // returns the full command line, whose first element is the program to start.
  Outcome parlox(std::vector<std::string> args, int dialog_exit = 0) const {
    args.insert(args.end(), {"--home", (dir_.path() / "home").string()});
    const auto line = with_window(dir_.path() / "bin/zenity", program(), args);
    answer_window(log_, dialog_exit);
    return run(line.front(), {line.begin() + 1, line.end()}, env());
  }

  // The window is set to confirm here, so when a command run this way is refused, the refusal came
  // from the typed text.
  Outcome on_terminal(std::vector<std::string> args, const std::string& typed) const {
    args.insert(args.end(), {"--home", (dir_.path() / "home").string()});
    const auto line = with_window(dir_.path() / "bin/zenity", program(), args);
    answer_window(log_, 0);
    return run_on_terminal(line.front(), {line.begin() + 1, line.end()}, env(), typed, dir_.path());
  }

  // Gives an empty string when the log cannot be opened, so a check for some text fails if no
  // window ever came up.
  std::string shown() const {
    std::ifstream in(log_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The order of these members matters: `log_` is built from `dir_` and `api_` from `node_`, and
  // members are initialized in the order of their declaration.
  parlox_testkit::TempDir dir_;
  const fs::path log_ = dir_.path() / "dialog.log";
  parlox_testkit::FakeNode node_;
  parlox_testkit::FakeOwnerApi api_{node_};
};

// The query loses its outer spaces and is then percent-encoded as UTF-8: `张` becomes `%E5%BC%A0`,
// the inner spaces `%20` and `&` becomes `%26`. A bare `&` would end the value of `q` and cut off
// `co`.
TEST_F(SocialCommands, SearchPrintsOneLinePerPersonAndEndsWithZero) {
  api_.ok("GET", "/v0/owner/people", R"({"people":[{"username":"bob","name":"Bob"}]})");
  const Outcome one = parlox({"friend", "search", " 张 & co "});
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(one.out, "  bob　Bob\n");
  EXPECT_THAT(api_.lines(), ElementsAre("GET /v0/owner/people?q=%E5%BC%A0%20%26%20co"));
  EXPECT_EQ(api_.calls()[0].headers.at("authorization"), "Bearer ses_e2e");

  // This reply takes the place of the earlier one for the same path. Finding nobody is a valid
  // result, so the status stays 0.
  api_.ok("GET", "/v0/owner/people", R"({"people":[]})");
  const Outcome none = parlox({"friend", "search", "nobody"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_THAT(none.out, HasSubstr("没有找到「nobody」。"));
}

TEST_F(SocialCommands, AddAsksTheWindowAndARefusalSendsNothing) {
  api_.ok("GET", "/v0/owner/authorization/default", R"({"level":"L2"})");
  api_.ok("GET", "/v0/owner/people", R"({"people":[{"username":"bob"}]})");
  api_.ok("POST", "/v0/owner/friend-requests", R"({"to":"bob","id":"frq_1"})");

  // `--level L4` does not change what the owner's own side gives: the window still names L2, the
  // level from the default authorization.
  const Outcome refused = parlox({"friend", "add", "bob", "--level", "L4"}, 1);
  EXPECT_EQ(refused.exit_code, 0) << refused.err;
  EXPECT_EQ(refused.out, "没有发出。\n");
  EXPECT_THAT(shown(), HasSubstr("你这一边给对方的等级是 L2（修改文件）"));

  const Outcome sent = parlox({"friend", "add", "bob", "--note", ""});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_THAT(sent.out, HasSubstr("已经向 bob 发出好友请求（编号 frq_1）"));
  const auto calls = api_.calls();
  // The refused run makes two reads; the confirmed one makes two reads and the POST, 2 + 3 = 5. A
  // request sent in spite of the refusal would change this count.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[4].method + " " + calls[4].path, "POST /v0/owner/friend-requests");
  // Without `--level` the request carries L2, and an empty note is sent as an empty string and not
  // dropped.
  EXPECT_EQ(calls[4].body, R"({"level":"L2","note":"","to":"bob"})");

  // A level outside L1 to L4 is turned down before any request, so the count stays at five.
  const Outcome bad = parlox({"friend", "add", "bob", "--level", "L9"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "parlox: 等级写成 L1、L2、L3 或 L4\n");
  EXPECT_EQ(api_.calls().size(), 5u);
}

// On a terminal the empty line takes the default, no, and nothing is sent. Without a terminal the
// same command deletes at once, with no question and no `--yes`, which matters to anyone calling
// it from a script.
TEST_F(SocialCommands, RemoveAsksOnlyOnATerminal) {
  api_.ok("DELETE", "/v0/owner/friends/bob", "{}");
  const Outcome kept = on_terminal({"friend", "remove", "bob"}, "\n");
  EXPECT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_EQ(kept.err, "删除好友 bob？由好友关系带来的往来全部失效。[y/N] ");
  EXPECT_EQ(kept.out, "没有删除。\n");
  EXPECT_THAT(api_.calls(), IsEmpty());

  const Outcome removed = parlox({"friend", "remove", "bob"});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, "已删除好友 bob。\n");
  EXPECT_THAT(api_.lines(), ElementsAre("DELETE /v0/owner/friends/bob"));
}

// Accepting and naming are two requests, and the first stands when the second fails. Standard
// output therefore still reports the friendship, while the error and the status of 1 concern the
// alias only. The request is found by its sender: `dave` leads to `frq_5`.
TEST_F(SocialCommands, AcceptWithAFailingAliasEndsWithStatusOne) {
  api_.ok("GET", "/v0/owner/authorization/default", R"({"level":"L1"})");
  api_.ok("GET", "/v0/owner/friend-requests",
          R"({"incoming":[{"id":"frq_5","from":"dave","level":"L1"}]})");
  api_.ok("POST", "/v0/owner/friend-requests/frq_5/accept",
          R"({"friend":"dave","my_level":"L1","their_level":"L2"})");
  api_.script("PUT", "/v0/owner/friends/dave",
              {parlox_testkit::error_reply(400, "bad_alias", "no")});
  const Outcome o = parlox({"friend", "accept", "dave", "--alias", "老王"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "你和 dave 现在是好友了：你给对方 L1，对方给你 L2。\n");
  EXPECT_EQ(o.err, "parlox: bad_alias：no\n");
}

// A group can be given by title or by address. `Crew` costs one lookup in the list of groups; the
// address in the second command costs none, so only one GET is expected. Leaving out `--peer`
// means everyone, sent as `*` in its encoded form `%2A`.
TEST_F(SocialCommands, GroupGrantToEveryoneAndRevocation) {
  api_.ok("GET", "/v0/owner/groups",
          R"({"groups":[{"address":"grp_1@node.test","title":"Crew"}]})");
  api_.ok("PUT", "/v0/owner/groups/grp_1@node.test/grants/a.me@node.test/%2A",
          R"({"peers":["b.bob@node.test"]})");
  api_.ok("PUT", "/v0/owner/groups/grp_1@node.test/grants/a.me@node.test/b.bob@node.test",
          R"({"peers":["b.bob@node.test"]})");
  // The level is accepted in lower case here and shown as L2 in the window and the output.
  const Outcome granted =
      parlox({"group", "grant", "Crew", "--agent", "a.me@node.test", "--level", "l2"});
  EXPECT_EQ(granted.exit_code, 0) << granted.err;
  EXPECT_EQ(granted.out,
            "已授权：在 grp_1@node.test 里，b.bob@node.test 可以以 L2 唤醒 a.me@node.test。\n");
  EXPECT_THAT(shown(), HasSubstr("在协作组 grp_1@node.test 里允许组里现在的全体其他成员以 "
                                 "L2（可以改文件）唤醒 a.me@node.test？"));

  // No window for a revocation: a cancelling window would refuse it.
  const Outcome revoked = parlox({"group", "grant", "grp_1@node.test", "--agent", "a.me@node.test",
                                  "--peer", "b.bob@node.test", "--level", "L0"},
                                 1);
  EXPECT_EQ(revoked.exit_code, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "已撤销：b.bob@node.test 不能再在组里唤醒 a.me@node.test。\n");
  EXPECT_THAT(api_.lines(),
              ElementsAre("GET /v0/owner/groups",
                          "PUT /v0/owner/groups/grp_1@node.test/grants/a.me@node.test/%2A",
                          "PUT /v0/owner/groups/grp_1@node.test/grants/a.me@node.test/"
                          "b.bob@node.test"));
}

// `--yes` answers the question in advance, so the second run needs no typed input and must print
// no prompt.
TEST_F(SocialCommands, GroupCloseOnATerminalAndTwoEqualTitles) {
  api_.ok("POST", "/v0/owner/groups/grp_1@node.test/close", "{}");
  const Outcome kept = on_terminal({"group", "close", "grp_1@node.test"}, "n\n");
  EXPECT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_EQ(kept.out, "没有关闭。\n");
  const Outcome closed = on_terminal({"group", "close", "grp_1@node.test", "--yes"}, "");
  EXPECT_EQ(closed.exit_code, 0) << closed.err;
  EXPECT_EQ(closed.out, "已关闭 grp_1@node.test。\n");
  EXPECT_EQ(closed.err, "");

  api_.ok(
      "GET", "/v0/owner/groups",
      R"({"groups":[{"address":"grp_1@n","title":"Crew"},{"address":"grp_2@n","title":"Crew"}]})");
  // With two groups of the same title the command does not pick one. It stops after the lookup, so
  // the only close request on record is the one made by address.
  const Outcome twice = parlox({"group", "close", "Crew"});
  EXPECT_EQ(twice.exit_code, 1);
  EXPECT_EQ(twice.err, "parlox: 有好几个组的标题都是「Crew」，请用组的地址（grp_…）\n");
  EXPECT_THAT(api_.lines(),
              ElementsAre("POST /v0/owner/groups/grp_1@node.test/close", "GET /v0/owner/groups"));
}

// The preview has to come first, because the window is shown only after it. Cancelling drops the
// whole batch, and since that is the owner's decision and not a failure, the status is 0.
TEST_F(SocialCommands, GrantSetRefusedInTheWindowEndsWithZeroAndSendsNoBatch) {
  api_.ok("POST", "/v0/owner/grants/preview", R"({"requires_verification":true})");
  const Outcome refused = parlox({"grant", "set", "--agent", "codex.me@node.test", "--peer",
                                  "bob.bb@node.test", "--level", "L2"},
                                 1);
  EXPECT_EQ(refused.exit_code, 0) << refused.err;
  EXPECT_THAT(refused.out, HasSubstr("确认这 1 项授权\n"));
  EXPECT_THAT(refused.out, testing::EndsWith("取消则整批不生效。\n没有授权，整批未执行。\n"));
  EXPECT_THAT(shown(), HasSubstr("   权限：L2 · 可派任务并修改文件\n"));
  EXPECT_EQ(api_.lines(), std::vector<std::string>{"POST /v0/owner/grants/preview"});

  // Unlike `group grant`, this command does not accept a level in lower case; it refuses what it
  // cannot show to the owner, even though the window would confirm.
  const Outcome unknown = parlox({"grant", "set", "--agent", "codex.me@node.test", "--peer",
                                  "bob.bb@node.test", "--level", "l2"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "parlox: 无法展示未知授权等级\n");
}

// The token stands alone on standard output and the explanation goes to standard error, so a
// script can capture the token as it is.
TEST_F(SocialCommands, AgentTokensAndRemovalsAskTheWindowEvenWithYes) {
  api_.ok("POST", "/v0/owner/principals/codex.me@node.test/migration-tokens",
          R"({"token":"mig_9"})");
  const Outcome token = parlox({"agent", "token", "--move", "codex.me@node.test"});
  EXPECT_EQ(token.exit_code, 0) << token.err;
  EXPECT_EQ(token.out, "mig_9\n");
  EXPECT_THAT(token.err, HasSubstr("这是一个迁移令牌：15 分钟内有效"));

  api_.ok("POST", "/v0/owner/enrollment-tokens", R"({"token":"enr_9"})");
  const Outcome enrollment = parlox({"agent", "token"});
  EXPECT_EQ(enrollment.exit_code, 0) << enrollment.err;
  EXPECT_EQ(enrollment.out, "enr_9\n");
  EXPECT_THAT(enrollment.err, HasSubstr("这是一个注册令牌：15 分钟内有效"));

  // A refusal ends with 1 here, unlike the other refusals in these tests: the caller expected a
  // token and gets none.
  const Outcome refused = parlox({"agent", "token", "--move", "codex.me@node.test"}, 1);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "parlox: 没有确认，没有发令牌\n");

  // `--yes` does not replace the window for a revocation, so the cancelling window still decides.
  const Outcome kept = parlox({"agent", "revoke", "codex.me@node.test", "--yes"}, 1);
  EXPECT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_EQ(kept.out, "没有吊销。\n");
  EXPECT_THAT(shown(), HasSubstr("吊销 codex.me@node.test 现在的密钥？"));
  // The two calls are the two tokens issued above; neither refused command added one.
  EXPECT_EQ(api_.calls().size(), 2u);
}

// A home without any threads is a normal state: the list says so and ends with 0. No API reply is
// scripted for it.
TEST_F(SocialCommands, ThreadListOnAnEmptyArchive) {
  const Outcome o = parlox({"thread", "list"});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, "还没有会话。\n");
}

// Both command families must notice the missing session before they send anything, and must tell
// the owner how to sign in.
TEST_F(SocialCommands, WithoutASessionNothingIsSent) {
  fs::remove(dir_.path() / "home/owner.session");
  for (const char* command : {"friend", "group"}) {
    SCOPED_TRACE(command);
    const Outcome o = parlox({command, "list"});
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.err,
              "parlox: 还没有登录。先执行：parlox owner login --email <邮箱>（或者 --phone "
              "<手机号>）\n");
  }
  EXPECT_THAT(api_.calls(), IsEmpty());
}

}  // namespace
}  // namespace parlox_e2e
