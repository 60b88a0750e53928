// What the reliable HTTP inbox and the HTTP sending step need of an Agent's link: who the Agent
// is and where its node is, the store, the status slot and the published state, sealing, the
// waiters of queued messages with the shared refusal rule, the message handler, and the
// inspection and acceptance of delivered items. The link implements it over its shared state
// and handler; tests implement it with fakes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "client/link/link_state.hpp"
#include "client/link/node.hpp"
#include "client/state/error.hpp"
#include "client/state/store.hpp"
#include "proto/json.hpp"
#include "proto/time.hpp"

namespace parlox_client::connection {

using store::Async;

// The node's acceptance of one sent message.
struct Acceptance {
  std::string id;
  std::string recipient_state;
  std::optional<std::string> coalesced_into;
  friend bool operator==(const Acceptance&, const Acceptance&) = default;
};

// A delivered item after inspection, as the batch road sees it. `inspected` is the link's own
// form of the item, handed back to `accept`.
struct BatchItem {
  enum class Kind : std::uint8_t { kMessage, kNotice, kDuplicate, kRefused };
  Kind kind = Kind::kRefused;
  std::int64_t seq = 0;
  std::string envelope_id;           // kMessage
  std::string notice_kind;           // kNotice
  parlox_proto::json::Value detail;  // kNotice: null when the item had none
  std::shared_ptr<void> inspected;
};

class HttpLink {
 public:
  virtual ~HttpLink() = default;

  virtual const node::Identity& identity() const = 0;
  virtual const config::NodeEndpoint& endpoint() const = 0;
  virtual store::Store& store() = 0;
  // Whether another process may send from the Agent's outbox too (LinkSettings::shared_outbox).
  virtual bool shared_outbox() const { return true; }
  // A copy of the status slot, taken under its lock.
  virtual ReportedStatus status() = 0;
  virtual void publish(const State& state) = 0;
  // The wall clock in milliseconds; tests move it.
  virtual parlox_proto::time::Timestamp now() { return parlox_proto::time::Timestamp::now(); }

  // Seals a stored unsigned envelope for sending now: the wire text or the sealing error.
  [[nodiscard]] virtual std::expected<std::string, error::Error> seal(
      const parlox_proto::json::Value& unsigned_envelope, parlox_proto::time::Timestamp now) = 0;
  // Hands the node's final verdict to the waiter of `id`, if any.
  virtual void resolve(const std::string& id,
                       std::variant<Acceptance, error::NodeError> verdict) = 0;
  // The outbox's rule for a refused send (retry later while transient, else failed for good).
  virtual Async<void> refused(const std::string& id, const error::NodeError& refusal) = 0;

  // The message handler.
  virtual Async<void> on_online() = 0;
  virtual Async<void> on_sent(store::Transaction& tx, const std::string& sent_text,
                              const Acceptance& accepted) = 0;
  virtual boost::asio::awaitable<void> on_send_failed(const std::string& id,
                                                      const error::NodeError& refusal) = 0;

  // Reads and checks one delivered item (writes nothing); an item without a usable seq is an
  // error.
  virtual Async<BatchItem> inspect(const parlox_proto::json::Value& item,
                                   parlox_proto::time::Timestamp now) = 0;
  // Takes an inspected message or notice inside the batch's transaction (peer key, handler,
  // seen id); duplicates and refusals write nothing.
  virtual Async<void> accept(store::Transaction& tx, BatchItem& item,
                             parlox_proto::time::Timestamp now) = 0;
  // The batch's transaction has committed: the handler's `after_commit`.
  virtual void after_commit() {}
};

}  // namespace parlox_client::connection
