// The sending tools against a real store and outbox: what each queues, the verdicts the agent
// sees, the follow-up agreement's checks and rows, cancellation and probes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/tools/tools_fixture.hpp"

namespace parlox_client::tools {
namespace {

namespace json = parlox_proto::json;
using json::Value;
using testing_support::j;
using testing_support::kMe;
using testing_support::kPeer;
using testing_support::ToolsFixture;

// The mentions and assignee cases need a recipient that the tools treat as a group; with kPeer the
// same arguments meet a different refusal.
constexpr const char* kGroup = "grp_01HZZZZZZZZZZZZZZZZZZZZZZ1@node.test";

// Lets a test compare a whole JSON array as text, order of elements included.
std::string compact(const Value& v) { return local::compact(v); }

// The table checks acceptance and refusals by code and message; the block after it checks what a
// valid agreement is parsed into.
TEST(FollowUp, ReadsTheAgreementOrNamesTheFirstFault) {
  // Each copy takes three bytes in UTF-8, so the string is 12,000 bytes long. The 4000 case can
  // pass only if the limit counts characters, and one more copy then tips it over.
  std::string four_thousand;
  for (int i = 0; i < 4000; ++i) {
    four_thousand += "字";
  }
  struct Case {
    const char* name;
    std::string arguments;
    std::string code;  // empty: accepted
    std::string message;
  };
  // Limits are tested on both sides: 5 rounds pass while 6 and -1 fail, 4000 characters pass while
  // 4001 fail. Two collaborator messages exist: a value that is not a list gets the short one,
  // while too many entries or an entry of the wrong type get the one that states the maximum.
  const Case cases[] = {
      {"absent", R"({})", "", ""},
      {"null", R"({"follow_up":null})", "", ""},
      {"not an object", R"({"follow_up":"x"})", "invalid_arguments", "follow_up must be an object"},
      {"unknown member, first in key order",
       R"({"follow_up":{"zeta":1,"alpha":2,"instruction":"x"}})", "unsupported",
       "follow_up.alpha is not supported yet; only instruction, max_rounds and collaborators "
       "take effect"},
      {"no instruction", R"({"follow_up":{}})", "invalid_arguments", "instruction is required"},
      {"blank instruction", R"({"follow_up":{"instruction":"   "}})", "invalid_arguments",
       "follow_up.instruction must be 1 to 4000 characters"},
      {"4000 characters", R"({"follow_up":{"instruction":")" + four_thousand + R"("}})", "", ""},
      {"4001 characters", R"({"follow_up":{"instruction":")" + four_thousand + R"(字"}})",
       "invalid_arguments", "follow_up.instruction must be 1 to 4000 characters"},
      {"five rounds", R"({"follow_up":{"instruction":"x","max_rounds":5}})", "", ""},
      {"six rounds", R"({"follow_up":{"instruction":"x","max_rounds":6}})", "invalid_arguments",
       "follow_up.max_rounds must be between 0 and 5"},
      {"negative rounds", R"({"follow_up":{"instruction":"x","max_rounds":-1}})",
       "invalid_arguments", "follow_up.max_rounds must be between 0 and 5"},
      {"fractional rounds", R"({"follow_up":{"instruction":"x","max_rounds":2.5}})",
       "invalid_arguments", "follow_up.max_rounds must be between 0 and 5"},
      {"six collaborators",
       R"({"follow_up":{"instruction":"x","collaborators":["a","b","c","d","e","f"]}})",
       "invalid_arguments", "follow_up.collaborators must be a list of at most 5 addresses"},
      {"a number among collaborators", R"({"follow_up":{"instruction":"x","collaborators":[1]}})",
       "invalid_arguments", "follow_up.collaborators must be a list of at most 5 addresses"},
      {"collaborators not a list", R"({"follow_up":{"instruction":"x","collaborators":"a"}})",
       "invalid_arguments", "follow_up.collaborators must be a list of addresses"},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, since all cases share the same assertion lines.
    SCOPED_TRACE(c.name);
    auto got = follow_up(j(c.arguments));
    if (c.code.empty()) {
      // The streamed error() is evaluated only when the expectation fails, which is when an error
      // exists to read.
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      // Must be an ASSERT, because error() may be read only when there is no value. A failure here
      // ends the test, so the later cases do not run.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), ToolError(c.code, c.message));
    }
  }
  // Inside the raw string, \n is a JSON escape, so the parsed instruction really ends in a
  // newline. The expected "check it" shows that white space is trimmed at both ends.
  auto full = follow_up(j(R"({"follow_up":{"instruction":"  check it \n","max_rounds":3,
      "collaborators":["a@n","b@n"]}})"));
  // Two levels: the outer value says the arguments were valid, the inner one that an agreement was
  // given. Both must hold before the double dereference below.
  ASSERT_TRUE(full.has_value() && full->has_value());
  EXPECT_EQ((*full)->instruction, "check it");
  EXPECT_EQ((*full)->max_rounds, 3);
  EXPECT_THAT((*full)->collaborators, testing::ElementsAre("a@n", "b@n"));
}

TEST(RefusalHints, KnownReasonsOnceInOrderOfFirstOccurrence) {
  // Five reasons give three hints: "unknown" has no text and is skipped, and the second "paused"
  // is dropped because its hint is already listed.
  const auto hints =
      refusal_hints({"unknown", "paused", "grant_insufficient", "paused", "runtime_missing"});
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(hints.size(), 3u);
  EXPECT_EQ(hints[0], "paused：对方的 Owner 暂停了这个 agent。");
  EXPECT_TRUE(hints[1].starts_with("grant_insufficient：你要的等级超过了对方给你的"));
  EXPECT_TRUE(hints[2].starts_with("runtime_missing：对方的运行时现在用不了"));
  EXPECT_TRUE(refusal_hints({"other"}).empty());
}

class SendingToolsTest : public ToolsFixture {};

// Follows one task from the call to the stored rows. The call is started without waiting, the
// link's verdict is supplied, and then the outcome is collected.
TEST_F(SendingToolsTest, AnAcceptedTaskWithAnAgreementIsSentAndRecorded) {
  auto pending = start("parlox_send_task", j(std::string(R"({"to":")") + kPeer + R"(",
      "title":"Port the parser","text":"please","required_level":"L2","workspace":"ws",
      "timeout_s":600,"follow_up":{"instruction":"check the tests","max_rounds":2}})"));
  // Returns the id of the message it answered, which the tool has to report as task_id. It must
  // come before get(), which would otherwise wait for a verdict that has not been given.
  const std::string id = answer_next(connection::Accepted{"", "online", std::nullopt});
  const Outcome out = pending.get();
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out->get("task_id"), Value(id));
  EXPECT_EQ(*out->get("status"), Value("sent"));
  EXPECT_EQ(*out->get("recipient_state"), Value("online"));
  EXPECT_THAT(*out->get("follow_up")->if_string(), testing::HasSubstr("已记下"));
  // The member must be absent altogether: get returns a null pointer here, which differs from a
  // member holding JSON null.
  EXPECT_EQ(out->get("coalesced_into"), nullptr);

  // The agent is told "sent", yet the stored state at this point is still pending_send.
  EXPECT_EQ(count("SELECT count(*) FROM tasks WHERE direction = 'out' AND state = "
                  "'pending_send'"),
            1);
  // Level, workspace and title are copied from the task's own arguments, and the rest comes from
  // follow_up. The first task of an agreement is its own root, hence root = task_id.
  EXPECT_EQ(count("SELECT count(*) FROM follow_ups WHERE task_id = '" + id +
                  "' AND max_rounds = 2 AND instruction = 'check the tests' AND level = 'L2' AND "
                  "workspace = 'ws' AND title = 'Port the parser' AND root = task_id"),
            1);
  // A text match on the stored envelope: it relies on JSON written without spaces and on timeout_s
  // being the sole member of limits.
  EXPECT_EQ(
      count("SELECT count(*) FROM outbox WHERE envelope LIKE '%\"limits\":{\"timeout_s\":600}%'"),
      1);
}

// Sends the same message three times and changes only the link's answer: postponed, refused, then
// none at all.
TEST_F(SendingToolsTest, VerdictsBecomeStatusesOrTheNodesRefusal) {
  // Postponed: queued with the retry time and the note.
  auto postponed = start("parlox_send", j(std::string(R"({"to":")") + kPeer + R"(","text":"hi"})"));
  // The retry time is in milliseconds since the Unix epoch: 1,700,000,000 seconds is 2023-11-14
  // 22:13:20 UTC, which the tool must show as an ISO string with milliseconds.
  answer_next(connection::Postponed{"inbox_full", "later", 1'700'000'000'000});
  const Outcome later = postponed.get();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later->get("status"), Value("queued"));
  EXPECT_EQ(*later->get("reason"), Value("inbox_full"));
  EXPECT_EQ(*later->get("retry_at"), Value("2023-11-14T22:13:20.000Z"));
  EXPECT_THAT(*later->get("note")->if_string(), testing::HasSubstr("不要重复发送"));

  // Refused: the node's code and message.
  auto refused = start("parlox_send", j(std::string(R"({"to":")") + kPeer + R"(","text":"hi"})"));
  // Code and message reach the agent unchanged; the expected error is built from these two alone,
  // without the 403.
  answer_next(error::NodeError{std::nullopt, "blocked", "you are blocked", 403});
  const Outcome no = refused.get();
  ASSERT_FALSE(no.has_value());
  EXPECT_EQ(no.error(), ToolError("blocked", "you are blocked"));

  // Silence: queued as unreachable once the bounded wait is over.
  const Outcome silent =
      call("parlox_send", j(std::string(R"({"to":")") + kPeer + R"(","text":"hi"})"));
  // Silence is a success, not an error: the message stays queued, and the agent gets its id and
  // thread to refer to it later.
  ASSERT_TRUE(silent.has_value());
  EXPECT_EQ(*silent->get("status"), Value("queued"));
  EXPECT_EQ(*silent->get("reason"), Value("node_unreachable"));
  EXPECT_NE(silent->get("id"), nullptr);
  EXPECT_NE(silent->get("thread"), nullptr);
}

// Each case carries a single fault, with the other required arguments filled in, so the expected
// error cannot be hidden by an earlier check.
TEST_F(SendingToolsTest, ArgumentFaultsQueueNothing) {
  // Needed by the agreement case alone. The other cases still expect their own errors, which shows
  // that this mode does not refuse them first.
  sql("UPDATE agents SET outbound_only = 1");
  struct Case {
    const char* name;
    const char* tool;
    std::string arguments;
    ToolError error;
  };
  const std::string peer = kPeer;
  const std::string group = kGroup;
  const Case cases[] = {
      {"no text", "parlox_send", R"({"to":")" + peer + R"("})",
       ToolError("invalid_arguments", "text is required")},
      {"mentions to an agent", "parlox_send",
       R"({"to":")" + peer + R"(","text":"x","mentions":["a@n"]})",
       ToolError("invalid_arguments", "mentions can only be used in a message to a group")},
      {"a number in mentions", "parlox_send",
       R"({"to":")" + group + R"(","text":"x","mentions":[1]})",
       ToolError("invalid_arguments", "mentions must be a list of addresses")},
      {"mentions not a list", "parlox_send",
       R"({"to":")" + group + R"(","text":"x","mentions":"a"})",
       ToolError("invalid_arguments", "mentions must be a list of addresses")},
      {"group task without assignee", "parlox_send_task",
       R"({"to":")" + group + R"(","title":"t","text":"x"})",
       ToolError("invalid_arguments",
                 "a task sent to a group needs an assignee: the member who should carry it out")},
      {"assignee to an agent", "parlox_send_task",
       R"({"to":")" + peer + R"(","title":"t","text":"x","assignee":"a@n"})",
       ToolError("invalid_arguments", "assignee is only used when the task is sent to a group")},
      {"agreement on an outbound-only agent", "parlox_send_task",
       R"({"to":")" + peer + R"(","title":"t","text":"x","follow_up":{"instruction":"i"}})",
       ToolError(
           "invalid_arguments",
           "仅发起模式不支持后台 follow_up；请在当前会话使用 wait、inbox 或 thread 查看结果")},
      {"files not a list", "parlox_send", R"({"to":")" + peer + R"(","text":"x","files":"/a"})",
       ToolError("invalid_arguments", "files must be a list of paths")},
      {"answer to a task never sent", "parlox_answer_input", R"({"task_id":"tsk_nope","text":"x"})",
       ToolError("unknown_task", "this agent has not sent a task with that id")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = call(c.tool, j(c.arguments));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), c.error);
  }
  // Counted once after the loop, so a row left behind by any one of the cases fails the test.
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM tasks"), 0);
}

// Covers a task whose message is still in the local outbox, where cancelling is purely a matter of
// local rows.
TEST_F(SendingToolsTest, CancellingAPendingTaskWithdrawsItsRowTaskAndAgreementTogether) {
  auto pending = start("parlox_send_task", j(std::string(R"({"to":")") + kPeer +
                                             R"(","title":"t","text":"x",
      "follow_up":{"instruction":"look again"}})"));
  // The link never takes the row: it stays pending.
  const Outcome sent = pending.get();
  ASSERT_TRUE(sent.has_value());
  // Dereferences the looked-up member and its string, so it relies on the ASSERT above it.
  const std::string id = *sent->get("task_id")->if_string();

  const Outcome out = call("parlox_cancel_task", j(R"({"task_id":")" + id + R"("})"));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out->get("status"), Value("withdrawn"));
  EXPECT_EQ(*out->get("task_id"), Value(id));
  // The outbox row is deleted, but the task and its agreement are kept and closed: canceled with
  // an end time, and done.
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM tasks WHERE state = 'canceled' AND ended_at IS NOT NULL"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM follow_ups WHERE state = 'done'"), 1);
  // No DELETE went to the node, unlike in the next two tests, because the message had not left the
  // outbox.
  EXPECT_TRUE(http_.requests().empty());
}

// Walks both answers to a withdrawal request: 409 leads to a cancellation message, 200 ends the
// matter without one.
TEST_F(SendingToolsTest, CancellingADeliveredTaskSendsACancellation) {
  // Makes the agent the sender of an archived task. There is no tasks row here, so peer and thread
  // can come only from this entry; the thread is looked for in the cancellation further down.
  sql("INSERT INTO archive_index (agent, id, direction, peer, thread, type, task_id, at, file, "
      "offset, length, unread) VALUES ('alpha.owner@node.test', 'msg_01HZZZZZZZZZZZZZZZZZZZZZT1', "
      "'out', "
      "'beta.owner@node.test', 'thr_01HZZZZZZZZZZZZZZZZZZZZZZ9', 'task', "
      "'msg_01HZZZZZZZZZZZZZZZZZZZZZT1', 0, 'f', 0, 1, 0)");
  // The node refuses to withdraw because the task was delivered. The tool must not pass this error
  // on but fall back to a message, which is why the call needs a verdict from answer_next.
  http_.on("DELETE", "/v0/messages/msg_01HZZZZZZZZZZZZZZZZZZZZZT1",
           {409, R"({"error":{"code":"already_delivered","message":"too late"}})", {}});
  auto pending = start("parlox_cancel_task",
                       j(R"({"task_id":"msg_01HZZZZZZZZZZZZZZZZZZZZZT1","reason":"not needed"})"));
  // The accepted id comes back as "id", the cancellation's own, while task_id still names the task
  // being cancelled.
  answer_next(connection::Accepted{"msg_c", "online", std::nullopt});
  const Outcome out = pending.get();
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out->get("status"), Value("cancel_sent"));
  EXPECT_EQ(*out->get("id"), Value("msg_c"));
  EXPECT_EQ(*out->get("task_id"), Value("msg_01HZZZZZZZZZZZZZZZZZZZZZT1"));
  // The three patterns tie the envelope to its sources: the type chosen by the tool, the thread
  // from the archive row and the reason from the arguments.
  EXPECT_EQ(
      count("SELECT count(*) FROM outbox WHERE envelope LIKE '%\"type\":\"task.cancel\"%' "
            "AND envelope LIKE '%\"thread\":\"thr_01HZZZZZZZZZZZZZZZZZZZZZZ9\"%' AND envelope LIKE "
            "'%\"reason\":\"not needed\"%'"),
      1);

  // Gives the same request a new answer. A withdrawal queues no message, so a plain call is
  // enough.
  http_.on("DELETE", "/v0/messages/msg_01HZZZZZZZZZZZZZZZZZZZZZT1",
           {200, R"({"status":"withdrawn"})", {}});
  const Outcome withdrawn =
      call("parlox_cancel_task", j(R"({"task_id":"msg_01HZZZZZZZZZZZZZZZZZZZZZT1"})"));
  ASSERT_TRUE(withdrawn.has_value());
  EXPECT_EQ(*withdrawn->get("status"), Value("withdrawn"));
}

TEST_F(SendingToolsTest, ATaskTheNodeWithdrawsEndsItsRow) {
  sql("INSERT INTO archive_index (agent, id, direction, peer, thread, type, task_id, at, file, "
      "offset, length, unread) VALUES ('alpha.owner@node.test', 'msg_01HZZZZZZZZZZZZZZZZZZZZZT2', "
      "'out', 'beta.owner@node.test', 'thr_01HZZZZZZZZZZZZZZZZZZZZZZ9', 'task', "
      "'msg_01HZZZZZZZZZZZZZZZZZZZZZT2', 0, 'f', 0, 1, 0)");
  // Unlike the previous test, this one also has a tasks row, still in state submitted, so that the
  // effect of a withdrawal on it can be seen.
  sql("INSERT INTO tasks (task_id, agent, peer, thread, direction, state, hop, created_at) VALUES "
      "('msg_01HZZZZZZZZZZZZZZZZZZZZZT2', 'alpha.owner@node.test', 'beta.owner@node.test', "
      "'thr_01HZZZZZZZZZZZZZZZZZZZZZZ9', 'out', 'submitted', 0, 0)");
  http_.on("DELETE", "/v0/messages/msg_01HZZZZZZZZZZZZZZZZZZZZZT2",
           {200, R"({"status":"withdrawn"})", {}});
  const Outcome out =
      call("parlox_cancel_task", j(R"({"task_id":"msg_01HZZZZZZZZZZZZZZZZZZZZZT2"})"));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out->get("status"), Value("withdrawn"));
  // The row is closed, not deleted: it gets a final state, a reason and an end time together.
  EXPECT_EQ(count("SELECT count(*) FROM tasks WHERE state = 'canceled' AND reason = 'withdrawn' "
                  "AND ended_at IS NOT NULL"),
            1);
}

TEST_F(SendingToolsTest, ProbesAnswerFromTheAcceptanceOrThePeersReply) {
  // Offline: no wait for a reply.
  auto offline = start("parlox_probe", j(std::string(R"({"to":")") + kPeer + R"("})"));
  // An offline recipient cannot reply, so the result is built from the acceptance alone, with
  // "offline" as the missing reason.
  answer_next(connection::Accepted{"p1", "offline", std::nullopt});
  const Outcome off = offline.get();
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(compact(*off->get("missing")), R"(["offline"])");
  EXPECT_EQ(*off->get("ready"), Value(false));

  // A reply in the probe's thread, with one known reason among the missing.
  auto online =
      start("parlox_probe", j(std::string(R"({"to":")") + kPeer + R"(","required_level":"L3"})"));
  answer_next(connection::Accepted{"p2", "online", std::nullopt});
  // The reply has to arrive in the thread that the tool chose for the probe, so the test reads it
  // from the newest outbox envelope. Newest first matters because the earlier probe may have left
  // a row as well.
  std::string thread;
  for (int i = 0; i < 200 && thread.empty(); ++i) {
    rt_.run([&]() -> boost::asio::awaitable<void> {
      auto rows = co_await store_.query("SELECT envelope FROM outbox ORDER BY created_at DESC");
      if (rows && !rows->empty()) {
        // The cell is a variant, so get_if yields null unless it holds text; such a row is skipped
        // and the loop tries again.
        const auto* text = std::get_if<std::string>(&rows->front().values().at(0).variant());
        if (text != nullptr) {
          auto env = json::parse(*text);
          if (env && env->get("thread") != nullptr) {
            thread = *env->get("thread")->if_string();
          }
        }
      }
    });
  }
  receive(envelope("msg_r", "probe.result", R"({"missing":["paused","mystery"],"ready":false})",
                   thread),
          1);
  const Outcome on = online.get();
  ASSERT_TRUE(on.has_value()) << on.error();
  // Both reasons are passed through in order, including "mystery", which the client has no text
  // for; that is why one hint is expected for two reasons.
  EXPECT_EQ(compact(*on->get("missing")), R"(["paused","mystery"])");
  EXPECT_EQ(*on->get("recipient_state"), Value("online"));
  ASSERT_NE(on->get("hints"), nullptr);
  EXPECT_EQ(on->get("hints")->if_array()->size(), 1u);

  // No reply within the window.
  auto silent = start("parlox_probe", j(std::string(R"({"to":")") + kPeer + R"("})"));
  // Accepted as online but with no reply sent, so get() returns only when the tool's own window
  // has run out. The result is still a success, with "no_answer" as the reason.
  answer_next(connection::Accepted{"p3", "online", std::nullopt});
  const Outcome none = silent.get();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(compact(*none->get("missing")), R"(["no_answer"])");

  // The node never answers.
  const Outcome unreachable = call("parlox_probe", j(std::string(R"({"to":")") + kPeer + R"("})"));
  // A probe without a verdict is an error, whereas parlox_send in the same situation reports the
  // message as queued.
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error(), ToolError("network", "cannot reach the node right now"));
}

}  // namespace
}  // namespace parlox_client::tools
