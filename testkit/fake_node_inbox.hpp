// The fake node's reliable inbox and message endpoints, plugged into `FakeNode` as its request
// handler: receiver state, pulls that hand out queued items and gaps as batches with an ack
// token and a receipt, acknowledgements, receipts, receiver status, and message sending that is
// idempotent by envelope id with its acceptance lookup. A range pulled again before it was
// acknowledged comes back as the same batch (same receipt and token). A test can make the next
// request of a route fail before the node acts (as if the client died before sending it) or after
// (the reply is lost). Safe to use from the test's thread while the fake node serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testkit/fake_node.hpp"

namespace parlox_testkit {

class FakeNodeInbox {
 public:
  struct Options {
    // The cursor is "<prefix><acked seq>"; the default holds bytes that break an unencoded URL.
    std::string cursor_prefix = "cur &x=";
    // Receipt ids are "<prefix><n>"; the default holds a '/' that an unencoded path splits.
    std::string receipt_prefix = "rcpt/";
    std::int64_t owner_epoch = 1;
    std::int64_t generation = 1;
    std::int64_t principal_id = 42;
    // How long a pull with nothing to hand out is held, so an idle client does not spin.
    std::chrono::milliseconds empty_pull_wait{20};
  };

  // Before: the request fails without effect. After: the node acts, the reply is lost.
  enum class Fault { kBefore, kAfter };

  explicit FakeNodeInbox(Options options);
  FakeNodeInbox() : FakeNodeInbox(Options{}) {}
  ~FakeNodeInbox();
  FakeNodeInbox(const FakeNodeInbox&) = delete;
  FakeNodeInbox& operator=(const FakeNodeInbox&) = delete;

  // Makes this inbox answer `node`'s inbox and message routes (the inbox must outlive it).
  void attach(FakeNode& node);
  // The handler itself, for a node that routes requests on its own.
  FakeNode::Handler handler();

  // Queues an item (a JSON object without "seq") for the next pull; returns its seq.
  std::int64_t push_item(const std::string& item_json);
  // Queues a gap with this reason; returns its seq.
  std::int64_t push_gap(const std::string& reason);
  // Adds or replaces a member of the receiver state (raw JSON text), e.g. "history_lost".
  void set_state_member(const std::string& key, const std::string& json);

  // The next request with this method whose path (without query) is `path`, or lies under it
  // when it ends with '/', fails with a reply that is not JSON.
  void fail_next(const std::string& method, const std::string& path, Fault fault);
  // Disarms every fault that has not struck yet.
  void clear_faults();
  // The next POST /v0/messages is refused with this code (and retry_after seconds).
  void refuse_next_send(const std::string& code, std::optional<std::uint64_t> retry_after);

  std::int64_t acked_seq() const;
  std::vector<std::string> pulled_cursors() const;     // decoded "cursor" of every pull
  std::vector<std::string> ack_tokens() const;         // every token acknowledged
  std::vector<std::string> receiver_statuses() const;  // request bodies as received
  std::vector<std::string> receipt_requests() const;   // decoded receipt ids asked about
  // The receipt's state: "pending", "acked" or "superseded"; empty when unknown.
  std::string receipt_state(const std::string& receipt_id) const;
  int send_posts() const;                         // POST /v0/messages received
  std::vector<std::string> accepted_ids() const;  // envelope ids accepted, once each
  int acceptance_requests() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace parlox_testkit
