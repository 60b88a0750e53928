// The fake node's owner API: replies scripted per method and path, handed out in order (the
// last one repeats), and every request recorded with its path exactly as it arrived, its
// headers and its body. It answers the owner paths (/v0/owner/..., /v0/pairings...,
// /.well-known/parlox) and leaves every other request to the node's routes; an owner path
// without a script gets 404 "unscripted". It installs itself as the fake node's handler.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testkit/fake_node.hpp"

namespace parlox_testkit {

class FakeOwnerApi {
 public:
  struct Call {
    std::string method;
    std::string path;  // the request target as received, query included, nothing decoded
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
  };

  explicit FakeOwnerApi(FakeNode& node);

  // The next requests with `method` and `path` (the raw target without its query) get
  // `replies` one after another; the last one keeps answering. Replaces an earlier script.
  void script(const std::string& method, const std::string& path,
              std::vector<FakeNode::Reply> replies);
  // One reply with status 200 and `body`.
  void ok(const std::string& method, const std::string& path, std::string body);

  std::vector<Call> calls() const;
  // "METHOD path" of every call, in order.
  std::vector<std::string> lines() const;

 private:
  struct Script {
    std::vector<FakeNode::Reply> replies;
    std::size_t next = 0;
  };
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Script> scripts_;
  std::vector<Call> calls_;
};

}  // namespace parlox_testkit
