/*
 * Runs the grant command against a scripted API and checks three things together: the requests
 * sent, the text printed and the outcome. For Set and Batch the tests pin one path: the batch is
 * posted for preview, its review text is printed, a window asks when the preview demands it, and
 * the same batch is then posted for real. A stop at some stage must leave the later requests
 * unsent, so many tests compare the list of calls as well as the error. List, Revoke and the
 * parsing of the wake limit are checked at the end.
 */
#include "cli/owner/grants.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/owner/grant_review.hpp"
#include "cli/owner/owner_testing.hpp"

namespace parlox::owner {
namespace {

namespace gc = grant_command;
using parlox_testkit::error_reply;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

using testing_support::fails;
using testing_support::kDone;
using testing_support::Outcome;

constexpr const char* kPreview = "/v0/owner/grants/preview";
constexpr const char* kBatch = "/v0/owner/grants/batch";

class Grants : public testing_support::OwnerFixture {
 protected:
  // The tests start signed in; the one about a missing session has to remove it first.
  Grants() { sign_in_as("ses_me"); }

  Outcome grant_run(GrantCommand command) {
    // The lambda captures the command by reference, which works because run hands back a finished
    // Outcome while this frame is still alive.
    return run([&]() -> boost::asio::awaitable<Outcome> {
      co_return co_await grant(home(), settings(), command, terminal_, AppCells{});
    });
  }

  void preview(bool verify) {
    // The false case answers with the string "yes" rather than JSON false, so the tests that use
    // it also cover a value of the wrong type.
    api_.ok("POST", kPreview,
            verify ? R"({"requires_verification":true})" : R"({"requires_verification":"yes"})");
  }

  // Gives the body of the first matching call, so a repeated request is not seen here. The marker
  // tells an unsent request from one with an empty body, but two unsent lines compare equal.
  std::string body_of(const std::string& line) const {
    for (const auto& call : api_.calls()) {
      if (call.method + " " + call.path == line) {
        return call.body;
      }
    }
    return "<not sent>";
  }

  // The review text of the one-item batch `set` builds.
  static std::string review_of(const std::string& item) {
    // The expected text comes from the same summary function the command uses, so these tests pin
    // that the review is shown, not how it is worded. A bad item makes value() throw and fails the
    // test.
    return grant_review::summary(parlox_proto::json::parse(R"({"grants":[)" + item + "]}").value())
        .value();
  }

  // kSet and kItem describe the same grant, one as a typed command and one as JSON; change them
  // together or the expected review text no longer matches.
  const gc::Set kSet{"codex.me@n.test", "bob.b@n.test", "L1", std::nullopt};
  const std::string kItem = R"({"agent":"codex.me@n.test","peer":"bob.b@n.test","level":"L1"})";
};

TEST_F(Grants, EverySubcommandNeedsTheSessionFirst) {
  ASSERT_TRUE(parlox_client::owner_api::remove_session(home()).has_value());
  const std::string hint =
      "还没有登录。先执行：parlox owner login --email <邮箱>（或者 --phone <手机号>）";
  EXPECT_EQ(grant_run(gc::List{}), fails(hint));
  // The batch file does not exist: the session is what is missing first.
  EXPECT_EQ(grant_run(gc::Batch{home() / "absent.json"}), fails(hint));
  EXPECT_THAT(api_.calls(), IsEmpty());
}

TEST_F(Grants, SetPreviewsThenSendsTheSameBatchWithoutAWindowWhenNotAsked) {
  // A window that would allow is set up although none is asked for, so the empty shown() below
  // proves that it was not opened.
  window("printf allowed");
  preview(false);  // anything but JSON true asks for no verification
  api_.ok("POST", kBatch, R"({"grants":[{"level":"L1","max_wakes_per_hour":10}]})");
  EXPECT_EQ(grant_run(kSet), kDone);
  EXPECT_THAT(api_.lines(),
              ElementsAre("POST /v0/owner/grants/preview", "POST /v0/owner/grants/batch"));
  // The keys come out in alphabetical order, unlike in kItem, and the unset wake limit leaves no
  // key behind.
  EXPECT_EQ(body_of("POST /v0/owner/grants/preview"),
            R"({"grants":[{"agent":"codex.me@n.test","level":"L1","peer":"bob.b@n.test"}]})");
  EXPECT_EQ(body_of("POST /v0/owner/grants/batch"), body_of("POST /v0/owner/grants/preview"));
  EXPECT_EQ(shown(), "");
  EXPECT_EQ(out_.text(),
            review_of(kItem) +
                "\n已授权：bob.b@n.test 可以以 L1 联系 codex.me@n.test，每小时最多唤醒 10 次。\n"
                "这份授权是单向的：要让 codex.me@n.test 也能联系 bob.b@n.test，得由 bob.b@n.test "
                "的 Owner 授权，或者你们两人加为好友（parlox friend add）。\n");
}

TEST_F(Grants, SetSendsTheWakeLimitOnlyWhenGiven) {
  preview(false);
  api_.ok("POST", kBatch, R"({"grants":[{}]})");
  gc::Set set = kSet;
  set.wakes_per_hour = 4;
  EXPECT_EQ(grant_run(set), kDone);
  EXPECT_EQ(body_of("POST /v0/owner/grants/preview"),
            R"({"grants":[{"agent":"codex.me@n.test","level":"L1","max_wakes_per_hour":4,)"
            R"("peer":"bob.b@n.test"}]})");
  EXPECT_THAT(out_.text(), HasSubstr("   唤醒上限：每小时 4 次\n"));
  // A reply item without level or wakes: an empty level and 0.
  EXPECT_THAT(
      out_.text(),
      HasSubstr("已授权：bob.b@n.test 可以以  联系 codex.me@n.test，每小时最多唤醒 0 次。\n"));
}

TEST_F(Grants, VerificationShowsTheReviewInTheWindow) {
  struct Case {
    const char* name;
    const char* window;
    bool sent;
    const char* tail;
  };
  // The command "true" exits with success but prints nothing, so success alone is not consent: the
  // word "allowed" has to be printed. Refusing still ends in kDone.
  const Case cases[] = {
      {"allowed", "printf allowed", true, "每小时最多唤醒 2 次。\n这份授权是单向的"},
      {"refused", "true", false, "没有授权，整批未执行。\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window(c.window);
    preview(true);
    api_.ok("POST", kBatch, R"({"grants":[{"level":"L1","max_wakes_per_hour":2}]})");
    // Both cases share one fixture whose records keep growing, so the sizes are noted first and
    // just the new part is checked: two calls when allowed (preview and batch), one when refused.
    const std::size_t calls = api_.calls().size();
    const std::size_t before = out_.text().size();
    const std::size_t seen = shown().size();
    EXPECT_EQ(grant_run(kSet), kDone);
    EXPECT_EQ(api_.calls().size() - calls, c.sent ? 2u : 1u);
    EXPECT_THAT(shown().substr(seen), HasSubstr(review_of(kItem)));
    const std::string out = out_.text().substr(before);
    EXPECT_THAT(out, StartsWith(review_of(kItem) + "\n"));
    EXPECT_THAT(out, HasSubstr(c.tail));
  }
}

TEST_F(Grants, AWindowThatFailsIsTheError) {
  // A non-zero exit is an error, unlike the silent success that counts as a refusal in the test
  // above.
  window("exit 3");
  preview(true);
  EXPECT_EQ(grant_run(kSet), fails(confirm::kCannotOpen));
  EXPECT_THAT(api_.lines(), ElementsAre("POST /v0/owner/grants/preview"));
}

TEST_F(Grants, AnUnchangedGrantPrintsOnlyItsLine) {
  preview(false);
  // With "unchanged" true, neither the sentence about the new grant nor the note that it is
  // one-way may appear.
  api_.ok("POST", kBatch, R"({"grants":[{"level":"L1","unchanged":true}]})");
  EXPECT_EQ(grant_run(kSet), kDone);
  EXPECT_EQ(out_.text(), review_of(kItem) + "\n授权已是所需设置，没有重复修改或验证。\n");
}

TEST_F(Grants, ALevelOutsideTheFiveIsPreviewedThenRefused) {
  preview(false);
  gc::Set set = kSet;
  // The level travels to the preview as typed; it is building the review text that fails, so
  // nothing is printed and no batch follows.
  set.level = "L7";
  EXPECT_EQ(grant_run(set), fails("无法展示未知授权等级"));
  EXPECT_THAT(api_.lines(), ElementsAre("POST /v0/owner/grants/preview"));
  EXPECT_THAT(body_of("POST /v0/owner/grants/preview"), HasSubstr(R"("level":"L7")"));
  EXPECT_EQ(out_.text(), "");
}

TEST_F(Grants, APreviewRefusedByTheNodeSendsNothingElse) {
  api_.script("POST", kPreview, {error_reply(403, "forbidden_peer", "no")});
  EXPECT_EQ(grant_run(kSet), fails("forbidden_peer：no"));
  EXPECT_THAT(api_.lines(), ElementsAre("POST /v0/owner/grants/preview"));
}

TEST_F(Grants, BatchReadsTheFileAndPrintsTheReply) {
  preview(false);
  api_.ok("POST", kBatch, R"({"grants":[{"agent":"a.me@n.test","unchanged":false}]})");
  const auto file = home_.write("batch.json", R"({"grants":[)" + kItem + "]}");
  EXPECT_EQ(grant_run(gc::Batch{file}), kDone);
  EXPECT_EQ(body_of("POST /v0/owner/grants/batch"), body_of("POST /v0/owner/grants/preview"));
  EXPECT_EQ(out_.text(), review_of(kItem) +
                             "\n{\n  \"grants\": [\n    {\n      \"agent\": \"a.me@n.test\",\n"
                             "      \"unchanged\": false\n    }\n  ]\n}\n");
}

TEST_F(Grants, BatchOfElevenIsPreviewedThenRefused) {
  preview(false);
  std::string items = kItem;
  // One item plus the ten added for i = 1 to 10 makes eleven, one over the limit.
  for (int i = 1; i < 11; ++i) {
    items += "," + kItem;
  }
  const auto file = home_.write("eleven.json", R"({"grants":[)" + items + "]}");
  EXPECT_EQ(grant_run(gc::Batch{file}), fails("每批需要 1–10 项授权"));
  EXPECT_THAT(api_.lines(), ElementsAre("POST /v0/owner/grants/preview"));
}

TEST_F(Grants, BatchFilesThatCannotBeUsed) {
  // The text is 12 bytes long and stops inside the array, hence the error at byte 12. Both files
  // fail before a request is made.
  const auto bad = home_.write("bad.json", "{\"grants\": [");
  EXPECT_EQ(grant_run(gc::Batch{home() / "absent.json"}),
            fails("读不了授权清单：No such file or directory"));
  EXPECT_EQ(grant_run(gc::Batch{bad}), fails("授权清单不是有效 JSON：unexpected_end at byte 12"));
  EXPECT_THAT(api_.calls(), IsEmpty());
}

TEST_F(Grants, ListShowsBothDirectionsWithIdeographicGaps) {
  struct Case {
    const char* name;
    const char* reply;
    const char* out;
  };
  // The second granted item has neither a wake limit nor an expiry: the limit prints as 0 and the
  // expiry part is dropped. The received line shows just its level. A missing list prints the same
  // as an empty one.
  const Case cases[] = {
      {"both lists",
       R"({"granted":[{"peer":"bob.b@n.test","agent":"codex.me@n.test","level":"L2",
                       "max_wakes_per_hour":5,"expires_at":"2026-06-01T00:00:00.000Z"},
                      {"peer":"eve.e@n.test","agent":"codex.me@n.test","level":"L0"}],
           "received":[{"peer":"codex.me@n.test","agent":"ann.a@n.test","level":"L1"}]})",
       "谁可以联系你名下的 Agent：\n"
       "  bob.b@n.test → codex.me@n.test　L2，每小时最多唤醒 5 次，到 2026-06-01T00:00:00.000Z "
       "为止\n"
       "  eve.e@n.test → codex.me@n.test　L0，每小时最多唤醒 0 次\n"
       "你名下的 Agent 可以联系谁：\n"
       "  codex.me@n.test → ann.a@n.test　L1\n"},
      {"granted missing, received empty", R"({"received":[]})",
       "谁可以联系你名下的 Agent：\n  （没有）\n你名下的 Agent 可以联系谁：\n  （没有）\n"},
  };
  const std::string note =
      "这里只有明确给出的授权。你自己名下的 Agent "
      "之间按默认规则互通，不在此列；对方实际能到的等级还"
      "受接任务那台机器的上限限制（parlox agent limit）。\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.ok("GET", "/v0/owner/grants", c.reply);
    const std::size_t before = out_.text().size();
    EXPECT_EQ(grant_run(gc::List{}), kDone);
    EXPECT_EQ(out_.text().substr(before), c.out + note);
  }
}

TEST_F(Grants, RevokeKeepsEachTypedValueOneSegment) {
  // The "@" and "." stay as they are in the path, while "/" and "?" below are percent-encoded.
  api_.ok("DELETE", "/v0/owner/grants/codex.me@n.test/bob.b@n.test", "{}");
  EXPECT_EQ(grant_run(gc::Revoke{"codex.me@n.test", "bob.b@n.test"}), kDone);
  EXPECT_EQ(out_.text(), "已撤销：bob.b@n.test 不能再联系 codex.me@n.test。\n");

  // A slash typed into the agent would otherwise reach another endpoint.
  api_.script("DELETE", "/v0/owner/grants/a%2F..%2Fx/b%3Fq",
              {error_reply(404, "not_found", "gone")});
  EXPECT_THAT(grant_run(gc::Revoke{"a/../x", "b?q"}), testing::Not(kDone));
  EXPECT_EQ(api_.lines().back(), "DELETE /v0/owner/grants/a%2F..%2Fx/b%3Fq");
  EXPECT_EQ(grant_run(gc::Revoke{"", "b"}), fails("“”不能用在请求路径里"));
}

TEST(GrantCommand, ParsesTheWakeLimit) {
  args::Matches m;
  m.name = "set";
  m.values["agent"] = args::Value{args::Source::kCommandLine, {"a"}};
  m.values["peer"] = args::Value{args::Source::kCommandLine, {"p"}};
  m.values["level"] = args::Value{args::Source::kCommandLine, {"L1"}};
  auto plain_set = grant_command_of(m);
  ASSERT_TRUE(plain_set.has_value());
  EXPECT_FALSE(std::get<gc::Set>(*plain_set).wakes_per_hour.has_value());
  // 4294967295 is 2^32 - 1, the largest 32-bit unsigned value, and must come through unchanged.
  // With the key absent, the field above stays empty instead of becoming 0.
  m.values["wakes_per_hour"] = args::Value{args::Source::kCommandLine, {"4294967295"}};
  auto set = grant_command_of(m);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(std::get<gc::Set>(*set).wakes_per_hour, 4294967295u);
}

}  // namespace
}  // namespace parlox::owner
