// Finishing a run: the row, the session, the day's usage and exactly one queued reply in one
// transaction; all or nothing; the envelope fallback; and a late outcome for a row that has
// already ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/tasks/task_manager.hpp"
#include "testkit/engine_home.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_client::tasks {
namespace {

namespace json = parlox_proto::json;
using parlox_testkit::EngineHome;
using parlox_testkit::HasError;
using parlox_testkit::IsOk;
using parlox_testkit::kEngineAgent;
using parlox_testkit::kEnginePeer;
using parlox_testkit::kEngineStart;
using parlox_testkit::PeerMessage;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr const char* kTaskId = "msg_01HZZZZZZZZZZZZZZZZZZZZZZ1";
constexpr const char* kThread = "thr_01HZZZZZZZZZZZZZZZZZZZZZZ1";
// Differs from the peer's address, so a test can tell whether a row or reply was made out to the
// group or to the member who wrote.
constexpr const char* kGroup = "grp_01ARZ3NDEKTSV4RRFFQ69G5FAV@node.test";
constexpr const char* kDay = "2026-03-04";
// Must match kFallbackText in finish.cpp character for character. That constant sits in an unnamed
// namespace and cannot be used from here, so a change of wording has to be made in both places.
constexpr const char* kFallback =
    "结果无法编码为协议消息（可能超过大小上限），没有发出；原始输出保留在本机任务目录中。";

// Dereferences the result unchecked, so it is meant for text that is known to be valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

// No link runs in this fixture. What finish queues therefore stays in the outbox table, where the
// tests can count and read it.
class FinishTest : public testing::Test {
 protected:
  // A received row in `state` for the envelope of a task (or a text) from the peer.
  TaskRow put_row(const std::string& state, const std::string& kind = "task",
                  const std::optional<std::string>& group = std::nullopt,
                  std::string_view task_extra = "") {
    // `task_extra` is spliced in behind the "parts" member of a task body, so it has to begin with
    // a comma, as in `,"deadline":"..."`. For a text it is ignored.
    const bool text = kind == "text";
    const std::string envelope = home_.envelope_text(
        PeerMessage(
            text ? "text" : "task",
            parse(
                text
                    ? std::string(R"({"parts":[{"kind":"text","text":"hi"}]})")
                    : R"({"title":"t","required_level":"L2","parts":[{"kind":"text","text":"go"}])" +
                          std::string(task_extra) + "}"))
            .recipient(group.value_or(kEngineAgent))
            .with_id(kTaskId)
            .in_thread(kThread)
            .at_hop(4));
    // The row repeats the envelope's hop of 4, from which the reply's hop is worked out. The id is
    // fixed, so a test that needs a second fresh row deletes the first one before calling this
    // again.
    home_.execute(
        "INSERT INTO tasks (task_id, agent, peer, thread, direction, state, envelope, hop, kind, "
        "group_addr, created_at) VALUES (?, ?, ?, ?, 'in', ?, ?, 4, ?, ?, 1)",
        {kTaskId, kEngineAgent, kEnginePeer, kThread, state, envelope, kind, group});
    // Read back from the table rather than built by hand, so that finish gets the row as the
    // engine itself would load it.
    return *home_.row(kTaskId);
  }

  // Runs the coroutine to its end and hands out its result. With `once` it calls finish_once,
  // which makes a single attempt and has no fallback for a reply that cannot be sent.
  std::expected<void, error::Error> finish(const TaskRow& row, const Outcome& outcome,
                                           bool once = false) {
    std::expected<void, error::Error> out;
    home_.run([&]() -> boost::asio::awaitable<void> {
      out = once ? co_await home_.engine().finish_once(row, outcome)
                 : co_await home_.engine().finish(row, outcome);
    });
    return out;
  }

  // The queued messages as stored (unsigned envelope objects), oldest first.
  std::vector<json::Value> queued() {
    std::vector<json::Value> out;
    for (const auto& row : home_.rows("SELECT envelope FROM outbox ORDER BY created_at, id")) {
      out.push_back(parse(row.at(0)));
    }
    return out;
  }

  // A snapshot for before-and-after comparisons. SELECT * takes in every column, so a change to a
  // column that no test names is noticed too. A table that finish starts writing to should be
  // added to the list.
  std::vector<std::vector<std::string>> everything() {
    auto all = home_.rows("SELECT * FROM tasks");
    for (const char* table : {"sessions", "usage_daily", "outbox", "archive_index", "notices"}) {
      auto more = home_.rows(std::string("SELECT * FROM ") + table);
      all.insert(all.end(), more.begin(), more.end());
    }
    return all;
  }

  // Takes the wake signal as well as testing for it: after a true, the next call gives false
  // unless the outbox was woken again. ALateOutcomeForAnEndedRowChangesNothing relies on this to
  // clear the signal of its first finish.
  bool outbox_woken() { return home_.engine().outbox.inner()->wake.try_acquire(); }

  // The session id makes finish write a sessions row and work out the run directory. `usage` goes
  // to the task row and the reply, while `tokens`, `millis` and `woke` feed usage_daily; neither
  // set is derived from the other, so a test that changes one leaves the other as it is.
  static Outcome completed(std::string text) {
    Outcome out;
    out.text = std::move(text);
    out.runtime_session_id = "sess-1";
    out.usage = parse(R"({"runtime":"codex","turns":1,"duration_ms":5,"input_tokens":10})");
    out.tokens = 10;
    out.millis = 5;
    out.woke = true;
    return out;
  }

  EngineHome home_;
};

// Gives a string for whatever it finds: the text itself, "<absent>" for a missing key, or the
// number of the kind in angle brackets. A wrong reply thus fails with a readable value instead of
// a null dereference.
std::string member(const json::Value& value, std::string_view key) {
  const json::Value* found = value.get(key);
  if (found == nullptr) {
    return "<absent>";
  }
  if (const std::string* text = found->if_string()) {
    return *text;
  }
  return "<" + std::to_string(static_cast<int>(found->kind())) + ">";
}

TEST_F(FinishTest, WritesRowSessionUsageAndOneReplyTogether) {
  const TaskRow row = put_row("working");
  // Moves the clock away from its start, so that ended_at and last_used_at show the time of
  // finishing and not that of the set-up.
  home_.clock().advance(1'000);
  ASSERT_THAT(finish(row, completed("done")), IsOk());
  const std::string at = std::to_string(kEngineStart + 1'000);

  // The usage is stored as canonical JSON: completed() names "runtime" first, yet the column has
  // the keys in sorted order. Envelope and input are cleared because an ended task no longer needs
  // them.
  EXPECT_THAT(
      home_.rows("SELECT state, reason, ended_at, usage, envelope, input, "
                 "input_deadline FROM tasks"),
      ElementsAre(ElementsAre("completed", "NULL", at,
                              R"({"duration_ms":5,"input_tokens":10,"runtime":"codex","turns":1})",
                              "NULL", "NULL", "NULL")));
  EXPECT_THAT(
      home_.rows("SELECT peer, thread, role, runtime_session_id, last_used_at, run_dir "
                 "FROM sessions"),
      ElementsAre(ElementsAre(kEnginePeer, kThread, "exec", "sess-1", at,
                              (home_.home() / "scratch" / kEngineAgent / kTaskId).string())));
  EXPECT_THAT(home_.rows("SELECT peer, day, tasks, wakes, tokens, millis FROM usage_daily"),
              ElementsAre(ElementsAre(kEnginePeer, kDay, "1", "1", "10", "5")));
  const auto messages = queued();
  ASSERT_EQ(messages.size(), 1u);
  const json::Value& reply = messages[0];
  EXPECT_EQ(member(reply, "type"), "task.result");
  EXPECT_EQ(member(reply, "to"), kEnginePeer);
  EXPECT_EQ(member(reply, "thread"), kThread);
  EXPECT_EQ(member(reply, "cause"), kTaskId);
  // A task's reply refers to it through "cause" and body.task_id; reply_to is set for text
  // replies.
  EXPECT_EQ(member(reply, "reply_to"), "<absent>");
  // One more than the 4 that put_row stored.
  EXPECT_EQ(*reply.get("hop"), json::Value(5));
  EXPECT_EQ(*reply.get("body"),
            parse(R"({"parts":[{"kind":"text","text":"done"}],"state":"completed",)"
                  R"("task_id":")" +
                  std::string(kTaskId) +
                  R"(","usage":{"duration_ms":5,"input_tokens":10,"runtime":"codex","turns":1}})"));
  EXPECT_TRUE(outbox_woken());
}

// A question leaves the task open. The round adds its wake, tokens and time to the day but 0 to
// `tasks`; the 1 is added when the task ends, so a task with several rounds is counted once.
TEST_F(FinishTest, QuestionsCountWakesAndTheTaskOnceAcrossRounds) {
  TaskRow row = put_row("working");
  Outcome ask = completed("which file?");
  ask.state = "input_required";
  ASSERT_THAT(finish(row, ask), IsOk());
  // The question stays open for 86'400'000 ms, which is 24 hours. The envelope is kept, unlike at
  // the end of a task, since the task still has to go on.
  EXPECT_THAT(home_.rows("SELECT state, question, input_deadline, ended_at, envelope IS NULL "
                         "FROM tasks"),
              ElementsAre(ElementsAre("input_required", "which file?",
                                      std::to_string(kEngineStart + 86'400'000), "NULL", "0")));
  EXPECT_THAT(home_.rows("SELECT tasks, wakes, tokens, millis FROM usage_daily"),
              ElementsAre(ElementsAre("0", "1", "10", "5")));
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(member(queued()[0], "type"), "task.update");
  EXPECT_EQ(*queued()[0].get("body"),
            parse(R"({"parts":[{"kind":"text","text":"which file?"}],"state":"input_required",)"
                  R"("task_id":")" +
                  std::string(kTaskId) + "\"}"));

  // Stands in for the peer's answer putting the task back to work. The row is read again because
  // finish adds the new usage to row.usage; with the old copy the first round would be missing
  // from the total.
  home_.execute("UPDATE tasks SET state = 'working'");
  row = *home_.row(kTaskId);
  Outcome second = completed("");
  second.usage = parse(R"({"runtime":"codex","turns":1,"duration_ms":7,"input_tokens":5,)"
                       R"("output_tokens":2})");
  ASSERT_THAT(finish(row, second), IsOk());
  // Number by number: duration 5 + 7 = 12, input 10 + 5 = 15, turns 1 + 1 = 2. output_tokens
  // occurs in the second round alone and is taken over as 2.
  const auto total = R"({"duration_ms":12,"input_tokens":15,"output_tokens":2,"runtime":"codex",)"
                     R"("turns":2})";
  EXPECT_THAT(home_.rows("SELECT usage FROM tasks"), ElementsAre(ElementsAre(total)));
  // 20 tokens and not 15: `second` still has the tokens = 10 and millis = 5 of completed(), and
  // the daily row adds those fields, not the usage object.
  EXPECT_THAT(home_.rows("SELECT tasks, wakes, tokens, millis FROM usage_daily"),
              ElementsAre(ElementsAre("1", "2", "20", "10")));
  const auto messages = queued();
  ASSERT_EQ(messages.size(), 2u);
  // An empty answer still sends a result, with an empty "parts" list, and its usage is the total
  // of both rounds.
  EXPECT_EQ(*messages[1].get("body"),
            parse(std::string(R"({"parts":[],"state":"completed","task_id":")") + kTaskId +
                  R"(","usage":)" + total + "}"));
}

// The deadline of 06:00 UTC on the clock's first day comes before the 24 hours a question would
// otherwise get. The expected number is that same moment in milliseconds since 1970.
TEST_F(FinishTest, InputDeadlineIsTheTasksOwnWhenEarlier) {
  const TaskRow row =
      put_row("working", "task", std::nullopt, R"(,"deadline":"2026-03-04T06:00:00.000Z")");
  // Makes sure that the envelope with the spliced-in deadline parses, so that a mistake in the
  // test data is not taken for a wrong deadline.
  auto read = parsed(row);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  Outcome ask = completed("?");
  ask.state = "input_required";
  ASSERT_THAT(finish(row, ask), IsOk());
  EXPECT_EQ(home_.scalar("SELECT input_deadline FROM tasks"), 1'772'604'000'000);
}

// Each step of the transaction failing in turn: nothing of the call stays and the outbox is not
// woken.
TEST_F(FinishTest, AFailingStepLeavesNothingBehind) {
  struct Case {
    const char* name;
    const char* kind;
    const char* trigger;
  };
  // In the order of the transaction's steps, so each case fails with more work already done. The
  // outbox insert is tried for both kinds because they compose different replies; marking as read
  // happens for a text alone, after its reply is queued.
  const Case cases[] = {
      {"row update", "task", "BEFORE UPDATE ON tasks"},
      {"session", "task", "BEFORE INSERT ON sessions"},
      {"usage", "task", "BEFORE INSERT ON usage_daily"},
      {"outbox row", "task", "BEFORE INSERT ON outbox"},
      {"text reply", "text", "BEFORE INSERT ON outbox"},
      {"mark read", "text", "BEFORE UPDATE ON archive_index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home_.execute("DELETE FROM tasks");
    const TaskRow row = put_row("working", c.kind);
    // The "mark read" case needs this row: a SQLite trigger fires per affected row, so an UPDATE
    // that matched nothing would not fail. OR REPLACE lets each round put the row back.
    home_.execute(
        "INSERT OR REPLACE INTO archive_index (agent, id, direction, peer, thread, type, at, "
        "file, offset, length, unread) VALUES (?, ?, 'in', ?, ?, 'text', 1, 'f', 0, 1, 1)",
        {kEngineAgent, kTaskId, kEnginePeer, kThread});
    const auto before = everything();
    // RAISE(ABORT) undoes the failing statement but leaves the transaction open. That the earlier
    // steps vanish as well is therefore due to finish rolling back.
    home_.execute(std::string("CREATE TRIGGER injected ") + c.trigger +
                  " BEGIN SELECT RAISE(ABORT, 'injected'); END");
    EXPECT_THAT(finish(row, completed("done")), HasError(testing::_));
    home_.execute("DROP TRIGGER injected");
    EXPECT_EQ(everything(), before);
    // The wake comes after the commit, so a failed call must not leave a signal behind.
    EXPECT_FALSE(outbox_woken());
  }
}

// Sealing the 70'000-byte answer fails as invalid, which rolls back the first attempt. finish then
// records the run again as failed with the fallback text.
TEST_F(FinishTest, AnAnswerTooLargeForAnEnvelopeEndsTheTaskFailed) {
  const TaskRow row = put_row("working");
  Outcome big = completed(std::string(70'000, 'x'));
  ASSERT_THAT(finish(row, big), IsOk());
  EXPECT_THAT(home_.rows("SELECT state, reason FROM tasks"),
              ElementsAre(ElementsAre("failed", "runtime_error")));
  // One task and one wake, although two attempts were made: the first left nothing. The
  // replacement is a copy of the outcome, so the 10 tokens spent are still counted.
  EXPECT_THAT(home_.rows("SELECT tasks, wakes, tokens FROM usage_daily"),
              ElementsAre(ElementsAre("1", "1", "10")));
  const auto messages = queued();
  ASSERT_EQ(messages.size(), 1u);
  const json::Value& body = *messages[0].get("body");
  EXPECT_EQ(member(body, "state"), "failed");
  EXPECT_EQ(member(body, "reason"), "runtime_error");
  EXPECT_EQ(*body.get("parts"),
            parse(std::string(R"([{"kind":"text","text":")") + kFallback + "\"}]"));

  // finish_once alone has no fallback: all or nothing.
  home_.execute("DELETE FROM tasks");
  home_.execute("DELETE FROM outbox");
  const TaskRow again = put_row("working");
  const auto before = everything();
  // kInvalid from sealing is the kind on which finish falls back; other errors it returns as they
  // are.
  EXPECT_THAT(finish(again, big, /*once=*/true),
              HasError(testing::Property(&error::Error::kind, error::Error::Kind::kInvalid)));
  EXPECT_EQ(everything(), before);
}

// A cancellation that arrives as the run ends finishes the row a second time: the first finish
// stands and the sender gets one result.
TEST_F(FinishTest, ALateOutcomeForAnEndedRowChangesNothing) {
  const TaskRow row = put_row("working");
  ASSERT_THAT(finish(row, completed("done")), IsOk());
  // Also uses up the signal of the first finish, so that the last check of this test sees later
  // wakes alone.
  ASSERT_TRUE(outbox_woken());
  const auto before = everything();
  Outcome canceled;
  canceled.state = "canceled";
  canceled.reason = "owner_abort";
  // Success, not an error: a dropped outcome is an expected end of the race, and the caller has
  // nothing left to do.
  EXPECT_THAT(finish(row, canceled), IsOk());
  // The question takes the other UPDATE statement, which needs the same condition on the state;
  // without it an ended task would be opened again.
  Outcome ask = completed("?");
  ask.state = "input_required";
  EXPECT_THAT(finish(row, ask), IsOk());
  EXPECT_EQ(everything(), before);
  EXPECT_EQ(queued().size(), 1u);
  EXPECT_FALSE(outbox_woken());
}

TEST_F(FinishTest, TextWakeAnswersWithATextAndMarksTheMessageRead) {
  home_.execute(
      "INSERT INTO archive_index (agent, id, direction, peer, thread, type, at, file, offset, "
      "length, unread) VALUES (?, ?, 'in', ?, ?, 'text', 1, 'f', 0, 1, 1)",
      {kEngineAgent, kTaskId, kEnginePeer, kThread});
  const TaskRow row = put_row("working", "text");
  // A text that ends without an answer is a valid end: the row is finished but nothing is queued,
  // and the message stays unread for the owner to see.
  Outcome quiet = completed("");
  ASSERT_THAT(finish(row, quiet), IsOk());
  EXPECT_THAT(queued(), IsEmpty());
  EXPECT_EQ(home_.scalar("SELECT unread FROM archive_index"), 1);
  // The outbox is woken after each commit, even when no reply was queued.
  EXPECT_TRUE(outbox_woken());

  home_.execute("UPDATE tasks SET state = 'working'");
  ASSERT_THAT(finish(*home_.row(kTaskId), completed("hello back")), IsOk());
  const auto messages = queued();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(member(messages[0], "type"), "text");
  EXPECT_EQ(member(messages[0], "reply_to"), kTaskId);
  EXPECT_EQ(member(messages[0], "cause"), kTaskId);
  // A text reply has nothing but its parts: no state, task_id or usage, though the row holds a
  // usage.
  EXPECT_EQ(*messages[0].get("body"), parse(R"({"parts":[{"kind":"text","text":"hello back"}]})"));
  EXPECT_EQ(home_.scalar("SELECT unread FROM archive_index"), 0);
}

// Reply and session belong to the group, so its members share one conversation, while the use is
// charged to the member who asked.
TEST_F(FinishTest, GroupRowAnswersTheGroupAndCountsThePeer) {
  const TaskRow row = put_row("working", "task", std::string(kGroup));
  ASSERT_THAT(finish(row, completed("ok")), IsOk());
  EXPECT_EQ(member(queued().at(0), "to"), kGroup);
  EXPECT_THAT(home_.rows("SELECT peer FROM sessions"), ElementsAre(ElementsAre(kGroup)));
  EXPECT_THAT(home_.rows("SELECT peer FROM usage_daily"), ElementsAre(ElementsAre(kEnginePeer)));
}

// The run directory is worked out before the transaction begins, and only for an outcome with a
// session id, which completed() provides. The row is loaded again so that it carries the workspace
// just set.
TEST_F(FinishTest, SessionOfARemovedWorkspaceFailsTheWholeCall) {
  put_row("working");
  home_.execute("UPDATE tasks SET workspace = 'gone'");
  const auto before = everything();
  EXPECT_THAT(finish(*home_.row(kTaskId), completed("done")),
              HasError(testing::Property(&error::Error::display, "工作区已移除，请重新选择")));
  EXPECT_EQ(everything(), before);
}

TEST_F(FinishTest, CancelUnfinishedEndsOnlyOpenRows) {
  put_row("queued");
  // An ended row beside the open one. It must keep its state and must not cause a second message
  // to the peer.
  home_.execute(
      "INSERT INTO tasks (task_id, agent, peer, thread, direction, state, hop, created_at) "
      "VALUES ('msg_01HZZZZZZZZZZZZZZZZZZZZZZ2', ?, ?, ?, 'in', 'completed', 0, 2)",
      {kEngineAgent, kEnginePeer, kThread});
  std::expected<void, error::Error> done;
  home_.run([&]() -> boost::asio::awaitable<void> {
    done = co_await home_.manager().cancel_unfinished();
  });
  ASSERT_THAT(done, IsOk());
  EXPECT_THAT(home_.rows("SELECT task_id, state FROM tasks ORDER BY task_id"),
              ElementsAre(ElementsAre(kTaskId, "canceled"),
                          ElementsAre("msg_01HZZZZZZZZZZZZZZZZZZZZZZ2", "completed")));
  ASSERT_EQ(queued().size(), 1u);
  // The canceled task never ran, so the body has empty parts and no usage; no reason is given
  // either.
  EXPECT_EQ(*queued()[0].get("body"),
            parse(std::string(R"({"parts":[],"state":"canceled","task_id":")") + kTaskId + "\"}"));
}

}  // namespace
}  // namespace parlox_client::tasks
