// The fake node's discovery side: POST /v0/discovery ("begin", "note", "fail", "resume"). A
// "begin" answers with the claim set for its turn (or 404 "discovery_not_found"), any
// operation can be given scripted replies first, and every request is recorded. It installs
// itself as the fake node's handler.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "testkit/fake_node.hpp"

namespace parlox_testkit {

class FakeDiscovery {
 public:
  struct Call {
    std::string op;
    nlohmann::json body;
    bool signature_ok = false;
  };

  explicit FakeDiscovery(FakeNode& node);

  // What "begin" for (session, seq) answers, with every later attempt.
  void set_claim(const std::string& session, int seq, nlohmann::json claim);
  // The next request with `op` gets `reply` (in order), before the usual answer.
  void queue_reply(const std::string& op, FakeNode::Reply reply);

  std::vector<Call> calls() const;
  std::vector<Call> calls(const std::string& op) const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, int>, nlohmann::json> claims_;
  std::map<std::string, std::deque<FakeNode::Reply>> replies_;
  std::vector<Call> calls_;
};

}  // namespace parlox_testkit
