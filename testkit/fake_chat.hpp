// A fake chat-completions endpoint over TLS (a test CA's server certificate) on loopback: it
// records every request with its bearer check and the SHA-256 of its body, and answers with a
// scripted reply whose body can come in pieces with pauses, be cut short or be delayed. By
// default it answers a wrong key with 401 and a right one with a valid completion. It runs on
// its own thread; every member is safe to call from the test's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "testkit/test_ca.hpp"

namespace parlox_testkit {

class FakeChat {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string authorization;
    std::string content_type;
    std::string body;
    std::string body_hash;  // base64url (unpadded) SHA-256 of `body`
    bool bearer_ok = false;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  struct Reply {
    unsigned status = 200;
    std::vector<std::string> pieces = {};  // the body, sent chunked, one chunk per piece
    std::chrono::milliseconds gap{0};      // pause between pieces
    std::chrono::milliseconds delay{0};    // pause before the status line
    std::vector<std::pair<std::string, std::string>> headers = {};
    bool cut = false;  // close the connection before the body's end
  };

  using Script = std::function<Reply(const Request&)>;

  FakeChat(TestCa ca, std::string key);
  ~FakeChat();
  FakeChat(const FakeChat&) = delete;
  FakeChat& operator=(const FakeChat&) = delete;

  // "https://localhost:<port>".
  std::string origin() const;
  void set_script(Script script);
  std::vector<Request> requests() const;

  // A completion that passes every check of a budgeted call (1,000 prompt tokens of which 200
  // cached, 50 completion tokens, "hello").
  static nlohmann::json completion(const std::string& id = "gen-1");
  // The completion with one check broken, for each check in order: a name, the change, and
  // the failure text the check gives.
  struct Broken {
    std::string name;
    std::function<void(nlohmann::json&)> change;
    std::string failure;
  };
  static std::vector<Broken> broken_completions();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlox_testkit
