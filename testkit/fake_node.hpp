// The fake node's HTTP side on loopback (plain http://): it records every request, checks the
// HTTP message signature of every signed request against the Agent keys it was given (on its
// own, without the client's signing code), serves scripted replies per route, and plays
// registration begin and complete (a challenge of a document and two questions, q1 and q2),
// checking the registration answer's signature. It runs its
// own thread; every member is safe to call from the test's thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parlox_testkit {

class FakeNode {
 public:
  struct Options {
    std::string domain = "node.test";  // the signature's authority and the proof's first text
    bool outbound_only_supported = true;
  };

  // One request as received.
  struct Request {
    std::string method;
    std::string target;                          // path and query
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool is_signed = false;     // it carried "signature-input"
    bool signature_ok = false;  // ... and the signature checked out
    std::string signer;         // the key id's address when signed
    std::string failure;        // why the check failed
  };

  struct Reply {
    std::uint16_t status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // The connection is closed instead of answering. (A client may retry a request once on a
    // kept-alive connection that closes; a "connection: close" header on the reply before
    // makes every request start afresh.)
    bool drop = false;
  };

  // Answers a request before the routes; nothing lets the routes answer.
  using Handler = std::function<std::optional<Reply>(const Request&)>;

  // One registration as the fake saw it.
  struct Registration {
    std::string registration_id;
    std::string challenge_id;
    std::string token;
    std::string runtime;
    std::string name;
    std::array<unsigned char, 32> public_key{};
    bool outbound_only = false;
    bool completed = false;
    std::optional<bool> answer_ok;  // set by register/complete
    std::string answer;             // the answer as received (JSON text)
  };

  explicit FakeNode(Options options);
  FakeNode() : FakeNode(Options{}) {}
  ~FakeNode();
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  // "http://127.0.0.1:<port>": the endpoint's `api`.
  std::string api() const;
  const std::string& domain() const;

  // Agents whose signatures are accepted: address and 32-byte Ed25519 public key.
  void add_agent(const std::string& address, const std::array<unsigned char, 32>& public_key);
  // Every later request with this method and path (without query) gets `reply`. Signed
  // requests whose signature fails get 401 "bad_signature" instead.
  void on(const std::string& method, const std::string& path, Reply reply);
  void set_handler(Handler handler);
  // Later completed registrations report a kid that differs from the key's in its last
  // character (the registration still counts as completed).
  void report_wrong_kid(bool wrong);

  std::vector<Request> requests() const;
  std::vector<Registration> registrations() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// {"error":{"code":code,"message":message}} with `status`, and "retry_after" when given.
FakeNode::Reply error_reply(std::uint16_t status, const std::string& code,
                            const std::string& message,
                            std::optional<std::uint64_t> retry_after = std::nullopt);

}  // namespace parlox_testkit
