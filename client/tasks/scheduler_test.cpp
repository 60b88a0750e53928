// The scheduler loop: recovery of interrupted runs and budget runs, the status published on
// change, the hourly clean-up, grant refreshes after contact changes, health checks when due,
// the wait and the stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "client/tasks/task_manager.hpp"
#include "testkit/captured_log.hpp"
#include "testkit/engine_home.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/fake_node.hpp"

namespace parlox_client::tasks {
namespace {

namespace asio = boost::asio;
namespace json = parlox_proto::json;
using parlox_testkit::EngineHome;
using parlox_testkit::kEngineAgent;
using parlox_testkit::kEnginePeer;
using parlox_testkit::PeerMessage;
using testing::ElementsAre;

constexpr const char* kTaskId = "msg_01HZZZZZZZZZZZZZZZZZZZZZZ1";
constexpr const char* kThread = "thr_01HZZZZZZZZZZZZZZZZZZZZZZ1";

void put_row(EngineHome& home, const std::string& id, const std::string& state) {
  const std::string envelope = home.envelope_text(
      PeerMessage("task", *json::parse(R"({"title":"t","required_level":"L1",)"
                                       R"("parts":[{"kind":"text","text":"go"}]})"))
          .with_id(id)
          .in_thread(kThread));
  home.execute(
      "INSERT INTO tasks (task_id, agent, peer, thread, direction, state, envelope, hop, "
      "created_at) VALUES (?, ?, ?, ?, 'in', ?, ?, 0, 1)",
      {id, kEngineAgent, kEnginePeer, kThread, state, envelope});
}

void join(EngineHome& home, JoinHandle& handle) {
  home.run([&]() -> asio::awaitable<void> { co_await handle.join(); });
}

// Waits for `done` with a limit no busy machine reaches.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(Scheduler, StopBeforeStartRecoversInterruptedRunsAndEnds) {
  EngineHome home;
  put_row(home, kTaskId, "working");
  put_row(home, "msg_01HZZZZZZZZZZZZZZZZZZZZZZ2", "queued");
  home.execute(
      "INSERT INTO usage_validation_runs (agent, task_id, model, adapter, policy, status, "
      "created_at) VALUES (?, 't', 'm', 'a', '{}', 'active', 1)",
      {kEngineAgent});
  home.engine().options.idle_wake = std::chrono::hours(1);
  home.manager().request_stop();
  JoinHandle handle = home.manager().start(home.io().get_executor());
  join(home, handle);

  EXPECT_THAT(home.rows("SELECT task_id, state, reason FROM tasks ORDER BY task_id"),
              ElementsAre(ElementsAre(kTaskId, "failed", "interrupted"),
                          ElementsAre("msg_01HZZZZZZZZZZZZZZZZZZZZZZ2", "queued", "NULL")));
  const auto sent = home.rows("SELECT envelope FROM outbox");
  ASSERT_EQ(sent.size(), 1u);
  const auto reply = *json::parse(sent[0][0]);
  EXPECT_EQ(
      *reply.get("body")->get("parts"),
      *json::parse(R"([{"kind":"text","text":"parloxd 在任务执行途中重启了，任务没有完成。"}])"));
  EXPECT_THAT(home.rows("SELECT status FROM usage_validation_runs"),
              ElementsAre(ElementsAre("interrupted")));
}

TEST(Scheduler, StartUpHoldsActiveBudgetRunsForReviewExceptTheMarkets) {
  EngineHome home;
  for (const char* task : {"t1", "market:t2"}) {
    home.execute(
        "INSERT INTO model_budget_runs (agent, task_id, policy, cap, status) "
        "VALUES (?, ?, '{}', 10, 'active')",
        {kEngineAgent, std::string(task)});
    for (const char* call : {"c1", "c2"}) {
      home.execute(
          "INSERT INTO model_budget_calls (agent, task_id, call_id, status, reserved, evidence, "
          "signature, public_key) VALUES (?, ?, ?, ?, 1, 'e', 's', 'k')",
          {kEngineAgent, std::string(task), std::string(call),
           std::string(call) == "c1" ? "reserved" : "observed"});
    }
  }
  home.manager().request_stop();
  JoinHandle handle = home.manager().start(home.io().get_executor());
  join(home, handle);
  EXPECT_THAT(home.rows("SELECT task_id, status FROM model_budget_runs ORDER BY task_id"),
              ElementsAre(ElementsAre("market:t2", "active"), ElementsAre("t1", "needs_review")));
  EXPECT_THAT(
      home.rows(
          "SELECT task_id, call_id, status FROM model_budget_calls ORDER BY task_id, call_id"),
      ElementsAre(ElementsAre("market:t2", "c1", "reserved"),
                  ElementsAre("market:t2", "c2", "observed"), ElementsAre("t1", "c1", "uncertain"),
                  ElementsAre("t1", "c2", "observed")));
}

TEST(Scheduler, StopEndsTheWaitAndCancelsEveryLiveRunOnce) {
  EngineHome home;
  home.engine().options.idle_wake = std::chrono::hours(1);
  std::vector<std::shared_ptr<async::Notify>> cancels;
  for (const char* id : {"a", "b"}) {
    cancels.push_back(std::make_shared<async::Notify>());
    std::lock_guard held(home.engine().running_mutex);
    home.engine().running.emplace(id, Running{std::nullopt, kEnginePeer, kThread, cancels.back()});
  }
  JoinHandle handle = home.manager().start(home.io().get_executor());
  home.manager().request_stop();
  join(home, handle);
  for (const auto& cancel : cancels) {
    EXPECT_TRUE(cancel->try_acquire());
  }
}

// Wakes the loop until `passes` more passes have run to their end: a pass has ended once the
// next one has begun (the counter moves when a pass begins).
void run_passes(EngineHome& home, std::uint64_t passes) {
  for (std::uint64_t i = 0; i <= passes; ++i) {
    const auto before = home.engine().pass.load();
    home.engine().wake.notify();
    ASSERT_TRUE(eventually([&] { return home.engine().pass.load() > before; }));
  }
}

TEST(Scheduler, StatusIsPublishedOnChangeAndAgainAfterReportTo) {
  EngineHome home;
  home.engine().options.idle_wake = std::chrono::hours(1);
  auto shared = std::make_shared<connection::Shared>(
      config::NodeEndpoint{"node.test", "http://unused", "ws://unused"}, connection::LinkSettings{},
      home.engine().outbox.inner());
  async::Notify& link_wake = home.engine().outbox.inner()->wake;
  home.manager().report_to(connection::StatusReporter(shared));
  JoinHandle handle = home.manager().start(home.io().get_executor());
  const auto status = [&] { return shared->status(); };

  // The first pass publishes even the link's default status.
  ASSERT_TRUE(eventually([&] { return link_wake.try_acquire(); }));
  EXPECT_EQ(status(), (connection::ReportedStatus{"online", std::nullopt, std::nullopt}));

  // One live run and three queued rows that may run but find no room: busy with queue 3.
  home.engine().tmpl.level_args = {{parlox_proto::message::Level::kL1, {}}};
  home.put_grant(kEnginePeer, 1);
  {
    std::lock_guard held(home.engine().running_mutex);
    home.engine().running.emplace(
        "live", Running{std::nullopt, kEnginePeer, kThread, std::make_shared<async::Notify>()});
  }
  for (const char* id : {"msg_01HZZZZZZZZZZZZZZZZZZZZZZ3", "msg_01HZZZZZZZZZZZZZZZZZZZZZZ4",
                         "msg_01HZZZZZZZZZZZZZZZZZZZZZZ5"}) {
    put_row(home, id, "queued");
  }
  home.engine().wake.notify();
  // A pass may run between the inserts and publish a shorter queue first: wait for the final
  // status, then for its publishing pass to have woken the link.
  ASSERT_TRUE(
      eventually([&] { return status() == connection::ReportedStatus{"busy", std::nullopt, 3}; }));
  run_passes(home, 1);
  ASSERT_TRUE(link_wake.try_acquire());

  // Paused wins over an unhealthy runtime.
  {
    std::lock_guard held(home.engine().health_mutex);
    home.engine().health.problem = "auth_expired";
  }
  home.execute("UPDATE agents SET paused = 1 WHERE address = ?", {kEngineAgent});
  home.engine().wake.notify();
  // A pass between the two changes above may publish the unhealthy status first: wait for the
  // final one, so that its publication is the one taken below.
  ASSERT_TRUE(eventually(
      [&] { return status() == connection::ReportedStatus{"degraded", "paused", std::nullopt}; }));
  EXPECT_EQ(status(), (connection::ReportedStatus{"degraded", "paused", std::nullopt}));
  // The status is set a moment before the link is woken: once a later pass has run to its end,
  // the publishing pass has certainly woken it.
  run_passes(home, 1);
  ASSERT_TRUE(link_wake.try_acquire());

  // An unchanged status is not handed over again ...
  run_passes(home, 1);
  EXPECT_FALSE(link_wake.try_acquire());
  // ... until a reporter is given again.
  home.manager().report_to(connection::StatusReporter(shared));
  EXPECT_TRUE(eventually([&] { return link_wake.try_acquire(); }));

  home.manager().request_stop();
  join(home, handle);
}

TEST(Scheduler, HourlyCleanUpRemovesOldScratchDirectoriesOfThisAgentOnly) {
  EngineHome home;
  home.engine().options.idle_wake = std::chrono::hours(1);
  const std::int64_t now = home.clock().now_millis();
  const std::int64_t day = 86'400'000;
  // Each Agent's task directories live under its own directory; `legacy` puts one where an
  // earlier version kept them, directly under scratch.
  const auto ended = [&](const std::string& id, const std::string& agent, std::int64_t at,
                         bool legacy = false) {
    if (agent != kEngineAgent) {
      home.execute(
          "INSERT OR IGNORE INTO agents (address, runtime, kid, key_ref, created_at) "
          "VALUES (?, 'codex', 'k', 'k', 0)",
          {agent});
    }
    home.execute(
        "INSERT INTO tasks (task_id, agent, peer, thread, direction, state, hop, created_at, "
        "ended_at) VALUES (?, ?, ?, 't', 'in', 'completed', 0, 0, ?)",
        {id, agent, kEnginePeer, at});
    const auto base = legacy ? home.home() / "scratch" : home.home() / "scratch" / agent;
    std::filesystem::create_directories(base / id / "tmp");
  };
  ended("eight-days", kEngineAgent, now - 8 * day);
  ended("nine-days-legacy", kEngineAgent, now - 9 * day, true);
  ended("six-days", kEngineAgent, now - 6 * day);
  ended("other-agent", "carol.other@node.test", now - 9 * day);
  std::filesystem::create_directories(home.home() / "scratch" / "no-row");
  const auto left = [&] {
    std::vector<std::string> names;
    for (const auto& top : std::filesystem::directory_iterator(home.home() / "scratch")) {
      const std::string name = top.path().filename().string();
      if (name.find('@') == std::string::npos) {
        names.push_back(name);
        continue;
      }
      for (const auto& entry : std::filesystem::directory_iterator(top.path())) {
        names.push_back(name + "/" + entry.path().filename().string());
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::string mine = std::string(kEngineAgent) + "/";
  JoinHandle handle = home.manager().start(home.io().get_executor());
  run_passes(home, 1);
  EXPECT_THAT(left(),
              ElementsAre(mine + "six-days", "carol.other@node.test/other-agent", "no-row"));
  // Within the hour nothing more is swept; after it, the next old directory goes.
  home.clock().advance(3'599'000);
  run_passes(home, 1);
  EXPECT_THAT(left(),
              ElementsAre(mine + "six-days", "carol.other@node.test/other-agent", "no-row"));
  home.clock().advance(1'000 + 1 * day);
  run_passes(home, 1);
  EXPECT_THAT(left(), ElementsAre("carol.other@node.test/other-agent", "no-row"));
  home.manager().request_stop();
  join(home, handle);
}

TEST(Scheduler, FailedRefreshAfterAContactsChangeKeepsTheChangeForLater) {
  EngineHome home;  // its node refuses every connection
  home.engine().options.idle_wake = std::chrono::hours(1);
  JoinHandle handle = home.manager().start(home.io().get_executor());
  run_passes(home, 1);
  home.engine().contacts_changed.store(true);
  run_passes(home, 2);
  // The refresh runs beside the passes: its failure puts the flag back once it has ended.
  EXPECT_TRUE(eventually([&] { return home.engine().contacts_changed.load(); }));
  home.manager().request_stop();
  join(home, handle);
}

// A node whose HTTP API is down while the contacts changed: the refresh is tried again only
// after a wait on the engine's clock, twice as long after each failure up to a minute, longer
// when the node asks for it; the outage is logged once, and so is its end.
TEST(Scheduler, FailedContactsRefreshWaitsLongerBeforeEachRetry) {
  parlox_testkit::CapturedLog log;  // before the engine's threads start
  parlox_testkit::FakeNode node;
  node.on("GET", "/v0/contacts", parlox_testkit::error_reply(503, "unavailable", "down"));
  {
    EngineHome home("", 4, node.api());
    node.add_agent(kEngineAgent, home.key().public_key().bytes());
    home.engine().options.idle_wake = std::chrono::milliseconds(5);  // passes come on their own
    const auto asked = [&] { return node.requests().size(); };
    JoinHandle handle = home.manager().start(home.io().get_executor());
    // The start-up refresh fails; the change that follows waits for the end of the first wait.
    // (Its end is awaited: the wait after it runs from when it ended.)
    ASSERT_TRUE(eventually([&] {
      return asked() == 1 && !home.engine().grant_sync.may_retry(home.clock().now_millis());
    }));
    home.engine().contacts_changed.store(true);
    struct Wait {
      std::int64_t ms;
      std::optional<parlox_testkit::FakeNode::Reply> then;  // the node's reply from then on
    };
    const Wait waits[] = {
        {1'000, {}},
        {2'000, {}},
        {4'000, {}},
        {8'000, {}},
        {16'000, {}},
        {32'000, {}},
        {60'000, {}},
        {60'000, parlox_testkit::error_reply(503, "unavailable", "down", 300)},
        {300'000,
         parlox_testkit::FakeNode::Reply{
             200, R"({"contacts":[]})", {{"content-type", "application/json"}}}},
    };
    std::size_t tries = 1;
    for (const Wait& wait : waits) {
      SCOPED_TRACE(wait.ms);
      home.clock().advance(wait.ms - 1);
      run_passes(home, 20);
      EXPECT_EQ(asked(), tries);
      if (wait.then) {
        node.on("GET", "/v0/contacts", *wait.then);
      }
      home.clock().advance(1);
      ++tries;
      // The change is kept for the next try while the refresh fails, and gone once it worked.
      const bool works = wait.then && wait.then->status == 200;
      ASSERT_TRUE(eventually([&] {
        return asked() == tries && home.engine().contacts_changed.load() != works;
      })) << asked()
          << " requests, changed " << home.engine().contacts_changed.load();
    }
    run_passes(home, 20);
    EXPECT_EQ(asked(), tries);
    EXPECT_FALSE(home.engine().contacts_changed.load());

    // A new outage after the recovery: its first refresh goes out at once.
    node.on("GET", "/v0/contacts", parlox_testkit::error_reply(503, "unavailable", "down"));
    home.engine().contacts_changed.store(true);
    ASSERT_TRUE(
        eventually([&] { return asked() == tries + 1 && home.engine().contacts_changed.load(); }));
    home.clock().advance(1'000);
    ASSERT_TRUE(
        eventually([&] { return asked() == tries + 2 && home.engine().contacts_changed.load(); }));
    home.manager().request_stop();
    join(home, handle);
  }
  const std::string text = log.text();
  const auto count = [&](std::string_view line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("could not sync grants; using the local copy"), 1u) << text;
  EXPECT_EQ(count("grants are in sync with the node again"), 1u) << text;
  EXPECT_EQ(count("could not refresh grants after a contacts change"), 1u) << text;
}

TEST(Scheduler, HealthIsCheckedOnTheFirstPassAndAgainWhenAskedOrDue) {
  EngineHome home("[service]\nhealth_check_interval = \"30m\"\n");
  home.engine().options.idle_wake = std::chrono::hours(1);
  home.engine().tmpl.health = {{"--version"}};
  std::atomic<std::int64_t> seconds{0};
  home.engine().options.monotonic = [&seconds] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load()));
  };
  JoinHandle handle = home.manager().start(home.io().get_executor());
  run_passes(home, 2);
  EXPECT_EQ(home.probes().calls(), 1);
  {
    std::lock_guard held(home.engine().health_mutex);
    home.engine().health.recheck = true;
  }
  run_passes(home, 1);
  EXPECT_EQ(home.probes().calls(), 2);
  seconds = 1'799;
  run_passes(home, 1);
  EXPECT_EQ(home.probes().calls(), 2);
  seconds = 1'800;
  run_passes(home, 1);
  EXPECT_EQ(home.probes().calls(), 3);
  home.manager().request_stop();
  join(home, handle);
}

}  // namespace
}  // namespace parlox_client::tasks
