// A discovery turn answered end to end by the real daemon with the stand-in runtime installed as
// `codex`: a stranger's discovery text arrives over the node's WebSocket, the worker claims the
// next turn from the fake node, the runtime writes it and passes its own fact review under the
// sandbox, one text with its "discovery" member goes out, the turn is 'queued' and the status
// file says the Agent replied.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "client/daemon/client.hpp"
#include "client/link/compose.hpp"
#include "proto/jcs.hpp"
#include "proto/json.hpp"
#include "proto/keys.hpp"
#include "proto/time.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/e2e/child.hpp"
#include "testkit/e2e/home_client.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/fake_node_discovery.hpp"
#include "testkit/fake_node_ws.hpp"
#include "testkit/threaded_runtime.hpp"

namespace parlox_e2e {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = parlox_proto::json;
using parlox_proto::keys::SigningKey;

constexpr const char* kAgent = "runner.owner@node.test";
constexpr const char* kPeer = "bob.other@node.test";
constexpr const char* kThread = "thr_01HZZZZZZZZZZZZZZZZZZZZZZZ";

// The condition is tested before the clock on each pass, so it is tried at least once, and a
// success during the last sleep still counts.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class Discovery : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(bin());
    fs::create_directories(dir_.path() / "user");
    fs::copy_file(PARLOX_TEST_FAKE_RUNTIME, bin() / "codex");
    std::ofstream(home() / "config.toml")
        << "[node]\nurl = \"" << ws_.url() << "\"\ndomain = \"node.test\"\napi_url = \""
        << http_.api() << "\"\n\n[keys]\nstore = \"file\"\n";
    with_client([&](parlox_client::Client& client) -> asio::awaitable<void> {
      const SigningKey key = SigningKey::generate().value();
      // Kept beyond SetUp because the name of the status file contains this key's id.
      key_ = std::make_unique<SigningKey>(key);
      // EXPECT is used inside these coroutines because a failing ASSERT expands to a plain return,
      // which a coroutine does not allow.
      EXPECT_TRUE(client.keys().save(key).has_value());
      EXPECT_TRUE((co_await parlox_testkit::add_agent(client.store(), kAgent, key)).has_value());
      ws_.add_agent(kAgent, key.public_key().bytes());
      http_.add_agent(kAgent, key.public_key().bytes());
    });
  }

  // The home opened in this process for `body`.
  template <class F>
  void with_client(F body) {
    parlox_e2e::with_client(
        rt_, home(), parlox_client::config::NodeEndpoint{"node.test", http_.api(), ws_.url()},
        std::move(body));
  }

  // Unlike a helper that creates its folder, this only names it; SetUp must have created it first.
  fs::path home() const { return dir_.path() / "home"; }
  fs::path bin() const { return dir_.path() / "bin"; }

  // The stranger's opening turn (seq 0) in kThread.
  std::string deliver_opening() {
    parlox_client::compose::Draft draft(
        kAgent, "text",
        *json::parse(
            R"({"parts":[{"kind":"text","text":"你好，我做冷链物流"}],"discovery":{"seq":0,"input_tokens":3,"output_tokens":2}})"));
    draft.thread = kThread;
    auto prepared = parlox_client::compose::prepare(kPeer, std::move(draft));
    EXPECT_TRUE(prepared.has_value());
    // The time is added after prepare and before the canonical form is taken, so the delivered
    // text includes it. Canonical JSON sorts members by name, so appending at the end does not
    // affect the result.
    prepared->value.if_object()->push_back(
        {"created_at", json::Value(parlox_proto::time::Timestamp::now().to_string())});
    ws_.deliver(*parlox_proto::jcs::canonicalize(prepared->value));
    // The test expects this id as the "cause" of the reply.
    return prepared->id;
  }

  // The discovery texts the daemon sent, as parsed envelopes.
  std::vector<nlohmann::json> discovery_sends() const {
    std::vector<nlohmann::json> out;
    for (const auto& sent : ws_.sends()) {
      // With exceptions turned off, text that does not parse gives a discarded value, which is no
      // object and is skipped below.
      const auto envelope = nlohmann::json::parse(sent.envelope, nullptr, false);
      if (envelope.is_object() && envelope.value("type", "") == "text" &&
          envelope["body"].contains("discovery")) {
        out.push_back(envelope);
      }
    }
    return out;
  }

  parlox_testkit::ThreadedRuntime rt_{2};
  parlox_testkit::TempDir dir_;
  parlox_testkit::FakeNodeWs ws_{parlox_testkit::FakeNodeWs::Options{}};
  parlox_testkit::FakeNode http_;
  // Takes http_ by its constructor, so it has to be declared after it; members are built in this
  // order.
  parlox_testkit::FakeDiscovery discovery_{http_};
  std::unique_ptr<SigningKey> key_;
};

TEST_F(Discovery, AStrangersTextIsAnsweredByTheAgentsRuntime) {
  // The claim is set before the daemon starts, so it is ready whenever the worker asks. Its number
  // is 1 because the stranger's opening is turn 0.
  discovery_.set_claim(kThread, 1,
                       {{"execute", true},
                        {"messages", nlohmann::json::array({{{"role", "user"}, {"text", "你好"}}})},
                        {"peer", kPeer},
                        {"topic", "[[fake:discovery]]"},
                        {"self_intro", "做生鲜配送"}});
  Child daemon(
      {"--home", home().string(), "daemon", "--until-stdin-closes"},
      {{"HOME", (dir_.path() / "user").string()}, {"PATH", bin().string() + ":/usr/bin:/bin"}},
      dir_.path() / "daemon.err");
  ASSERT_TRUE(daemon.logged("parloxd 已启动")) << daemon.err();
  // The opening is delivered only after the Agent's link has authenticated, so there is a
  // connection to carry it.
  ASSERT_TRUE(ws_.wait_for([&] { return ws_.authenticated() >= 1; }));
  const std::string opening = deliver_opening();

  // The limit is generous because it covers the whole turn: delivery, claim, the runtime's work
  // and the send.
  ASSERT_TRUE(wait_until([&] { return !discovery_sends().empty(); }, std::chrono::seconds(60)))
      << daemon.err();
  const auto sends = discovery_sends();
  // A second text for the same turn seen by now would fail here, and the lines below rely on there
  // being one element.
  ASSERT_EQ(sends.size(), 1u);
  const auto& sent = sends[0];
  EXPECT_EQ(sent["to"], kPeer);
  EXPECT_EQ(sent["thread"], kThread);
  EXPECT_EQ(sent["cause"], opening);
  EXPECT_EQ(sent["body"]["parts"][0]["text"], "你好，我们也做生鲜配送，你们冷链覆盖哪些城市？");
  EXPECT_EQ(sent["body"]["discovery"]["seq"], 1);
  const auto begins = discovery_.calls("begin");
  ASSERT_EQ(begins.size(), 1u);
  // Ties the text to the one attempt announced to the node: the id sent with "begin" must come
  // back in the message.
  EXPECT_EQ(sent["body"]["discovery"]["attempt_id"], begins[0].body["attempt_id"]);

  const fs::path status = home() / ("discovery-agent-" + key_->kid() + ".json");
  // The text reaching the fake does not mean the file is there yet, so it gets its own wait.
  ASSERT_TRUE(wait_until([&] { return fs::exists(status); }, std::chrono::seconds(10)));
  std::stringstream text;
  text << std::ifstream(status).rdbuf();
  EXPECT_EQ(nlohmann::json::parse(text.str(), nullptr, false).value("status", ""),
            "代表 Agent 已通过 L0 消息回复");

  // The daemon is stopped before this process opens the same store, so the row is read in its
  // final state.
  daemon.close_input();
  // A timeout gives nullopt, which does not equal 0, so a daemon that hangs fails here too.
  EXPECT_EQ(daemon.wait(std::chrono::seconds(30)), 0);
  with_client([&](parlox_client::Client& client) -> asio::awaitable<void> {
    auto rows = co_await client.store().query(
        "SELECT state FROM discovery_inbox WHERE session=? AND seq=1", {std::string(kThread)});
    EXPECT_TRUE(rows.has_value() && rows->size() == 1);
    // Repeats the check above because EXPECT does not stop the body, and front() on an empty
    // result would be undefined.
    if (rows && rows->size() == 1) {
      EXPECT_EQ(rows->front().get<std::string>("state").value_or(""), "queued");
    }
  });
}

}  // namespace
}  // namespace parlox_e2e
