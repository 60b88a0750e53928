// Test fixture of the discovery execution tests: a fresh state.db, a fake node with its
// discovery side, the Agent's signed node client and a fake responder.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "client/discovery/failure.hpp"
#include "client/market/store_fixture.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/fake_node_discovery.hpp"
#include "testkit/fake_responder.hpp"

namespace parlox_client::discovery_agent {

inline constexpr const char* kSession = "thr_01HZZZZZZZZZZZZZZZZZZZZZZZ";
inline constexpr const char* kPeer = "bob.other@node.example";

class DiscoveryFixture : public metering::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    node_.add_agent(metering::kTestAgent, key_.public_key().bytes());
    agent_.emplace(
        AgentLink{node::Node::create(config::NodeEndpoint{node_.domain(), node_.api(), ""}).value(),
                  parlox_testkit::identity_of(metering::kTestAgent, key_), store_});
  }

  // A granted claim for turn `seq` with `seq` earlier messages (the last from the stranger).
  static nlohmann::json claim(int seq) {
    nlohmann::json messages = nlohmann::json::array();
    for (int i = 0; i < seq; ++i) {
      messages.push_back({{"role", i % 2 == seq % 2 ? "assistant" : "user"}, {"text", "嗯"}});
    }
    return {{"execute", true},
            {"messages", messages},
            {"peer", kPeer},
            {"self_intro", "做咖啡烘焙\n在杭州"},
            {"peer_intro", "做冷链物流"}};
  }

  void execute(const std::string& sql, store::Params params = {}) {
    auto done = run_async([&]() { return store_.execute(sql, params); });
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  std::int64_t count(const std::string& sql, store::Params params = {}) {
    return std::stoll(value(sql, std::move(params)));
  }

  parlox_testkit::FakeNode node_;
  parlox_testkit::FakeDiscovery discovery_{node_};
  parlox_testkit::FakeResponder responder_;
  std::optional<AgentLink> agent_;
};

}  // namespace parlox_client::discovery_agent
