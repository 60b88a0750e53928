// Admission: each refusal reason from a crafted grant, quota, expiry, pause, health state or
// workspace, with the reason word in the sender's task.update; text wakes and follow rows.
#include "client/tasks/admission.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "client/tasks/health.hpp"
#include "client/tasks/task_manager.hpp"
#include "runtime/builtin.hpp"
#include "testkit/async_run.hpp"
#include "testkit/engine_home.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_client::tasks {
namespace {

namespace asio = boost::asio;
namespace json = parlox_proto::json;
using parlox_proto::message::Level;
using parlox_testkit::EngineHome;
using parlox_testkit::IsOk;
using parlox_testkit::kEngineAgent;
using parlox_testkit::kEnginePeer;
using parlox_testkit::PeerMessage;
using testing::ElementsAre;

// The two ids differ only in the last character, so kOtherId sorts before kTaskId; the follow test
// reads its rows back in that order.
constexpr const char* kTaskId = "msg_01HZZZZZZZZZZZZZZZZZZZZZZ1";
constexpr const char* kOtherId = "msg_01HZZZZZZZZZZZZZZZZZZZZZZ0";
// Seven days in milliseconds: 7 * 24 * 3,600,000 = 604,800,000.
constexpr std::int64_t kWeekMs = 604'800'000;

// An engine whose runtime supports L1, L3 and L4 (no L2, as codex) and whose peer holds an
// active L1 grant.
void ready(EngineHome& home) {
  home.engine().tmpl.level_args = {{Level::kL1, {}}, {Level::kL3, {}}, {Level::kL4, {}}};
  // The cases call put_grant for the same peer again when they need another grant, so ready() has
  // to run before a case's own setup.
  home.put_grant(kEnginePeer, 1);
}

// A task body with `extra` members; L1 unless `extra` names the level.
json::Value task_body(const std::string& extra = "") {
  // The default level is left out when `extra` brings its own, so that the object does not hold
  // "required_level" twice.
  const bool leveled = extra.find("required_level") != std::string::npos;
  // `extra` is spliced in as raw text between two members, so a fragment that is not empty must
  // end in a comma: `"workspace":"web",` gives title, required_level, workspace, parts.
  auto body =
      json::parse(std::string(R"({"title":"t",)") + (leveled ? "" : R"("required_level":"L1",)") +
                  extra + R"("parts":[{"kind":"text","text":"go"}]})");
  // A bad fragment marks the test as failed but does not stop it: ASSERT cannot be used in a
  // function that returns a value, so the caller gets a default Value.
  EXPECT_TRUE(body.has_value());
  return body.value_or(json::Value());
}

// Creates the row by delivering a message, not by an INSERT, so evaluation works on a row as the
// inbound path stores it. A failed ASSERT here leaves only this helper; the test itself goes on.
void receive(EngineHome& home, const std::string& id, const json::Value& body,
             inbound::PeerKey key = inbound::PeerKey::kKnown, const std::string& kind = "task",
             std::optional<std::int64_t> expires_at = std::nullopt) {
  PeerMessage message(kind, body);
  message.with_id(id).expires_at = expires_at;
  ASSERT_THAT(home.deliver(home.incoming(message, key)), IsOk());
}

// Evaluates the row as successive passes do while it stays received (a row whose peer's grant
// waits for a refresh is decided by a later pass); with `once` in a single pass.
void evaluate_row(EngineHome& home, const std::string& id, bool once = false) {
  // The row is read once and the same copy goes to each pass; between passes just its state is
  // read again from the table.
  auto row = home.row(id);
  ASSERT_TRUE(row.has_value());
  // At 5 ms a turn, 1,000 passes give a refresh at least five seconds. Running out of passes is no
  // failure here: the caller's check of the state then finds the row still "received".
  for (int pass = 0; pass < 1000; ++pass) {
    // Comes before each evaluation, also in the single-pass form, so that the grant sync sees
    // every turn of this loop as a pass of its own.
    home.engine().grant_sync.begin_pass();
    home.run([&]() -> asio::awaitable<void> {
      EXPECT_THAT(co_await evaluate(home.engine(), *row), IsOk());
    });
    // The decision is taken from the table, not from the bool that evaluate returns, which is
    // checked for errors alone.
    if (once || home.rows("SELECT state FROM tasks WHERE task_id = ?", {id})[0][0] != "received") {
      return;
    }
    // Sleeps in real time and leaves home.clock() alone, so waiting for a refresh does not make a
    // task expire or a follow row older.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A queued row of `peer` admitted a moment ago.
void queued_row(EngineHome& home, const std::string& id, const std::string& peer,
                const std::string& collapse_key = "") {
  // Written straight to the table, past delivery and admission. created_at lies 1 ms back, so the
  // row falls inside the hour that the quota looks at, and an empty collapse key is stored as
  // NULL, so that such a row has no key to match.
  home.execute(
      "INSERT INTO tasks (task_id, agent, peer, thread, direction, state, hop, collapse_key, "
      "created_at) VALUES (?, ?, ?, 'thr_01HZZZZZZZZZZZZZZZZZZZZZZ9', 'in', 'queued', 0, ?, ?)",
      {id, kEngineAgent, peer,
       collapse_key.empty() ? store::SqlValue(nullptr) : store::SqlValue(collapse_key),
       home.clock().now_millis() - 1});
}

// Each case changes a few things in a setup that would otherwise be admitted, so the reason word
// shows which check refused the task. Where two checks could refuse it, the expected word also
// fixes which one comes first.
TEST(Admission, TaskChecksInTheirOrder) {
  // The cases fill this struct by position, so a new field in the middle shifts the values of them
  // all.
  struct Case {
    const char* name;
    std::function<void(EngineHome&)> before;  // before the task arrives
    std::string extra;                        // members of the task body
    inbound::PeerKey key = inbound::PeerKey::kKnown;
    std::function<void(EngineHome&)> after;  // after it arrived
    const char* reason;                      // nullptr: admitted
  };
  // Stands in for a hook that a case does not need: both hooks are called without a test, and
  // calling an empty std::function throws.
  const auto nothing = [](EngineHome&) {};
  const std::vector<Case> cases = {
      {"an L1 task under an L1 grant is admitted", nothing, "", inbound::PeerKey::kKnown, nothing,
       nullptr},
      {"seven days after it was created the task has expired", nothing, "",
       inbound::PeerKey::kKnown, [](EngineHome& h) { h.clock().advance(kWeekMs); }, "expired"},
      {"an explicit expiry that passed", nothing, "", inbound::PeerKey::kKnown,
       [](EngineHome& h) { h.clock().advance(1'000); }, "expired"},
      {"a paused agent",
       [](EngineHome& h) {
         // The flag is set in the agents table alone and not in the engine's settings, so
         // admission has to see the stored value.
         h.execute("UPDATE agents SET paused = 1 WHERE address = ?", {kEngineAgent});
       },
       "", inbound::PeerKey::kKnown, nothing, "paused"},
      {"an unhealthy runtime, before any grant is read",
       [](EngineHome& h) {
         // With the grants gone too, a check of the grant ahead of the health check would give
         // "grant_insufficient" instead.
         h.execute("DELETE FROM grants_cache");
         h.engine().tmpl.health = {{"--version"}};
         h.engine().health.problem = "runtime_missing";
         // Should evaluation probe the runtime again, it finds that it still does not start, so
         // the problem set above stands.
         h.probes().script({CheckResult::kNotStarted});
       },
       "", inbound::PeerKey::kKnown, nothing, "runtime_unavailable"},
      {"a codex whose only key is OPENAI_API_KEY, which `codex exec` does not take",
       [](EngineHome& h) {
         // The guards last until this lambda returns, so check_health has to run inside it; the
         // evaluation later relies on the health recorded here.
         parlox_testkit::EnvGuard openai("OPENAI_API_KEY", "sk-test");
         parlox_testkit::EnvGuard codex("CODEX_API_KEY", nullptr);
         h.engine().tmpl = *parlox_runtime::builtin::template_("codex");
         // The first probe passes and the second fails: one passing probe must not be enough to
         // call the runtime healthy.
         h.probes().script({CheckResult::kPassed, CheckResult::kFailed});
         h.run([&]() -> asio::awaitable<void> { co_await check_health(h.engine()); });
       },
       "", inbound::PeerKey::kKnown, nothing, "runtime_unavailable"},
      {"an opencode 1.x, which refuses the configuration of every run",
       [](EngineHome& h) {
         h.engine().tmpl = *parlox_runtime::builtin::template_("opencode");
         // The probe itself passes, so the refusal has to come from the version text in its
         // output.
         h.probes().script({CheckRun{CheckResult::kPassed, "1.19.5\n"}});
         h.run([&]() -> asio::awaitable<void> { co_await check_health(h.engine()); });
       },
       "", inbound::PeerKey::kKnown, nothing, "runtime_unavailable"},
      {"no grant at all (the node cannot be asked)",
       [](EngineHome& h) { h.execute("DELETE FROM grants_cache"); }, "", inbound::PeerKey::kKnown,
       nothing, "grant_insufficient"},
      {"an L0 grant satisfies no task", [](EngineHome& h) { h.put_grant(kEnginePeer, 0); }, "",
       inbound::PeerKey::kKnown, nothing, "grant_insufficient"},
      {"a grant that expires now is no longer in force",
       [](EngineHome& h) {
         // The expiry equals the current time, which fixes the boundary: a grant is in force while
         // now < expires_at, and no longer at equality.
         h.put_grant(kEnginePeer, 1, true,
                     "expires_at = " + std::to_string(h.clock().now_millis()));
       },
       "", inbound::PeerKey::kKnown, nothing, "grant_insufficient"},
      {"an inactive grant", [](EngineHome& h) { h.put_grant(kEnginePeer, 4, true, "active = 0"); },
       "", inbound::PeerKey::kKnown, nothing, "grant_insufficient"},
      {"L2 on a runtime without L2, whatever the grant",
       [](EngineHome& h) {
         // Grant and max_level are both raised to 4, so neither can be the cause; what is left is
         // the missing L2 in level_args.
         h.put_grant(kEnginePeer, 4);
         h.engine().agent_settings.max_level = 4;
       },
       R"("required_level":"L2",)", inbound::PeerKey::kKnown, nothing, "grant_insufficient"},
      {"L3 above the agent's max_level under a legacy grant",
       [](EngineHome& h) { h.put_grant(kEnginePeer, 4, false); }, R"("required_level":"L3",)",
       inbound::PeerKey::kKnown, nothing, "grant_insufficient"},
      {"L3 above max_level is allowed by an owner_friend_v2 grant",
       [](EngineHome& h) { h.put_grant(kEnginePeer, 3); }, R"("required_level":"L3",)",
       inbound::PeerKey::kKnown, nothing, nullptr},
      {"the sandbox is unavailable", [](EngineHome& h) { h.launcher().set_available(false); }, "",
       inbound::PeerKey::kKnown, nothing, "grant_insufficient"},
      {"a workspace the configuration does not open", nothing, R"("workspace":"web",)",
       inbound::PeerKey::kKnown, nothing, "workspace_denied"},
      {"a workspace the grant's list leaves out",
       [](EngineHome& h) { h.put_grant(kEnginePeer, 1, true, R"(workspaces = '["docs"]')"); },
       R"("workspace":"web",)", inbound::PeerKey::kKnown, nothing, "workspace_denied"},
      {"a changed key under an L2 grant", [](EngineHome& h) { h.put_grant(kEnginePeer, 2); }, "",
       inbound::PeerKey::kChanged, nothing, "policy"},
      {"a changed key under an L1 grant goes through", nothing, "", inbound::PeerKey::kChanged,
       nothing, nullptr},
      {"a changed key with on_peer_change pause",
       [](EngineHome& h) {
         // The grant is still L1, under which a changed key goes through, so the refusal shows
         // that the entry for the peer overrides the rule by level.
         h.engine().agent_settings.on_peer_change[kEnginePeer] = config::OnPeerChange::Pause;
       },
       "", inbound::PeerKey::kChanged, nothing, "policy"},
      {"ten admitted tasks in the last hour without a wake limit",
       [](EngineHome& h) {
         // Ten rows, all created 1 ms ago, make the arriving task the eleventh within the hour.
         // The grant sets no limit on wakes, so the limit that applies is the default.
         for (int i = 0; i < 10; ++i) {
           queued_row(h, "msg_01HZZZZZZZZZZZZZZZZZZZZZY" + std::to_string(i), kEnginePeer);
         }
         // Ten queued rows are far below 100, so "busy" cannot hide the quota refusal.
         h.engine().agent_settings.queue_limit = 100;
       },
       "", inbound::PeerKey::kKnown, nothing, "quota_exceeded"},
      {"an answered question counts as a wake",
       [](EngineHome& h) {
         // With a limit of 1, the single archived "task.input" from 1 ms ago uses up the hour,
         // although no earlier task row exists.
         h.put_grant(kEnginePeer, 1, true, "max_wakes_per_hour = 1");
         h.execute(
             "INSERT INTO archive_index (agent, id, direction, peer, thread, type, at, file, "
             "offset, length) VALUES (?, 'msg_x', 'in', ?, 'thr_x', 'task.input', ?, 'f', 0, 0)",
             {kEngineAgent, kEnginePeer, h.clock().now_millis() - 1});
       },
       "", inbound::PeerKey::kKnown, nothing, "quota_exceeded"},
      {"the tasks of a rolling day",
       [](EngineHome& h) {
         h.put_grant(kEnginePeer, 1, true, "max_tasks_per_day = 1");
         // Two hours back is 7,200,000 ms: outside the rolling hour but inside the rolling day, so
         // the limit per day is the one that refuses. The row is completed and still counts.
         h.execute(
             "INSERT INTO tasks (task_id, agent, peer, thread, direction, state, hop, "
             "created_at) VALUES ('old', ?, ?, 't', 'in', 'completed', 0, ?)",
             {kEngineAgent, kEnginePeer, h.clock().now_millis() - 2 * 3'600'000});
       },
       "", inbound::PeerKey::kKnown, nothing, "quota_exceeded"},
      {"today's tokens are used up",
       [](EngineHome& h) {
         // 100 tokens used of 100 allowed: a limit is used up when it is reached, not first when
         // it is passed. The day in the row has to be the date of the test clock.
         h.put_grant(kEnginePeer, 1, true, "max_tokens_per_day = 100");
         h.execute(
             "INSERT INTO usage_daily (agent, peer, day, tasks, wakes, tokens, millis) "
             "VALUES (?, ?, '2026-03-04', 1, 1, 100, 0)",
             {kEngineAgent, kEnginePeer});
       },
       "", inbound::PeerKey::kKnown, nothing, "quota_exceeded"},
      {"yesterday's minutes do not count",
       [](EngineHome& h) {
         // 60,000 ms is one minute, the whole allowance, but it is booked on the day before the
         // test clock's date, so the task is admitted.
         h.put_grant(kEnginePeer, 1, true, "max_minutes_per_day = 1");
         h.execute(
             "INSERT INTO usage_daily (agent, peer, day, tasks, wakes, tokens, millis) "
             "VALUES (?, ?, '2026-03-03', 1, 1, 0, 60000)",
             {kEngineAgent, kEnginePeer});
       },
       "", inbound::PeerKey::kKnown, nothing, nullptr},
      {"a queued task with the same collapse key absorbs it",
       [](EngineHome& h) { queued_row(h, kOtherId, kEnginePeer, "k"); }, R"("collapse_key":"k",)",
       inbound::PeerKey::kKnown, nothing, "coalesced"},
      {"a full queue, counted over every peer",
       [](EngineHome& h) {
         // One queued row against a limit of 1 fills the queue. It belongs to another peer, so a
         // count for the sender alone would find room.
         h.engine().agent_settings.queue_limit = 1;
         queued_row(h, kOtherId, "carol.other@node.test");
       },
       "", inbound::PeerKey::kKnown, nothing, "busy"},
      {"an outbound-only agent", [](EngineHome& h) { h.engine().outbound_only = true; }, "",
       inbound::PeerKey::kKnown, nothing, "policy"},
      {"an envelope that no longer parses", nothing, "", inbound::PeerKey::kKnown,
       [](EngineHome& h) {
         // Has to run after delivery, as there is no row before it. The broken envelope must lead
         // to a refusal and not to an error, since evaluate_row expects evaluate to succeed.
         h.execute("UPDATE tasks SET envelope = '{' WHERE task_id = ?", {kTaskId});
       },
       "policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, so that rows, grants and clock steps of one case cannot reach the
    // next.
    EngineHome home;
    ready(home);
    c.before(home);
    // Every task expires a second after it arrived; only the case that waits sees it.
    receive(home, kTaskId, task_body(c.extra), c.key, "task", home.clock().now_millis() + 1'000);
    c.after(home);
    evaluate_row(home, kTaskId);
    // Exactly one update, however many passes it took: a pass that leaves the row received must
    // not tell the sender anything.
    const auto updates = home.queued("task.update");
    ASSERT_EQ(updates.size(), 1u);
    if (c.reason == nullptr) {
      EXPECT_THAT(home.rows("SELECT state, reason FROM tasks WHERE task_id = ?", {kTaskId}),
                  ElementsAre(ElementsAre("queued", "NULL")));
      EXPECT_EQ(updates[0],
                *json::parse(std::string(R"({"state":"submitted","task_id":")") + kTaskId + "\"}"));
      continue;
    }
    // A rejected row also loses its stored envelope and gets an end time. rows() gives values as
    // text, hence "NULL" and "1".
    EXPECT_THAT(home.rows("SELECT state, reason, envelope, ended_at IS NOT NULL FROM tasks WHERE "
                          "task_id = ?",
                          {kTaskId}),
                ElementsAre(ElementsAre("rejected", c.reason, "NULL", "1")));
    // The members are added in alphabetical order of their keys, with "coalesced_into" first, as
    // in the literal used for an admitted task.
    json::Object expected;
    // The string_view makes this compare the characters; == on two char pointers would compare
    // addresses.
    if (std::string_view(c.reason) == "coalesced") {
      expected.push_back({"coalesced_into", json::Value(kOtherId)});
    }
    expected.push_back({"reason", json::Value(c.reason)});
    expected.push_back({"state", json::Value("rejected")});
    expected.push_back({"task_id", json::Value(kTaskId)});
    EXPECT_EQ(updates[0], json::Value(std::move(expected)));
  }
}

TEST(Admission, AdmittedTaskKeepsItsLevelAndWorkspace) {
  // The workspace is opened to this agent and this peer up to L3, and the task below asks for
  // exactly that L3, so the upper bound itself is allowed.
  EngineHome home(std::string("[[workspace]]\nname = \"web\"\npath = \"/srv/web\"\nagents = [\"") +
                  kEngineAgent + "\"]\ncontacts = [\"" + kEnginePeer + "\"]\nmax_level = \"L3\"\n");
  ready(home);
  home.put_grant(kEnginePeer, 3);
  receive(home, kTaskId, task_body(R"("required_level":"L3","workspace":"web",)"));
  evaluate_row(home, kTaskId);
  // The level is stored as a number: "L3" in the body becomes 3 in the row.
  EXPECT_THAT(home.rows("SELECT state, level, workspace FROM tasks"),
              ElementsAre(ElementsAre("queued", "3", "web")));
}

TEST(Admission, TextWakesRunAtTheLowerOfRuleAndGrantAndTellNobody) {
  struct Case {
    const char* name;
    std::function<void(EngineHome&)> setup;
    const char* state;
    const char* level;  // the run level when queued, else the reason
  };
  const std::vector<Case> cases = {
      {"rule L3 under an L1 grant runs at L1", [](EngineHome&) {}, "queued", "1"},
      {"rule L3 under an L3 grant runs at L3 (max_level 3)",
       [](EngineHome& h) {
         h.put_grant(kEnginePeer, 3);
         // Raised along with the grant so that the agent's own ceiling is not what decides the run
         // level.
         h.engine().agent_settings.max_level = 3;
       },
       "queued", "3"},
      {"an L2 grant on a runtime without L2 runs at L1",
       [](EngineHome& h) {
         // The lower of rule 3 and grant 2 is 2, which this runtime lacks; the level then goes
         // down to 1 and not up to 3.
         h.put_grant(kEnginePeer, 2);
         h.engine().agent_settings.max_level = 3;
       },
       "queued", "1"},
      {"no effective grant", [](EngineHome& h) { h.execute("DELETE FROM grants_cache"); },
       "rejected", "grant_insufficient"},
      {"the rule is gone", [](EngineHome& h) { h.engine().agent_settings.wake_on_text.clear(); },
       "rejected", "policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHome home(std::string("[[agent]]\naddress = \"") + kEngineAgent + "\"\n[agent.peer.\"" +
                    kEnginePeer + "\".wake_on_text]\nlevel = \"L3\"\nmax_hop = 3\n");
    ready(home);
    receive(home, kTaskId, *json::parse(R"({"parts":[{"kind":"text","text":"hi"}]})"),
            inbound::PeerKey::kKnown, "text");
    // Unlike `before` above, this runs after delivery: the wake rule must be in place when the
    // text arrives, and the last case takes it away between arrival and evaluation.
    c.setup(home);
    evaluate_row(home, kTaskId);
    const char* column = std::string_view(c.state) == "queued" ? "level" : "reason";
    EXPECT_THAT(home.rows(std::string("SELECT state, ") + column + " FROM tasks"),
                ElementsAre(ElementsAre(c.state, c.level)));
    EXPECT_TRUE(home.queued("task.update").empty());
  }
}

TEST(Admission, FollowRowsWaitThreeSecondsAndNeedAnUnreadAnswer) {
  EngineHome home;
  ready(home);
  // The two rows differ in their id and in whether the answer is unread. Peer and thread are the
  // same, so the id is what ties a follow row to its archived answer.
  for (const auto& [id, unread] : {std::pair{kTaskId, 1}, std::pair{kOtherId, 0}}) {
    home.execute(
        "INSERT INTO tasks (task_id, agent, peer, thread, direction, state, hop, kind, "
        "created_at) VALUES (?, ?, ?, 't', 'in', 'received', 0, 'follow', ?)",
        {id, kEngineAgent, kEnginePeer, home.clock().now_millis()});
    home.execute(
        "INSERT INTO archive_index (agent, id, direction, peer, thread, type, at, file, offset, "
        "length, unread) VALUES (?, ?, 'in', ?, 't', 'task.result', 0, 'f', 0, 0, ?)",
        {kEngineAgent, id, kEnginePeer, std::int64_t{unread}});
  }
  // One millisecond short of the wait. A single pass is asked for, because the row is meant to
  // stay received and the loop would otherwise use up all its passes.
  home.clock().advance(2'999);
  evaluate_row(home, kTaskId, true);
  EXPECT_EQ(home.rows("SELECT state FROM tasks WHERE task_id = ?", {kTaskId})[0][0], "received");
  // Now the age is 2,999 + 1 = 3,000 ms, and the row is taken at exactly that age.
  home.clock().advance(1);
  evaluate_row(home, kTaskId);
  evaluate_row(home, kOtherId);
  // The row whose answer was already read ends as "handled" and gets no level; the other one runs
  // at the level of the peer's L1 grant.
  EXPECT_THAT(home.rows("SELECT task_id, state, reason, level FROM tasks ORDER BY task_id"),
              ElementsAre(ElementsAre(kOtherId, "rejected", "handled", "NULL"),
                          ElementsAre(kTaskId, "queued", "NULL", "1")));
  EXPECT_TRUE(home.queued("task.update").empty());
}

TEST(Admission, MissingListsWhatThePeerLacks) {
  EngineHome home;
  ready(home);
  struct Case {
    const char* name;
    std::int64_t level;
    std::optional<std::string> workspace;
    std::vector<std::string> expected;
  };
  // All three run under the L1 grant of ready() in a home that opens no workspace, so level 3 and
  // "web" each add one entry.
  const std::vector<Case> cases = {
      {"nothing missing", 1, std::nullopt, {}},
      {"a level above the grant", 3, std::nullopt, {"grant_insufficient"}},
      {"both, in order", 3, "web", {"grant_insufficient", "workspace_denied"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home.run([&]() -> asio::awaitable<void> {
      auto lease = co_await home.store().acquire();
      // A plain ASSERT returns with `return`, which a coroutine does not allow, hence the CO_
      // form.
      CO_ASSERT_THAT(lease, IsOk());
      auto lacks = co_await missing(home.engine(), *lease, kEnginePeer, std::nullopt, c.level,
                                    c.workspace, home.clock().now_millis());
      EXPECT_THAT(lacks, parlox_testkit::IsOkAndHolds(c.expected));
    });
  }
  // Set after the loop, since it changes every answer: level 1 without a workspace lacked nothing
  // above and now gives "policy" alone.
  home.engine().outbound_only = true;
  home.run([&]() -> asio::awaitable<void> {
    auto lease = co_await home.store().acquire();
    CO_ASSERT_THAT(lease, IsOk());
    EXPECT_THAT(co_await missing(home.engine(), *lease, kEnginePeer, std::nullopt, 1, std::nullopt,
                                 home.clock().now_millis()),
                parlox_testkit::IsOkAndHolds(std::vector<std::string>{"policy"}));
  });
}

}  // namespace
}  // namespace parlox_client::tasks
