/*
 * Runs the approve command against scripted node replies, a scripted window and captured streams,
 * then compares texts, requests and bodies. The fixture signs in and scripts one well-formed
 * pairing whose approval and denial both succeed, so a test replaces only what it is about. What
 * was sent and what the window showed are checked separately, because many cases turn on one of
 * them staying untouched.
 */
#include "cli/join/approve.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/owner/owner_testing.hpp"

namespace parlox::join {
namespace {

using owner::testing_support::fails;
using owner::testing_support::kDone;
using owner::testing_support::Outcome;
using owner::testing_support::OwnerFixture;
using testing::HasSubstr;
using testing::IsEmpty;

// The arguments of `approve ABCD-EFGH` with the given options.
struct Options {
  std::string code = "ABCD-EFGH";
  std::optional<std::string> name = std::nullopt;
  bool no_grant = false;
  bool deny = false;
  bool yes = false;
  // Lets a test hand designated options straight to approve_with. The values are passed by
  // position, so their order must follow the members of ApproveArgs.
  operator ApproveArgs() const { return ApproveArgs{code, name, no_grant, deny, yes}; }
};

// The machine name carries a tab and an escape character on purpose; kShown expects one space in
// place of each, with the harmless rest "[2J" kept.
constexpr const char* kAsked =
    R"({"machine":"Lee's\tMac\u001b[2J","runtime":"claude","name":"claude-mac","name_taken":false})";
constexpr const char* kShown =
    "有一台机器想加入你的名下：\n  机器：Lee's Mac [2J\n  运行时：claude\n  名称：claude-mac\n";

class Approve : public OwnerFixture {
 protected:
  Approve() {
    sign_in_as("ses_1");
    asked(kAsked);
    api_.ok("POST", "/v0/owner/pairings/ABCD-EFGH/approve",
            R"({"address":"writer.lee@node.test"})");
    api_.ok("POST", "/v0/owner/pairings/ABCD-EFGH/deny", "{}");
  }
  // Calling it again replaces the constructor's reply, which the tests of taken names and
  // malformed details rely on.
  void asked(const std::string& reply) { api_.ok("GET", "/v0/owner/pairings/ABCD-EFGH", reply); }
  Outcome approve_with(ApproveArgs args) {
    return run([&] { return approve(home(), settings(), args, terminal_, owner::AppCells{}); });
  }
  // The body sent with the last call to `path`; "<none>" when it was never called.
  std::string sent(const std::string& path) const {
    // A denial is sent with an empty body, so "never called" needs a text of its own to be told
    // apart from it.
    std::string out = "<none>";
    for (const auto& call : api_.calls()) {
      if (call.path == path) {
        out = call.body;
      }
    }
    return out;
  }
  static constexpr const char* kApprove = "/v0/owner/pairings/ABCD-EFGH/approve";
  static constexpr const char* kDeny = "/v0/owner/pairings/ABCD-EFGH/deny";
};

TEST_F(Approve, TheCodeLosesItsBlanksAndKeepsItsCase) {
  // The constructor scripts the upper-case code alone; the mixed-case paths need replies of their
  // own, and a code changed in case would miss them.
  api_.ok("GET", "/v0/owner/pairings/AbCD-EFgh", kAsked);
  api_.ok("POST", "/v0/owner/pairings/AbCD-EFgh/deny", "{}");
  // Covers a leading space, an inner one, the three-byte U+3000 and a trailing tab.
  EXPECT_EQ(approve_with(Options{.code = " Ab CD-\u3000EFgh\t", .deny = true}), kDone);
  EXPECT_EQ(api_.lines(), (std::vector<std::string>{"GET /v0/owner/pairings/AbCD-EFgh",
                                                    "POST /v0/owner/pairings/AbCD-EFgh/deny"}));
  EXPECT_EQ(sent("/v0/owner/pairings/AbCD-EFgh/deny"), "");
  EXPECT_EQ(out_.text(), std::string(kShown) + "已拒绝。\n");
  EXPECT_EQ(shown(), "");  // no window for a refusal
}

TEST_F(Approve, ACodeWithAnotherCharacterIsRefusedBeforeAnyRequest) {
  // One character outside the set, a code that is empty once its blanks are gone, and a slash,
  // which would otherwise split the request path.
  for (const char* code : {"ABCD_EFGH", "  ", "ABCD/EFGH"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(approve_with(Options{.code = code}),
              fails("这不像一个配对码。配对码是 parlox join 显示的那 8 个字符，例如 ABCD-EFGH"));
  }
  EXPECT_THAT(api_.calls(), IsEmpty());
}

TEST_F(Approve, YesStillAsksTheWindowAndGrantsL1) {
  // The window's command answers yes by printing "allowed".
  window("printf allowed");
  EXPECT_EQ(approve_with(Options{.yes = true}), kDone);
  EXPECT_THAT(shown(), HasSubstr("批准这台机器加入你的名下？\n机器：Lee's Mac [2J\u3000运行时："
                                 "claude\u3000名称：claude-mac\n只有是你自己正在那台机器上发起的"
                                 "才应当批准。"));
  EXPECT_EQ(sent(kApprove), R"({"grant_level":"L1"})");
  EXPECT_EQ(out_.text(), std::string(kShown) +
                             "已批准：writer.lee@node.test。那台机器会自己完成注册。\n"
                             "注册完成后，它和你名下的其他 Agent 可以互相派任务（L1）。\n");
  EXPECT_EQ(err_.text(), "");
}

TEST_F(Approve, NoGrantSendsAnEmptyApproval) {
  window("printf allowed");
  // Both options together show that --no-grant holds even where --yes would grant.
  EXPECT_EQ(approve_with(Options{.no_grant = true, .yes = true}), kDone);
  EXPECT_EQ(sent(kApprove), "{}");
  EXPECT_EQ(out_.text(),
            std::string(kShown) + "已批准：writer.lee@node.test。那台机器会自己完成注册。\n");
}

TEST_F(Approve, ARefusedWindowDeniesThePairing) {
  // A command that exits with success but prints nothing is not a yes; the exit status alone must
  // not approve.
  window("exit 0");
  EXPECT_EQ(approve_with(Options{.yes = true}), kDone);
  EXPECT_EQ(sent(kApprove), "<none>");
  EXPECT_EQ(sent(kDeny), "");
  EXPECT_EQ(out_.text(), std::string(kShown) + "没有批准。\n");
}

TEST_F(Approve, ATakenNameIsReplacedByQuestionOrRefusedWithYes) {
  // The empty machine name also brings out the placeholder that the terminal prints for it.
  asked(R"({"machine":"","runtime":"claude","name":"claude-mac","name_taken":true})");
  window("printf allowed");
  EXPECT_EQ(approve_with(Options{.yes = true}),
            fails("名称 claude-mac 你已经用过了。用 --name 另起一个"));
  // The run stopped at the taken name: no window, no approval and no denial, though the details
  // were already printed.
  EXPECT_EQ(shown(), "");
  EXPECT_EQ(sent(kApprove), "<none>");
  EXPECT_EQ(sent(kDeny), "<none>");
  EXPECT_THAT(out_.text(), HasSubstr("  机器：（没有报机器名）\n"));

  // The first line answers the name question and the second refuses the grant, so the body below
  // holds the name alone.
  from_file("writer\nn\n");
  EXPECT_EQ(approve_with(Options{}), kDone);
  EXPECT_EQ(
      err_.text(),
      "这个名称你已经用过了，另起一个：让它和你名下的其他 Agent 可以互相派任务吗（L1：只读）？"
      "[Y/n] ");
  EXPECT_THAT(shown(), HasSubstr("名称：writer\n"));
  EXPECT_EQ(sent(kApprove), R"({"name":"writer"})");
}

TEST_F(Approve, AGivenNameIsCheckedAndSent) {
  window("printf allowed");
  // The capital letter is refused before the window opens, which is why nothing has been shown
  // yet.
  EXPECT_EQ(approve_with(Options{.name = "Writer", .yes = true}),
            fails("名称要用 2–32 个小写字母、数字或连字符"));
  EXPECT_EQ(shown(), "");
  EXPECT_EQ(approve_with(Options{.name = "writer", .yes = true}), kDone);
  // approve adds the name first, yet grant_level leads in the text sent; the comparison follows
  // the serialized order.
  EXPECT_EQ(sent(kApprove), R"({"grant_level":"L1","name":"writer"})");
}

// Details the node got wrong are refused before anything is shown: no window of blanks whose yes
// would approve, no approval, no denial. Fields the node leaves out are shown empty.
TEST_F(Approve, MalformedDetailsAreRefusedBeforeTheWindow) {
  window("printf allowed");
  // Only the common start of the message; each case adds its reason and the closing part.
  const std::string refused = "节点给的配对信息读不懂（";
  struct Case {
    const char* name;
    const char* details;
    const char* why;
  };
  const Case cases[] = {
      {"an array", R"([{"machine":"m","runtime":"claude","name":"claude-mac"}])",
       "不是一个 JSON 对象"},
      {"a text", R"("claude-mac")", "不是一个 JSON 对象"},
      {"null", "null", "不是一个 JSON 对象"},
      {"a numeric machine", R"({"machine":7,"runtime":"claude","name":"claude-mac"})",
       "machine 不是文本"},
      {"an object as runtime", R"({"machine":"m","runtime":{"x":1},"name":"claude-mac"})",
       "runtime 不是文本"},
      {"a list as name", R"({"machine":"m","runtime":"claude","name":["claude-mac"]})",
       "name 不是文本"},
      {"a null name", R"({"machine":"m","runtime":"claude","name":null})", "name 不是文本"},
      {"name_taken as text", R"({"runtime":"claude","name":"claude-mac","name_taken":"false"})",
       "name_taken 不是 true 或 false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asked(c.details);
    // A denial is refused as well, because the details are validated before the deny option is
    // looked at.
    for (const bool deny : {false, true}) {
      EXPECT_EQ(approve_with(Options{.deny = deny, .yes = true}),
                fails(refused + c.why + "），没有批准"));
    }
  }
  EXPECT_EQ(shown(), "");
  EXPECT_EQ(sent(kApprove), "<none>");
  EXPECT_EQ(sent(kDeny), "<none>");
  EXPECT_EQ(out_.text(), "");

  // An empty object is well formed: every field is merely missing. The window shows blanks,
  // without the terminal's placeholder for the machine, and its yes still approves.
  asked("{}");
  EXPECT_EQ(approve_with(Options{.yes = true}), kDone);
  EXPECT_THAT(shown(), HasSubstr("机器：\u3000运行时：\u3000名称：\n"));
  EXPECT_EQ(sent(kApprove), R"({"grant_level":"L1"})");
}

TEST_F(Approve, NodeRefusalsAndAMissingSessionEndIt) {
  // The node's own message "gone" is replaced by an explanation, with the error code kept at its
  // end.
  api_.script("GET", "/v0/owner/pairings/ABCD-EFGH",
              {parlox_testkit::error_reply(404, "unknown_pairing", "gone")});
  EXPECT_EQ(approve_with(Options{}),
            fails("没有这个配对码，或者它已经过期了（配对码 10 分钟内有效）（unknown_pairing）"));
  // The session is looked up anew on each run, so removing its file is enough to end the next one
  // with the sign-in hint.
  std::filesystem::remove(home() / "owner.session");
  EXPECT_EQ(approve_with(Options{}),
            fails("还没有登录。先执行：parlox owner login --email <邮箱>（或者 "
                  "--phone <手机号>）"));
}

}  // namespace
}  // namespace parlox::join
