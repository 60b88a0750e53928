// The durable outbox of one Agent: messages are composed, sealed once on trial and written as
// rows of `outbox` (inside the caller's transaction, or with a waiter for the node's verdict),
// then sent by the Agent's link, which the outbox wakes. Also the receiver preflight, a
// signed readiness check against the node.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "client/async/notify.hpp"
#include "client/async/oneshot.hpp"
#include "client/link/compose.hpp"
#include "client/link/node.hpp"
#include "client/state/error.hpp"
#include "client/state/store.hpp"
#include "proto/envelope.hpp"
#include "proto/json.hpp"

namespace parlox_client::connection {

using error::Error;
using error::NodeError;

// The node accepted a sent message.
struct Accepted {
  std::string id;
  std::string recipient_state;
  std::optional<std::string> coalesced_into;
  friend bool operator==(const Accepted&, const Accepted&) = default;
};

// The node refused a message for now; it stays queued until `next_attempt_at` (ms).
struct Postponed {
  std::string code;
  std::string message;
  std::uint64_t next_attempt_at = 0;
  friend bool operator==(const Postponed&, const Postponed&) = default;
};

// The node's final answer on a message.
using Outcome = std::variant<Accepted, NodeError>;
// What a waiting sender learns first: the final answer or a postponement.
using Verdict = std::variant<Accepted, NodeError, Postponed>;

// A sender waiting for the node's answer on one message id.
struct Waiter {
  std::optional<async::Oneshot<Outcome>::Sender> acceptance;
  std::optional<async::Oneshot<Postponed>::Sender> postponement;
};

// The follow-up agreement that goes with a delegated task.
struct FollowRecord {
  std::optional<std::string> root;  // the first task of the chain; absent for a first task
  std::string instruction;
  std::string level;
  std::optional<std::string> workspace;
  std::string title;
  std::vector<std::string> collaborators;
  std::int64_t max_rounds = 0;
};

// A message queued by `send_following`, with the ends on which its verdict arrives.
struct Queued {
  std::string id;
  std::string thread;
  async::Oneshot<Outcome>::Receiver acceptance;
  async::Oneshot<Postponed>::Receiver postponement;
};

// Where `queue` put a message.
struct QueuedIds {
  std::string id;
  std::string thread;
  friend bool operator==(const QueuedIds&, const QueuedIds&) = default;
};

// The part of an outbox shared with the Agent's link.
struct OutboxInner {
  node::Identity identity;
  store::Store pool;
  async::Notify wake;  // one stored permit: "something may be due"
  std::mutex waiters_mutex;
  std::unordered_map<std::string, Waiter> waiters;

  OutboxInner(node::Identity id, store::Store store)
      : identity(std::move(id)), pool(std::move(store)) {}
};

class Outbox {
 public:
  // Cannot fail; no waiters, no stored wake.
  Outbox(node::Identity identity, store::Store pool);

  // Gives the link's wake (one permit).
  void wake() const;

  // Composes the draft with this Agent as sender, seals it once on trial (a message that does
  // not seal is refused with the sealing error and nothing is written) and, on the caller's
  // open transaction: for a "task", records the outgoing task in state 'pending_send'; then
  // inserts the outbox row. Neither commits nor wakes: the caller commits, then wakes.
  store::Async<QueuedIds> queue(store::Transaction& tx, compose::Draft draft) const;
  // `queue` in two halves: `seal` does the composing and the trial seal, which need no
  // transaction, so a caller may do them on its own thread while the store already works;
  // `queue_sealed` writes what `seal` made on the caller's open transaction.
  struct Sealed {
    QueuedIds ids;
    std::string stored;
    std::int64_t created_at = 0;
    // The parsed envelope, for a "task" only: it is recorded as an outgoing task.
    std::optional<parlox_proto::envelope::Envelope> task;
  };
  [[nodiscard]] std::expected<Sealed, Error> seal(compose::Draft draft) const;
  store::Async<QueuedIds> queue_sealed(store::Transaction& tx, Sealed sealed) const;

  // Queues the draft in a transaction of its own, records `follow` when given, registers a
  // waiter for the id, commits and wakes. On any failure nothing stays behind.
  store::Async<Queued> send_following(compose::Draft draft,
                                      std::optional<FollowRecord> follow) const;
  // `send_following` with `first` run on the same transaction before the draft is queued: its
  // failure is returned and nothing stays behind, its work is committed with the message.
  using Step = std::function<store::Async<void>(store::Transaction&)>;
  store::Async<Queued> send_following_after(Step first, compose::Draft draft,
                                            std::optional<FollowRecord> follow) const;

  // The readiness check of this Agent as a receiver: local storage integrity, the agent row,
  // then two signed requests to the node, the second carrying the proof over its challenge.
  // Returns the node's final reply.
  store::Async<parlox_proto::json::Value> receiver_preflight(const config::NodeEndpoint& endpoint,
                                                             std::string purpose) const;

  const std::shared_ptr<OutboxInner>& inner() const { return inner_; }

 private:
  std::shared_ptr<OutboxInner> inner_;
};

// Waits for the node's final answer or a postponement, whichever comes first (the final answer
// when both are there). Absent when the acceptance channel closed without an answer. No time
// limit: the caller bounds the wait.
boost::asio::awaitable<std::optional<Verdict>> verdict(Queued queued);

// Waits for the final answer only, ignoring postponements.
boost::asio::awaitable<std::optional<Outcome>> outcome(Queued queued);

// `text` with every byte outside the unreserved set (ALPHA, DIGIT, '-', '.', '_', '~')
// written as %XX, for a value that goes into one segment of a request path; the dots of a
// segment that is "." or ".." are written as %2E too.
std::string encode_path_segment(std::string_view text);

}  // namespace parlox_client::connection
