// The durable side of the reliable HTTP inbox that stands without the network: reading the
// node's receiver state and batch replies (integers, the whole-batch checks that write
// nothing), the request paths with their node-given parts percent-encoded, parking a pulled
// batch before it is processed, and settling stored but unacknowledged batches through their
// receipts.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/link/node.hpp"
#include "client/state/error.hpp"
#include "client/state/store.hpp"
#include "proto/json.hpp"

namespace parlox_client::connection::reliable {

using error::Error;
using node::ExactValue;
using parlox_proto::json::Value;

// Statement parameters from any values a `store::Param` can hold.
template <typename... Args>
store::Params params(Args&&... args) {
  store::Params out;
  out.reserve(sizeof...(args));
  (out.emplace_back(std::forward<Args>(args)), ...);
  return out;
}

// The node's integer: a number written without fraction or exponent, within the signed 64-bit
// range. Absent for a missing member, another kind, 1.0 or 2e0, or a value out of range.
std::optional<std::int64_t> integer(const ExactValue* v);

// The member `key` of an object; null for a missing member or a value that is no object.
const ExactValue* member(const ExactValue& v, std::string_view key);

// The compact text of a reply value as it is stored (members in ascending key order, numbers
// as the node wrote them).
std::string compact(const ExactValue& v);

// GET paths. The cursor and the receipt id come from the node and are percent-encoded so that
// no byte of theirs can change the request's path or query; message ids are our own.
std::string pull_path(std::string_view cursor);
std::string receipt_path(std::string_view receipt_id);
std::string acceptance_path(std::string_view message_id);

inline constexpr std::string_view kInvalidBatch =
    "invalid reliable batch; Owner investigation required";

// What the frame checks of a non-empty batch found.
struct BatchFrame {
  std::string receipt_id;
  std::int64_t owner_epoch = 0;  // the receiver state's (equal to the receipt's)
  std::int64_t generation = 0;
  std::int64_t acked_seq = 0;
  std::int64_t scan_through = 0;
};

// Checks of a batch that need nothing but the receiver state: "items" and "gaps" arrays, the
// ack token, the receipt's id, epoch, generation and range against the state. Absent for an
// empty batch without a token (nothing to store); `Network` kInvalidBatch otherwise.
[[nodiscard]] std::expected<std::optional<BatchFrame>, Error> check_frame(const ExactValue& state,
                                                                          const ExactValue& batch);

// A gap as stored: its seq and reason, each absent unless of the expected kind.
struct Gap {
  std::optional<std::int64_t> seq;
  std::optional<std::string> reason;
  ExactValue raw;  // the gap object as delivered
};

// Every gap of the batch when each has an integer seq and one of the four reasons; `Network`
// kInvalidBatch otherwise.
[[nodiscard]] std::expected<std::vector<Gap>, Error> check_gaps(const ExactValue& batch);

// Whether a notice item's "notice" object meets the batch road's extra rules: a text "v" must
// be "0.1", "at" a readable timestamp, the detail an object and the kind one of the 25 kinds.
bool notice_acceptable(const Value& notice, const Value& detail, std::string_view kind);

// Whether `seqs` (items and gaps together, any order) are exactly acked+1 .. scan_through,
// each once, with scan_through above acked.
bool covers_range(std::vector<std::int64_t> seqs, std::int64_t acked, std::int64_t scan_through);

// Parks a pulled batch's text for `agent` before it is processed and returns the row's id.
// When the same batch is already parked for this Agent (an earlier try of it was rejected or
// interrupted) that row is reused and given the newest text, so retries never pile up copies.
// Batches are the same when their receipts cover the same range and their items and gaps have
// the same seqs and ids; ack token and receipt id do not count. A new id is 16 random bytes in
// base64url (`Random` when the entropy source fails).
store::Async<std::string> park(store::Store& store, std::string agent, std::string raw);
// Removes a parked batch once it is stored and processed.
store::Async<void> unpark(store::Store& store, std::string id);

// Receipt requests of the reconciliation: the node's reply for the receipt path.
using FetchReceipt = std::function<store::Async<ExactValue>(std::string path)>;

// Settles every stored, unacknowledged batch of `agent` whose reconciliation is still
// "pending": a batch of another owner epoch or generation than `state` is "invalidated"
// without asking; otherwise the node's receipt decides ("unknown_receipt" refusals record
// "unavailable"; "acked" also marks the batch acknowledged). A receipt that does not match the
// stored batch is `Network` "receipt recovery does not match the durable batch"; a stored
// batch that is not JSON is `Invalid` with the parser's message.
store::Async<void> reconcile_receipts(store::Store& store, std::string agent, ExactValue state,
                                      FetchReceipt fetch);

}  // namespace parlox_client::connection::reliable
