#include "client/link/inbound.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "proto/base64url.hpp"
#include "proto/jcs.hpp"
#include "proto/sign.hpp"

namespace parlox_client::inbound {

namespace json = parlox_proto::json;
namespace keys = parlox_proto::keys;
using parlox_proto::time::Timestamp;

namespace {

constexpr std::int64_t kDefaultLifetimeMs = 604'800'000;  // an envelope without expires_at
constexpr std::int64_t kSeenGraceMs = 86'400'000;         // ids outlive the deadline by a day

constexpr std::string_view kInsertPeer =
    "INSERT INTO peers (agent, peer, kind, kid, pubkey, first_seen_at, trusted_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kHoldPendingKey =
    "UPDATE peers SET pending_kid = ?, pending_pubkey = ?, pending_since = "
    "coalesce(pending_since, ?) WHERE agent = ? AND peer = ?";
constexpr std::string_view kInsertSeen =
    "INSERT OR IGNORE INTO seen_ids (agent, id, expires_at) VALUES (?, ?, ?)";

// A whole number of at least 1, read as a signed 64-bit integer.
std::optional<std::int64_t> read_seq(const json::Value& item) {
  const json::Value* seq = item.get("seq");
  const double* number = seq != nullptr ? seq->if_number() : nullptr;
  if (number == nullptr || !(*number >= 1) || std::trunc(*number) != *number || *number >= 9.2e18) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*number);
}

const std::string* string_member(const json::Value* object, std::string_view key) {
  const json::Value* v = object != nullptr ? object->get(key) : nullptr;
  return v != nullptr ? v->if_string() : nullptr;
}

// The rule shared by inspect and refresh_peer: the trusted kid and key against the presented.
PeerKey decide(const std::optional<std::pair<std::string, store::Blob>>& trusted,
               const std::string& kid, const keys::PublicBytes& pubkey) {
  if (!trusted) {
    return PeerKey::kFirstSeen;
  }
  const auto& [trusted_kid, trusted_key] = *trusted;
  if (trusted_kid == kid && trusted_key.size() == pubkey.size() &&
      std::equal(pubkey.begin(), pubkey.end(), trusted_key.begin())) {
    return PeerKey::kKnown;
  }
  return PeerKey::kChanged;
}

// Reads the trusted kid and key of (agent, peer) on `lease`.
store::Async<std::optional<std::pair<std::string, store::Blob>>> trusted_key(
    store::Lease& lease, const std::string& agent, const std::string& peer) {
  store::Params params{agent, peer};
  auto row = co_await lease.query_optional(store::kSelectPeer, std::move(params));
  if (!row) {
    co_return std::unexpected(row.error());
  }
  if (!*row) {
    co_return std::nullopt;
  }
  auto record = store::PeerRecord::from_row(**row);
  if (!record) {
    co_return std::unexpected(record.error());
  }
  co_return std::make_pair(std::move(record->kid), std::move(record->pubkey));
}

// The envelope's deadline in milliseconds: expires_at, else created_at plus 7 days.
std::int64_t deadline_of(const parlox_proto::envelope::Envelope& envelope) {
  if (envelope.expires_at) {
    return static_cast<std::int64_t>(envelope.expires_at->millis());
  }
  return static_cast<std::int64_t>(envelope.created_at.millis()) + kDefaultLifetimeMs;
}

store::Blob blob_of(const keys::PublicBytes& bytes) {
  return store::Blob(bytes.begin(), bytes.end());
}

// The sender's address as received (a parsed envelope has it as text).
const std::string& sender_text(const parlox_proto::envelope::Envelope& envelope) {
  return *envelope.raw.get("from")->if_string();
}

// An envelope item that passed the checks made before the store is read (through the
// sender's strings and the length of its key).
struct Parsed {
  parlox_proto::envelope::Envelope envelope;
  parlox_proto::sign::Canonical canonical;  // made once: archived text and signing input
  const std::string* kind = nullptr;
  const std::string* kid = nullptr;
  keys::PublicBytes presented{};
};

// The item's member `key`, to be taken out of it.
json::Value* member(json::Value& item, std::string_view key) {
  json::Object* object = item.if_object();
  if (object == nullptr) {
    return nullptr;
  }
  for (json::Member& m : *object) {
    if (m.key == key) {
      return &m.value;
    }
  }
  return nullptr;
}

// The envelope object is moved out of `item` into the parsed envelope, which keeps it: a large
// message is then held once, not once in the frame and again in the envelope.
std::variant<std::string_view, Parsed> parse_envelope(const std::string& agent, json::Value& item) {
  json::Value* received = member(item, "envelope");
  if (received == nullptr) {
    return std::string_view("malformed_item");
  }
  auto envelope = parlox_proto::envelope::from_value(std::move(*received));
  if (!envelope) {
    return std::string_view("invalid_envelope");
  }
  const json::Value* object = &envelope->raw;
  auto canonical =
      parlox_proto::sign::canonical_forms(parlox_proto::sign::kEnvelopeDomain, *object);
  if (!canonical) {
    return std::string_view("invalid_envelope");
  }

  // Exact texts as received: a direct message must name this Agent; a group message this
  // Agent sent itself is not taken in.
  const std::string* to = string_member(object, "to");
  const std::string* from = string_member(object, "from");
  const bool for_us = envelope->to.group() != nullptr ? (from == nullptr || *from != agent)
                                                      : (to != nullptr && *to == agent);
  if (!for_us) {
    return std::string_view("not_for_this_agent");
  }

  const json::Value* sender = item.get("sender");
  const std::string* pubkey_text = string_member(sender, "pubkey");
  const std::string* kid = string_member(sender, "kid");
  const std::string* kind = string_member(sender, "kind");
  if (pubkey_text == nullptr || kid == nullptr || kind == nullptr) {
    return std::string_view("malformed_sender");
  }
  auto pubkey_bytes = parlox_proto::base64url::decode(*pubkey_text);
  if (!pubkey_bytes || pubkey_bytes->size() != 32) {
    return std::string_view("malformed_sender");
  }
  Parsed parsed{.envelope = std::move(*envelope),
                .canonical = std::move(*canonical),
                .kind = kind,
                .kid = kid};
  std::copy(pubkey_bytes->begin(), pubkey_bytes->end(), parsed.presented.begin());
  return parsed;
}

// What inspection reads of the store, each read with its own outcome: the checks before the
// duplicate test decide first, so a failed read only counts once its step is reached.
struct Known {
  std::expected<bool, Error> seen;
  std::expected<std::optional<std::pair<std::string, store::Blob>>, Error> trusted;
};

// Both reads, on `lease`: the caller runs them inside one transaction (the item's own, or a read
// transaction), so that SQLite takes and checks its lock once rather than per statement.
boost::asio::awaitable<Known> read_known(store::Lease& lease, const std::string& agent,
                                         const std::string& id, const std::string& peer) {
  co_return Known{co_await store::is_seen(lease, agent, id),
                  co_await trusted_key(lease, agent, peer)};
}

// The sender's key: the trusted key of that peer, presented byte for byte, was checked when it
// was first accepted and is not decoded again; any other key must be a valid point.
std::optional<keys::PublicKey> sender_key(const Parsed& parsed, const Known& known) {
  if (known.trusted && *known.trusted) {
    const store::Blob& trusted = (*known.trusted)->second;
    if (trusted.size() == parsed.presented.size() &&
        std::equal(trusted.begin(), trusted.end(), parsed.presented.begin())) {
      return keys::PublicKey::from_checked_bytes(parsed.presented);
    }
  }
  return keys::PublicKey::from_bytes(parsed.presented);
}

// The checks after the store was read, in their order: the key, its kid, the signature, the
// expiry, then the duplicate test and the key state. Returns the refusal code or the message.
std::variant<std::string_view, Incoming> check_envelope(Parsed& parsed, const Known& known,
                                                        bool signature_holds,
                                                        const json::Value& item, std::int64_t seq,
                                                        Timestamp now) {
  auto pubkey = sender_key(parsed, known);
  if (!pubkey) {
    return std::string_view("malformed_sender");
  }
  if (keys::kid_of(*pubkey) != *parsed.kid) {
    return std::string_view("invalid_signature");
  }
  if (!signature_holds) {
    return std::string_view("invalid_signature");
  }
  if (deadline_of(parsed.envelope) <= static_cast<std::int64_t>(now.millis())) {
    return std::string_view("expired");
  }

  Incoming message{.envelope = std::move(parsed.envelope),
                   .received_at = std::nullopt,
                   .sender_pubkey = parsed.presented,
                   .canonical = std::move(parsed.canonical.whole),
                   .sender_kind = *parsed.kind,
                   .sender_kid = *parsed.kid,
                   .seq = seq,
                   .peer_key = PeerKey::kFirstSeen};
  if (const std::string* received = string_member(&item, "received_at")) {
    message.received_at = Timestamp::parse(*received);
  }
  return message;
}

}  // namespace

std::string_view peer_key_text(PeerKey key) {
  switch (key) {
    case PeerKey::kKnown:
      return "known";
    case PeerKey::kFirstSeen:
      return "first_seen";
    case PeerKey::kChanged:
      return "changed";
  }
  return "changed";
}

std::int64_t seq_of(const Item& item) {
  return std::visit([](const auto& i) { return i.seq; }, item);
}

bool reaches_handler(const Item& item) {
  return std::holds_alternative<Incoming>(item) || std::holds_alternative<Notice>(item);
}

namespace {

// An envelope item checked as far as it can be without the store. It holds the item, which the
// parsed envelope's sender strings point into. Its signature is verified by `verify`, perhaps on
// another thread while the store is read; the checks after the reads wait for it.
struct Unread {
  enum : std::uint8_t { kUnverified, kHolds, kFails };
  explicit Unread(json::Value received) : item(std::move(received)) {}

  bool signature_holds() const {
    signature.wait(kUnverified, std::memory_order_acquire);
    return signature.load(std::memory_order_acquire) == kHolds;
  }
  // What the checks have moved out of, dropped on the thread that read the store; the rest,
  // which `verify` may still be touching, goes with the Unread on its owner's thread.
  void drop_contents() {
    parsed.reset();
    item = json::Value();
  }

  json::Value item;
  std::int64_t seq = 0;
  std::optional<Parsed> parsed;
  std::atomic<std::uint8_t> signature{kUnverified};
};

// Verification is strict whatever the bytes are: a key that is not a valid point fails it, and
// is refused "malformed_sender" all the same, as that check comes first. The outcomes are still
// decided in the order of the checks (`check_read`). Does not throw: a thread may be waiting.
void verify(Unread& unread) noexcept {
  bool holds = false;
  try {
    Parsed& envelope = *unread.parsed;
    holds =
        parlox_proto::sign::verify_input(envelope.canonical.signing_input, envelope.envelope.raw,
                                         keys::PublicKey::from_checked_bytes(envelope.presented))
            .has_value();
    // As large as the message, and of no further use: a large item is held fewer times over.
    std::string().swap(envelope.canonical.signing_input);
  } catch (...) {
    holds = false;
  }
  unread.signature.store(holds ? Unread::kHolds : Unread::kFails, std::memory_order_release);
  unread.signature.notify_all();
}

// The first half of inspection, the store not read: an item decided already (a notice, a
// refusal), or one whose checks wait for the store's reads (`read_known`, `check_read`) and for
// its signature (`verify`, before the key checks so that a trusted key presented again skips its
// point check).
std::expected<std::variant<Item, std::unique_ptr<Unread>>, Error> check_unread(
    const std::string& agent, json::Value received) {
  const auto seq = read_seq(received);
  if (!seq) {
    return std::unexpected(Error::network("a delivered item has no sequence number"));
  }
  if (const json::Value* notice = received.get("notice")) {
    const std::string* kind = string_member(notice, "kind");
    const std::string* peer = string_member(notice, "peer");
    if (kind == nullptr || peer == nullptr) {
      return Item(Refused{"malformed_notice", *seq});
    }
    const json::Value* detail = notice->get("detail");
    return Item(Notice{*kind, *peer, detail != nullptr ? *detail : json::Value(), *seq});
  }
  auto unread = std::make_unique<Unread>(std::move(received));
  unread->seq = *seq;
  auto parsed = parse_envelope(agent, unread->item);
  if (auto* code = std::get_if<std::string_view>(&parsed)) {
    return Item(Refused{*code, *seq});
  }
  unread->parsed.emplace(std::move(std::get<Parsed>(parsed)));
  return unread;
}

// The second half: the checks after the store was read, in their order.
std::expected<Item, Error> check_read(Unread& unread, const Known& known, Timestamp now) {
  auto checked =
      check_envelope(*unread.parsed, known, unread.signature_holds(), unread.item, unread.seq, now);
  if (auto* code = std::get_if<std::string_view>(&checked)) {
    return Item(Refused{*code, unread.seq});
  }
  Incoming message = std::move(std::get<Incoming>(checked));
  if (!known.seen) {
    return std::unexpected(known.seen.error());
  }
  if (*known.seen) {
    return Item(Duplicate{unread.seq});
  }
  if (!known.trusted) {
    return std::unexpected(known.trusted.error());
  }
  message.peer_key = decide(*known.trusted, message.sender_kid, message.sender_pubkey);
  return Item(std::move(message));
}

boost::asio::awaitable<Known> read_known(store::Lease& lease, const std::string& agent,
                                         const Unread& unread) {
  const auto& envelope = unread.parsed->envelope;
  co_return co_await read_known(lease, agent, envelope.id.to_string(), sender_text(envelope));
}

}  // namespace

store::Async<Item> inspect(store::Store& pool, const std::string& agent, json::Value item,
                           Timestamp now) {
  auto first = check_unread(agent, std::move(item));
  if (!first) {
    co_return std::unexpected(first.error());
  }
  if (auto* decided = std::get_if<Item>(&*first)) {
    co_return std::move(*decided);
  }
  Unread& unread = *std::get<std::unique_ptr<Unread>>(*first);
  verify(unread);
  std::optional<Known> known;
  auto read = co_await pool.in_one_hop([&](store::Lease& lease) -> store::Async<void> {
    if (auto begun = co_await lease.execute("BEGIN"); !begun) {
      co_return std::unexpected(begun.error());
    }
    known.emplace(co_await read_known(lease, agent, unread));
    (void)co_await lease.run([](store::Connection& c) -> std::expected<void, Error> {
      if (c.in_transaction() && !c.execute("COMMIT") && c.in_transaction()) {
        (void)c.execute("ROLLBACK");
      }
      return {};
    });
    co_return std::expected<void, Error>();
  });
  if (!read) {
    known.emplace(Known{std::unexpected(read.error()), std::unexpected(read.error())});
  }
  co_return check_read(unread, *known, now);
}

store::Async<void> refresh_peer(store::Transaction& tx, const std::string& agent,
                                Incoming& message) {
  auto trusted = co_await trusted_key(tx, agent, sender_text(message.envelope));
  if (!trusted) {
    co_return std::unexpected(trusted.error());
  }
  message.peer_key = decide(*trusted, message.sender_kid, message.sender_pubkey);
  co_return std::expected<void, Error>();
}

store::Async<void> record(store::Transaction& tx, const std::string& agent, const Incoming& message,
                          Timestamp now) {
  const std::string& peer = sender_text(message.envelope);
  const auto at = static_cast<std::int64_t>(now.millis());
  std::optional<std::pair<std::string_view, store::Params>> key_write;
  switch (message.peer_key) {
    case PeerKey::kFirstSeen:
      key_write.emplace(kInsertPeer,
                        store::Params{agent, peer, message.sender_kind, message.sender_kid,
                                      blob_of(message.sender_pubkey), at, at});
      break;
    case PeerKey::kChanged:
      spdlog::warn(
          "a contact presented a different key; confirm it with `parlox peer trust {} --kid {}` "
          "agent={} peer={} kid={}",
          peer, message.sender_kid, agent, peer, message.sender_kid);
      key_write.emplace(
          kHoldPendingKey,
          store::Params{message.sender_kid, blob_of(message.sender_pubkey), at, agent, peer});
      break;
    case PeerKey::kKnown:
      break;
  }
  if (key_write) {
    auto written = co_await tx.execute(key_write->first, std::move(key_write->second));
    if (!written) {
      co_return std::unexpected(written.error());
    }
  }
  store::Params seen_params{agent, message.envelope.id.to_string(),
                            deadline_of(message.envelope) + kSeenGraceMs};
  auto seen = co_await tx.execute(kInsertSeen, std::move(seen_params));
  if (!seen) {
    co_return std::unexpected(seen.error());
  }
  co_return std::expected<void, Error>();
}

store::Async<void> accept(store::Transaction& tx, const std::string& agent,
                          connection::Handler& handler, Item& item, Timestamp now,
                          KeyRead key_read) {
  if (auto* message = std::get_if<Incoming>(&item)) {
    if (key_read == KeyRead::kBeforeTransaction) {
      auto refreshed = co_await refresh_peer(tx, agent, *message);
      if (!refreshed) {
        co_return refreshed;
      }
    }
    auto handled = co_await handler.on_message(tx, *message);
    if (!handled) {
      co_return handled;
    }
    co_return co_await record(tx, agent, *message, now);
  }
  if (auto* notice = std::get_if<Notice>(&item)) {
    co_return co_await handler.on_notice(tx, *notice);
  }
  co_return std::expected<void, Error>();
}

}  // namespace parlox_client::inbound

namespace parlox_client::connection {

namespace {
constexpr std::string_view kAdvanceLastSeq =
    "UPDATE agents SET last_seq = max(last_seq, ?) WHERE address = ?";
}  // namespace

store::Async<std::optional<std::int64_t>> deliver(Shared& shared, Handler& handler,
                                                  std::vector<parlox_proto::json::Value> items) {
  const std::string agent = shared.agent();
  store::Store& pool = shared.outbox->pool;
  std::optional<std::int64_t> last;
  for (auto& raw : items) {
    // A frame may hold thousands of items: the stop is not kept waiting for the rest, which
    // the node delivers again after the acknowledged prefix.
    if (shared.stop_watch.get()) {
      break;
    }
    const auto now = parlox_proto::time::Timestamp::now();
    auto first = inbound::check_unread(agent, std::move(raw));
    if (!first) {
      co_return std::unexpected(first.error());
    }
    std::optional<inbound::Item> item;
    std::unique_ptr<inbound::Unread> unread;
    if (auto* decided = std::get_if<inbound::Item>(&*first)) {
      item.emplace(std::move(*decided));
    } else {
      unread = std::move(std::get<std::unique_ptr<inbound::Unread>>(*first));
    }
    // The item's whole transaction is one job on the store's worker. The sender's key state
    // read with the seen id holds for the writes when no long archive append came between them
    // and the store was not handed to others meanwhile.
    auto key_read = inbound::KeyRead::kBeforeTransaction;
    store::Store::TransactionBody body = [&](store::Transaction& tx) -> store::Async<void> {
      auto accepted = co_await inbound::accept(tx, agent, handler, *item, now, key_read);
      if (!accepted) {
        co_return accepted;
      }
      const std::int64_t seq = inbound::seq_of(*item);
      if (const auto* refused = std::get_if<inbound::Refused>(&*item)) {
        spdlog::warn("dropped a delivered item agent={} seq={} reason={}", agent, seq,
                     refused->code);
      }
      store::Params params{seq, agent};
      auto advanced = co_await tx.execute(kAdvanceLastSeq, std::move(params));
      if (!advanced) {
        co_return std::unexpected(advanced.error());
      }
      co_return std::expected<void, error::Error>();
    };
    std::expected<void, error::Error> committed;
    if (unread) {
      // The store's reads, what the handler does without the store (the archive append) and
      // the writes follow each other on the worker in one job and one transaction: this
      // thread, asleep by then, is woken once, after the commit. It checks the signature while
      // the store is read; the checks after the reads wait for it.
      committed = co_await pool.transact_direct_after_reads(
          [&](store::Lease& lease) -> store::Async<std::optional<store::Prelude>> {
            const auto known = co_await inbound::read_known(lease, agent, *unread);
            auto inspected = inbound::check_read(*unread, known, now);
            unread->drop_contents();
            if (!inspected) {
              co_return std::unexpected(inspected.error());
            }
            item.emplace(std::move(*inspected));
            std::optional<store::Prelude> prelude;
            if (auto* message = std::get_if<inbound::Incoming>(&*item)) {
              prelude = handler.prepare_message(*message);
            }
            if (!prelude || !prelude->executor) {
              key_read = inbound::KeyRead::kInThisTransaction;
            }
            co_return prelude;
          },
          std::move(body), [&unread]() noexcept { inbound::verify(*unread); });
    } else {
      committed = co_await pool.transact_direct(std::move(body));
    }
    if (!committed) {
      co_return std::unexpected(committed.error());
    }
    last = inbound::seq_of(*item);
    const bool reached = inbound::reaches_handler(*item);
    // Gone before the wake: what the handler wakes may read the item back from the store, and
    // a large one would be held twice meanwhile.
    item.reset();
    unread.reset();
    if (reached) {
      handler.after_commit();
    }
  }
  co_return last;
}

}  // namespace parlox_client::connection
