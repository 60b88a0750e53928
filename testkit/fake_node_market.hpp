// The fake node's market side: POST /v0/market/executions ("ready", "claim", "status",
// "complete") with queued jobs, a scripted lease state and scripted answers to "complete", and
// order file downloads (GET /v0/market/orders/...). It installs itself as the fake node's
// handler and records every market request.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testkit/fake_node.hpp"

namespace parlox_testkit {

class FakeMarket {
 public:
  struct Call {
    std::string kind;
    nlohmann::json data;
    std::string body;  // as received
    bool signature_ok = false;
  };

  explicit FakeMarket(FakeNode& node);

  // The next "claim" hands out this job; with none queued the answer is {"job":null}.
  void queue_job(nlohmann::json job);
  // What "status" answers as `active`.
  void set_active(bool active);
  // The next "complete" gets this reply (then 200 {} again).
  void queue_complete_reply(FakeNode::Reply reply);
  // GET /v0/market/orders/<order>/files/<att>?... answers with these bytes.
  void put_file(const std::string& order, const std::string& att, std::string bytes);

  std::vector<Call> calls() const;
  std::vector<std::string> kinds() const;
  std::vector<std::string> downloads() const;  // the targets requested

 private:
  struct State {
    std::mutex mu;
    std::deque<nlohmann::json> jobs;
    std::deque<FakeNode::Reply> complete_replies;
    std::map<std::string, std::string> files;
    std::vector<Call> calls;
    std::vector<std::string> downloads;
    bool active = true;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace parlox_testkit
