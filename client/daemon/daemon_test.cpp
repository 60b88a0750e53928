// The daemon against the fake node on a multi-threaded runtime: every Agent connects and is
// served on parloxd.sock, the stop runs in its order, and a start-up that fails part-way
// leaves nothing running.
#include "client/daemon/daemon.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

#include "client/daemon/client.hpp"
#include "client/market/market_cad.hpp"
#include "client/tools/json_line.hpp"
#include "proto/json.hpp"
#include "proto/keys.hpp"
#include "runtime/builtin.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/fake_docker.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/fake_node_market.hpp"
#include "testkit/fake_node_ws.hpp"
#include "testkit/recording_launcher.hpp"
#include "testkit/threaded_runtime.hpp"
#include "testkit/tool_socket_client.hpp"

namespace parlox_client::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = parlox_proto::json;
using parlox_proto::keys::SigningKey;
using testing::HasSubstr;

using Runtime = parlox_testkit::ThreadedRuntime;

// Tests index hosted() by number and so rely on these names sorting in numeric order. That holds
// up to 9; "agent-10" would sort before "agent-2".
std::string address(int i) { return "agent-" + std::to_string(i) + ".owner@node.test"; }

// Holds a temporary home, both halves of a fake node and the runtime that drives the coroutines.
// The helpers that touch the store open a client of their own and close it again, so a test can
// prepare rows before the daemon starts and read them after it has stopped.
class DaemonTest : public testing::Test {
 protected:
  // Registers `n` Agents (runtime codex, file keys) with both sides of the fake node.
  void add_agents(int n) {
    auto client = open();
    store::Store pool = client.store();
    for (int i = 1; i <= n; ++i) {
      // One key goes to three places: the client's key store, the Agent's row, and both fakes,
      // which get the public half. The Agent signs with what the home holds and the fakes know it
      // by what they were given here.
      const SigningKey key = SigningKey::generate().value();
      // An ASSERT in a helper leaves only the helper, so the calling test would carry on.
      ASSERT_TRUE(client.keys().save(key).has_value());
      ASSERT_TRUE(rt_.run([&]() -> asio::awaitable<std::expected<void, error::Error>> {
                       co_return co_await parlox_testkit::add_agent(pool, address(i), key);
                     })
                      .has_value());
      ws_.add_agent(address(i), key.public_key().bytes());
      http_.add_agent(address(i), key.public_key().bytes());
    }
    close(client);
  }

  config::Settings settings() const {
    config::Settings s;
    s.node = config::NodeEndpoint{ws_.domain(), http_.api(), ws_.url()};
    // Read again on each call, so a test has to change agent_settings_ before it calls start().
    s.agents = agent_settings_;
    return s;
  }

  Client open() {
    return rt_
        .run([&]() -> asio::awaitable<std::expected<Client, error::Error>> {
          co_return co_await Client::open(home(), settings());
        })
        .value();
  }
  void close(Client& client) {
    rt_.run([&]() -> asio::awaitable<void> { co_await client.store().close(); });
  }

  void sql(const std::string& statement, store::Params params = {}) {
    auto client = open();
    ASSERT_TRUE(rt_.run([&]() -> asio::awaitable<std::expected<std::int64_t, error::Error>> {
                     // The lambda refers to the helper's arguments; that works because run()
                     // blocks until the coroutine has finished.
                     co_return co_await client.store().execute(statement, std::move(params));
                   })
                    .has_value());
    close(client);
  }

  std::int64_t count(const std::string& query) {
    auto client = open();
    store::Store pool = client.store();
    auto n = rt_.run([&]() -> asio::awaitable<std::expected<std::int64_t, error::Error>> {
      co_return co_await parlox_testkit::scalar(pool, query);
    });
    // Closed before value() is called, so a failed query still leaves the store closed when the
    // exception goes out.
    close(client);
    return n.value();
  }

  // A pending row the link will not send before tomorrow.
  void park_outbox_row(const std::string& agent, const std::string& id) {
    // Times are in milliseconds: the current seconds times 1000, plus 86,400,000, which is one
    // day. The status is left to the table's default, and the tests rely on that being 'pending'.
    sql("INSERT INTO outbox (id, agent, envelope, next_attempt_at, created_at) "
        "VALUES (?, ?, '{}', CAST(strftime('%s', 'now') AS INTEGER) * 1000 + 86400000, 0)",
        {id, agent});
  }

  StartOptions options() {
    StartOptions o;
    // Short waits keep the tests quick: a lost link is retried after 50 ms at first and 200 ms at
    // most. Pauses elsewhere that check for silence must be longer than that 200 ms.
    o.link = connection::LinkSettings{std::chrono::milliseconds(50), std::chrono::milliseconds(200),
                                      std::chrono::milliseconds(2'000),
                                      std::chrono::milliseconds(2'000)};
    // Has to build a new launcher each time, since start-up asks once for the engine and again for
    // the discovery responder of a codex Agent.
    o.launchers = [] { return std::make_unique<parlox_testkit::RecordingLauncher>(); };
    return o;
  }

  std::expected<Daemon, error::Error> start(StartOptions o) {
    Client client = open();
    return rt_.run([&]() -> asio::awaitable<std::expected<Daemon, error::Error>> {
      // The client is moved in, so on success the daemon holds it and a test reaches the store
      // through daemon->client().
      co_return co_await Daemon::start(rt_.executor(), std::move(client), settings(), std::move(o));
    });
  }

  void stop(Daemon daemon, bool desktop = false, StopOptions o = {}) {
    rt_.run(
        [&]() -> asio::awaitable<void> { co_await Daemon::stop(std::move(daemon), desktop, o); });
  }

  // Says hello for `agent` and calls `tool`; the parsed reply line.
  json::Value call(const std::string& agent, const std::string& tool) {
    auto line = rt_.run([&]() -> asio::awaitable<std::optional<std::string>> {
      // Each call opens a connection of its own, so an earlier call cannot influence it. A failure
      // to connect, to say hello or to parse comes back as a default Value, which is why callers
      // look for "result" before using the reply.
      auto client = co_await parlox_testkit::ToolSocketClient::open(home() / kSocketName);
      if (!client) {
        co_return std::nullopt;
      }
      // The hello names the Agent for this connection; its reply is awaited before the tool call
      // goes out.
      auto hello =
          co_await client->ask(R"({"id":1,"method":"hello","params":{"agent":")" + agent + "\"}}");
      if (!hello) {
        co_return std::nullopt;
      }
      co_return co_await client->ask(R"({"id":2,"method":"tools.call","params":{"name":")" + tool +
                                     R"(","arguments":{}}})");
    });
    if (!line) {
      return json::Value();
    }
    return json::parse(*line).value_or(json::Value());
  }

  // The "connection" of parlox_whoami once it is `want`, or the last one seen.
  std::string connection_becomes(const std::string& agent, const std::string& want) {
    std::string seen;
    // At most 100 tries with 50 ms between them, so an Agent that never gets there costs about 5
    // seconds plus the calls. The last state seen is returned, which lets the failed expectation
    // print it.
    for (int i = 0; i < 100 && seen != want; ++i) {
      const json::Value reply = call(agent, "parlox_whoami");
      const json::Value* result = reply.get("result");
      const json::Value* text = result ? result->get("connection") : nullptr;
      seen = text && text->if_string() ? *text->if_string() : "";
      if (seen != want) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return seen;
  }

  fs::path home() const { return dir_.path() / "home"; }

  parlox_testkit::TempDir dir_;
  parlox_testkit::FakeNodeWs ws_{parlox_testkit::FakeNodeWs::Options{}};
  parlox_testkit::FakeNode http_;
  std::map<std::string, config::AgentSettings> agent_settings_;
  // Declared last and therefore destroyed first, while the fake node and the temporary home that
  // its work may still use exist.
  Runtime rt_;
};

// Covers the plain life of a daemon: three Agents come online and answer on the socket, then an
// ordinary stop closes both sides without touching the outbox.
TEST_F(DaemonTest, EveryAgentConnectsIsServedAndStopsKeepingPendingRows) {
  add_agents(3);
  // Parked a day ahead so that the link does not send it. The count at the end then shows that the
  // stop left the row alone.
  park_outbox_row(address(2), "msg_01HZZZZZZZZZZZZZZZZZZZZZZ1");
  auto daemon = start(options());
  ASSERT_TRUE(daemon.has_value()) << daemon.error();
  EXPECT_EQ(daemon->hosted().size(), 3U);
  // start() returns without waiting for the links, so the node's side has to be polled.
  EXPECT_TRUE(ws_.wait_for([&] { return ws_.authenticated() >= 3; }));
  EXPECT_EQ(connection_becomes(address(2), "online"), "online");

  const json::Value whoami = call(address(1), "parlox_whoami");
  const json::Value* result = whoami.get("result");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(*result->get("address"), json::Value(address(1)));
  EXPECT_EQ(*result->get("runtime"), json::Value("codex"));
  EXPECT_EQ(*result->get("outbound_only"), json::Value(false));
  EXPECT_EQ(*result->get("unread"), *json::parse(R"({"count":0,"from":[],"oldest_at":null})"));

  stop(std::move(*daemon));
  EXPECT_FALSE(fs::exists(home() / kSocketName));
  // The node notices a closed connection a little later than the client, hence a wait and not a
  // direct check.
  EXPECT_TRUE(ws_.wait_for([&] { return !ws_.connected(); }));
  EXPECT_EQ(count("SELECT count(*) FROM outbox WHERE status = 'pending'"), 1);
}

// Calls on one connection run side by side: a call held up by a node that does not answer holds
// back neither the calls after it nor the store.
TEST_F(DaemonTest, ACallWaitingForTheNodeHoldsNoOtherCallOnItsConnection) {
  // Stalls one contacts call inside the node, sends three whoami calls on the same connection, and
  // expects their answers while the first is still held. Only then is the node released and the
  // contacts reply read.
  add_agents(1);
  std::promise<void> release;
  // A shared future can be copied, which lets the handler lambda hold it by value.
  const std::shared_future<void> released = release.get_future().share();
  // From the moment the test sends its call, the node (which serves one request at a time) stops
  // at the next request for the contacts list until the test lets it answer.
  http_.on("GET", "/v0/contacts", {200, R"({"contacts":[]})", {}});
  // Starts unarmed, so contacts requests made during start-up are answered normally.
  auto stall = std::make_shared<std::atomic<bool>>(false);
  auto reached = std::make_shared<std::promise<void>>();
  std::future<void> asked = reached->get_future();
  http_.set_handler([released, reached, stall](const parlox_testkit::FakeNode::Request& request)
                        -> std::optional<parlox_testkit::FakeNode::Reply> {
    // The target is tested first, so other requests do not use up the flag. exchange(false) then
    // disarms it, so just one request is held and set_value below runs once; a second set_value
    // would throw.
    if (!request.target.starts_with("/v0/contacts") || !stall->exchange(false)) {
      return std::nullopt;
    }
    reached->set_value();
    released.wait();
    // With no reply of its own, the handler lets the answer registered above with on() go out.
    return std::nullopt;
  });
  struct Release {
    std::promise<void>& promise;
    bool done = false;
    void now() {
      // Setting a promise twice throws, so `done` makes now() repeatable. The destructor calls it
      // too, so a test that returns early does not leave the node waiting for good.
      if (!std::exchange(done, true)) {
        promise.set_value();
      }
    }
    ~Release() { now(); }
  } release_node{release};
  auto daemon = start(options());
  ASSERT_TRUE(daemon.has_value()) << daemon.error();
  const auto call_line = [](int id, const std::string& tool) {
    return R"({"id":)" + std::to_string(id) + R"(,"method":"tools.call","params":{"name":")" +
           tool + R"(","arguments":{}}})";
  };
  // Kept outside the coroutine because the same connection is used again by the later ones.
  std::optional<parlox_testkit::ToolSocketClient> client;
  rt_.run([&]() -> asio::awaitable<void> {
    client = co_await parlox_testkit::ToolSocketClient::open(home() / kSocketName);
    if (client && co_await client->ask(R"({"id":1,"method":"hello","params":{"agent":")" +
                                       address(1) + "\"}}")) {
      *stall = true;
      // request() only sends. The reply stays unread, to be picked up at the end once the node has
      // been released.
      co_await client->request(call_line(2, "parlox_contacts"));
    }
  });
  // The whoami calls may start only when the contacts call is known to be held; otherwise they
  // could win by mere timing and prove nothing.
  EXPECT_EQ(asked.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the contacts call never reached the node";
  std::vector<std::string> lines;
  // Spawned with a future and not through run(), so that the wait can have a limit. If the calls
  // were queued behind the stalled one, run() would never return.
  auto whoami = asio::co_spawn(
      rt_.executor(),
      [&]() -> asio::awaitable<void> {
        // All three are sent before any reply is read, so several calls are open on the connection
        // at once.
        for (int id = 3; id < 6; ++id) {
          co_await client->request(call_line(id, "parlox_whoami"));
        }
        for (int i = 0; i < 3; ++i) {
          lines.push_back((co_await client->line()).value_or(""));
        }
      },
      asio::use_future);
  // Calls that waited for the one before them would answer only once the node does.
  EXPECT_EQ(whoami.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the calls waited for the stalled one";
  // Released before get(): had the calls been waiting after all, get() would block for ever with
  // the node still held.
  release_node.now();
  whoami.get();
  // Replies may arrive in any order, so the ids are compared as a set. They are doubles because
  // that is how the parser returns numbers.
  std::set<double> ids;
  for (const std::string& line : lines) {
    const json::Value reply = json::parse(line).value_or(json::Value());
    const json::Value* result = reply.get("result");
    EXPECT_NE(result, nullptr) << line;
    if (result != nullptr) {
      EXPECT_EQ(*result->get("address"), json::Value(address(1)));
      ids.insert(*reply.get("id")->if_number());
    }
  }
  EXPECT_EQ(ids, (std::set<double>{3, 4, 5}));
  release_node.now();
  // The three whoami replies have been read, so the next line must be the held call's, with id 2.
  auto last = rt_.run(
      [&]() -> asio::awaitable<std::optional<std::string>> { co_return co_await client->line(); });
  const json::Value contacts = json::parse(last.value_or("")).value_or(json::Value());
  EXPECT_NE(contacts.get("result"), nullptr) << last.value_or("");
  EXPECT_EQ(contacts.get("id") ? *contacts.get("id") : json::Value(), json::Value(2));
  // The connection is dropped on the runtime, and before the daemon is stopped.
  rt_.run([&]() -> asio::awaitable<void> {
    client.reset();
    co_return;
  });
  stop(std::move(*daemon));
}

// No Agent is registered, which also shows that an empty store starts normally: the clean-up does
// not depend on the Agent loop.
TEST_F(DaemonTest, StartRemovesTaskSocketsLeftByAnEarlierDaemon) {
  fs::create_directories(home() / "run");
  std::ofstream(home() / "run" / "0123456789ab") << "";
  auto daemon = start(options());
  ASSERT_TRUE(daemon.has_value()) << daemon.error();
  // is_empty throws for a path that does not exist, so this also requires the folder itself to
  // have survived.
  EXPECT_TRUE(fs::is_empty(home() / "run"));
  stop(std::move(*daemon));
}

// Records what each Agent's helper sees when the stop reaches it.
struct StopLog {
  // stop() of the workers runs on the runtime's threads, so additions are locked. The test reads
  // `events` without the lock only after the stop has returned.
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
};

class LoggedWorker final : public Worker {
 public:
  LoggedWorker(std::shared_ptr<StopLog> log, std::string name, std::function<std::string()> look)
      : log_(std::move(log)), name_(std::move(name)), look_(std::move(look)) {}
  asio::awaitable<void> stop() override {
    // `look_` is called at the moment of the stop, so the entry shows the state the worker was
    // stopped in, not the one it was created in.
    log_->add(name_ + " " + look_());
    co_return;
  }

 private:
  std::shared_ptr<StopLog> log_;
  std::string name_;
  std::function<std::string()> look_;
};

// Replaces the poll and discovery workers with ones that log what they see. The order of the log
// entries and the state in them together show the order of wind_down.
TEST_F(DaemonTest, StopClosesTheSocketBeforeAnyLinkAndStopsWorkersInOrder) {
  add_agents(2);
  auto log = std::make_shared<StopLog>();
  const fs::path socket = home() / kSocketName;
  const auto look = [this, socket] {
    return std::string(fs::exists(socket) ? "socket" : "no-socket") +
           (ws_.connected() ? " linked" : " unlinked");
  };
  StartOptions o = options();
  o.poll = [&](const AgentStart& a) {
    return std::make_unique<LoggedWorker>(log, "poll " + a.identity.address.to_string(), look);
  };
  // The engine is passed through as the handler, so the link works as usual although the discovery
  // channel is not used.
  o.discovery = [&](const AgentStart& a, std::shared_ptr<tasks::TaskManager> engine,
                    std::unique_ptr<tasks::Launcher> launcher) {
    EXPECT_NE(launcher, nullptr);  // codex may answer discovery turns
    return Discovery{std::move(engine), std::make_unique<LoggedWorker>(
                                            log, "discovery " + a.identity.address.to_string(),
                                            [] { return std::string(); })};
  };
  auto daemon = start(std::move(o));
  ASSERT_TRUE(daemon.has_value()) << daemon.error();
  // Without this wait the stop could begin before a link is up, and the first entry would say
  // "unlinked".
  ASSERT_TRUE(ws_.wait_for([&] { return ws_.authenticated() >= 2 && ws_.connected(); }));
  stop(std::move(*daemon));
  // The first Agent is stopped completely before the second. By the second poll the first link has
  // been shut down, so only the socket part is compared there. The discovery workers look at
  // nothing, which leaves a bare trailing space.
  EXPECT_THAT(log->events,
              testing::ElementsAre("poll " + address(1) + " no-socket linked",
                                   "discovery " + address(1) + " ",
                                   testing::StartsWith("poll " + address(2) + " no-socket"),
                                   "discovery " + address(2) + " "));
}

// Start-up fails at the third of five Agents, after two have live links. Those two must be stopped
// and must not reconnect, and the socket must never have been opened.
TEST_F(DaemonTest, FailureOfTheThirdOfFiveStopsTheFirstTwoAndOpensNoSocket) {
  add_agents(5);
  // The third Agent's row names a kid that is not its key's.
  sql("UPDATE agents SET kid = 'not-the-kid' WHERE address = ?", {address(3)});
  std::atomic<int> lookups{0};
  StartOptions o = options();
  o.templates = [&](std::string_view name) {
    // Let the first two links come up before the third Agent fails.
    if (++lookups == 3) {
      // This blocks the thread that start-up runs on; the links can still come up because the
      // runtime has others. EXPECT is used because ASSERT cannot be used in a function that
      // returns a value.
      EXPECT_TRUE(ws_.wait_for([&] { return ws_.authenticated() >= 2; }));
    }
    return parlox_runtime::builtin::template_(name);
  };
  auto daemon = start(std::move(o));
  ASSERT_FALSE(daemon.has_value());
  EXPECT_THAT(daemon.error().display(),
              HasSubstr("the stored key for " + address(3) + " is not the registered one"));
  EXPECT_TRUE(ws_.wait_for([&] { return !ws_.connected(); }));
  // The number is taken once both links are down. A link still running would retry within 200 ms
  // and raise it during the pause.
  const int connections = ws_.connections();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // longer than the backoff
  EXPECT_EQ(ws_.connections(), connections) << "a link of an earlier Agent is still running";
  EXPECT_FALSE(fs::exists(home() / kSocketName));
  // The store was left open for the caller.
  EXPECT_EQ(count("SELECT count(*) FROM agents"), 5);
}

// An unknown runtime costs only its own Agent: start-up succeeds, the second Agent is hosted and
// the first is refused on the socket.
TEST_F(DaemonTest, AgentWithoutTemplateIsSkippedAndNotServed) {
  add_agents(2);
  sql("UPDATE agents SET runtime = 'no-such-runtime' WHERE address = ?", {address(1)});
  auto daemon = start(options());
  ASSERT_TRUE(daemon.has_value()) << daemon.error();
  ASSERT_EQ(daemon->hosted().size(), 1U);
  EXPECT_EQ(daemon->hosted().front().agent, address(2));
  const json::Value refused = call(address(1), "parlox_whoami");
  EXPECT_EQ(refused.get("result"), nullptr) << "the socket served an Agent it does not host";
  // A present "error" shows that the server answered with a refusal, which a failed connection
  // would not give.
  EXPECT_NE(refused.get("error"), nullptr);
  EXPECT_NE(call(address(2), "parlox_whoami").get("result"), nullptr);
  stop(std::move(*daemon));
}

// Each Agent gets a row that cannot be sent, so no drain can end early by emptying its outbox.
TEST_F(DaemonTest, DesktopStopDrainsWithinOneCommonDeadline) {
  add_agents(3);
  for (int i = 1; i <= 3; ++i) {
    park_outbox_row(address(i), "msg_01HZZZZZZZZZZZZZZZZZZZZZZ" + std::to_string(i));
  }
  auto daemon = start(options());
  ASSERT_TRUE(daemon.has_value()) << daemon.error();
  StopOptions o;
  o.deadline = std::chrono::seconds(2);
  // Taken before the stop starts. wind_down sets its deadline later than this, so the measured
  // time cannot fall below the 2 seconds.
  const auto began = std::chrono::steady_clock::now();
  stop(std::move(*daemon), true, o);
  const auto took = std::chrono::steady_clock::now() - began;
  // Three stuck outboxes share one deadline: it is waited out once, never once each, which
  // would take three times as long; the rest of the stop has the difference to spare.
  EXPECT_GE(took, o.deadline);
  EXPECT_LT(took, 3 * o.deadline);
  // Running out of time only ends the wait; the rows stay pending.
  EXPECT_EQ(count("SELECT count(*) FROM outbox WHERE status = 'pending'"), 3);
}

// The market requests the fake node received, by signer.
std::vector<std::string> market_signers(const parlox_testkit::FakeNode& node) {
  std::vector<std::string> signers;
  for (const auto& r : node.requests()) {
    // The fake node records other requests too, so only those to the executions path are counted.
    if (r.target == "/v0/market/executions") {
      signers.push_back(r.signer);
    }
  }
  return signers;
}

// Of three Agents only the "metered-api" one with a model-call budget gets a market worker; it
// works its cycles as that Agent until the stop aborts it, and nothing is sent after the stop.
TEST_F(DaemonTest, OnlyABudgetedMeteredAgentRunsTheMarketWorkerUntilStop) {
  add_agents(3);
  // The first Agent stays on codex and the other two become metered-api, so the last two differ
  // only in the budget.
  sql("UPDATE agents SET runtime = 'metered-api' WHERE address IN (?, ?)",
      {address(2), address(3)});
  // Set before start(), because the settings are built from this map at that point.
  agent_settings_[address(2)].model_call_budget =
      config::ModelCallBudget{"PARLOX_TEST_KEY", 100'000, 100, 10, 400, 1'000, false};
  // The budget above names this variable, which must be set before the worker starts; the guard
  // limits it to this test.
  parlox_testkit::EnvGuard key("PARLOX_TEST_KEY", "sk-or-v1-test");
  parlox_testkit::FakeDocker docker;  // no CAD image
  parlox_testkit::FakeMarket market(http_);
  StartOptions o = options();
  // With 50 ms between cycles, the 300 ms of silence checked below spans about six of them.
  o.market_options.pause = std::chrono::milliseconds(50);
  o.market_options.docker.program = docker.program();

  auto daemon = start(std::move(o));
  ASSERT_TRUE(daemon.has_value()) << daemon.error();
  ASSERT_EQ(daemon->hosted().size(), 3U);
  EXPECT_EQ(daemon->hosted()[0].market, nullptr);
  EXPECT_NE(daemon->hosted()[1].market, nullptr);
  EXPECT_EQ(daemon->hosted()[2].market, nullptr) << "a metered Agent without a budget";
  // The node's wait helper is used here just to poll a condition. Waiting for four entries also
  // makes the two at() calls below valid.
  ASSERT_TRUE(ws_.wait_for([&] { return market.kinds().size() >= 4; }));

  stop(std::move(*daemon));
  // Copied after the stop has returned, so any later request shows up as a larger count.
  const auto kinds = market.kinds();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several of the worker's pauses
  EXPECT_EQ(market.kinds().size(), kinds.size()) << "the market worker outlived the stop";
  EXPECT_EQ(kinds.at(0), "ready");
  EXPECT_EQ(kinds.at(1), "claim");
  // Each also passes on an empty list; it is the recorded kinds above that show the worker was
  // active.
  EXPECT_THAT(market_signers(http_), testing::Each(address(2)));
}

// Removals of CAD containers still under way hold the stop before the store closes.
TEST_F(DaemonTest, StopWaitsForContainerRemovalsBeforeClosingTheStore) {
  // Adds a removal that ends only when the test says so, and checks that the stop is held by it
  // with the socket already gone and the store still open.
  add_agents(1);
  auto daemon = start(options());
  ASSERT_TRUE(daemon.has_value()) << daemon.error();
  // A copy of the store handle, taken before the daemon is moved away. It refers to the same
  // store, so it shows when the stop closes it.
  store::Store pool = daemon->client().store();
  auto [removed, removal] = async::Oneshot<bool>::channel();
  // The receiving half stands for a removal under way; the sending half stays with the test and
  // finishes it.
  market_cad::CLEANUP.add(std::move(removal));

  // stop() blocks its caller, so it runs on a thread of its own while the test looks on.
  auto stopped = std::async(std::launch::async, [&] { stop(std::move(*daemon)); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  const auto agents = [&] {
    return rt_.run([&]() -> asio::awaitable<std::expected<std::int64_t, error::Error>> {
      co_return co_await parlox_testkit::scalar(pool, "SELECT count(*) FROM agents");
    });
  };
  // A failed query gives -1, so a closed store is reported as a mismatch.
  EXPECT_EQ(agents().value_or(-1), 1) << "the store closed before the removal ended";
  EXPECT_FALSE(fs::exists(home() / kSocketName));

  (void)std::move(removed).send(true);
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  stopped.get();
  // The same query that worked above must now fail, which shows that the store was closed after
  // the removal ended.
  EXPECT_FALSE(agents().has_value()) << "the store is still open after the stop";
}

// Copies of the runtime's login files that crashed runs left in an Agent's run homes are gone
// after start-up; the rest of each run home stays.
TEST_F(DaemonTest, StartUpClearsLoginCopiesLeftInRunHomes) {
  // Only the first Agent gets a run folder. The second has none to list, and start-up must pass
  // over that without an error.
  add_agents(2);
  const fs::path runs = home() / "runtimes";
  for (const std::string peer : {"p1.x@node.test", "p2.x@node.test"}) {
    // For each peer there is one login copy, which must go, and one session file beside it, which
    // must stay.
    dir_.write(runs / address(1) / peer / "auth.json", "token");
    dir_.write(runs / address(1) / peer / "sessions" / "s1", "keep");
  }
  // A plain file among the run homes is handed to the clean-up like any other entry and has to
  // come through unchanged.
  dir_.write(runs / address(1) / "a-file", "not a run home");
  auto daemon = start(options());
  ASSERT_TRUE(daemon.has_value()) << daemon.error();
  for (const std::string peer : {"p1.x@node.test", "p2.x@node.test"}) {
    SCOPED_TRACE(peer);
    EXPECT_FALSE(fs::exists(runs / address(1) / peer / "auth.json"));
    EXPECT_TRUE(fs::exists(runs / address(1) / peer / "sessions" / "s1"));
  }
  EXPECT_TRUE(fs::exists(runs / address(1) / "a-file"));
  stop(std::move(*daemon));
}

TEST(DaemonTail, KeepsTheEndAtACharacterBoundary) {
  struct Case {
    const char* name;
    std::string_view text;
    std::size_t bytes;
    std::string_view want;
  };
  // "nothing fits" cuts a 3-byte character at index 1, skips both remaining bytes and ends at the
  // text's size, which gives an empty view. "zero bytes" starts at the size already, so the loop
  // stops before reading a byte past the end.
  const Case cases[] = {
      {"short text whole", "abc", 5, "abc"},
      {"exact length", "abc", 3, "abc"},
      {"plain cut", "abcdef", 2, "ef"},
      {"cut inside a character moves forward", "a\xe4\xbd\xa0\xe5\xa5\xbd", 4, "\xe5\xa5\xbd"},
      {"nothing fits", "\xe4\xbd\xa0", 2, ""},
      {"zero bytes", "abc", 0, ""},
  };
  for (const Case& c : cases) {
    // Puts the case's name into a failure message, since the cases share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tail(c.text, c.bytes), c.want);
  }
}

}  // namespace
}  // namespace parlox_client::daemon
