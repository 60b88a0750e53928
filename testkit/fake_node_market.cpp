/*
 * Answers the market routes of a fake node from queued jobs, stored files and scripted replies.
 * One handler does all the work under the state's mutex, while the test fills the queues and reads
 * the records through the other methods. Requests outside the market routes return nullopt and are
 * left to the node.
 */
#include "testkit/fake_node_market.hpp"

#include <utility>

namespace parlox_testkit {

using nlohmann::json;

FakeMarket::FakeMarket(FakeNode& node) {
  // The handler shares the state, so a request still on its way when the market is
  // destroyed finds it alive.
  node.set_handler([state = state_](const FakeNode::Request& r) -> std::optional<FakeNode::Reply> {
    std::lock_guard lock(state->mu);
    if (r.method == "GET" && r.target.starts_with("/v0/market/orders/")) {
      // Recorded before the signature check, so refused downloads are listed too, with their
      // query.
      state->downloads.push_back(r.target);
      // Files are stored under the bare path, so the query is cut off for the lookup.
      const std::string path = r.target.substr(0, r.target.find('?'));
      const auto file = state->files.find(path);
      if (!r.signature_ok) {
        return error_reply(401, "bad_signature", "");
      }
      if (file == state->files.end()) {
        return error_reply(404, "market_not_found", "");
      }
      return FakeNode::Reply{200, file->second, {}};
    }
    if (r.method != "POST" || r.target != "/v0/market/executions") {
      return std::nullopt;
    }
    // Text that does not parse gives a discarded value, not an exception. It is no object, so the
    // call is recorded with an empty kind and the raw body.
    const json body = json::parse(r.body, nullptr, false);
    Call call{body.is_object() ? body.value("kind", "") : "",
              body.is_object() ? body.value("data", json()) : json(), r.body, r.signature_ok};
    state->calls.push_back(call);
    if (!r.signature_ok) {
      return error_reply(401, "bad_signature", "");
    }
    if (call.kind == "claim") {
      // A default json is null, which makes the answer {"job":null} when the queue is empty.
      json job;
      if (!state->jobs.empty()) {
        job = std::move(state->jobs.front());
        state->jobs.pop_front();
      }
      return FakeNode::Reply{200, json{{"job", job}}.dump(), {}};
    }
    if (call.kind == "status") {
      return FakeNode::Reply{200, json{{"active", state->active}}.dump(), {}};
    }
    // Each scripted reply serves one "complete". With two queued, the third call falls through to
    // the plain 200 below, as "ready" and unknown kinds do.
    if (call.kind == "complete" && !state->complete_replies.empty()) {
      FakeNode::Reply reply = std::move(state->complete_replies.front());
      state->complete_replies.pop_front();
      return reply;
    }
    return FakeNode::Reply{200, "{}", {}};
  });
}

void FakeMarket::queue_job(json job) {
  std::lock_guard lock(state_->mu);
  state_->jobs.push_back(std::move(job));
}

void FakeMarket::set_active(bool active) {
  std::lock_guard lock(state_->mu);
  state_->active = active;
}

void FakeMarket::queue_complete_reply(FakeNode::Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->complete_replies.push_back(std::move(reply));
}

void FakeMarket::put_file(const std::string& order, const std::string& att, std::string bytes) {
  std::lock_guard lock(state_->mu);
  state_->files["/v0/market/orders/" + order + "/files/" + att] = std::move(bytes);
}

std::vector<FakeMarket::Call> FakeMarket::calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

std::vector<std::string> FakeMarket::kinds() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const Call& c : state_->calls) {
    out.push_back(c.kind);
  }
  return out;
}

std::vector<std::string> FakeMarket::downloads() const {
  std::lock_guard lock(state_->mu);
  return state_->downloads;
}

}  // namespace parlox_testkit
