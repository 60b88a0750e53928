// The node a demonstration or an end-to-end test runs inside its own process: the fake node's
// HTTP side and its WebSocket side in relay mode, on loopback, for several Agents at once.
// Beyond what those two do on their own it answers what a daemon asks of a node while it
// runs: the signed contact list ("/v0/contacts") with the grants between its Agents, and an
// empty remote-workspace poll. Every member is safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "testkit/fake_node.hpp"
#include "testkit/fake_node_ws.hpp"

namespace parlox_testkit {

class EmbeddedNode {
 public:
  explicit EmbeddedNode(std::string domain = "node.test");
  EmbeddedNode(const EmbeddedNode&) = delete;
  EmbeddedNode& operator=(const EmbeddedNode&) = delete;

  const std::string& domain() const { return http_.domain(); }
  std::string api() const { return http_.api(); }
  std::string url() const { return ws_.url(); }
  // The `[node]` section of a config.toml pointing at this node.
  std::string config_section() const;

  // Takes `address` as a registered Agent with this public key on both sides.
  void add_agent(const std::string& address, const std::array<unsigned char, 32>& public_key);
  // `granter` lets `grantee` send it work up to `level` ("L0" to "L4"): the grant shows in
  // both Agents' contact lists, "granted_by_me" for the granter and "granted_to_me" for the
  // grantee. `wakes_per_hour` sets the grant's quota instead of the default.
  void grant(const std::string& granter, const std::string& grantee, const std::string& level,
             std::optional<std::int64_t> wakes_per_hour = std::nullopt);

  struct Grant {
    std::string level;
    std::optional<std::int64_t> wakes_per_hour;
  };

  FakeNode& http() { return http_; }
  FakeNodeWs& ws() { return ws_; }
  const FakeNodeWs& ws() const { return ws_; }

 private:
  std::optional<FakeNode::Reply> answer(const FakeNode::Request& request) const;

  FakeNode http_;
  FakeNodeWs ws_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> owners_;                    // agent address -> owner name
  std::map<std::pair<std::string, std::string>, Grant> grants_;  // (granter, grantee)
};

}  // namespace parlox_testkit
