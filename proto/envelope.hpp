// The envelope: the signed JSON object agents exchange through the node (version "0.1"),
// read from raw bytes into a validated `Envelope`. The reader ignores "sig" and checks
// nothing cryptographic; it keeps the parsed object so the signature can be verified over
// the members as received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "proto/address.hpp"
#include "proto/id.hpp"
#include "proto/json.hpp"
#include "proto/message.hpp"
#include "proto/time.hpp"
#include "proto/validate.hpp"

namespace parlox_proto::envelope {

inline constexpr std::size_t kMaxBytes = 65'536;
inline constexpr std::string_view kVersion = "0.1";
inline constexpr std::uint64_t kMaxLifetimeMs = 604'800'000;  // 7 days

struct Envelope {
  id::Id id;
  address::Address from;
  address::Recipient to;
  id::Id thread;
  std::optional<std::string> reply_to;  // message id texts
  std::optional<std::string> cause;
  std::uint8_t hop = 0;
  message::MessageType type = message::MessageType::kText;
  time::Timestamp created_at;
  std::optional<time::Timestamp> expires_at;
  message::Body body;
  json::Value raw;  // the object exactly as received, "sig" included
};

struct TooLarge {
  friend bool operator==(TooLarge, TooLarge) = default;
};
struct UnsupportedVersion {
  friend bool operator==(UnsupportedVersion, UnsupportedVersion) = default;
};

struct EnvelopeError {
  std::variant<TooLarge, json::Error, UnsupportedVersion, validate::Invalid> value;

  // "too_large", "invalid_json: duplicate_key at byte 40", "unsupported_version" or
  // "invalid_envelope: body.parts: missing".
  std::string display() const;
  friend bool operator==(const EnvelopeError&, const EnvelopeError&) = default;
};

// Reads one envelope: more than 64 KiB is too_large before any parsing; then the strict
// JSON parser and `from_value`.
[[nodiscard]] std::expected<Envelope, EnvelopeError> parse(std::string_view bytes);

// Validates an already parsed value, member by member in a fixed order (first fault
// reported); on success the value is kept in `raw`.
[[nodiscard]] std::expected<Envelope, EnvelopeError> from_value(json::Value value);

}  // namespace parlox_proto::envelope
