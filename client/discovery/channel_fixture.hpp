// Test fixture of the discovery channel and worker: a task engine home (multi-threaded
// runtime, state.db, the Agent's row) with a fake node playing discovery, and the channel
// around the engine, with or without a fake responder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/discovery/channel.hpp"
#include "client/discovery/worker.hpp"
#include "client/link/inbound.hpp"
#include "proto/json.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/engine_home.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/fake_node_discovery.hpp"
#include "testkit/fake_responder.hpp"

namespace parlox_client::discovery_channel {

inline constexpr const char* kSession = "thr_01HZZZZZZZZZZZZZZZZZZZZZZZ";
inline constexpr const char* kOther = "thr_01JAAAAAAAAAAAAAAAAAAAAAAA";

class ChannelFixture : public testing::Test {
 protected:
  // Builds the channel; `with_responder` gives it a worker answering with `responder_`.
  void start(bool with_responder, WorkerOptions options = {}) {
    node_.add_agent(parlox_testkit::kEngineAgent, home_.key().public_key().bytes());
    std::unique_ptr<discovery_agent::Responder> responder;
    if (with_responder) {
      auto fake = std::make_unique<parlox_testkit::FakeResponder>();
      responder_ = fake.get();
      responder = std::move(fake);
    }
    // The engine belongs to the home, which outlives the channel.
    std::shared_ptr<connection::Handler> inner(&home_.manager(), [](connection::Handler*) {});
    channel_ =
        Channel::create(home_.io().get_executor(), std::move(inner), node(), identity(),
                        home_.store(), outbox(), std::move(responder), home_.home(), options);
  }

  void TearDown() override {
    if (channel_) {
      home_.run([&]() { return channel_->stop_worker(); });
    }
  }

  node::Identity identity() const {
    return parlox_testkit::identity_of(parlox_testkit::kEngineAgent, home_.key());
  }
  node::Node node() const {
    return node::Node::create(config::NodeEndpoint{node_.domain(), node_.api(), ""}).value();
  }
  connection::Outbox outbox() { return connection::Outbox(identity(), home_.store()); }

  // A stranger's discovery text of turn `seq` in `session` at `hop`.
  parlox_testkit::PeerMessage discovery_text(int seq, std::uint8_t hop = 0,
                                             const std::string& session = kSession) const {
    auto body = parlox_proto::json::parse(
        R"({"parts":[{"kind":"text","text":"你好"}],"discovery":{"seq":)" + std::to_string(seq) +
        R"(,"input_tokens":1,"output_tokens":1}})");
    return parlox_testkit::PeerMessage("text", *body).in_thread(session).at_hop(hop);
  }

  inbound::Notice notice(std::string kind, const std::string& session,
                         const std::string& detail = "{}") const {
    return inbound::Notice{std::move(kind), session, *parlox_proto::json::parse(detail), 0};
  }

  std::expected<void, error::Error> deliver(const inbound::Incoming& message) {
    return home_.in_transaction(
        [&](store::Transaction& tx) { return channel_->on_message(tx, message); });
  }
  std::expected<void, error::Error> apply(const inbound::Notice& n) {
    return home_.in_transaction([&](store::Transaction& tx) { return channel_->on_notice(tx, n); });
  }
  std::expected<void, error::Error> online() {
    std::expected<void, error::Error> out;
    home_.run([&]() -> boost::asio::awaitable<void> { out = co_await channel_->on_online(); });
    return out;
  }

  // The turn rows of `session` as "seq:state" texts in seq order.
  std::vector<std::string> turns(const std::string& session = kSession) {
    std::vector<std::string> out;
    for (const auto& r : home_.rows(
             "SELECT seq, state FROM discovery_inbox WHERE session=? ORDER BY seq", {session})) {
      out.push_back(r[0] + ":" + r[1]);
    }
    return out;
  }
  std::string state(int seq, const std::string& session = kSession) {
    const auto r =
        home_.rows("SELECT state FROM discovery_inbox WHERE session=? AND seq=?", {session, seq});
    return r.empty() ? "<none>" : r[0][0];
  }

  // Turn 0 of kSession in `inbox_state`, its execution "A0" running and claimed, and the reply
  // it produced with the two counts.
  nlohmann::json running_turn(const std::string& inbox_state, int input, int output) {
    home_.execute("INSERT INTO discovery_inbox(agent,session,seq,state) VALUES(?,?,0,?)",
                  {parlox_testkit::kEngineAgent, kSession, inbox_state});
    home_.execute(
        "INSERT INTO discovery_execution(agent,session,seq,attempt_id,phase,claim) "
        "VALUES(?,?,0,'A0','running','{}')",
        {parlox_testkit::kEngineAgent, kSession});
    return {{"attempt_id", "A0"},
            {"input_tokens", input},
            {"output_tokens", output},
            {"peer", parlox_testkit::kEnginePeer},
            {"text", "你们做冷链吗？"}};
  }

  // Polls `done` until it holds or 10 s pass.
  template <class F>
  bool eventually(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  parlox_testkit::FakeNode node_;
  parlox_testkit::FakeDiscovery discovery_{node_};
  parlox_testkit::EngineHome home_{"", 4, node_.api()};
  parlox_testkit::FakeResponder* responder_ = nullptr;  // owned by the worker
  std::shared_ptr<Channel> channel_;
};

}  // namespace parlox_client::discovery_channel
