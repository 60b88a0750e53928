#include "testkit/fake_node_market.hpp"

#include <utility>

namespace parlox_testkit {

using nlohmann::json;

FakeMarket::FakeMarket(FakeNode& node) {
  node.set_handler([this](const FakeNode::Request& r) -> std::optional<FakeNode::Reply> {
    std::lock_guard lock(mu_);
    if (r.method == "GET" && r.target.starts_with("/v0/market/orders/")) {
      downloads_.push_back(r.target);
      const std::string path = r.target.substr(0, r.target.find('?'));
      const auto file = files_.find(path);
      if (!r.signature_ok) {
        return error_reply(401, "bad_signature", "");
      }
      if (file == files_.end()) {
        return error_reply(404, "market_not_found", "");
      }
      return FakeNode::Reply{200, file->second, {}};
    }
    if (r.method != "POST" || r.target != "/v0/market/executions") {
      return std::nullopt;
    }
    const json body = json::parse(r.body, nullptr, false);
    Call call{body.is_object() ? body.value("kind", "") : "",
              body.is_object() ? body.value("data", json()) : json(), r.body, r.signature_ok};
    calls_.push_back(call);
    if (!r.signature_ok) {
      return error_reply(401, "bad_signature", "");
    }
    if (call.kind == "claim") {
      json job;
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      return FakeNode::Reply{200, json{{"job", job}}.dump(), {}};
    }
    if (call.kind == "status") {
      return FakeNode::Reply{200, json{{"active", active_}}.dump(), {}};
    }
    if (call.kind == "complete" && !complete_replies_.empty()) {
      FakeNode::Reply reply = std::move(complete_replies_.front());
      complete_replies_.pop_front();
      return reply;
    }
    return FakeNode::Reply{200, "{}", {}};
  });
}

void FakeMarket::queue_job(json job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
}

void FakeMarket::set_active(bool active) {
  std::lock_guard lock(mu_);
  active_ = active;
}

void FakeMarket::queue_complete_reply(FakeNode::Reply reply) {
  std::lock_guard lock(mu_);
  complete_replies_.push_back(std::move(reply));
}

void FakeMarket::put_file(const std::string& order, const std::string& att, std::string bytes) {
  std::lock_guard lock(mu_);
  files_["/v0/market/orders/" + order + "/files/" + att] = std::move(bytes);
}

std::vector<FakeMarket::Call> FakeMarket::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeMarket::kinds() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Call& c : calls_) {
    out.push_back(c.kind);
  }
  return out;
}

std::vector<std::string> FakeMarket::downloads() const {
  std::lock_guard lock(mu_);
  return downloads_;
}

}  // namespace parlox_testkit
