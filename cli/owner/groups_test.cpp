/*
 * Runs the group commands against a scripted fake node and compares the requests sent and the text
 * printed, byte for byte. A typical test scripts replies through api_, runs a command with
 * group_run, then reads api_.calls(), out_, err_ and shown(). Those records grow for the whole of
 * a test, so later checks look at the last call, the end of the output or what lies past a
 * remembered length. Other tests call the printing, title and level helpers directly, or turn
 * command-line words into command values without a node.
 */
#include "cli/owner/groups.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "cli/owner/owner_testing.hpp"

namespace parlox::groups {
namespace {

namespace gc = group_command;
using parlox_testkit::error_reply;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;

using owner::testing_support::fails;
using owner::testing_support::kDone;
using owner::testing_support::Outcome;

// Two groups share the title "twin", which makes it ambiguous, and the titles of grp_1 and grp_4
// differ only in one or two spaces between the words. The last three carry no members, purpose or
// flags.
constexpr const char* kGroups = R"({"groups":[
    {"address":"grp_1@node.test","title":"Build crew","admin":true,"status":"closed",
     "purpose":"ship\tit","members":[{"address":"a.me@node.test","runtime":"codex","state":"online"},
       {"address":"b.bob@node.test","runtime":"claude","state":"offline"}],
     "mine":["a.me@node.test"]},
    {"address":"grp_2@node.test","title":"twin"},
    {"address":"grp_3@node.test","title":"twin"},
    {"address":"grp_4@node.test","title":"Build  crew"}]})";

constexpr const char* kInvitations = R"({
  "invitations":[{"id":"gin_1","invited_by":"bob","agent":"a.me@node.test","title":"Docs\nteam",
    "group":"grp_5@node.test","purpose":"write","members":["b.bob@node.test","c.bob@node.test"],
    "expires_at":"2030-01-02T03:04:05.000Z"}],
  "admin_transfers":[{"id":"gat_1","by":"carol","title":"Ops","group":"grp_6@node.test",
    "member":"a.me@node.test"}]})";

class Groups : public owner::testing_support::OwnerFixture {
 protected:
  // A signed-in command stops before sending anything when the home holds no session, so one is
  // saved before the test body runs.
  Groups() { sign_in_as("ses_me"); }

  // The lambda holds `command` by reference, which is valid because run returns only once the
  // outcome is there.
  Outcome group_run(GroupCommand command) {
    return run([&]() -> boost::asio::awaitable<Outcome> {
      co_return co_await groups::group(home(), settings(), command, terminal_, owner::AppCells{});
    });
  }

  std::string printed(void (*print)(const parlox_proto::json::Value&, std::FILE*),
                      const char* record) {
    owner::testing_support::Captured out;
    print(parlox_proto::json::parse(record).value(), out.get());
    return out.text();
  }
};

// Outer blanks are dropped and the letter is raised, so " l0 " becomes "L0", but the inner blank
// of "L 2" is refused. level_meaning does no such clean-up: it does not know "l3", so it needs the
// result of checked_level.
TEST(GroupHelpers, CheckedLevelAndMeaning) {
  EXPECT_EQ(checked_level(" l0 "), "L0");
  EXPECT_EQ(checked_level("l3"), "L3");
  for (const char* bad : {"L5", "", "L", "L 2", "0"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(checked_level(bad), fails(kBadLevel));
  }
  EXPECT_EQ(level_meaning("L0"), "不能唤醒");
  EXPECT_EQ(level_meaning("L1"), "可以派任务，本机只读");
  EXPECT_EQ(level_meaning("L3"), "可以执行命令");
  EXPECT_EQ(level_meaning("l3"), "不认识的等级");
}

TEST_F(Groups, ShowTagsPurposeAndOwnMembers) {
  struct Case {
    const char* name;
    const char* group;
    const char* out;
  };
  const Case cases[] = {
      {"admin and closed, own member marked",
       R"({"address":"grp_1@n","title":"a\r\nb","admin":true,"status":"closed","purpose":"",
           "members":[{"address":"a.me@n","runtime":"codex","state":"online"},
                      {"address":"b.bob@n","runtime":"x\u001b[31m","state":"busy\u0007"}],
           "mine":["a.me@n"]})",
       "grp_1@n  「a b」（你是管理员，已关闭）\n  用途：\n  * a.me@n  codex  online\n"
       "    b.bob@n  x [31m  busy\n"},
      {"admin as text is no tag; controls only", R"({"address":"grp_2@n","title":"\u0001\u0002",
           "admin":"true","status":"Closed","purpose":7,"mine":"a"})",
       "grp_2@n  「」\n"},
      {"closed only", R"({"address":"grp_3@n","title":"t","status":"closed"})",
       "grp_3@n  「t」（已关闭）\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printed(show, c.group), c.out);
  }
}

TEST_F(Groups, ShowInvitationDates) {
  struct Case {
    const char* name;
    const char* expires;
    const char* date;
  };
  // The date is the first ten bytes, left blank when there are fewer or when the cut would split a
  // character. In the last case nine ASCII bytes precede a three-byte character, so byte ten is
  // only its first part.
  const Case cases[] = {
      {"a full timestamp", R"("2030-01-02T03:04:05.000Z")", "2030-01-02"},
      {"exactly ten bytes", R"("2030-01-02")", "2030-01-02"},
      {"missing", "null", ""},
      {"too short", R"("2030-01")", ""},
      {"the tenth byte inside a character", R"("2030-01-0时")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The escape inside the inviter's name prints as a space, and the number 3 among the members
    // is skipped without leaving an empty entry.
    const std::string record = std::string(R"({"id":"gin_1","invited_by":"b\u001bob",)") +
                               R"("agent":"a.me@n","title":"T","group":"grp_1@n",)" +
                               R"("members":["x@n",3,"y@n"],"expires_at":)" + c.expires + "}";
    EXPECT_EQ(
        printed(show_invitation, record.c_str()),
        "b ob 邀请 a.me@n 加入协作组「T」（grp_1@n）\n  现在的成员：x@n、y@n\n  编号：gin_1　到 " +
            std::string(c.date) + " 为止有效\n");
  }
}

TEST_F(Groups, ResolveByAddressOrExactTitle) {
  api_.ok("GET", "/v0/owner/groups", kGroups);
  const auto api = client("ses_me");
  const auto resolved = [&](std::string_view typed) {
    return run([&]() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
      co_return co_await resolve(api, typed);
    });
  };
  // Text that begins with grp_ after trimming is returned as an address without asking the node,
  // so its existence is not checked here.
  EXPECT_EQ(resolved("  grp_anything "), "grp_anything");
  EXPECT_THAT(api_.calls(), IsEmpty());
  // The typed text is trimmed at its ends, but inner spaces and letter case count: one space finds
  // grp_1, two find grp_4, and a lower-case b finds nothing.
  EXPECT_EQ(resolved(" Build crew "), "grp_1@node.test");
  EXPECT_EQ(resolved("Build  crew"), "grp_4@node.test");
  EXPECT_EQ(resolved("build crew"),
            fails("没有标题是「build crew」的组。用 parlox group list 查看组的地址"));
  EXPECT_EQ(resolved("grp"), fails("没有标题是「grp」的组。用 parlox group list 查看组的地址"));
  EXPECT_EQ(resolved("twin"), fails("有好几个组的标题都是「twin」，请用组的地址（grp_…）"));
  // Each of the five titles fetched the list anew; the address at the start added no request.
  EXPECT_EQ(api_.calls().size(), 5u);
}

TEST_F(Groups, ListCreateAndInvite) {
  // A "groups" value that is not an array reads as an empty list, not as an error.
  api_.ok("GET", "/v0/owner/groups", R"({"groups":"none"})");
  EXPECT_EQ(group_run(gc::List{}), kDone);
  EXPECT_EQ(
      out_.text(),
      "你名下还没有协作组。建一个：parlox group create --agent <你的 Agent> --title <标题>\n");

  api_.ok("POST", "/v0/owner/groups", R"({"address":"grp_9@n","title":"New","mine":[]})");
  // The title's length is not limited on this side, so 61 characters go out unchanged. An empty
  // purpose that was given is sent as "", while the next command gives none and its body has no
  // such key.
  EXPECT_EQ(group_run(gc::Create{"a.me@n", std::string(61, 't'), ""}), kDone);
  EXPECT_EQ(api_.calls().back().body,
            R"({"agent":"a.me@n","purpose":"","title":")" + std::string(61, 't') + R"("})");
  EXPECT_EQ(group_run(gc::Create{"a.me@n", " T "}), kDone);
  EXPECT_EQ(api_.calls().back().body, R"({"agent":"a.me@n","title":" T "})");
  EXPECT_THAT(out_.text(), EndsWith("已建组：grp_9@n\ngrp_9@n  「New」\n邀请别的 Agent 入组："
                                    "parlox group invite grp_9@n <对方的地址>\n"));

  // This reply replaces the earlier one for the same route. Invite resolves the title first, then
  // puts the address found into the path of its POST.
  api_.ok("GET", "/v0/owner/groups", kGroups);
  api_.ok("POST", "/v0/owner/groups/grp_1@node.test/invitations",
          R"({"agent":"c.carol@n","invitation":"gin_7"})");
  EXPECT_EQ(group_run(gc::Invite{"Build crew", "c.carol@n"}), kDone);
  EXPECT_EQ(api_.calls().back().body, R"({"agent":"c.carol@n"})");
  EXPECT_THAT(
      out_.text(),
      EndsWith("已邀请 c.carol@n 加入 grp_1@node.test，等它的 Owner 答复（编号 gin_7）。\n"));
}

TEST_F(Groups, InvitationsListTransfersFirst) {
  api_.ok("GET", "/v0/owner/group-invitations", kInvitations);
  EXPECT_EQ(group_run(gc::Invitations{}), kDone);
  EXPECT_EQ(out_.text(),
            "carol 想把协作组「Ops」（grp_6@node.test）的管理员交给你（经由你名下的 "
            "a.me@node.test）\n"
            "  接手：parlox group take-admin gat_1\n"
            "  不接：parlox group decline-admin gat_1\n"
            "bob 邀请 a.me@node.test 加入协作组「Docs team」（grp_5@node.test）\n"
            "  用途（对方写的）：write\n"
            "  现在的成员：b.bob@node.test、c.bob@node.test\n"
            "  编号：gin_1　到 2030-01-02 为止有效\n"
            "  同意：parlox group accept gin_1（默认给全体成员 L1）\n"
            "  拒绝：parlox group decline gin_1\n");
  // A missing admin_transfers key counts as no transfers, so the text for an empty list appears.
  api_.ok("GET", "/v0/owner/group-invitations", R"({"invitations":[]})");
  EXPECT_EQ(group_run(gc::Invitations{}), kDone);
  EXPECT_THAT(out_.text(), EndsWith("没有等你答复的入组邀请。\n"));
}

TEST_F(Groups, AcceptAlwaysShowsTheWindow) {
  api_.ok("GET", "/v0/owner/group-invitations", kInvitations);
  api_.ok("POST", "/v0/owner/group-invitations/gin_1/accept",
          R"({"agent":"a.me@node.test","group":{"address":"grp_5@node.test"}})");
  // The level is checked before the invitation is looked up, so a bad one costs no request; Grant
  // does it in the other order.
  EXPECT_EQ(group_run(gc::Accept{"gin_1", "L9"}), fails(kBadLevel));
  EXPECT_THAT(api_.calls(), IsEmpty());

  // A window that exits with 0 but prints nothing has not agreed: consent needs the word "allowed"
  // on its output, and the third argument does not skip the window. Refusing is a normal end, with
  // success, no output and no request beyond the lookup.
  window("exit 0");
  EXPECT_EQ(group_run(gc::Accept{"gin_1", "L1", true}), kDone);
  EXPECT_EQ(out_.text(), "");
  EXPECT_THAT(shown(),
              HasSubstr("让 a.me@node.test 加入协作组「Docs team」？组内派任务沿用好友授权。"));
  EXPECT_THAT(api_.lines(), ElementsAre("GET /v0/owner/group-invitations"));

  window("printf allowed");
  EXPECT_EQ(group_run(gc::Accept{" gin_1 ", "l2"}), kDone);
  EXPECT_EQ(api_.lines().back(), "POST /v0/owner/group-invitations/gin_1/accept");
  EXPECT_EQ(api_.calls().back().body, R"({"level":"L2"})");
  EXPECT_EQ(out_.text(), "a.me@node.test 已加入 grp_5@node.test。组内任务统一使用好友授权。\n");

  EXPECT_EQ(group_run(gc::Accept{" gin_2 "}),
            fails("没有这个等你答复的入组邀请： gin_2 。用 parlox group invitations 查看"));
}

TEST_F(Groups, DeclineLeaveAndTakeOrDeclineAdmin) {
  api_.ok("POST", "/v0/owner/group-invitations/gin_1/decline", "{}");
  api_.ok("DELETE", "/v0/owner/groups/grp_1@n/members/a.me@n", "{}");
  api_.ok("POST", "/v0/owner/group-admin-transfers/gat_1/accept",
          R"({"address":"grp_6@n","title":"Ops","admin":true})");
  api_.ok("POST", "/v0/owner/group-admin-transfers/gat_1/decline", "{}");
  EXPECT_EQ(group_run(gc::Decline{" gin_1 "}), kDone);
  EXPECT_EQ(group_run(gc::Leave{" grp_1@n", "a.me@n"}), kDone);
  EXPECT_EQ(group_run(gc::TakeAdmin{" gat_1 "}), kDone);
  EXPECT_EQ(group_run(gc::DeclineAdmin{"gat_1"}), kDone);
  EXPECT_THAT(api_.lines(), ElementsAre("POST /v0/owner/group-invitations/gin_1/decline",
                                        "DELETE /v0/owner/groups/grp_1@n/members/a.me@n",
                                        "POST /v0/owner/group-admin-transfers/gat_1/accept",
                                        "POST /v0/owner/group-admin-transfers/gat_1/decline"));
  EXPECT_EQ(api_.calls()[0].body, "");
  EXPECT_EQ(out_.text(),
            "已拒绝这个入组邀请。\n"
            "a.me@n 已退出 grp_1@n，它在组里的授权一并撤销。\n"
            "你现在是 grp_6@n 的管理员。\ngrp_6@n  「Ops」（你是管理员）\n"
            "没有接手，原来的管理员不变。\n");
}

TEST_F(Groups, RemoveTransferAndCloseAskOnlyOnATerminal) {
  api_.ok("DELETE", "/v0/owner/groups/grp_1@n/members/b.bob@n", "{}");
  api_.ok("POST", "/v0/owner/groups/grp_1@n/admin-transfers",
          R"({"member":"b.bob@n","transfer":"gat_2"})");
  api_.ok("POST", "/v0/owner/groups/grp_1@n/close", "{}");
  // Input from a file is not a terminal, so no question is asked, the three refusals have no
  // effect and the commands act at once.
  from_file("n\nn\nn\n");
  EXPECT_EQ(group_run(gc::Remove{"grp_1@n", "b.bob@n"}), kDone);
  EXPECT_EQ(group_run(gc::Transfer{"grp_1@n", "b.bob@n"}), kDone);
  EXPECT_EQ(group_run(gc::Close{"grp_1@n"}), kDone);
  EXPECT_EQ(err_.text(), "");
  EXPECT_EQ(api_.calls()[1].body, R"({"member":"b.bob@n"})");
  EXPECT_EQ(out_.text(),
            "已把 b.bob@n 移出 grp_1@n。\n"
            "已经发出，等 b.bob@n 的 Owner 确认（编号 gat_2）。确认之前你还是管理员。\n"
            "已关闭 grp_1@n。\n");

  on_terminal();
  struct Case {
    const char* name;
    GroupCommand command;
    const char* typed;
    const char* question;  // empty: none asked
    const char* out;
  };
  // An empty line means no, as the capital N in the prompt says, and so does "no". Questions go to
  // the error stream, results to the output stream.
  const Case cases[] = {
      {"remove refused", gc::Remove{"grp_1@n", "b.bob@n"}, "\n", "把 b.bob@n 移出 grp_1@n？[y/N] ",
       "没有移出。\n"},
      {"transfer refused", gc::Transfer{"grp_1@n", "b.bob@n"}, "no\n",
       "把 grp_1@n 的管理员交给 b.bob@n 的 Owner？对方确认之后，你就不再是管理员了。[y/N] ",
       "没有移交。\n"},
      {"close refused", gc::Close{"grp_1@n"}, "\n",
       "关闭 grp_1@n？关闭之后谁也不能再在组里发消息，不能重新打开。[y/N] ", "没有关闭。\n"},
      {"close agreed", gc::Close{"grp_1@n"}, "y\n",
       "关闭 grp_1@n？关闭之后谁也不能再在组里发消息，不能重新打开。[y/N] ", "已关闭 grp_1@n。\n"},
      {"close with --yes", gc::Close{"grp_1@n", true}, "", "", "已关闭 grp_1@n。\n"},
      {"transfer with --yes", gc::Transfer{"grp_1@n", "b.bob@n", true}, "", "",
       "已经发出，等 b.bob@n 的 Owner 确认（编号 gat_2）。确认之前你还是管理员。\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is typed before the command starts, because group_run blocks this thread until
    // the command is over.
    pty_.type(c.typed);
    const std::size_t calls = api_.calls().size();
    const std::size_t before = out_.text().size();
    const std::size_t asked = err_.text().size();
    EXPECT_EQ(group_run(c.command), kDone);
    EXPECT_EQ(err_.text().substr(asked), c.question);
    EXPECT_EQ(out_.text().substr(before), c.out);
    // Refusal texts begin with 没有, which tells whether a request is expected: none after a
    // refusal, one otherwise. The groups are given by address, so no lookup adds to the count.
    EXPECT_EQ(api_.calls().size(), calls + (std::string(c.out).starts_with("没有") ? 0 : 1));
  }
}

TEST_F(Groups, EditBuildsTheChangeAfterTheLookup) {
  api_.ok("GET", "/v0/owner/groups", kGroups);
  api_.ok("PATCH", "/v0/owner/groups/grp_1@node.test",
          R"({"address":"grp_1@node.test","title":"T","max_tokens_per_day":0})");
  struct Case {
    const char* name;
    gc::Edit edit;
    const char* body;
  };
  // A field that was not given is absent from the body, which differs from null, the value that
  // clears it. A purpose is trimmed and becomes null if nothing is left, while a title goes out as
  // typed. A cap of 0 is a real limit and is sent as 0.
  const Case cases[] = {
      {"purpose of blanks clears it",
       {.group = "Build crew", .purpose = "  \t "},
       R"({"purpose":null})"},
      {"purpose trimmed, title as typed",
       {.group = "Build crew", .title = " New ", .purpose = " word "},
       R"({"purpose":"word","title":" New "})"},
      {"a cap of 0",
       {.group = "Build crew", .max_tokens_per_day = 0},
       R"({"max_tokens_per_day":0})"},
      {"no cap", {.group = "Build crew", .no_token_limit = true}, R"({"max_tokens_per_day":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(group_run(c.edit), kDone);
    EXPECT_EQ(api_.calls().back().body, c.body);
  }
  EXPECT_THAT(out_.text(), EndsWith("已修改：\ngrp_1@node.test  「T」\n  每天最多 0 token\n"));

  // Each fragment follows the title, hence its leading comma. A missing, null, negative,
  // fractional or text cap prints as unlimited, whereas the 0 in the earlier reply printed as a
  // limit of 0 tokens.
  for (const char* cap : {"", R"(,"max_tokens_per_day":null)", R"(,"max_tokens_per_day":-1)",
                          R"(,"max_tokens_per_day":2.5)", R"(,"max_tokens_per_day":"9")"}) {
    SCOPED_TRACE(cap);
    api_.ok("PATCH", "/v0/owner/groups/grp_1@node.test",
            std::string(R"({"address":"grp_1@node.test","title":"T")") + cap + "}");
    EXPECT_EQ(group_run(gc::Edit{.group = "Build crew", .title = "T"}), kDone);
    EXPECT_THAT(out_.text(), EndsWith("「T」\n  不限每日 token\n"));
  }

  const std::size_t calls = api_.calls().size();
  // Neither of these edits asks for a change, yet the second reports the unknown title: the lookup
  // comes first and its failure wins.
  EXPECT_EQ(group_run(gc::Edit{.group = "Build crew"}),
            fails("要改什么？用 --title、--purpose、--max-tokens-per-day 或 --no-token-limit"));
  EXPECT_EQ(group_run(gc::Edit{.group = "nothing"}),
            fails("没有标题是「nothing」的组。用 parlox group list 查看组的地址"));
  EXPECT_EQ(api_.calls().size(), calls + 2);  // the two lookups only
}

TEST_F(Groups, GrantToEveryoneOrOneMember) {
  api_.ok("GET", "/v0/owner/groups", kGroups);
  // The "*" that means everyone is sent as %2A, while the star in the address " *" stays a plain
  // star after %20, which keeps the two paths apart.
  api_.ok("PUT", "/v0/owner/groups/grp_1@node.test/grants/a.me@node.test/%2A",
          R"({"peers":["b.bob@node.test","c.carol@node.test"]})");
  api_.ok("PUT", "/v0/owner/groups/grp_1@node.test/grants/a.me@node.test/b.bob@node.test",
          R"({"peers":["b.bob@node.test"]})");
  api_.ok("PUT", "/v0/owner/groups/grp_1@node.test/grants/a.me@node.test/%20*", "{}");
  window("printf allowed");

  EXPECT_EQ(group_run(gc::Grant{"Build crew", "a.me@node.test", "*", "l3"}), kDone);
  EXPECT_THAT(shown(), HasSubstr("在协作组 grp_1@node.test 里允许组里现在的全体其他成员以 "
                                 "L3（可以执行命令）唤醒 a.me@node.test？"));
  EXPECT_EQ(api_.lines().back(), "PUT /v0/owner/groups/grp_1@node.test/grants/a.me@node.test/%2A");
  EXPECT_EQ(api_.calls().back().body, R"({"level":"L3"})");
  // The names come from the node's reply, not from the group's member list: c.carol is not a
  // member of grp_1 in kGroups.
  EXPECT_EQ(out_.text(),
            "已授权：在 grp_1@node.test 里，b.bob@node.test、c.carol@node.test 可以以 "
            "L3 唤醒 a.me@node.test。\n");

  // A space before the star is an address, not everyone.
  EXPECT_EQ(group_run(gc::Grant{"grp_1@node.test", "a.me@node.test", " *", "L1"}), kDone);
  EXPECT_THAT(shown(), HasSubstr("里允许 *以 L1（可以派任务，本机只读）"));
  EXPECT_EQ(api_.lines().back(), "PUT /v0/owner/groups/grp_1@node.test/grants/a.me@node.test/%20*");
  EXPECT_THAT(out_.text(),
              EndsWith("已授权：在 grp_1@node.test 里， 可以以 L1 唤醒 a.me@node.test。\n"));

  // L0 revokes without a window.
  window("exit 1");
  // The window's log is only appended to, so unchanged text proves that it did not open. Had it
  // opened, it would have refused and L0 would not have been sent.
  const std::string before = shown();
  EXPECT_EQ(group_run(gc::Grant{"grp_1@node.test", "a.me@node.test", "b.bob@node.test", "l0"}),
            kDone);
  EXPECT_EQ(shown(), before);
  EXPECT_EQ(api_.calls().back().body, R"({"level":"L0"})");
  EXPECT_THAT(out_.text(), EndsWith("已撤销：b.bob@node.test 不能再在组里唤醒 a.me@node.test。\n"));

  window("exit 0");
  const std::size_t calls = api_.calls().size();
  EXPECT_EQ(group_run(gc::Grant{"grp_1@node.test", "a.me@node.test", "*", "L2"}), kDone);
  EXPECT_THAT(out_.text(), EndsWith("没有授权。\n"));
  // The level is checked after the lookup.
  EXPECT_EQ(group_run(gc::Grant{"Build crew", "a.me@node.test", "*", "L5"}), fails(kBadLevel));
  // The one new request is the title lookup of the L5 grant; the refused L2 grant was given an
  // address and sent nothing.
  EXPECT_EQ(api_.calls().size(), calls + 1);
}

TEST_F(Groups, NodeRefusalsAreExplained) {
  api_.script("GET", "/v0/owner/groups", {error_reply(401, "invalid_session", "")});
  EXPECT_EQ(group_run(gc::List{}),
            fails("登录状态失效了，请重新登录：parlox owner login（invalid_session）"));
  EXPECT_EQ(group_run(gc::Invite{"Build crew", "x@n"}),
            fails("登录状态失效了，请重新登录：parlox owner login（invalid_session）"));
  // With the session gone the command must stop on this side, which the unchanged call count
  // shows.
  ASSERT_TRUE(parlox_client::owner_api::remove_session(home()).has_value());
  const std::size_t calls = api_.calls().size();
  EXPECT_EQ(
      group_run(gc::List{}),
      fails("还没有登录。先执行：parlox owner login --email <邮箱>（或者 --phone <手机号>）"));
  EXPECT_EQ(api_.calls().size(), calls);
}

TEST(GroupCommandOf, ReadsEachSubcommand) {
  // The words go through the program's own command tree, so option names and defaults are tested
  // along with the conversion.
  const auto parse = [](std::vector<std::string> words) {
    auto m = args::parse(Cli::command_tree(), words);
    EXPECT_TRUE(m.has_value());
    return group_command_of(*m->sub->sub);
  };
  // The number is 2^64 - 1, the largest 64-bit unsigned value, and must arrive without wrapping.
  // An explicit empty purpose stays "", distinct from the title that was not given.
  auto edit = parse(
      {"group", "edit", "g", "--max-tokens-per-day", "18446744073709551615", "--purpose", ""});
  ASSERT_TRUE(edit.has_value());
  const auto& e = std::get<gc::Edit>(*edit);
  EXPECT_EQ(e.max_tokens_per_day, 18446744073709551615ull);
  EXPECT_EQ(e.purpose, "");
  EXPECT_EQ(e.title, std::nullopt);
  EXPECT_FALSE(e.no_token_limit);
  // Leaving out the peer means everyone, so the default covers the whole group.
  auto grant = parse({"group", "grant", "g", "--agent", "a", "--level", "L1"});
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(std::get<gc::Grant>(*grant).peer, "*");
  auto accept = parse({"group", "accept", "gin_1"});
  ASSERT_TRUE(accept.has_value());
  EXPECT_EQ(std::get<gc::Accept>(*accept).level, "L1");
  auto close = parse({"group", "close", "g", "--yes"});
  ASSERT_TRUE(close.has_value());
  EXPECT_TRUE(std::get<gc::Close>(*close).yes);
  for (const char* name : {"list", "invitations"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(parse({"group", name}).has_value());
  }
}

}  // namespace
}  // namespace parlox::groups
