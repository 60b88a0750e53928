// The intake as the node link's handler: every message type, notice and send outcome recorded
// on the link's transaction, the scheduler woken, duplicates harmless and final rows untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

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
using testing::Property;

// An address with no rule, row or agreement in any test here, so messages from it show what a
// sender other than the row's peer can't do.
constexpr const char* kStranger = "eve.other@node.test";
constexpr const char* kGroup = "grp_01ARZ3NDEKTSV4RRFFQ69G5FAV@node.test";
constexpr const char* kTaskId = "msg_01HZZZZZZZZZZZZZZZZZZZZZZ1";
constexpr const char* kThread = "thr_01HZZZZZZZZZZZZZZZZZZZZZZ1";

// The result is dereferenced without a check, so the text passed in must be valid JSON; every
// caller builds it from literals.
json::Value parse(std::string_view text) { return *json::parse(text); }

// `extra` is spliced in just before the closing brace, so it must be empty or start with a comma,
// as in `,"collapse_key":"ck"`, and must not close the object itself.
json::Value task_body(std::string_view extra = "") {
  return parse(
      std::string(
          R"({"title":"t","required_level":"L2","parts":[{"kind":"text","text":"do it"}])") +
      std::string(extra) + "}");
}
// Takes `extra` on the same terms as `task_body`: empty, or further members led by a comma.
json::Value text_body(std::string_view extra = "") {
  return parse(std::string(R"({"parts":[{"kind":"text","text":"hi"}])") + std::string(extra) + "}");
}

// Two calls with the default id give two messages with the same id, which is how the tests make a
// duplicate delivery.
PeerMessage task_message(std::string id = kTaskId) {
  return PeerMessage("task", task_body()).with_id(std::move(id)).in_thread(kThread);
}

// Every column of the row, for comparing a row before and after.
std::vector<std::vector<std::string>> snapshot(EngineHome& home, const std::string& task_id) {
  // Selecting `*` rather than named columns means a column added to the table later is compared
  // too. An unknown id gives an empty result, which would compare equal to another empty one, so
  // the row has to exist first.
  return home.rows("SELECT * FROM tasks WHERE agent = ? AND task_id = ?", {kEngineAgent, task_id});
}

// Delivers one task with every optional value set and checks the stored columns, then delivers the
// same id again with other content to show that the first row stands.
TEST(Intake, TaskBecomesAReceivedRowAndWakesTheScheduler) {
  EngineHome home;
  // Hop 3, the collapse key and the first-seen key are values the second delivery below does not
  // ask for, so an overwrite would be visible in the row.
  auto message = home.incoming(PeerMessage("task", task_body(R"(,"collapse_key":"ck")"))
                                   .with_id(kTaskId)
                                   .in_thread(kThread)
                                   .at_hop(3),
                               inbound::PeerKey::kFirstSeen);
  ASSERT_THAT(home.deliver(message), IsOk());
  // `try_acquire` also consumes the wake, so the same check after the duplicate can pass only if
  // that delivery gives a new one.
  EXPECT_TRUE(home.engine().wake.try_acquire());

  // `envelope = ?` lets the database compare the stored text with the canonical message and yields
  // "1" when they are identical. `group_addr` is NULL because the message went straight to the
  // agent, and `created_at` equals the start time because the clock has not moved yet.
  EXPECT_THAT(
      home.rows("SELECT peer, thread, direction, state, hop, sender_kind, peer_key, "
                "collapse_key, group_addr, kind, created_at, envelope = ? FROM tasks",
                {message.canonical}),
      ElementsAre(ElementsAre(kEnginePeer, kThread, "in", "received", "3", "agent", "first_seen",
                              "ck", "NULL", "task", std::to_string(kEngineStart), "1")));

  const auto before = snapshot(home, kTaskId);
  // Moving the clock makes a rewritten timestamp show: a row inserted or updated now would carry
  // the start time plus 5000 instead of the start time.
  home.clock().advance(5'000);
  ASSERT_THAT(home.deliver(home.incoming(task_message())), IsOk());
  EXPECT_EQ(snapshot(home, kTaskId), before);
  // A duplicate stores nothing but still wakes the scheduler, so a wake is no proof of new work.
  EXPECT_TRUE(home.engine().wake.try_acquire());
}

// Calls the manager's handlers directly instead of through `deliver`, because the point is the gap
// between the commit and `after_commit`.
TEST(Intake, TheSchedulerIsWokenOnlyOnceTheLinksTransactionHasCommitted) {
  EngineHome home;
  const auto message = home.incoming(task_message());
  const inbound::Notice notice{
      .kind = "contacts_changed", .peer = kEnginePeer, .detail = json::Value(), .seq = 1};
  ASSERT_THAT(home.in_transaction([&](store::Transaction& tx) -> store::Async<void> {
    // A failed handler ends the coroutine with its error, so the notice is not handled on a
    // transaction that is already failing, and the assertion reports the first cause.
    if (auto handled = co_await home.manager().on_message(tx, message); !handled) {
      co_return handled;
    }
    co_return co_await home.manager().on_notice(tx, notice);
  }),
              IsOk());
  // A pass woken before the commit would find no new row.
  EXPECT_FALSE(home.engine().wake.try_acquire());
  // The link has to make this call once its transaction is committed; the handlers alone leave the
  // scheduler asleep, as the check before it shows.
  home.manager().after_commit();
  EXPECT_TRUE(home.engine().wake.try_acquire());
}

// Both tasks go to the same group and differ only in assignee and id, so the assignee alone
// decides whether a row is made.
TEST(Intake, GroupTaskIsTakenOnlyByItsAssignee) {
  EngineHome home;
  const auto group_task = [&](const char* assignee, const char* id) {
    return home.incoming(
        PeerMessage("task", task_body(std::string(R"(,"assignee":")") + assignee + "\""))
            .recipient(kGroup)
            .with_id(id));
  };
  // Delivery succeeds although the task is for someone else: it is a message to skip, not an error
  // that would fail the link's transaction.
  ASSERT_THAT(home.deliver(group_task(kStranger, "msg_01HZZZZZZZZZZZZZZZZZZZZZZ2")), IsOk());
  EXPECT_EQ(home.scalar("SELECT count(*) FROM tasks"), 0);
  EXPECT_TRUE(home.engine().wake.try_acquire());

  ASSERT_THAT(home.deliver(group_task(kEngineAgent, "msg_01HZZZZZZZZZZZZZZZZZZZZZZ3")), IsOk());
  // The first task must still be absent here. `peer` holds the member who sent the task, while the
  // group it was sent to is kept apart in `group_addr`.
  EXPECT_THAT(home.rows("SELECT task_id, peer, group_addr FROM tasks"),
              ElementsAre(ElementsAre("msg_01HZZZZZZZZZZZZZZZZZZZZZZ3", kEnginePeer, kGroup)));
}

TEST(Intake, TextWakesOnlyUnderTheSendersRule) {
  // The rule covers text from `kEnginePeer` alone, at level L2 and up to hop 2. No other sender
  // has one, which the stranger's case depends on.
  EngineHome home(std::string("[[agent]]\naddress = \"") + kEngineAgent + "\"\n[agent.peer.\"" +
                  kEnginePeer + "\".wake_on_text]\nlevel = \"L2\"\nmax_hop = 2\n");
  struct Case {
    const char* name;
    PeerMessage message;
    bool stored;
  };
  const std::string mention = std::string(R"(,"mentions":[")") + kEngineAgent + "\"]";
  // Each refused case departs from an accepted one in a single point. The hop limit is inclusive:
  // with `max_hop = 2`, hop 2 is stored and hop 3 is not. In a group the sender's rule is not
  // enough, and the agent must also be mentioned.
  const Case cases[] = {
      {"ruled sender", PeerMessage("text", text_body()).at_hop(2), true},
      {"hop above max_hop", PeerMessage("text", text_body()).at_hop(3), false},
      {"sender without rule", PeerMessage("text", text_body()).sender(kStranger), false},
      {"discovery turn",
       PeerMessage("text",
                   text_body(R"(,"discovery":{"seq":1,"input_tokens":0,"output_tokens":0})")),
       false},
      {"group text without mention", PeerMessage("text", text_body()).recipient(kGroup), false},
      {"group text mentioning the agent", PeerMessage("text", text_body(mention)).recipient(kGroup),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = home.incoming(c.message);
    ASSERT_THAT(home.deliver(message), IsOk());
    // All cases share one database, so the count is limited to this message's own id; rows stored
    // by earlier cases would otherwise be counted as well.
    EXPECT_EQ(home.scalar("SELECT count(*) FROM tasks WHERE task_id = ? AND kind = 'text' AND "
                          "state = 'received'",
                          {message.envelope.id.to_string()}),
              c.stored ? 1 : 0);
    // Holds for the ignored texts too, and takes the wake so that the next case starts without one
    // left over.
    EXPECT_TRUE(home.engine().wake.try_acquire());
  }
}

// A received row in `state`, as admission and runs leave it.
void put_row(EngineHome& home, const std::string& task_id, const std::string& state,
             const std::string& peer = kEnginePeer) {
  // Writes the row directly, bypassing the intake, so a test can begin in any state. The envelope
  // is an empty object and columns left out, such as `input` and `peer_key`, start as NULL.
  home.execute(
      "INSERT INTO tasks (task_id, agent, peer, thread, direction, state, envelope, hop, "
      "created_at) VALUES (?, ?, ?, ?, 'in', ?, '{}', 0, 1)",
      {task_id, kEngineAgent, peer, kThread, state});
}

// One row waits for input and one does not. Three inputs arrive, and only the first one for the
// waiting row may be recorded.
TEST(Intake, InputFillsOnlyAWaitingRowOnce) {
  EngineHome home;
  put_row(home, kTaskId, "input_required");
  put_row(home, "msg_01HZZZZZZZZZZZZZZZZZZZZZZ4", "working");
  // The key is a parameter so that each input can carry a different one, which makes it possible
  // to tell whose data ended up in the row.
  const auto input = [&](const char* task_id, inbound::PeerKey key, const char* answer) {
    return home.incoming(
        PeerMessage("task.input", parse(std::string(R"({"task_id":")") + task_id +
                                        R"(","parts":[{"kind":"text","text":")" + answer + "\"}]}"))
            .in_thread(kThread),
        key);
  };
  // Only this input comes with a changed key. Finding "changed" in the row at the end proves that
  // the second input replaced neither the text nor the key state.
  auto first = input(kTaskId, inbound::PeerKey::kChanged, "first");
  ASSERT_THAT(home.deliver(first), IsOk());
  ASSERT_THAT(home.deliver(input(kTaskId, inbound::PeerKey::kKnown, "second")), IsOk());
  ASSERT_THAT(home.deliver(input("msg_01HZZZZZZZZZZZZZZZZZZZZZZ4", inbound::PeerKey::kKnown, "x")),
              IsOk());
  // `input` holds the whole canonical message, not just the answer's text. The working row keeps
  // NULL in both columns, so an input that nobody asked for leaves no trace.
  EXPECT_THAT(home.rows("SELECT task_id, input, peer_key FROM tasks ORDER BY task_id"),
              ElementsAre(ElementsAre(kTaskId, first.canonical, "changed"),
                          ElementsAre("msg_01HZZZZZZZZZZZZZZZZZZZZZZ4", "NULL", "NULL")));
}

// A cancel names the task in its body, and that id alone gives no right to it: the sender must
// also be the row's peer.
TEST(Intake, OnlyTheSenderCancelsItsTask) {
  EngineHome home;
  put_row(home, kTaskId, "received");
  const auto cancel = [&](const char* from) {
    return home.incoming(
        PeerMessage("task.cancel", parse(std::string(R"({"task_id":")") + kTaskId + "\"}"))
            .sender(from));
  };
  // The refused cancel is still a successful delivery, so only the unchanged column shows that it
  // had no effect.
  ASSERT_THAT(home.deliver(cancel(kStranger)), IsOk());
  EXPECT_EQ(home.scalar("SELECT cancel_requested FROM tasks"), 0);
  // The request is recorded as a flag on the row, and 0 turns to 1 only with the cancel from the
  // peer that owns the task.
  ASSERT_THAT(home.deliver(cancel(kEnginePeer)), IsOk());
  EXPECT_EQ(home.scalar("SELECT cancel_requested FROM tasks"), 1);
  ASSERT_THAT(home.deliver(cancel(kEnginePeer)), IsOk());  // idempotent
  EXPECT_EQ(home.scalar("SELECT cancel_requested FROM tasks"), 1);
}

// Probes have a table of their own, so neither message may leave a row in `tasks`.
TEST(Intake, ProbeIsStoredAndProbeResultIgnored) {
  EngineHome home;
  auto probe = home.incoming(
      PeerMessage("probe", parse(R"({"required_level":"L3","workspace":"web"})")).at_hop(1));
  ASSERT_THAT(home.deliver(probe), IsOk());
  // Delivering the very same message again must neither fail on the existing id nor add a second
  // probe; the single expected row below checks both.
  ASSERT_THAT(home.deliver(probe), IsOk());
  ASSERT_THAT(
      home.deliver(home.incoming(PeerMessage(
          "probe.result",
          parse(R"({"probe_id":"msg_01HZZZZZZZZZZZZZZZZZZZZZZ9","ready":true,"missing":[]})")))),
      IsOk());
  // The level is stored as a number, so "L3" in the body becomes 3. `probe_id` is the id of the
  // message itself.
  EXPECT_THAT(home.rows("SELECT probe_id, peer, hop, required_level, workspace, created_at FROM "
                        "probes"),
              ElementsAre(ElementsAre(probe.envelope.id.to_string(), kEnginePeer, "1", "3", "web",
                                      std::to_string(kEngineStart))));
  EXPECT_EQ(home.scalar("SELECT count(*) FROM tasks"), 0);
}

// An outgoing task of this Agent, sent and waiting for the peer.
void put_out_row(EngineHome& home, const std::string& task_id, const std::string& state) {
  // Like `put_row` but with direction 'out', no envelope and the peer fixed to `kEnginePeer`, so
  // answers from that address are the ones that match the row.
  home.execute(
      "INSERT INTO tasks (task_id, agent, peer, thread, direction, state, hop, created_at) "
      "VALUES (?, ?, ?, ?, 'out', ?, 0, 1)",
      {task_id, kEngineAgent, kEnginePeer, kThread, state});
}

// The thread is the one the prepared rows use and the default sender is their peer, so a plain
// answer belongs to the row and a test changes `from` to break that.
PeerMessage answer(const char* type, std::string_view body, const char* from = kEnginePeer) {
  return PeerMessage(type, parse(body)).sender(from).in_thread(kThread);
}

// Follows one sent task from submitted through working to failed, then tries to end it a second
// time.
TEST(Intake, PeerAnswersMoveTheOutgoingRowUntilItEnds) {
  EngineHome home;
  put_out_row(home, kTaskId, "submitted");
  const std::string id = kTaskId;
  const auto out_row = [&] {
    return home.rows("SELECT state, reason, ended_at FROM tasks WHERE task_id = ?", {id});
  };
  ASSERT_THAT(home.deliver(home.incoming(
                  answer("task.update", R"({"task_id":")" + id + R"(","state":"working"})"))),
              IsOk());
  // An update to an unfinished state moves `state` only; `reason` and `ended_at` stay NULL until
  // the task ends.
  EXPECT_THAT(out_row(), ElementsAre(ElementsAre("working", "NULL", "NULL")));
  ASSERT_THAT(home.deliver(home.incoming(answer(
                  "task.update", R"({"task_id":")" + id + R"(","state":"working"})", kStranger))),
              IsOk());
  // The step of 7 separates the end from the start: `ended_at` has to be the start time plus 7,
  // the moment the result was handled.
  home.clock().advance(7);
  ASSERT_THAT(home.deliver(home.incoming(answer(
                  "task.result", R"({"task_id":")" + id +
                                     R"(","state":"failed","reason":"timeout","parts":[]})"))),
              IsOk());
  // Kept as one matcher and used before and after the late result, so both checks ask for exactly
  // the same row.
  const auto ended =
      ElementsAre(ElementsAre("failed", "timeout", std::to_string(kEngineStart + 7)));
  EXPECT_THAT(out_row(), ended);
  // The first final result wins. This one claims success, yet state, reason and end time must all
  // stay as the failure left them.
  ASSERT_THAT(home.deliver(home.incoming(answer(
                  "task.result", R"({"task_id":")" + id + R"(","state":"completed","parts":[]})"))),
              IsOk());
  EXPECT_THAT(out_row(), ended);
  // Without an agreement to follow up, answers change the outgoing row and never create incoming
  // work.
  EXPECT_EQ(home.scalar("SELECT count(*) FROM tasks WHERE direction = 'in'"), 0);
}

// The same kind of answer as in the previous test, but with a `follow_ups` entry for the task,
// which turns an answer that needs attention into work for this agent.
TEST(Intake, AnswersUnderAWatchingAgreementStartAFollowRow) {
  EngineHome home;
  put_out_row(home, kTaskId, "submitted");
  // The entry names the same agent, task, peer and thread as the outgoing row, so an answer to
  // that task falls under it.
  home.execute(
      "INSERT INTO follow_ups (agent, task_id, root, peer, thread, instruction, max_rounds, "
      "level, title, created_at) VALUES (?, ?, ?, ?, ?, 'check', 3, 'L1', 'title', 1)",
      {kEngineAgent, kTaskId, kTaskId, kEnginePeer, kThread});
  const std::string id = kTaskId;
  // Plain progress gives the agent nothing to react to, so no follow row may exist after it.
  ASSERT_THAT(home.deliver(home.incoming(
                  answer("task.update", R"({"task_id":")" + id + R"(","state":"working"})"))),
              IsOk());
  EXPECT_EQ(home.scalar("SELECT count(*) FROM tasks WHERE kind = 'follow'"), 0);
  // A question does start one. The message carries a changed key on purpose, to contrast with the
  // value expected in the new row.
  auto question = home.incoming(
      answer("task.update",
             R"({"task_id":")" + id +
                 R"(","state":"input_required","parts":[{"kind":"text","text":"which?"}]})"),
      inbound::PeerKey::kChanged);
  ASSERT_THAT(home.deliver(question), IsOk());
  // The new row takes the question's message id as its task id and points back to the sent task
  // through `origin`. Its `peer_key` is "known" although the message came with a changed key, so
  // that state is not carried over to follow rows.
  EXPECT_THAT(home.rows("SELECT task_id, peer, state, kind, origin, peer_key, envelope = ? FROM "
                        "tasks WHERE kind = 'follow'",
                        {question.canonical}),
              ElementsAre(ElementsAre(question.envelope.id.to_string(), kEnginePeer, "received",
                                      "follow", kTaskId, "known", "1")));
  // Starting the follow row does not replace the normal handling: the outgoing row moves to the
  // state in the same message.
  EXPECT_THAT(home.rows("SELECT state FROM tasks WHERE task_id = ?", {id}),
              ElementsAre(ElementsAre("input_required")));
}

TEST(Intake, DrainingMarksNewTasksForCancellation) {
  EngineHome home;
  // An empty file is enough, since its presence is what counts. The temporary stream closes at the
  // end of the statement, so the marker is on disk before the delivery.
  std::ofstream(home.home() / "desktop-draining") << "";
  ASSERT_THAT(home.deliver(home.incoming(task_message())), IsOk());
  // The task is still stored while draining, with the cancel flag set from the start, rather than
  // dropped without a record.
  EXPECT_EQ(home.scalar("SELECT cancel_requested FROM tasks WHERE task_id = ?", {kTaskId}), 1);
}

// An id of its own for each case of a table.
std::string case_id(std::size_t n) {
  // These are the 32 digits of the id alphabet, which leaves out I, L, O and U; any other letter
  // could make the id invalid.
  constexpr std::string_view kDigits = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  // The last two characters are `n` in base 32, so 33 ends in "11" and 63 in "1Z". Ids are
  // distinct for `n` below 1024 and would repeat after that; the table below needs 64.
  return std::string("msg_01H") + std::string(21, 'Y') + kDigits[(n / 32) % 32] + kDigits[n % 32];
}

// Every incoming type about a row in every state: unfinished rows take what the Part gives
// them, a final row is never changed again.
TEST(Intake, FinalRowsAreNeverChangedAgain) {
  struct State {
    const char* name;
    bool final;
  };
  // `final` separates the states a task can't leave from those it can; a new state belongs in this
  // list with the right flag.
  const State states[] = {{"received", false},       {"queued", false},  {"working", false},
                          {"input_required", false}, {"rejected", true}, {"completed", true},
                          {"failed", true},          {"canceled", true}};
  struct Arrival {
    const char* type;
    const char* body;     // "{id}" stands for the row's task id
    const char* changes;  // the unfinished state it changes, "*" for every one
  };
  // An empty `changes` means no row is affected. The update and the result are in that group
  // because every row here is incoming, while those two types answer tasks this agent sent.
  const Arrival arrivals[] = {
      {"task", "", ""},
      {"text", R"({"parts":[{"kind":"text","text":"hi"}]})", ""},
      {"task.update", R"({"task_id":"{id}","state":"rejected","reason":"busy"})", ""},
      {"task.result", R"({"task_id":"{id}","state":"completed","parts":[]})", ""},
      {"task.input", R"({"task_id":"{id}","parts":[{"kind":"text","text":"answer"}]})",
       "input_required"},
      {"task.cancel", R"({"task_id":"{id}"})", "*"},
      {"probe", R"({"required_level":"L1"})", ""},
      {"probe.result", R"({"probe_id":"{id}","ready":false,"missing":["busy"]})", ""},
  };
  // The rule makes text from this peer eligible to be stored. Without it the text arrivals would
  // be ignored for lack of a rule and would say nothing about an existing row with the same id.
  EngineHome home(std::string("[[agent]]\naddress = \"") + kEngineAgent + "\"\n[agent.peer.\"" +
                  kEnginePeer + "\".wake_on_text]\nlevel = \"L1\"\n");
  std::size_t n = 0;
  for (const auto& state : states) {
    for (const auto& arrival : arrivals) {
      SCOPED_TRACE(std::string(state.name) + " x " + arrival.type);
      // Each pair gets a fresh row, so a change made by one arrival can't affect the next
      // comparison.
      const std::string id = case_id(n++);
      put_row(home, id, state.name);
      const auto before = snapshot(home, id);
      std::string body = arrival.body;
      // Replaces the four characters of the placeholder, first occurrence only, which suffices
      // because no body has more than one. Bodies without it are left alone.
      if (auto at = body.find("{id}"); at != std::string::npos) {
        body.replace(at, 4, id);
      }
      auto draft =
          PeerMessage(arrival.type, body.empty() ? task_body() : parse(body)).in_thread(kThread);
      const std::string_view type = arrival.type;
      if (type == "task" || type == "text") {
        // These two create rows under their own message id, so they meet the existing row only by
        // repeating its id. The other types carry an id of their own and name the row in the body,
        // if at all.
        draft.id = id;  // the same id again
      }
      ASSERT_THAT(home.deliver(home.incoming(draft)), IsOk());
      const std::string_view changes = arrival.changes;
      // Of the 64 pairs, 5 must change the row: a cancel in each of the 4 unfinished states, and
      // an input while input is required. A cancel for a completed row matches "*" but is stopped
      // by `final`.
      if (!state.final && (changes == "*" || changes == state.name)) {
        EXPECT_NE(snapshot(home, id), before);
      } else {
        EXPECT_EQ(snapshot(home, id), before);
      }
    }
  }
}

// The cases run in order on one database and each lists the whole table, so a later case also
// checks that the rows from earlier ones survived.
TEST(Intake, NoticesFillTheGrantCache) {
  EngineHome home;
  struct Case {
    const char* name;
    const char* kind;
    const char* detail;
    std::vector<std::vector<std::string>> rows;
  };
  // An accepted contact fills the `to_me` row and a changed grant the `by_me` row. The expiry is
  // stored in milliseconds, so midnight UTC on 5 March 2026 becomes 1772668800000. A missing
  // status counts as active, and the fractional limit 1.5 is stored as NULL. With the unusable
  // level L5 the whole notice is ignored, including its revoked status, so `by_me` stays active at
  // level 3.
  const Case cases[] = {
      {"contact accepted",
       "contact_accepted",
       R"({"level":"L2","status":"active","expires_at":"2026-03-05T00:00:00.000Z",)"
       R"("max_tasks_per_day":5,"workspaces":["web"],"authorization_model":"owner_friend_v2"})",
       {{"to_me", "2", "1", "NULL", "1772668800000", "5", "NULL", "[\"web\"]", "1"}}},
      {"grant changed without status",
       "grant_changed",
       R"({"level":"L3","max_wakes_per_hour":1.5})",
       {{"by_me", "3", "1", "NULL", "NULL", "NULL", "NULL", "NULL", "0"},
        {"to_me", "2", "1", "NULL", "1772668800000", "5", "NULL", "[\"web\"]", "1"}}},
      {"level not a grant level",
       "grant_changed",
       R"({"level":"L5","status":"revoked"})",
       {{"by_me", "3", "1", "NULL", "NULL", "NULL", "NULL", "NULL", "0"},
        {"to_me", "2", "1", "NULL", "1772668800000", "5", "NULL", "[\"web\"]", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(home.notice(inbound::Notice{
                    .kind = c.kind, .peer = kEnginePeer, .detail = parse(c.detail), .seq = 1}),
                IsOk());
    // Also true for the ignored notice, and it clears the wake for the next case.
    EXPECT_TRUE(home.engine().wake.try_acquire());
    EXPECT_EQ(home.rows("SELECT direction, level, active, not_before, expires_at, "
                        "max_tasks_per_day, max_wakes_per_hour, workspaces, owner_friend_v2 "
                        "FROM grants_cache ORDER BY direction"),
              c.rows);
  }
  // Grant notices update the cache without raising this flag; only the notice below, which has no
  // detail to store, sets it.
  EXPECT_FALSE(home.engine().contacts_changed.load());
  ASSERT_THAT(
      home.notice(inbound::Notice{
          .kind = "contacts_changed", .peer = kEnginePeer, .detail = json::Value(), .seq = 2}),
      IsOk());
  EXPECT_TRUE(home.engine().contacts_changed.load());
}

// The out-row of a task this Agent sends, as the outbox leaves it before sending.
std::string queued_task(EngineHome& home, const std::string& id) {
  // Returns the envelope text because `on_sent` is given the sent text, whereas `on_send_failed`
  // is given only the id. Both find the row by the id used here.
  const std::string text = home.envelope_text(PeerMessage("task", task_body())
                                                  .sender(kEngineAgent)
                                                  .recipient(kEnginePeer)
                                                  .with_id(id)
                                                  .in_thread(kThread));
  put_out_row(home, id, "pending_send");
  return text;
}

// Three queued tasks meet three outcomes: accepted, merged into another task, and refused. Then
// two of them get the opposite outcome, which must not count.
TEST(Intake, SendOutcomesRecordTheOutgoingTaskOnce) {
  EngineHome home;
  const std::string accepted_id = "msg_01HZZZZZZZZZZZZZZZZZZZZZZA";
  const std::string coalesced_id = "msg_01HZZZZZZZZZZZZZZZZZZZZZZB";
  const std::string refused_id = "msg_01HZZZZZZZZZZZZZZZZZZZZZZC";
  const auto accepted_text = queued_task(home, accepted_id);
  const auto coalesced_text = queued_task(home, coalesced_id);
  const auto refused_text = queued_task(home, refused_id);
  // Ten units after the start, so the end times recorded below can't be mistaken for the start
  // time.
  home.clock().advance(10);
  // A successful send is recorded on the caller's transaction, as incoming messages are.
  const auto sent = [&](const std::string& text, connection::Accepted accepted) {
    return home.in_transaction(
        [&](store::Transaction& tx) { return home.manager().on_sent(tx, text, accepted); });
  };
  // A failed send is reported without a transaction, so this handler does its own storing and only
  // needs a coroutine to run in.
  const auto failed = [&](const std::string& id) {
    home.run([&]() -> boost::asio::awaitable<void> {
      error::NodeError refusal;
      refusal.code = "no_such_agent";
      co_await home.manager().on_send_failed(id, refusal);
    });
  };
  ASSERT_THAT(sent(accepted_text,
                   {.id = accepted_id, .recipient_state = "", .coalesced_into = std::nullopt}),
              IsOk());
  // Although the message was accepted, `coalesced_into` means this task won't run by itself, so
  // its row ends as rejected with the reason "coalesced".
  ASSERT_THAT(
      sent(coalesced_text, {.id = coalesced_id, .recipient_state = "", .coalesced_into = kTaskId}),
      IsOk());
  // The code of the refusal, "no_such_agent", becomes the reason stored in the row.
  failed(refused_id);
  // Later outcomes for the same ids change nothing.
  failed(accepted_id);
  // The row is already rejected, so this acceptance must not bring it back to submitted.
  ASSERT_THAT(
      sent(refused_text, {.id = refused_id, .recipient_state = "", .coalesced_into = std::nullopt}),
      IsOk());
  const std::string at = std::to_string(kEngineStart + 10);
  // The accepted task is still open and has no end time, while the other two ended at the start
  // time plus 10.
  EXPECT_THAT(home.rows("SELECT task_id, state, reason, ended_at FROM tasks ORDER BY task_id"),
              ElementsAre(ElementsAre(accepted_id, "submitted", "NULL", "NULL"),
                          ElementsAre(coalesced_id, "rejected", "coalesced", at),
                          ElementsAre(refused_id, "rejected", "no_such_agent", at)));
  EXPECT_FALSE(home.engine().wake.try_acquire());

  // A sent text has no outgoing task row to update, and that is a success rather than an error.
  EXPECT_THAT(
      sent(home.envelope_text(
               PeerMessage("text", text_body()).sender(kEngineAgent).recipient(kEnginePeer)),
           connection::Accepted{.id = "x", .recipient_state = "", .coalesced_into = std::nullopt}),
      IsOk());
  // Text that can't be parsed is reported to the caller, unlike a valid envelope with nothing to
  // record.
  EXPECT_THAT(
      sent("{",
           connection::Accepted{.id = "x", .recipient_state = "", .coalesced_into = std::nullopt}),
      HasError(Property(&error::Error::display,
                        testing::StartsWith("a sent message is not a valid envelope: "))));
}

}  // namespace
}  // namespace parlox_client::tasks
