/*
 * Answers discovery requests by their "op", with all state behind one mutex shared by the node's
 * thread and the test's. A request is logged first, then refused if its signature is bad, then
 * given a scripted reply for its op if one waits. What is left gets the claim of its turn for
 * "begin" and an empty object otherwise.
 */
#include "testkit/fake_node_discovery.hpp"

namespace parlox_testkit {

using nlohmann::json;

// The handler keeps a pointer to this object, which must therefore live as long as the node can
// call it.
FakeDiscovery::FakeDiscovery(FakeNode& node) {
  node.set_handler([this](const FakeNode::Request& r) -> std::optional<FakeNode::Reply> {
    if (r.method != "POST" || r.target != "/v0/discovery") {
      return std::nullopt;
    }
    std::lock_guard lock(mu_);
    // Parsing without exceptions lets a malformed body be logged too, with an empty op.
    json body = json::parse(r.body, nullptr, false);
    const std::string op = body.is_object() ? body.value("op", "") : "";
    calls_.push_back(Call{op, body, r.signature_ok});
    if (!r.signature_ok) {
      return error_reply(401, "bad_signature", "");
    }
    if (auto queued = replies_.find(op); queued != replies_.end() && !queued->second.empty()) {
      FakeNode::Reply reply = std::move(queued->second.front());
      queued->second.pop_front();
      return reply;
    }
    if (op == "begin") {
      // The claim is copied and stays in the map, so a repeated "begin" gets the same one.
      const auto claim = claims_.find({body.value("session", ""), body.value("seq", -1)});
      if (claim == claims_.end()) {
        return error_reply(404, "discovery_not_found", "no such turn");
      }
      return FakeNode::Reply{200, claim->second.dump(), {}};
    }
    return FakeNode::Reply{200, "{}", {}};
  });
}

void FakeDiscovery::set_claim(const std::string& session, int seq, json claim) {
  std::lock_guard lock(mu_);
  claims_[{session, seq}] = std::move(claim);
}

void FakeDiscovery::queue_reply(const std::string& op, FakeNode::Reply reply) {
  std::lock_guard lock(mu_);
  replies_[op].push_back(std::move(reply));
}

std::vector<FakeDiscovery::Call> FakeDiscovery::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakeDiscovery::Call> FakeDiscovery::calls(const std::string& op) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const Call& c : calls_) {
    if (c.op == op) {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace parlox_testkit
