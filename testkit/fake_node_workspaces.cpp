/*
 * Hands queued workspace commands to the next poll and collects the completions that come back.
 * The handler runs while the node serves and shares the queue with the test under mu_. It keeps a
 * pointer to this object, which must outlive its use by the node.
 */
#include "testkit/fake_node_workspaces.hpp"

#include <utility>

namespace parlox_testkit {

FakeWorkspaceQueue::FakeWorkspaceQueue(FakeNode& node) {
  node.set_handler([this](const FakeNode::Request& r) -> std::optional<FakeNode::Reply> {
    if (r.method != "POST") {
      return std::nullopt;
    }
    std::lock_guard lock(mu_);
    if (r.target == "/v0/workspaces/poll") {
      ++polls_;
      std::string body = R"({"commands":[)";
      for (std::size_t i = 0; i < queued_.size(); ++i) {
        body += (i ? "," : "") + queued_[i];
      }
      queued_.clear();
      cv_.notify_all();
      return FakeNode::Reply{
          r.signature_ok ? std::uint16_t{200} : std::uint16_t{401}, body + "]}", {}};
    }
    if (r.target == "/v0/workspaces/complete") {
      // Recorded and answered with 200 whatever the signature, so the test has to look at
      // signature_ok.
      completions_.push_back({r.body, r.signature_ok});
      cv_.notify_all();
      return FakeNode::Reply{200, "{}", {}};
    }
    return std::nullopt;
  });
}

void FakeWorkspaceQueue::push(std::string command) {
  std::lock_guard lock(mu_);
  queued_.push_back(std::move(command));
}

std::vector<FakeWorkspaceQueue::Completion> FakeWorkspaceQueue::wait_for(std::size_t n) {
  std::unique_lock lock(mu_);
  // Has no timeout: if fewer than n completions arrive, the caller waits forever.
  cv_.wait(lock, [&] { return completions_.size() >= n; });
  return completions_;
}

std::size_t FakeWorkspaceQueue::polls() const {
  std::lock_guard lock(mu_);
  return polls_;
}

}  // namespace parlox_testkit
