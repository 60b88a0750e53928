/*
 * Supplies the checks, request paths and stored bookkeeping behind the reliable inbox.
 * `check_frame`, `check_gaps`, `notice_acceptable` and `covers_range` judge a pulled batch without
 * touching the store. `park` keeps a batch's raw text under an id that `unpark` takes to delete
 * it. `reconcile_receipts` walks the stored batches that are still unacknowledged and pending,
 * obtains a verdict for each and records it. Exact JSON values are read through `member`,
 * `integer` and `text`, which turn a missing or mistyped field into an empty result instead of an
 * exception.
 */
#include "client/link/http_inbox_state.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>

#include "client/link/node.hpp"
#include "client/link/outbox.hpp"
#include "proto/base64url.hpp"
#include "proto/time.hpp"

namespace parlox_client::connection::reliable {
namespace {

// A closed set: `check_gaps` rejects the whole batch when a gap gives a reason outside it.
constexpr std::array<std::string_view, 4> kGapReasons = {"expired", "withdrawn", "quarantined",
                                                         "owner_transfer"};

// Also closed: `notice_acceptable` turns down a kind that is not listed, so a new kind has to be
// added here before it can be taken.
constexpr std::array<std::string_view, 25> kNoticeKinds = {"key_revoked",
                                                           "runtime_changed",
                                                           "deleted",
                                                           "contacts_changed",
                                                           "friend_accepted",
                                                           "contact_accepted",
                                                           "group_admin_offered",
                                                           "group_member_removed",
                                                           "key_changed",
                                                           "owner_changed",
                                                           "site_renamed",
                                                           "grant_changed",
                                                           "blocked",
                                                           "new_agent",
                                                           "contact_request",
                                                           "contact_changed",
                                                           "friend_request",
                                                           "friend_changed",
                                                           "group_invited",
                                                           "group_member_joined",
                                                           "group_member_left",
                                                           "group_updated",
                                                           "group_closed",
                                                           "group_grant_changed",
                                                           "group_admin_changed"};

// The states accepted from a node's reply. "unavailable" is missing on purpose of the check: it is
// a local verdict made in `receipt_state`, and a reply carrying it is an error.
constexpr std::array<std::string_view, 5> kReceiptStates = {"pending", "acked", "superseded",
                                                            "invalidated", "expired"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view text) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

Error invalid_batch() { return Error::network(std::string(kInvalidBatch)); }

// The result points into `v` and lives only as long as that value does.
const std::string* text(const ExactValue* v) {
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

// Returns null for a non-object as well as for a missing key, so a lookup on unexpected JSON needs
// no type check first. A key holding JSON null gives a non-null pointer to a null value. The
// pointer borrows from `v`.
const ExactValue* member(const ExactValue& v, std::string_view key) {
  if (!v.is_object()) {
    return nullptr;
  }
  auto it = v.find(std::string(key));
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::int64_t> integer(const ExactValue* v) {
  if (v == nullptr) {
    return std::nullopt;
  }
  // The reader keeps a number without fraction or exponent as an integer: signed when negative,
  // unsigned otherwise (and a double once it passes 2^64 - 1).
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // 9223372036854775807 still fits, while 9223372036854775808 yields nothing rather than
    // wrapping to a negative seq.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) {
    return v->get<std::int64_t>();
  }
  // Numbers written with a fraction or exponent, such as 3.0, and strings such as "3" end here.
  return std::nullopt;
}

std::string compact(const ExactValue& v) {
  // Invalid UTF-8 is written as the replacement character; the default handler would throw.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string pull_path(std::string_view cursor) {
  return fmt::format("/v0/messages?cursor={}&limit=100&wait=1", encode_path_segment(cursor));
}

std::string receipt_path(std::string_view receipt_id) {
  return fmt::format("/v0/messages/receipts/{}", encode_path_segment(receipt_id));
}

std::string acceptance_path(std::string_view message_id) {
  return fmt::format("/v0/messages/{}/acceptance", message_id);
}

// Has three outcomes: an error for an inconsistent batch, an empty optional for a batch with
// nothing to store, and a frame whose numbers come from both the state and the receipt.
std::expected<std::optional<BatchFrame>, Error> check_frame(const ExactValue& state,
                                                            const ExactValue& batch) {
  const ExactValue* items = member(batch, "items");
  const ExactValue* gaps = member(batch, "gaps");
  if (items == nullptr || gaps == nullptr || !items->is_array() || !gaps->is_array()) {
    return std::unexpected(invalid_batch());
  }
  const ExactValue* token = member(batch, "ack_token");
  if (token == nullptr || token->is_null()) {
    // Without a token the batch could not be acknowledged, so it may carry neither items nor gaps.
    if (!items->empty() || !gaps->empty()) {
      return std::unexpected(invalid_batch());
    }
    return std::optional<BatchFrame>{};
  }
  const ExactValue* receipt = member(batch, "receipt");
  const std::string* receipt_id = receipt ? text(member(*receipt, "id")) : nullptr;
  const auto owner_epoch = integer(member(state, "owner_epoch"));
  const auto generation = integer(member(state, "generation"));
  const auto acked = integer(member(state, "acked_seq"));
  const auto scan_through = receipt ? integer(member(*receipt, "scan_through")) : std::nullopt;
  if (receipt_id == nullptr || !owner_epoch || !generation || !acked || !scan_through) {
    return std::unexpected(invalid_batch());
  }
  // The receipt has to start exactly where the receiver stands, under the same owner epoch and
  // generation. With `acked_seq` 4, a `base_seq` of 3 or 5 is rejected. A missing receipt field is
  // an empty optional, which never equals the engaged values checked above.
  if (integer(member(*receipt, "base_seq")) != acked ||
      integer(member(*receipt, "owner_epoch")) != owner_epoch ||
      integer(member(*receipt, "generation")) != generation) {
    return std::unexpected(invalid_batch());
  }
  return std::optional<BatchFrame>{
      BatchFrame{*receipt_id, *owner_epoch, *generation, *acked, *scan_through}};
}

std::expected<std::vector<Gap>, Error> check_gaps(const ExactValue& batch) {
  std::vector<Gap> out;
  const ExactValue* gaps = member(batch, "gaps");
  if (gaps == nullptr || !gaps->is_array()) {
    return std::unexpected(invalid_batch());
  }
  for (const ExactValue& gap : *gaps) {
    // Keeps the full gap object beside the parsed fields. Seq and reason stay optional until the
    // test below, so one condition covers missing, mistyped and unknown values.
    Gap g{integer(member(gap, "seq")), std::nullopt, gap};
    if (const std::string* reason = text(member(gap, "reason"))) {
      g.reason = *reason;
    }
    if (!g.seq || !g.reason || !one_of(kGapReasons, *g.reason)) {
      return std::unexpected(invalid_batch());
    }
    out.push_back(std::move(g));
  }
  return out;
}

bool notice_acceptable(const Value& notice, const Value& detail, std::string_view kind) {
  // A notice without `v` passes; a string `v` has to be exactly "0.1".
  if (const Value* v = notice.get("v"); v && v->if_string() && *v->if_string() != "0.1") {
    return false;
  }
  const Value* at = notice.get("at");
  if (at == nullptr || at->if_string() == nullptr ||
      !parlox_proto::time::Timestamp::parse(*at->if_string())) {
    return false;
  }
  // A null detail fails here, so a notice that came without one is not acceptable.
  return detail.if_object() != nullptr && one_of(kNoticeKinds, kind);
}

// True when the seqs are exactly `acked + 1` to `scan_through`, each once and in any order. For 4
// and 7, {7, 5, 6} sorts to 5, 6, 7 and passes; {5, 5, 7} has the right count but fails at index
// 1, where 6 is expected. The vector is taken by value because it is sorted here.
bool covers_range(std::vector<std::int64_t> seqs, std::int64_t acked, std::int64_t scan_through) {
  // Testing the order first means an empty or backward range is rejected before its difference is
  // cast to unsigned.
  if (scan_through <= acked || static_cast<std::uint64_t>(scan_through - acked) != seqs.size()) {
    return false;
  }
  std::sort(seqs.begin(), seqs.end());
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    if (seqs[i] != acked + 1 + static_cast<std::int64_t>(i)) {
      return false;
    }
  }
  return true;
}

namespace {
// A fresh random id for a parked batch.
std::expected<std::string, Error> new_park_id() {
  std::array<std::uint8_t, 16> bytes{};
  // `getentropy` either fills the whole buffer or fails, so there is no partial read to continue.
  if (::getentropy(bytes.data(), bytes.size()) != 0) {
    return std::unexpected(Error::random("getentropy failed"));
  }
  return parlox_proto::base64url::encode(bytes);
}
}  // namespace

namespace {

// A null value with static lifetime, so the reference `or_null` returns does not dangle. In an
// identity, absent and JSON null therefore look the same.
const ExactValue kAbsent;

const ExactValue& or_null(const ExactValue* v) { return v != nullptr ? *v : kAbsent; }

// What identifies a pulled batch: the range its receipt covers and the seqs and ids of its
// items and gaps. The ack token and the receipt id may be new on every pull of the same batch.
std::string batch_identity(std::string_view raw) {
  const ExactValue batch = ExactValue::parse(raw, nullptr, false);
  if (batch.is_discarded()) {
    // Text that is not JSON stands for itself and matches only an identical copy.
    return std::string(raw);
  }
  const ExactValue* receipt = member(batch, "receipt");
  ExactValue items = ExactValue::array();
  if (const ExactValue* list = member(batch, "items"); list && list->is_array()) {
    for (const ExactValue& item : *list) {
      const ExactValue* envelope = member(item, "envelope");
      // List order counts: the same items in another order give a different identity.
      items.push_back({{"id", or_null(envelope ? member(*envelope, "id") : nullptr)},
                       {"seq", or_null(member(item, "seq"))}});
    }
  }
  ExactValue gaps = ExactValue::array();
  if (const ExactValue* list = member(batch, "gaps"); list && list->is_array()) {
    for (const ExactValue& gap : *list) {
      gaps.push_back(or_null(member(gap, "seq")));
    }
  }
  // For a receipt from 4 to 6 with message m1 at 5 and a gap at 6, the identity holds base 4, end
  // 6, the item m1/5 and the gap 6. A second pull with a new token produces the same text, so
  // plain string comparison is enough.
  ExactValue identity = ExactValue::object();
  identity["base_seq"] = or_null(receipt ? member(*receipt, "base_seq") : nullptr);
  identity["scan_through"] = or_null(receipt ? member(*receipt, "scan_through") : nullptr);
  identity["items"] = std::move(items);
  identity["gaps"] = std::move(gaps);
  return compact(identity);
}

}  // namespace

// Returns the id to give to `unpark`. A batch that is pulled and parked again keeps its first id,
// so repeated failures do not pile up rows. The strings are taken by value so that the coroutine
// owns them across its suspensions.
store::Async<std::string> park(store::Store& store, std::string agent, std::string raw) {
  auto lease = co_await store.acquire();
  if (!lease) {
    co_return std::unexpected(lease.error());
  }
  auto parked = co_await lease->query("SELECT id, raw FROM reliable_failed_batches WHERE agent=?",
                                      params(agent));
  if (!parked) {
    co_return std::unexpected(parked.error());
  }
  // The identity is not stored, so it is recomputed from each parked text and compared here rather
  // than in SQL.
  const std::string identity = batch_identity(raw);
  for (const store::Row& row : *parked) {
    auto id = row.get<std::string>("id");
    auto old = row.get<std::string>("raw");
    if (!id || !old) {
      co_return std::unexpected(!id ? id.error() : old.error());
    }
    if (batch_identity(*old) == identity) {
      // The same batch again: its newest text replaces the older one.
      auto kept = co_await lease->execute("UPDATE reliable_failed_batches SET raw=? WHERE id=?",
                                          params(raw, *id));
      if (!kept) {
        co_return std::unexpected(kept.error());
      }
      co_return std::move(*id);
    }
  }
  auto id = new_park_id();
  if (!id) {
    co_return std::unexpected(id.error());
  }
  auto inserted = co_await lease->execute(
      "INSERT INTO reliable_failed_batches(id,agent,raw) VALUES(?,?,?)", params(*id, agent, raw));
  if (!inserted) {
    co_return std::unexpected(inserted.error());
  }
  co_return std::move(*id);
}

store::Async<void> unpark(store::Store& store, std::string id) {
  auto done = co_await store.execute("DELETE FROM reliable_failed_batches WHERE id=?", params(id));
  if (!done) {
    co_return std::unexpected(done.error());
  }
  co_return std::expected<void, Error>{};
}

namespace {

// The node's verdict on one stored batch, or the local one.
store::Async<std::string> receipt_state(const ExactValue& state, const std::string& receipt_id,
                                        const ExactValue& stored, std::int64_t owner_epoch,
                                        std::int64_t generation, const FetchReceipt& fetch) {
  // A batch stored under another owner epoch or generation is settled locally, without asking the
  // node.
  if (integer(member(state, "owner_epoch")) != owner_epoch ||
      integer(member(state, "generation")) != generation) {
    co_return std::string("invalidated");
  }
  auto reply = co_await fetch(receipt_path(receipt_id));
  if (!reply) {
    const error::NodeError* refusal = reply.error().node_error();
    // This refusal is a definite answer, and recording it takes the batch out of the pending set.
    // Other errors are passed up with nothing recorded, so the batch is asked about again on a
    // later pass.
    if (refusal != nullptr && refusal->code == "unknown_receipt") {
      co_return std::string("unavailable");
    }
    co_return std::unexpected(reply.error());
  }
  const std::string* id = text(member(*reply, "receipt_id"));
  const ExactValue* scan = member(*reply, "scan_through");
  const ExactValue* receipt = member(stored, "receipt");
  const ExactValue* stored_scan = receipt ? member(*receipt, "scan_through") : nullptr;
  // Both absent counts as equal; absent is not the same as JSON null.
  const bool scan_matches = (scan == nullptr && stored_scan == nullptr) ||
                            (scan != nullptr && stored_scan != nullptr && *scan == *stored_scan);
  const std::string* node_state = text(member(*reply, "state"));
  // The reply must name the requested receipt and the same end of range as the stored text. If the
  // batch was stored with `scan_through` 7, a reply saying 8 is an error, even when its state is
  // "acked".
  if (id == nullptr || *id != receipt_id || !scan_matches || node_state == nullptr ||
      !one_of(kReceiptStates, *node_state)) {
    co_return std::unexpected(Error::network("receipt recovery does not match the durable batch"));
  }
  co_return *node_state;
}

}  // namespace

namespace {

// One row of `reliable_batches`, with the epoch and generation it was stored under for comparison
// with the current state.
struct StoredBatch {
  std::string receipt_id;
  ExactValue raw;
  std::int64_t owner_epoch = 0;
  std::int64_t generation = 0;
};

std::expected<StoredBatch, Error> read_stored(const store::Row& row) {
  auto receipt_id = row.get<std::string>("receipt_id");
  auto raw = row.get<std::string>("raw");
  auto owner_epoch = row.get<std::int64_t>("owner_epoch");
  auto generation = row.get<std::int64_t>("generation");
  // Reports the first column that failed, in the order listed; past this loop all four values can
  // be dereferenced.
  for (const Error* e :
       {receipt_id ? nullptr : &receipt_id.error(), raw ? nullptr : &raw.error(),
        owner_epoch ? nullptr : &owner_epoch.error(), generation ? nullptr : &generation.error()}) {
    if (e != nullptr) {
      return std::unexpected(*e);
    }
  }
  // Read as the node's replies are, so its integers compare exactly.
  ExactValue parsed;
  // The throwing parse is used for its message, which becomes an ordinary error before it can
  // leave this function.
  try {
    parsed = ExactValue::parse(*raw);
  } catch (const ExactValue::exception& e) {
    return std::unexpected(Error::invalid(e.what()));
  }
  return StoredBatch{std::move(*receipt_id), std::move(parsed), *owner_epoch, *generation};
}

store::Async<void> record_receipt_state(store::Store& store, const std::string& agent,
                                        const std::string& receipt_id, const std::string& state) {
  // Both writes share one transaction. If "acked" were recorded alone, the batch would keep
  // `acked=0`, yet `reconcile_receipts` would no longer select it to repair that.
  auto tx = co_await store.begin();
  if (!tx) {
    co_return std::unexpected(tx.error());
  }
  // An earlier pass may have left a "pending" row for this receipt, which the new verdict
  // replaces.
  auto put = co_await tx->execute(
      "INSERT OR REPLACE INTO reliable_receipt_states(agent,receipt_id,state) VALUES(?,?,?)",
      params(agent, receipt_id, state));
  if (!put) {
    co_return std::unexpected(put.error());
  }
  if (state == "acked") {
    auto acked =
        co_await tx->execute("UPDATE reliable_batches SET acked=1 WHERE agent=? AND receipt_id=?",
                             params(agent, receipt_id));
    if (!acked) {
      co_return std::unexpected(acked.error());
    }
  }
  co_return co_await tx->commit();
}

}  // namespace

// Stops at the first error. Verdicts recorded before it stay committed, and batches not yet
// settled are selected again by the next call.
store::Async<void> reconcile_receipts(store::Store& store, std::string agent, ExactValue state,
                                      FetchReceipt fetch) {
  // The left join keeps batches that have no recorded state, and COALESCE counts them as pending.
  // A batch recorded as "superseded" is not asked about again, although its `acked` stays 0.
  auto rows = co_await store.query(
      "SELECT b.receipt_id,b.raw,b.owner_epoch,b.generation FROM reliable_batches b "
      "LEFT JOIN reliable_receipt_states s ON s.agent=b.agent AND s.receipt_id=b.receipt_id "
      "WHERE b.agent=? AND b.acked=0 AND COALESCE(s.state,'pending')='pending'",
      params(agent));
  if (!rows) {
    co_return std::unexpected(rows.error());
  }
  for (const store::Row& row : *rows) {
    auto stored = read_stored(row);
    if (!stored) {
      co_return std::unexpected(stored.error());
    }
    auto decided = co_await receipt_state(state, stored->receipt_id, stored->raw,
                                          stored->owner_epoch, stored->generation, fetch);
    if (!decided) {
      co_return std::unexpected(decided.error());
    }
    // Recorded before the next fetch, in a transaction of its own, so none is held open while
    // waiting for the node.
    auto recorded = co_await record_receipt_state(store, agent, stored->receipt_id, *decided);
    if (!recorded) {
      co_return recorded;
    }
  }
  co_return std::expected<void, Error>{};
}

}  // namespace parlox_client::connection::reliable
