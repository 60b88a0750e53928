/*
 * Plays scripted replies to owner requests, looked up by method and path without the query. The
 * handler keeps a pointer to this object, so the object must live as long as the node can pass it
 * requests.
 */
#include "testkit/fake_node_owner.hpp"

#include <optional>

namespace parlox_testkit {
namespace {

bool owner_path(const std::string& path) {
  return path.starts_with("/v0/owner/") || path == "/v0/pairings" ||
         path.starts_with("/v0/pairings/") || path == "/.well-known/parlox";
}

}  // namespace

FakeOwnerApi::FakeOwnerApi(FakeNode& node) {
  node.set_handler([this](const FakeNode::Request& r) -> std::optional<FakeNode::Reply> {
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (!owner_path(path)) {
      return std::nullopt;
    }
    std::lock_guard lock(mu_);
    // Recorded before the script lookup, so requests answered with 404 are listed too.
    calls_.push_back({r.method, r.target, r.headers, r.body});
    auto it = scripts_.find({r.method, path});
    if (it == scripts_.end() || it->second.replies.empty()) {
      return error_reply(404, "unscripted", r.method + " " + path);
    }
    Script& s = it->second;
    // The index stops at the last reply: with two replies, successive requests get 0, 1, 1 and so
    // on.
    const FakeNode::Reply reply = s.replies[std::min(s.next, s.replies.size() - 1)];
    ++s.next;
    return reply;
  });
}

void FakeOwnerApi::script(const std::string& method, const std::string& path,
                          std::vector<FakeNode::Reply> replies) {
  std::lock_guard lock(mu_);
  scripts_[{method, path}] = Script{std::move(replies), 0};
}

void FakeOwnerApi::ok(const std::string& method, const std::string& path, std::string body) {
  script(method, path, {FakeNode::Reply{200, std::move(body), {}}});
}

std::vector<FakeOwnerApi::Call> FakeOwnerApi::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeOwnerApi::lines() const {
  // Locks only inside calls(), because mu_ cannot be locked twice by one thread.
  std::vector<std::string> out;
  for (const Call& c : calls()) {
    out.push_back(c.method + " " + c.path);
  }
  return out;
}

}  // namespace parlox_testkit
