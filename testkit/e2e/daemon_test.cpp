// The daemon command of the real program against the fake node: it connects every Agent,
// answers on parloxd.sock, and on the end of its input or on SIGTERM stops in order, removes
// the socket, keeps queued messages and exits 0; a home without a node is refused untouched.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/daemon/client.hpp"
#include "proto/json.hpp"
#include "proto/keys.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/e2e/child.hpp"
#include "testkit/e2e/home_client.hpp"
#include "testkit/e2e/program.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/fake_node_ws.hpp"
#include "testkit/threaded_runtime.hpp"
#include "testkit/tool_socket_client.hpp"

extern char** environ;

namespace parlox_e2e {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = parlox_proto::json;
using parlox_proto::keys::SigningKey;
using testing::HasSubstr;

constexpr const char* kAgents[] = {"alpha.owner@node.test", "beta.owner@node.test"};

// Holds one temporary home and the two fakes, WebSocket and HTTP, that its config.toml names.
// Tests fill the home through with_client in this process, then start the real program on the same
// home, so both sides share state only through files and the fakes.
class DaemonCommand : public testing::Test {
 protected:
  void SetUp() override {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a child can read it.
    std::ofstream(home() / "config.toml")
        << "[node]\nurl = \"" << ws_.url() << "\"\ndomain = \"node.test\"\napi_url = \""
        << http_.api() << "\"\n\n[keys]\nstore = \"file\"\n";
  }

  // Creates the folder on each call, which does nothing once it exists. SetUp depends on this,
  // because an ofstream does not create missing folders.
  fs::path home() const {
    fs::create_directories(dir_.path() / "home");
    return dir_.path() / "home";
  }
  // This is the child's whole environment; nothing is inherited from the test process. HOME is a
  // different folder from the home passed with --home.
  Environment env() const {
    return {{"HOME", (dir_.path() / "user").string()}, {"PATH", "/usr/bin:/bin"}};
  }

  // The home opened in this process for `body`.
  template <class F>
  void with_client(F body) {
    parlox_e2e::with_client(
        rt_, home(), parlox_client::config::NodeEndpoint{"node.test", http_.api(), ws_.url()},
        std::move(body));
  }

  // Registers the Agents and parks one queued message that the link will not send yet.
  void prepare() {
    with_client([&](parlox_client::Client& client) -> asio::awaitable<void> {
      for (const char* agent : kAgents) {
        // The same key pair must reach the key store, the Agent's row and both fakes; otherwise
        // the daemon and the node would disagree on who the Agent is.
        const SigningKey key = SigningKey::generate().value();
        EXPECT_TRUE(client.keys().save(key).has_value());
        EXPECT_TRUE((co_await parlox_testkit::add_agent(client.store(), agent, key)).has_value());
        ws_.add_agent(agent, key.public_key().bytes());
        http_.add_agent(agent, key.public_key().bytes());
      }
      // The due time is in milliseconds, one day ahead: at second 1700000000 it is 1700000000000 +
      // 86400000 = 1700086400000. No status is given, so pending() finds the row through the
      // column's default.
      EXPECT_TRUE((co_await client.store().execute(
                       "INSERT INTO outbox (id, agent, envelope, next_attempt_at, created_at) "
                       "VALUES ('msg_01HZZZZZZZZZZZZZZZZZZZZZZ1', ?, '{}', CAST(strftime('%s', "
                       "'now') AS INTEGER) * 1000 + 86400000, 0)",
                       {std::string(kAgents[1])}))
                      .has_value());
    });
  }

  // A failed query gives -1, so it cannot be mistaken for an empty outbox.
  std::int64_t pending() {
    std::int64_t n = -1;
    with_client([&](parlox_client::Client& client) -> asio::awaitable<void> {
      auto got = co_await parlox_testkit::scalar(
          client.store(), "SELECT count(*) FROM outbox WHERE status = 'pending'");
      n = got.value_or(-1);
    });
    return n;
  }

  // parlox_whoami's "connection" for `agent` over parloxd.sock, once it is "online" (or the
  // last one seen).
  std::string connection(const char* agent) {
    std::string seen;
    // Up to 200 tries with 50 ms between them allow about 10 seconds, plus the time of the calls.
    // A try that fails at any step yields an empty string and the loop goes on, so a socket that
    // is not ready yet is no error.
    for (int i = 0; i < 200 && seen != "online"; ++i) {
      seen =
          rt_.run([&]() -> asio::awaitable<std::optional<std::string>> {
               auto client =
                   co_await parlox_testkit::ToolSocketClient::open(home() / "parloxd.sock");
               if (!client) {
                 co_return std::nullopt;
               }
               // The hello has to come first: the whoami call carries no address, so this is what
               // ties the connection to the Agent.
               auto hello = co_await client->ask(
                   std::string(R"({"id":1,"method":"hello","params":{"agent":")") + agent + "\"}}");
               if (!hello || hello->find("\"result\"") == std::string::npos) {
                 co_return std::nullopt;
               }
               auto reply = co_await client->ask(
                   R"({"id":2,"method":"tools.call","params":{"name":"parlox_whoami","arguments":{}}})");
               if (!reply) {
                 co_return std::nullopt;
               }
               auto value = json::parse(*reply);
               // Each step passes a null on, so a reply that is not JSON or lacks a member ends as
               // nullopt instead of a null dereference.
               const json::Value* result = value ? value->get("result") : nullptr;
               const json::Value* text = result ? result->get("connection") : nullptr;
               co_return text && text->if_string() ? std::optional(*text->if_string())
                                                   : std::nullopt;
             })
              .value_or("");
      if (seen != "online") {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return seen;
  }

  // Starts the daemon, checks that it serves every Agent, stops it with `stop` and checks
  // what the stop left.
  template <class Stop>
  void run_and_stop(Stop stop) {
    // The Agents and the queued row must be in the store before the daemon starts and reads it.
    prepare();
    Child daemon({"--home", home().string(), "daemon", "--until-stdin-closes"}, env(),
                 dir_.path() / "daemon.err");
    // A failed ASSERT returns from this function only, and the destructor of the child then kills
    // the daemon.
    ASSERT_TRUE(daemon.logged("parloxd 已启动")) << daemon.err();
    EXPECT_THAT(daemon.err(), HasSubstr("socket=" + (home() / "parloxd.sock").string()));
    EXPECT_TRUE(ws_.wait_for([&] { return ws_.authenticated() >= 2; }));
    for (const char* agent : kAgents) {
      SCOPED_TRACE(agent);
      EXPECT_EQ(connection(agent), "online");
    }
    // Shows that input as such is no reason to stop: the wait is expected to run out after 200 ms,
    // with no exit code.
    daemon.write_input("data on standard input is read and ignored\n");
    EXPECT_FALSE(daemon.wait(std::chrono::milliseconds(200)).has_value());

    stop(daemon);
    // Zero proves an orderly exit. A daemon that simply died of SIGTERM would give 143, and one
    // still running after 10 seconds would give nullopt.
    EXPECT_EQ(daemon.wait(std::chrono::seconds(10)), std::optional<int>(0)) << daemon.err();
    EXPECT_THAT(daemon.err(), HasSubstr("正在停止后台服务"));
    EXPECT_FALSE(fs::exists(home() / "parloxd.sock"));
    EXPECT_TRUE(ws_.wait_for([&] { return !ws_.connected(); }));
    // The parked row must be neither sent nor dropped by the stop. The store is opened here only
    // after the daemon has exited.
    EXPECT_EQ(pending(), 1);
  }

  parlox_testkit::ThreadedRuntime rt_{2};
  parlox_testkit::TempDir dir_;
  parlox_testkit::FakeNodeWs ws_{parlox_testkit::FakeNodeWs::Options{}};
  parlox_testkit::FakeNode http_;
};

TEST_F(DaemonCommand, StopsAtTheEndOfInput) {
  run_and_stop([](Child& daemon) { daemon.close_input(); });
}

TEST_F(DaemonCommand, StopsOnSigterm) {
  // The input pipe stays open here, so the signal alone has to bring the stop about.
  run_and_stop([](Child& daemon) { daemon.signal(SIGTERM); });
}

TEST_F(DaemonCommand, InputAlreadyEndedStopsAtOnceAndOnlyTheAppsStopClearsTheSession) {
  struct Case {
    const char* name;
    const char* managed;  // VEMO_DESKTOP_MANAGED, or nullptr
    bool session_kept;
  };
  // Only the exact value "1" is expected to clear the session; the third row shows that being set
  // is not enough.
  const Case cases[] = {
      {"ordinary", nullptr, true},
      {"managed by the App", "1", false},
      {"any other value is not the App", "true", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, since the rounds share one home and the managed case removes the
    // file.
    std::ofstream(home() / "owner.session") << "{}";
    Environment e = env();
    // With nullptr the variable is left out altogether, which is not the same as setting it to an
    // empty value.
    if (c.managed != nullptr) {
      e["VEMO_DESKTOP_MANAGED"] = c.managed;
    }
    // Standard input is the null device: the daemon starts completely, then stops.
    const auto out =
        run(program(), {"--home", home().string(), "daemon", "--until-stdin-closes"}, e);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_THAT(out.err, HasSubstr("parloxd 已启动"));
    EXPECT_THAT(out.err, HasSubstr("正在停止后台服务"));
    EXPECT_EQ(fs::exists(home() / "owner.session"), c.session_kept);
    EXPECT_FALSE(fs::exists(home() / "parloxd.sock"));
  }
}

// A row that no registration should have written (an address a node once named, stored
// unchecked) costs only its own Agent: the daemon logs it and serves the others, and leaves
// alone the folder outside the home that the address would name as its run homes.
TEST_F(DaemonCommand, ABadRecordCostsOnlyItsOwnAgent) {
  const std::string bad = "../../etc.owner@node.test";
  const fs::path outside = dir_.path() / "etc.owner@node.test/peer.owner@node.test/auth.json";
  fs::create_directories(outside.parent_path());
  std::ofstream(outside) << "not the daemon's to remove";
  with_client([&](parlox_client::Client& client) -> asio::awaitable<void> {
    // Both Agents get a valid key and are known to both fakes, so the address is the only thing
    // that can set them apart.
    for (const std::string& agent : {bad, std::string(kAgents[0])}) {
      const SigningKey key = SigningKey::generate().value();
      EXPECT_TRUE(client.keys().save(key).has_value());
      EXPECT_TRUE((co_await parlox_testkit::add_agent(client.store(), agent, key)).has_value());
      ws_.add_agent(agent, key.public_key().bytes());
      http_.add_agent(agent, key.public_key().bytes());
    }
  });
  Child daemon({"--home", home().string(), "daemon", "--until-stdin-closes"}, env(),
               dir_.path() / "daemon.err");
  ASSERT_TRUE(daemon.logged("parloxd 已启动")) << daemon.err();
  EXPECT_EQ(connection(kAgents[0]), "online");
  EXPECT_THAT(daemon.err(),
              HasSubstr("the agent is not started agent=\"../../etc.owner@node.test\""));
  EXPECT_TRUE(fs::exists(outside));
  daemon.close_input();
  EXPECT_EQ(daemon.wait(std::chrono::seconds(10)), std::optional<int>(0)) << daemon.err();
}

// Does not use the fixture, whose SetUp would create the home and write a node into it.
TEST(DaemonCommandHome, WithoutANodeNothingIsCreated) {
  parlox_testkit::TempDir dir;
  const fs::path home = dir.path() / "home";
  const Environment env{{"HOME", (dir.path() / "user").string()}};
  const auto out = run(program(), {"--home", home.string(), "daemon"}, env);
  EXPECT_EQ(out.exit_code, 1);
  // Compares the whole text, so a log line before the refusal would fail the test as well.
  EXPECT_EQ(out.err, "parlox: " + (home / "config.toml").string() +
                         " 里没有写要连接的节点。请加上：\n[node]\nurl = "
                         "\"wss://<节点域名>/v0/ws\"\n");
  EXPECT_FALSE(fs::exists(home));
}

}  // namespace
}  // namespace parlox_e2e
