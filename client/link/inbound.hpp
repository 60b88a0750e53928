// Processing of the items the node delivers, on both roads (WebSocket "deliver" frames and the
// reliable inbox's batches): `inspect` reads and checks one item and classifies it (a message
// to accept, a notice, a duplicate, or a refusal with its code); `accept` takes an inspected
// item inside the caller's transaction (handler call, trust on first use of the sender's key,
// `seen_ids`); `connection::deliver` is the WebSocket road's loop over one frame's items.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/link/connection.hpp"
#include "client/state/error.hpp"
#include "client/state/mailbox.hpp"
#include "client/state/store.hpp"
#include "proto/envelope.hpp"
#include "proto/json.hpp"
#include "proto/keys.hpp"
#include "proto/time.hpp"

namespace parlox_client::inbound {

using error::Error;

// The sender's key against the trusted key of that peer.
enum class PeerKey : std::uint8_t {
  kKnown = 0,      // a peers row exists with the same kid and key
  kFirstSeen = 1,  // no peers row for (this Agent, sender)
  kChanged = 2,    // a peers row exists with another kid or key (a pending key is not looked at)
};

// "known", "first_seen" or "changed".
std::string_view peer_key_text(PeerKey key);

// An accepted envelope.
struct Incoming {
  parlox_proto::envelope::Envelope envelope;  // keeps the received object
  std::optional<parlox_proto::time::Timestamp> received_at;
  parlox_proto::keys::PublicBytes sender_pubkey;
  std::string canonical;  // JCS of the received object, "sig" included
  std::string sender_kind;
  std::string sender_kid;
  std::int64_t seq = 0;
  PeerKey peer_key = PeerKey::kFirstSeen;
  // The archive line the handler appended before the item's transaction, if it did.
  std::optional<mailbox::Archived> archived = std::nullopt;
};

// A notice of the node.
struct Notice {
  std::string kind;
  std::string peer;
  parlox_proto::json::Value detail;  // null when the item had none
  std::int64_t seq = 0;
};

// The envelope id was seen before.
struct Duplicate {
  std::int64_t seq = 0;
};

// The item is refused for good; `code` is one of "malformed_notice", "malformed_item",
// "invalid_envelope", "not_for_this_agent", "malformed_sender", "invalid_signature", "expired".
struct Refused {
  std::string_view code;
  std::int64_t seq = 0;
};

using Item = std::variant<Incoming, Notice, Duplicate, Refused>;

// The item's seq, whatever it became.
std::int64_t seq_of(const Item& item);
// Whether `accept` gives the item to the handler (a message or a notice; not a duplicate or a
// refusal).
bool reaches_handler(const Item& item);

// Reads and checks one delivered item for `agent` at time `now`; reads the store (seen ids, the
// sender's peers row) on one pooled connection and writes nothing. The item is taken (an
// accepted message keeps its envelope object without a copy). An item without a usable
// "seq" fails with `Network` "a delivered item has no sequence number"; a store failure is the
// `Store` error; every other fault is a `Refused` item.
store::Async<Item> inspect(store::Store& pool, const std::string& agent,
                           parlox_proto::json::Value item, parlox_proto::time::Timestamp now);

// Decides the sender's key state again inside the item's transaction and stores it in
// `message`.
store::Async<void> refresh_peer(store::Transaction& tx, const std::string& agent,
                                Incoming& message);

// The store side of accepting a message: trusts the key of a first-seen sender, holds a changed
// key as pending (logging a warning), and remembers the envelope id until one day after the
// envelope's deadline.
store::Async<void> record(store::Transaction& tx, const std::string& agent, const Incoming& message,
                          parlox_proto::time::Timestamp now);

// Where the sender's key state of an inspected message was read: before the caller's
// transaction (it may have changed since), or inside it (it cannot have).
enum class KeyRead : std::uint8_t { kBeforeTransaction, kInThisTransaction };

// Accepts an inspected item inside the caller's open transaction: a message goes through
// refresh_peer (unless its key state was read in this transaction), the handler's on_message
// and record; a notice to the handler's on_notice; duplicates and refusals write nothing. Any
// error leaves the transaction for the caller to roll back.
store::Async<void> accept(store::Transaction& tx, const std::string& agent,
                          connection::Handler& handler, Item& item,
                          parlox_proto::time::Timestamp now,
                          KeyRead key_read = KeyRead::kBeforeTransaction);

}  // namespace parlox_client::inbound

namespace parlox_client::connection {

// The WebSocket road over the items of one "deliver" frame, in order: each item is inspected
// and then accepted and `last_seq` advanced in a transaction of its own. Returns the seq of the
// last item committed (to be acknowledged), nothing when none was. The stop, looked at before
// each item, ends the loop with the items before it committed. The first error ends the loop:
// the items before it stay committed, nothing of the failing one remains.
store::Async<std::optional<std::int64_t>> deliver(Shared& shared, Handler& handler,
                                                  std::vector<parlox_proto::json::Value> items);

}  // namespace parlox_client::connection
