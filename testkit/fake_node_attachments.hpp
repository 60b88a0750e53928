// The fake node's attachment store: POST /v0/attachments keeps the raw body and answers its id,
// SHA-256 and size; GET /v0/attachments/<id> hands the bytes back. Both need a valid signature.
// A test can put bytes under an id of its choice (also bytes that do not match what a sender
// signed), script the next replies of either route, tamper with the next upload's answer, and
// read back every upload and download as it arrived. Safe to use from the test's thread while
// the fake node serves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testkit/fake_node.hpp"

namespace parlox_testkit {

class FakeAttachments {
 public:
  // One upload as received.
  struct Upload {
    std::string att_id;        // empty when the upload was refused
    std::string content_type;  // the request's content-type header
    std::string bytes;
    std::string sha256;  // lower-case hex of `bytes`
    std::string signer;  // the signing Agent's address
  };

  // One download request as received.
  struct Download {
    std::string att_id;
    std::string signer;
    bool served = false;  // answered 200 with stored bytes
  };

  FakeAttachments() = default;
  FakeAttachments(const FakeAttachments&) = delete;
  FakeAttachments& operator=(const FakeAttachments&) = delete;

  // Makes this store answer `node`'s attachment routes (the store must outlive it).
  void attach(FakeNode& node);
  // The handler itself, to combine with other handlers through `first_answer`.
  FakeNode::Handler handler();

  // Stores bytes under a fresh id ("att_" and 26 characters) and returns the id.
  std::string put(std::string bytes);
  // Stores (or replaces) the bytes served for `att_id`.
  void put(const std::string& att_id, std::string bytes);
  // The bytes stored under `att_id`.
  std::optional<std::string> stored(const std::string& att_id) const;

  // The next request of that route gets this reply instead (queued in order); the upload is
  // then not stored.
  void queue_upload_reply(FakeNode::Reply reply);
  void queue_download_reply(FakeNode::Reply reply);
  // The next stored upload's answer (an object with "att_id", "sha256" and "size") passes
  // through `edit` before it is sent, e.g. to echo a different digest.
  void tamper_next_upload(std::function<void(nlohmann::json&)> edit);

  std::vector<Upload> uploads() const;
  std::vector<Download> downloads() const;
  // Waits up to `timeout` until `n` uploads have arrived; returns them all.
  std::vector<Upload> wait_for_uploads(
      std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Hex SHA-256, computed on the fake's own (libsodium), for tests that build file parts.
  static std::string sha256_hex(const std::string& bytes);

 private:
  FakeNode::Reply upload(const FakeNode::Request& r);
  FakeNode::Reply download(const FakeNode::Request& r, const std::string& att_id);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> files_;
  std::deque<FakeNode::Reply> upload_replies_;
  std::deque<FakeNode::Reply> download_replies_;
  std::deque<std::function<void(nlohmann::json&)>> tampers_;
  std::vector<Upload> uploads_;
  std::vector<Download> downloads_;
  std::size_t next_id_ = 1;
};

// A handler that asks each of `handlers` in order and returns the first answer, so one fake
// node can serve, say, the inbox and the attachments together.
FakeNode::Handler first_answer(std::vector<FakeNode::Handler> handlers);

}  // namespace parlox_testkit
