// The reading tools against a real mailbox: waiting (its limits, its scope, waking on what
// arrives), the inbox with notices and hints, a thread's history and the list of threads.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "client/tools/tools_fixture.hpp"

namespace parlox_client::tools {
namespace {

namespace json = parlox_proto::json;
using json::Value;
using testing_support::j;
using testing_support::ToolsFixture;

// These tests call the tools by name with JSON arguments and check the JSON or ToolError that
// comes back. Messages are put in through receive() and notices through direct SQL; message ids
// and unread counts then tell reads that consume from reads that do not. The helper ids() reduces
// a result to its message ids in order. Steps within a test depend on their order, since a wait or
// inbox call changes what the next call finds.
class ReadingToolsTest : public ToolsFixture {
 protected:
  // Gives an empty list when the result has no messages key; a message that is present must carry
  // a text id.
  std::vector<std::string> ids(const Value& result) {
    std::vector<std::string> out;
    const Value* messages = result.get("messages");
    // The conditional gives a temporary array in either case, which the range-for keeps alive for
    // the whole loop.
    for (const Value& m : messages != nullptr ? *messages->if_array() : json::Array{}) {
      out.push_back(*m.get("id")->if_string());
    }
    return out;
  }
};

TEST_F(ReadingToolsTest, WaitChecksItsTimeAndTimesOutWithNothingUnread) {
  struct Case {
    const char* name;
    const char* arguments;
    bool valid;
  };
  // Null counts as absent, and a value above the cap is accepted and shortened, while a number
  // sent as text is refused.
  const Case cases[] = {
      {"zero", R"({"timeout_s":0})", true},        {"absent", R"({})", true},
      {"null", R"({"timeout_s":null})", true},     {"above the cap", R"({"timeout_s":120})", true},
      {"fraction", R"({"timeout_s":3.5})", false}, {"negative", R"({"timeout_s":-1})", false},
      {"text", R"({"timeout_s":"5"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto began = std::chrono::steady_clock::now();
    const Outcome out = call("parlox_wait", j(c.arguments));
    if (!c.valid) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error(),
                ToolError("invalid_arguments", "timeout_s must be a non-negative integer"));
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out->get("status"), Value("timeout"));
    // One "second" is 20 ms here: 120 is cut to 50 of them.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  }
}

TEST_F(ReadingToolsTest, WaitWakesOnlyForItsScopeAndConsumesWhatItReturns) {
  auto waiting = start("parlox_wait", j(R"({"thread":"thr_a","timeout_s":50})"));
  receive(
      envelope("msg_other", "text", R"({"parts":[{"kind":"text","text":"elsewhere"}]})", "thr_b"),
      1);
  // 150 ms is well inside the limit of 50 times 20 ms, one second, so a future that is not ready
  // means the wait passed over the message in thr_b.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
  receive(envelope("msg_mine", "text", R"({"parts":[{"kind":"text","text":"here"}]})", "thr_a"), 2);
  const Outcome out = waiting.get();
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out->get("status"), Value("messages"));
  EXPECT_THAT(ids(*out), testing::ElementsAre("msg_mine"));
  EXPECT_EQ(*out->get("notice"), Value(kPeerNotice));
  // The one still unread is msg_other; msg_mine was consumed by the wait that returned it.
  EXPECT_EQ(*out->get("unread")->get("count"), Value(1));

  // The other thread's message is still unread for the inbox, and only once.
  const Outcome inbox = call("parlox_inbox", j("{}"));
  ASSERT_TRUE(inbox.has_value());
  EXPECT_THAT(ids(*inbox), testing::ElementsAre("msg_other"));
  const Outcome again = call("parlox_inbox", j("{}"));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(ids(*again).empty());
}

TEST_F(ReadingToolsTest, InboxTakesFiftyWithNoticesAndHintsOnce) {
  for (int i = 0; i < 60; ++i) {
    receive(
        envelope(fmt::format("msg_{:02}", i), "text", R"({"parts":[{"kind":"text","text":"x"}]})"),
        i + 1);
  }
  // The two rejections come after the 60 texts and share one reason, so they fall in the second
  // batch and must give a single hint.
  receive(envelope("msg_r1", "task.update",
                   R"({"task_id":"tsk_1","state":"rejected","reason":"grant_insufficient"})"),
          100);
  receive(envelope("msg_r2", "task.update",
                   R"({"task_id":"tsk_2","state":"rejected","reason":"grant_insufficient"})"),
          101);
  // One detail is JSON and the other is not; the second must come back as null instead of failing
  // the call.
  sql("INSERT INTO notices (agent, seq, kind, peer, detail, at) VALUES "
      "('alpha.owner@node.test', 1, 'follow_up', 'p', '{\"verdict\":\"done\"}', 0),"
      "('alpha.owner@node.test', 2, 'other', 'q', 'not json', 0)");

  const Outcome first = call("parlox_inbox", j("{}"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(ids(*first).size(), 50u);
  EXPECT_EQ(ids(*first).front(), "msg_00");
  EXPECT_EQ(local::compact(*first->get("node_notices")),
            R"([{"detail":{"verdict":"done"},"kind":"follow_up","peer":"p"},)"
            R"({"detail":null,"kind":"other","peer":"q"}])");
  EXPECT_EQ(first->get("hints"), nullptr);
  // 62 messages less the 50 taken leave 12: ten texts and the two rejections.
  EXPECT_EQ(*first->get("unread")->get("count"), Value(12));
  EXPECT_EQ(first->get("unread")->get("follow_up_reports"), nullptr);

  const Outcome second = call("parlox_inbox", j("{}"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(ids(*second).size(), 12u);
  // The first call consumed the notices, so the second gives an empty list but still has the key.
  EXPECT_EQ(local::compact(*second->get("node_notices")), "[]");
  ASSERT_NE(second->get("hints"), nullptr);
  ASSERT_EQ(second->get("hints")->if_array()->size(), 1u);
  EXPECT_TRUE(
      second->get("hints")->if_array()->front().if_string()->starts_with("grant_insufficient："));
}

TEST_F(ReadingToolsTest, ReadThreadChecksItsLimitAndLeavesMessagesUnread) {
  for (int i = 0; i < 25; ++i) {
    receive(
        envelope(fmt::format("msg_{:02}", i), "text", R"({"parts":[{"kind":"text","text":"x"}]})"),
        i + 1);
  }
  // The bad limits are one step outside each end of 1 to 200, a fraction, and a number given as
  // text.
  for (const char* bad :
       {R"({"thread":"thr_1","limit":0})", R"({"thread":"thr_1","limit":201})",
        R"({"thread":"thr_1","limit":2.5})", R"({"thread":"thr_1","limit":"3"})"}) {
    SCOPED_TRACE(bad);
    const Outcome out = call("parlox_read_thread", j(bad));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), ToolError("invalid_arguments", "limit must be between 1 and 200"));
  }
  const Outcome missing = call("parlox_read_thread", j("{}"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ToolError("invalid_arguments", "thread is required"));

  const Outcome out = call("parlox_read_thread", j(R"({"thread":"thr_1"})"));
  ASSERT_TRUE(out.has_value());
  const auto got = ids(*out);
  ASSERT_EQ(got.size(), 20u);
  // Without a limit, the newest 20 of 25 come back oldest first, so msg_00 to msg_04 are left out.
  EXPECT_EQ(got.front(), "msg_05");
  EXPECT_EQ(got.back(), "msg_24");
  // All 25 still count as unread, because reading history consumes nothing.
  EXPECT_EQ(*out->get("unread")->get("count"), Value(25));
  // An unknown thread is an empty history, not an error.
  const Outcome unknown = call("parlox_read_thread", j(R"({"thread":"thr_none"})"));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(ids(*unknown).empty());
}

TEST_F(ReadingToolsTest, ListThreadsByPeer) {
  // The thread's title is expected to come from the title in this task's body.
  receive(envelope("msg_1", "task", R"({"title":"Build it","parts":[],"required_level":"L1"})",
                   "thr_x"),
          1);
  const Outcome all = call("parlox_list_threads", j("{}"));
  ASSERT_TRUE(all.has_value());
  const Value& threads = *all->get("threads");
  ASSERT_EQ(threads.if_array()->size(), 1u);
  const Value& t = threads.if_array()->front();
  EXPECT_EQ(*t.get("thread"), Value("thr_x"));
  EXPECT_EQ(*t.get("peer"), Value(testing_support::kPeer));
  EXPECT_EQ(*t.get("title"), Value("Build it"));
  EXPECT_EQ(*t.get("unread"), Value(1));
  EXPECT_NE(t.get("last_activity_at")->if_string(), nullptr);
  // A peer with no threads gives an empty list, not an error.
  const Outcome none = call("parlox_list_threads", j(R"({"peer":"zed.x@node.test"})"));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(local::compact(*none->get("threads")), "[]");
}

}  // namespace
}  // namespace parlox_client::tools
