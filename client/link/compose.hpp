// Composition of outgoing messages in two stages: `prepare` turns a `Draft` into an `Unsigned`
// envelope (id and thread fixed, every member but "created_at" and "sig"); `seal` stamps the
// time of the very send, signs, canonicalises and validates it into the wire text. The outbox
// stores the unsigned form and seals it again on every send attempt.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "client/state/error.hpp"
#include "proto/json.hpp"
#include "proto/keys.hpp"
#include "proto/time.hpp"

namespace parlox_client::compose {

using error::Error;

// What a caller wants to send. Set `reply_to`, `cause`, `hop` and `expires_at` directly.
struct Draft {
  std::string to;                       // recipient address (agent or group), not checked here
  std::optional<std::string> thread;    // an existing thread; absent starts a new one
  std::optional<std::string> reply_to;  // a message id
  std::optional<std::string> cause;     // a message id
  std::uint8_t hop = 0;
  std::string type;  // one of the eight message types
  parlox_proto::json::Value body;
  std::optional<parlox_proto::time::Timestamp> expires_at;

  Draft(std::string to_address, std::string message_type, parlox_proto::json::Value message_body)
      : to(std::move(to_address)), type(std::move(message_type)), body(std::move(message_body)) {}

  // Continues an existing thread, replacing any earlier one.
  Draft&& in_thread(std::string thread_id) && {
    thread = std::move(thread_id);
    return std::move(*this);
  }
  Draft& in_thread(std::string thread_id) & {
    thread = std::move(thread_id);
    return *this;
  }
};

// A message before sealing.
struct Unsigned {
  std::string id;      // "msg_" + ULID
  std::string thread;  // the thread actually used
  // The envelope object, members in ascending key order: "v", "id", "from", "to", "thread",
  // "hop", "type", "body" and, when the draft had them, "reply_to", "cause", "expires_at".
  // Never "created_at" or "sig".
  parlox_proto::json::Value value;
};

// Assigns the message id and, without a thread, a new thread id; builds the unsigned object
// with `from` as sender. Validates nothing (`seal` does). Fails only when the entropy source
// fails (`Random`).
[[nodiscard]] std::expected<Unsigned, Error> prepare(const std::string& from, Draft draft);

// The stored form of an unsigned envelope: compact JSON, members in ascending key order.
// Fails (`Invalid`) only for a value that cannot be written (a non-finite number).
[[nodiscard]] std::expected<std::string, Error> stored_form(const parlox_proto::json::Value& value);

// The signed canonical wire text of `value` with "created_at" = `created_at`; `value` is not
// changed. `Invalid` errors: "the message is not valid JSON: {}", "cannot sign the message: {}",
// "cannot serialize the message: {}", "the message is larger than 64 KiB", or the envelope
// reader's own text when the result is not a valid envelope (version, ids, addresses, hop,
// type, expiry within 7 days after created_at, body shape).
[[nodiscard]] std::expected<std::string, Error> seal(const parlox_proto::json::Value& value,
                                                     const parlox_proto::keys::SigningKey& key,
                                                     parlox_proto::time::Timestamp created_at);

// `seal` without the signing, for a message that is stored unsigned and sealed again at every
// send: the same checks in the same order with the same errors, and on success the wire text
// `seal` would give but for a signature of zero bytes (so of the same length).
[[nodiscard]] std::expected<std::string, Error> check_seal(
    const parlox_proto::json::Value& value, const parlox_proto::keys::SigningKey& key,
    parlox_proto::time::Timestamp created_at);

// `check_seal` and `stored_form` of one value, with the first error of the two; in the usual
// case the value is written once for both.
struct Checked {
  std::string wire;    // what `check_seal` gives
  std::string stored;  // what `stored_form` gives
};
[[nodiscard]] std::expected<Checked, Error> check_and_store(
    const parlox_proto::json::Value& value, const parlox_proto::keys::SigningKey& key,
    parlox_proto::time::Timestamp created_at);

}  // namespace parlox_client::compose
