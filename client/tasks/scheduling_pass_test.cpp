// The scheduling pass: cancellations, probe answers, input time-outs, and starts within the
// update gate, the concurrency and the per-peer or per-thread conflict rule, with the start
// re-check and the wake limit of answered questions.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <new>
#include <thread>

#include "client/state/update_gate.hpp"
#include "client/tasks/scheduling.hpp"
#include "client/tasks/task_manager.hpp"
#include "testkit/engine_home.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/held_attempt.hpp"

namespace parlox_client::tasks {
namespace {

namespace asio = boost::asio;
namespace json = parlox_proto::json;
using parlox_proto::message::Level;
using parlox_testkit::EngineHome;
using parlox_testkit::FakeNode;
using parlox_testkit::HeldAttempt;
using parlox_testkit::IsOk;
using parlox_testkit::kEngineAgent;
using parlox_testkit::kEnginePeer;
using parlox_testkit::PeerMessage;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

// A second peer with a grant of its own, so its rows compete with those of kEnginePeer for a slot
// without belonging to the same peer.
constexpr const char* kCarol = "carol.other@node.test";

// Adding 10 keeps the suffix at two digits for n from 0 to 89, so ids sort as text in the order of
// n, which the queries with ORDER BY task_id rely on. For example id(1) ends in 11 and id(9) in
// 19, the ending spelled out in the expected probe answers.
std::string id(int n) { return "msg_01HZZZZZZZZZZZZZZZZZZZZZ" + std::to_string(10 + n); }

// An engine with an L1 runtime, L1 grants for the usual peers and a held attempt.
struct Pass {
  // The default node address is a loopback port that no test here listens on; a test that needs a
  // node passes that node's api() instead.
  explicit Pass(std::string settings = "", std::string node_api = "http://127.0.0.1:9")
      : home(std::move(settings), 4, std::move(node_api)) {
    // Gives the template an entry for L1 with no extra arguments, so that tasks requiring L1 have
    // a runtime to start with.
    home.engine().tmpl.level_args = {{Level::kL1, {}}};
    home.put_grant(kEnginePeer, 1);
    home.put_grant(kCarol, 1);
    // Swaps the real attempt for the held one: a started row stays "working" until the test
    // releases it, which makes the state between two passes predictable.
    home.engine().options.attempt = attempt->attempt();
  }

  // A row of `peer` in `state`, created `n` ms after the start, carrying a task envelope.
  void row(int n, const std::string& state, const std::string& peer = kEnginePeer,
           const std::string& thread = "thr_01HZZZZZZZZZZZZZZZZZZZZZZ1",
           const std::string& extra = "", const std::string& body_extra = "") {
    // body_extra is spliced in as raw JSON between two members, so it has to be empty or end with
    // a comma, as in "limits":{"timeout_s":60}, from the time-out test.
    auto body = json::parse(R"({"title":"t","required_level":"L1",)" + body_extra +
                            R"("parts":[{"kind":"text","text":"go"}]})");
    // ASSERT returns from row() alone: with a malformed body_extra the failure is reported, no row
    // is inserted and the calling test goes on.
    ASSERT_TRUE(body.has_value());
    const std::string envelope = home.envelope_text(
        PeerMessage("task", *body).sender(peer).with_id(id(n)).in_thread(thread).at_hop(3));
    // created_at follows n and not the order of insertion, so a test can insert a younger row
    // first and still expect the older one to start first. The hop column gets 1 while the
    // envelope says 3, which shows later which of the two was read.
    home.execute(
        "INSERT INTO tasks (task_id, agent, peer, thread, direction, state, envelope, hop, level, "
        "created_at) VALUES (?, ?, ?, ?, 'in', ?, ?, 1, 1, ?)",
        {id(n), kEngineAgent, peer, thread, state, envelope, home.clock().now_millis() + n});
    // `extra` is the raw text of a SET clause, applied after the insert, so it can fill columns
    // the insert leaves out, such as input or input_deadline.
    if (!extra.empty()) {
      home.execute("UPDATE tasks SET " + extra + " WHERE task_id = ?", {id(n)});
    }
  }

  // Runs one whole pass and expects it to succeed, so a pass that merely holds work back must not
  // report an error. The call is qualified because a plain tick would find this member function;
  // error() is evaluated only if the expectation fails.
  void tick() {
    home.run([&]() -> asio::awaitable<void> {
      auto passed = co_await tasks::tick(home.manager().inner(), home.io().get_executor());
      EXPECT_TRUE(passed.has_value()) << passed.error().display();
    });
  }

  // at() makes an id without a row throw instead of reading past the end.
  std::string state(int n) {
    return home.rows("SELECT state FROM tasks WHERE task_id = ?", {id(n)}).at(0).at(0);
  }

  // Counts runs the engine still regards as live. The lock is needed because a run can end and
  // leave the set while the test is polling.
  std::size_t live() {
    std::lock_guard held(home.engine().running_mutex);
    return home.engine().running.size();
  }

  // Waits for `done` with a limit no busy machine reaches.
  static bool eventually(const std::function<bool()>& done) {
    // Uses the real steady clock, not the engine's test clock. The condition is tested before the
    // limit, so one that already holds returns without sleeping.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Releases the held runs, waits until none is live and holds later runs again.
  void finish_runs() {
    // Holding comes after the wait because a run that has not yet got past the release could
    // otherwise be caught again and never end. It also comes before the assertion, so later runs
    // are held even when the wait fails.
    attempt->release();
    const bool ended = eventually([&] { return live() == 0; });
    attempt->hold();
    ASSERT_TRUE(ended);
  }

  // A probe of `peer` received `n` ms after the start; its id is `probe_id(n)` (n < 1000).
  void probe(int n, const std::string& peer) {
    home.execute(
        "INSERT INTO probes (probe_id, agent, peer, thread, hop, required_level, created_at) "
        "VALUES (?, ?, ?, 'thr_01HZZZZZZZZZZZZZZZZZZZZZZ1', 0, 1, ?)",
        {probe_id(n), kEngineAgent, peer, n});
  }
  // Pads n to three digits, so the part after "msg_" has 4 + 19 + 3 = 26 characters; n = 3 ends in
  // 003. The Y after 01H keeps these ids apart from those of id().
  static std::string probe_id(int n) {
    return "msg_01HY" + std::string(19, 'Y') + fmt::format("{:03}", n);
  }

  // Declared before the attempt, so it is built first and destroyed last. Both members exist by
  // the time the constructor body links them.
  EngineHome home;
  std::shared_ptr<HeldAttempt> attempt = HeldAttempt::create();
};

// A node that takes connections and never answers a request.
class SilentNode {
 public:
  // Nothing here calls accept(): the kernel completes connections from the listen backlog, so a
  // client connects, sends its request and then waits for a reply that never comes.
  SilentNode() {
    sockaddr_in address{};
    // sin_port stays zero from the initialisation, which asks the kernel for a free port;
    // getsockname then reads back the one it chose.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    // The order is fixed, since a socket must be bound before it listens and has its port before
    // it is asked for. The first failing step skips the rest.
    const bool listening = fd_ >= 0 &&
                           ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                           ::listen(fd_, 64) == 0 &&
                           ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    // EXPECT and not ASSERT, because the fatal form returns from the function and cannot be used
    // in a constructor.
    EXPECT_TRUE(listening);
    port_ = ntohs(address.sin_port);
  }
  ~SilentNode() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  SilentNode(const SilentNode&) = delete;
  SilentNode& operator=(const SilentNode&) = delete;
  std::string api() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Opened as a member initialiser, so the constructor body can already bind it. SOCK_CLOEXEC
  // keeps a program started by the process from inheriting the listener.
  int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port_ = 0;
};

TEST(SchedulingPass, OneRunAtATimeWithTheDefaultConcurrency) {
  Pass pass;
  // Inserted before row 1 but created 1 ms after it, so the expected order can come only from
  // created_at.
  pass.row(2, "queued", kCarol);
  pass.row(1, "queued");
  pass.tick();
  EXPECT_EQ(pass.state(1), "working");
  EXPECT_EQ(pass.state(2), "queued");
  EXPECT_EQ(pass.home.queued("task.update").size(), 1u);
  // A pass with the slot taken leaves the waiting row as it was.
  pass.tick();
  EXPECT_EQ(pass.state(2), "queued");
  pass.finish_runs();
  EXPECT_EQ(pass.state(1), "completed");
  pass.tick();
  EXPECT_EQ(pass.state(2), "working");
  pass.finish_runs();
  // ElementsAre also checks the order, and that neither task was started twice.
  EXPECT_THAT(pass.attempt->started(), ElementsAre(id(1), id(2)));
}

TEST(SchedulingPass, StartedTaskIsWorkingAndItsSenderIsTold) {
  Pass pass;
  pass.row(1, "queued");
  pass.tick();
  // The start rewrites the hop column: the row went in with 1 and now reads 3, the hop of its
  // envelope. started_at equals the engine's start time exactly because the test clock does not
  // advance by itself.
  EXPECT_THAT(
      pass.home.rows("SELECT state, started_at, hop, input FROM tasks WHERE task_id = ?", {id(1)}),
      ElementsAre(
          ElementsAre("working", std::to_string(parlox_testkit::kEngineStart), "3", "NULL")));
  EXPECT_THAT(pass.home.queued("task.update"),
              ElementsAre(*json::parse(R"({"state":"working","task_id":")" + id(1) + "\"}")));
  // The reply goes one hop past the envelope's own hop (3), not the column's (1).
  const auto hop = pass.home.rows("SELECT json_extract(envelope, '$.hop') FROM outbox");
  EXPECT_THAT(hop, ElementsAre(ElementsAre("4")));
  pass.finish_runs();
}

TEST(SchedulingPass, ConflictRuleFollowsTheTemplate) {
  // `together` is the number of runs live after a single pass over two queued rows of the same
  // peer.
  struct Case {
    const char* name;
    bool private_home;  // config-home variable with an env file
    bool same_thread;
    std::size_t together;
  };
  const std::vector<Case> cases = {
      {"shared runtime files: other threads of a peer run together", false, false, 2},
      {"per-peer runtime files: one run per peer", true, false, 1},
      {"the same thread never runs twice", false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pass pass;
    // With two slots for two rows, concurrency cannot be what keeps the second one waiting; only
    // the conflict rule can.
    pass.home.engine().agent_settings.max_concurrency = 2;
    // Both template fields are set, which makes the runtime files belong to the peer. The rows
    // have different threads in this case, yet just one may run.
    if (c.private_home) {
      pass.home.engine().tmpl.config_home_env = "RUNTIME_HOME";
      pass.home.engine().tmpl.env_file = parlox_runtime::template_::EnvFile{};
    }
    pass.row(1, "queued");
    pass.row(2, "queued", kEnginePeer,
             c.same_thread ? "thr_01HZZZZZZZZZZZZZZZZZZZZZZ1" : "thr_01HZZZZZZZZZZZZZZZZZZZZZZ2");
    pass.tick();
    EXPECT_EQ(pass.live(), c.together);
    pass.finish_runs();
  }
}

TEST(SchedulingPass, UpdateGateHeldElsewhereHoldsStartsBack) {
  Pass pass;
  pass.row(1, "queued");
  {
    // Held until the end of the inner block, so the first pass meets a taken gate and the second a
    // free one.
    auto exclusive = update_gate::lock(pass.home.home(), true);
    // Two layers are checked: the outer one is empty on an error, the inner one when somebody else
    // holds the gate.
    ASSERT_TRUE(exclusive.has_value() && exclusive->has_value());
    pass.tick();
    EXPECT_EQ(pass.state(1), "queued");
    EXPECT_TRUE(pass.home.queued("task.update").empty());
  }
  // The row was left queued and not refused, so the next pass starts it without further help.
  pass.tick();
  EXPECT_EQ(pass.state(1), "working");
  // The run holds the gate shared: the desktop App cannot take it until the run has ended.
  EXPECT_THAT(update_gate::lock(pass.home.home(), true),
              parlox_testkit::IsOkAndHolds(testing::Eq(std::nullopt)));
  pass.finish_runs();
  // The driver lets the gate go as it ends, just after its run stops being live.
  EXPECT_TRUE(Pass::eventually([&] {
    // A gate obtained here is dropped again when the lambda returns, so polling does not itself
    // keep it taken.
    auto after = update_gate::lock(pass.home.home(), true);
    return after.has_value() && after->has_value();
  }));
}

TEST(SchedulingPass, AnsweredQuestionComesFirstAndIsWakeLimited) {
  Pass pass;
  // Replaces the grant the constructor gave this peer by one with a wake limit.
  pass.home.put_grant(kEnginePeer, 1, true, "max_wakes_per_hour = 2");
  pass.row(1, "queued", kCarol);
  // The deadline of 1 is long past, but the input is already there, so the row counts as answered
  // and must not time out.
  pass.row(2, "input_required", kEnginePeer, "thr_01HZZZZZZZZZZZZZZZZZZZZZZ1",
           "input = '{}', input_deadline = 1");
  // Records an archived answer from the peer at the current time, which puts it inside the hour
  // the limit looks at.
  const auto answer = [&](const std::string& msg) {
    pass.home.execute(
        "INSERT INTO archive_index (agent, id, direction, peer, thread, type, at, file, offset, "
        "length) VALUES (?, ?, 'in', ?, 't', 'task.input', ?, 'f', 0, 0)",
        {kEngineAgent, msg, kEnginePeer, pass.home.clock().now_millis()});
  };
  // The row itself (admitted) and two answers: 3 wakes against a limit of 2.
  answer("msg_a");
  answer("msg_b");
  pass.tick();
  EXPECT_EQ(pass.state(2), "input_required");
  // There is one slot, so a question held back by its wake limit must not use it up: the queued
  // row of the other peer starts in the same pass.
  EXPECT_EQ(pass.state(1), "working");
  pass.finish_runs();
  // One answer less: 2 wakes, equal to the limit, still starts, before the older queued row.
  pass.home.execute("DELETE FROM archive_index WHERE id = 'msg_b'");
  pass.row(3, "queued", kCarol);
  pass.tick();
  EXPECT_EQ(pass.state(2), "working");
  EXPECT_EQ(pass.state(3), "queued");
  // Starting a resumed row consumes the answer and clears the deadline, so neither can act on a
  // later pass.
  EXPECT_THAT(pass.home.rows("SELECT input, input_deadline FROM tasks WHERE task_id = ?", {id(2)}),
              ElementsAre(ElementsAre("NULL", "NULL")));
  pass.finish_runs();
}

TEST(SchedulingPass, StartReCheckRefusesOrFails) {
  // Both rows of a case meet the same obstacle but end differently: one that never ran is rejected
  // with the specific reason, one that had already run fails with precondition_failed and an
  // explanatory text.
  struct Case {
    const char* name;
    std::function<void(EngineHome&)> setup;
    const char* reason;   // of the rejected queued row
    const char* resumed;  // the failure text of the resumed row
  };
  const std::vector<Case> cases = {
      {"paused",
       [](EngineHome& h) {
         h.execute("UPDATE agents SET paused = 1 WHERE address = ?", {kEngineAgent});
       },
       "paused", "本机不再允许继续执行这个任务。"},
      {"tokens of the day used up",
       [](EngineHome& h) {
         h.put_grant(kEnginePeer, 1, true, "max_tokens_per_day = 10");
         // 10 tokens used against a limit of 10: reaching the limit already counts as used up. The
         // day has to be that of the engine's test clock for this usage to apply.
         h.execute(
             "INSERT INTO usage_daily (agent, peer, day, tasks, wakes, tokens, millis) "
             "VALUES (?, ?, '2026-03-04', 1, 1, 10, 0)",
             {kEngineAgent, kEnginePeer});
       },
       "quota_exceeded", "今天给你的额度已经用完，不能继续执行这个任务。"},
      {"the grant was withdrawn", [](EngineHome& h) { h.execute("DELETE FROM grants_cache"); },
       "grant_insufficient", "本机不再允许继续执行这个任务。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pass pass;
    pass.row(1, "queued");
    // The input marks the question as answered, so the pass tries to resume it. Its own thread
    // keeps it from conflicting with row 1.
    pass.row(2, "input_required", kEnginePeer, "thr_01HZZZZZZZZZZZZZZZZZZZZZZ2", "input = '{}'");
    c.setup(pass.home);
    pass.tick();
    EXPECT_EQ(pass.live(), 0u);
    EXPECT_THAT(pass.home.rows("SELECT task_id, state, reason FROM tasks ORDER BY task_id"),
                ElementsAre(ElementsAre(id(1), "rejected", c.reason),
                            ElementsAre(id(2), "failed", "precondition_failed")));
    const auto results = pass.home.queued("task.result");
    // The single task.result belongs to the resumed row; the rejected one does not produce a
    // result message.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(*results[0].get("parts"),
              json::Value(json::Array{json::Value(
                  json::Object{{"kind", json::Value("text")}, {"text", json::Value(c.resumed)}})}));
  }
}

TEST(SchedulingPass, OutboundOnlyRejectsEveryQueuedRow) {
  Pass pass;
  pass.row(1, "queued");
  // Set after the row was queued, so the refusal happens at the start and does not depend on how
  // the row got in.
  pass.home.engine().outbound_only = true;
  pass.tick();
  EXPECT_THAT(pass.home.rows("SELECT state, reason FROM tasks"),
              ElementsAre(ElementsAre("rejected", "policy")));
}

TEST(SchedulingPass, CancellationEndsAQueuedRowAndNotifiesALiveRun) {
  Pass pass;
  pass.row(1, "queued");
  pass.tick();
  ASSERT_EQ(pass.state(1), "working");
  pass.row(2, "queued", kCarol);
  // Without a WHERE clause this flags the working row and the queued one together.
  pass.home.execute("UPDATE tasks SET cancel_requested = 1");
  pass.tick();
  // The queued row has no run to wait for and is ended within the pass. The live run is merely
  // notified and ends in its own time, hence the polling below.
  EXPECT_EQ(pass.state(2), "canceled");
  // finish_runs() would not do here: releasing the attempt could let the run complete normally and
  // hide a lost cancellation.
  ASSERT_TRUE(Pass::eventually([&] { return pass.live() == 0; }));
  EXPECT_EQ(pass.attempt->cancelled(), 1);
  EXPECT_THAT(pass.home.rows("SELECT state, reason FROM tasks WHERE task_id = ?", {id(1)}),
              ElementsAre(ElementsAre("canceled", "NULL")));
}

TEST(SchedulingPass, UnansweredQuestionTimesOutAtItsDeadline) {
  Pass pass;
  // The three rows probe the boundary: a deadline equal to now has expired, now + 1 has not, and a
  // row without a deadline keeps waiting.
  const auto now = std::to_string(pass.home.clock().now_millis());
  pass.row(1, "input_required", kEnginePeer, "thr_01HZZZZZZZZZZZZZZZZZZZZZZ1",
           "input_deadline = " + now);
  pass.row(2, "input_required", kEnginePeer, "thr_01HZZZZZZZZZZZZZZZZZZZZZZ2",
           "input_deadline = " + now + " + 1");
  pass.row(3, "input_required", kEnginePeer, "thr_01HZZZZZZZZZZZZZZZZZZZZZZ3");
  pass.tick();
  EXPECT_THAT(
      pass.home.rows("SELECT state, reason FROM tasks ORDER BY task_id"),
      ElementsAre(ElementsAre("failed", "input_timeout"), ElementsAre("input_required", "NULL"),
                  ElementsAre("input_required", "NULL")));
  EXPECT_EQ(
      *pass.home.queued("task.result").at(0).get("parts"),
      *json::parse(R"([{"kind":"text","text":"一直没有等到请求方对提问的答复，任务已结束。"}])"));
}

TEST(SchedulingPass, ProbesAreAnsweredAndRemoved) {
  struct Case {
    const char* name;
    std::int64_t hop;
    std::int64_t level;
    bool paused;
    const char* body;
    std::int64_t reply_hop;
  };
  // The first case asks for L1, which the grant covers, and hop 0 is answered with 1. The second
  // asks for level 3 against an L1 grant while paused, so both reasons appear; its hop is already
  // 255 and stays there instead of growing to 256.
  const std::vector<Case> cases = {
      {"ready", 0, 1, false,
       R"({"missing":[],"probe_id":"msg_01HZZZZZZZZZZZZZZZZZZZZZ19","ready":true})", 1},
      {"a paused agent lists paused last", 255, 3, true,
       R"({"missing":["grant_insufficient","paused"],"probe_id":"msg_01HZZZZZZZZZZZZZZZZZZZZZ19","ready":false})",
       255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pass pass;
    pass.home.execute("UPDATE agents SET paused = ? WHERE address = ?", {c.paused, kEngineAgent});
    pass.home.execute(
        "INSERT INTO probes (probe_id, agent, peer, thread, hop, required_level, created_at) "
        "VALUES (?, ?, ?, 'thr_01HZZZZZZZZZZZZZZZZZZZZZZ1', ?, ?, 1)",
        {id(9), kEngineAgent, kEnginePeer, c.hop, c.level});
    pass.tick();
    EXPECT_THAT(pass.home.queued("probe.result"), ElementsAre(*json::parse(c.body)));
    EXPECT_THAT(pass.home.rows("SELECT json_extract(envelope, '$.hop') FROM outbox"),
                ElementsAre(ElementsAre(std::to_string(c.reply_hop))));
    EXPECT_EQ(pass.home.scalar("SELECT count(*) FROM probes"), 0);
  }
}

TEST(SchedulingPass, ProbesOfPeersWithoutACurrentGrantShareOneContactsRequest) {
  FakeNode node;
  // The address of probe 0, the one peer the node's contact list knows, so exactly one of the 200
  // probes can be answered as ready.
  constexpr const char* kKnown = "p0.other@node.test";
  node.on("GET", "/v0/contacts",
          FakeNode::Reply{200,
                          std::string(R"({"contacts":[{"address":")") + kKnown +
                              R"(","granted_by_me":{"authorization_model":"owner_friend_v2",)"
                              R"("level":"L1"}}]})",
                          {{"content-type", "application/json"}}});
  Pass pass("", node.api());
  node.add_agent(kEngineAgent, pass.home.key().public_key().bytes());
  constexpr int kProbes = 200;
  for (int n = 0; n < kProbes; ++n) {
    pass.probe(n, "p" + std::to_string(n) + ".other@node.test");
  }
  int passes = 0;
  // The refresh runs beside the passes, so probes may stay in the table for several of them. The
  // bound of 1000 turns a stuck probe into a failure instead of an endless loop.
  for (; passes < 1000 && pass.home.scalar("SELECT count(*) FROM probes") > 0; ++passes) {
    pass.tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(pass.home.scalar("SELECT count(*) FROM probes"), 0);
  std::size_t contacts = 0;
  for (const auto& request : node.requests()) {
    contacts += request.target == "/v0/contacts" ? 1 : 0;
  }
  // One fetched contact list has to serve all the waiting peers; a request per probe would give
  // 200.
  EXPECT_EQ(contacts, 1u) << "over " << passes << " passes";
  // SQLite's json_extract returns 1 for a JSON true, hence the comparison with a number. The other
  // 199 probes must lack the grant.
  EXPECT_EQ(pass.home.scalar("SELECT count(*) FROM outbox WHERE json_extract(envelope, "
                             "'$.body.ready') = 1"),
            1);
  EXPECT_EQ(pass.home.scalar("SELECT count(*) FROM outbox WHERE json_extract(envelope, "
                             "'$.body.missing[0]') = 'grant_insufficient'"),
            kProbes - 1);
}

TEST(SchedulingPass, ANodeThatDoesNotAnswerHoldsNoStartOrCancellation) {
  SilentNode node;
  Pass pass("", node.api());
  // The cancelled run may still hold its slot when row 2 is considered, so a second slot is needed
  // for that row to start in the same pass.
  pass.home.engine().agent_settings.max_concurrency = 2;
  pass.row(1, "queued");
  pass.tick();
  ASSERT_EQ(pass.state(1), "working");
  pass.home.execute("UPDATE tasks SET cancel_requested = 1 WHERE task_id = ?", {id(1)});
  pass.probe(3, "stranger.other@node.test");
  pass.row(2, "queued", kCarol);
  // The probe's peer has no current grant: its refresh goes to the node, which never answers.
  pass.tick();
  EXPECT_EQ(pass.state(2), "working");
  // Waits up to about five seconds for the notification, which reaches the run independently of
  // the pending refresh.
  for (int i = 0; i < 1000 && pass.attempt->cancelled() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(pass.attempt->cancelled(), 1);
  EXPECT_EQ(pass.home.scalar("SELECT count(*) FROM probes"), 1);  // waits for the refresh
  // Stopping cancels the refresh; the probe is then answered from what is known.
  pass.home.run([&]() -> asio::awaitable<void> { co_await pass.home.engine().grant_sync.stop(); });
  pass.tick();
  EXPECT_THAT(pass.home.queued("probe.result"),
              ElementsAre(*json::parse(R"({"missing":["grant_insufficient"],"probe_id":")" +
                                       Pass::probe_id(3) + R"(","ready":false})")));
  pass.finish_runs();
}

TEST(SchedulingPass, RunDriverTakesTheSmallerTimeoutAndRetriesAFreshSession) {
  Pass pass;
  // A frozen monotonic clock makes deadlines exact, so they can be compared for equality.
  const auto fixed = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  pass.home.engine().options.monotonic = [fixed] { return fixed; };
  // The first attempt reports that its session could not be resumed, the second succeeds. Their
  // figures differ so that the sums show whether both were counted.
  Outcome stale;
  stale.resume_failed = true;
  stale.tokens = 5;
  stale.millis = 7;
  stale.usage = *json::parse(R"({"duration_ms":1,"runtime":"codex","turns":1})");
  Outcome fresh;
  fresh.text = "fresh";
  fresh.tokens = 10;
  fresh.millis = 20;
  fresh.usage = *json::parse(R"({"duration_ms":2,"runtime":"codex","turns":2})");
  pass.attempt->set_outcomes({stale, fresh});
  // A stored session for this peer and thread gives the first attempt something to resume. After
  // the failed resume it must be gone.
  pass.home.execute(
      "INSERT INTO sessions (agent, peer, thread, role, runtime_session_id, last_used_at) "
      "VALUES (?, ?, 'thr_01HZZZZZZZZZZZZZZZZZZZZZZ1', 'exec', 's1', 0)",
      {kEngineAgent, kEnginePeer});
  pass.row(1, "queued", kEnginePeer, "thr_01HZZZZZZZZZZZZZZZZZZZZZZ1", "",
           R"("limits":{"timeout_s":60},)");
  pass.tick();
  pass.finish_runs();
  // The task's own limit of 60 s wins over the larger configured one, and applies to the retry as
  // well.
  EXPECT_THAT(pass.attempt->deadlines(),
              ElementsAre(fixed + std::chrono::seconds(60), fixed + std::chrono::seconds(60)));
  EXPECT_EQ(pass.home.scalar("SELECT count(*) FROM sessions"), 0);
  // Usage is added over both attempts: duration 1 + 2 = 3 and turns 1 + 2 = 3, with tokens 5 + 10
  // = 15 and millis 7 + 20 = 27 in the daily totals.
  EXPECT_THAT(
      pass.home.rows("SELECT state, usage FROM tasks"),
      ElementsAre(ElementsAre("completed", R"({"duration_ms":3,"runtime":"codex","turns":3})")));
  EXPECT_THAT(pass.home.rows("SELECT tokens, millis FROM usage_daily"),
              ElementsAre(ElementsAre("15", "27")));
}

TEST(SchedulingPass, RunDriverRetriesTheRecordingUntilItSucceedsOrTheEngineStops) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped while retrying" : "the store recovers");
    Pass pass;
    pass.home.engine().options.record_retry = std::chrono::milliseconds(10);
    pass.home.execute("CREATE TABLE refuse (x)");
    pass.home.execute("INSERT INTO refuse VALUES (1)");
    // Aborts the change to "completed" for as long as the refuse table has a row, so deleting that
    // row is enough to let the recording succeed.
    pass.home.execute(
        "CREATE TRIGGER refuse_end BEFORE UPDATE OF state ON tasks WHEN new.state = 'completed' "
        "AND EXISTS (SELECT 1 FROM refuse) BEGIN SELECT RAISE(ABORT, 'injected'); END");
    pass.row(1, "queued");
    // Released before the pass, so the run ends at once and the driver goes straight to the
    // recording that fails.
    pass.attempt->release();
    pass.tick();
    // 60 ms against a retry interval of 10 ms leaves room for several failed recordings.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ASSERT_EQ(pass.live(), 1u);  // still retrying
    (void)pass.home.engine().wake.try_acquire();
    if (stop) {
      pass.home.manager().request_stop();
    } else {
      pass.home.execute("DELETE FROM refuse");
    }
    pass.finish_runs();
    // After a stop the end was never recorded, so the row is still "working"; otherwise a later
    // retry has stored it.
    EXPECT_EQ(pass.state(1), stop ? "working" : "completed");
    // One wake was taken before the branch, so this one signals that the driver has ended and the
    // scheduler should look again. It is expected on both paths.
    EXPECT_TRUE(pass.home.engine().wake.try_acquire());
  }
}

TEST(SchedulingPass, ARunThatThrowsFailsOnceAndFreesItsSlot) {
  struct Case {
    const char* name;
    std::function<void()> raise;
  };
  // The last case throws an int, which a handler for std::exception alone would miss.
  const std::vector<Case> cases = {
      {"a library error", [] { throw std::filesystem::filesystem_error("temp", {}); }},
      {"an allocation", [] { throw std::bad_alloc(); }},
      {"not an exception type", [] { throw 7; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pass pass;
    pass.home.engine().options.attempt =
        [raise = c.raise](Inner&, const TaskRow&, std::chrono::steady_clock::time_point,
                          std::shared_ptr<async::Notify>) -> asio::awaitable<Outcome> {
      // Thrown inside a coroutine body, which the co_return below makes it, so the exception
      // surfaces where the attempt is awaited and not at the call.
      raise();
      co_return Outcome{};
    };
    pass.row(1, "queued");
    pass.tick();
    for (int i = 0; i < 1000 && pass.state(1) == "working"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_THAT(pass.home.rows("SELECT state, reason FROM tasks WHERE task_id = ?", {id(1)}),
                ElementsAre(ElementsAre("failed", "runtime_error")));
    const auto results = pass.home.queued("task.result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(*results[0].get("state"), json::Value("failed"));
    // A second wait, because the failed state can be visible before the run has left the live set.
    for (int i = 0; i < 1000 && pass.live() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(pass.live(), 0u);
    // The slot is free: the next row starts.
    pass.home.engine().options.attempt = pass.attempt->attempt();
    pass.row(2, "queued", kCarol);
    pass.tick();
    EXPECT_EQ(pass.state(2), "working");
    pass.finish_runs();
  }
}

TEST(SchedulingPass, RuntimeErrorAsksForAHealthCheck) {
  Pass pass;
  pass.attempt->set_outcomes({Outcome::failed("runtime_error", "boom")});
  pass.row(1, "queued");
  pass.tick();
  pass.finish_runs();
  // Declared after `pass`, so the mutex is unlocked before the engine that owns it is destroyed.
  std::lock_guard held(pass.home.engine().health_mutex);
  EXPECT_TRUE(pass.home.engine().health.recheck);
}

}  // namespace
}  // namespace parlox_client::tasks
