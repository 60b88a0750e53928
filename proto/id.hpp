// Time-ordered identifiers: the 128-bit ULID (48-bit millisecond time, 80 random bits) in its
// one text form, 26 upper-case Crockford base32 characters, and the kind-prefixed `Id`
// ("msg_" and a ULID) used for messages, threads, attachments and groups.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace parlox_proto::id {

using U128 = unsigned __int128;

class Ulid {
 public:
  static constexpr std::size_t kTextSize = 26;

  constexpr Ulid() = default;
  constexpr explicit Ulid(U128 value) : value_(value) {}

  // The value of exactly 26 bytes, the first '0'-'7', every byte from
  // "0123456789ABCDEFGHJKMNPQRSTVWXYZ"; no lower case, no Crockford aliases (I, L, O, U).
  [[nodiscard]] static std::optional<Ulid> parse(std::string_view text);

  // The wall clock's milliseconds (0 before the epoch, capped at 2^48 - 1) followed by 10
  // bytes from the operating system's random source; its failure is returned, not retried.
  [[nodiscard]] static std::expected<Ulid, std::error_code> generate();

  // The 48-bit time `millis` (truncated to 48 bits) followed by `random` in order.
  static Ulid from_parts(std::uint64_t millis, std::span<const std::uint8_t, 10> random);

  U128 value() const { return value_; }
  std::uint64_t millis() const { return static_cast<std::uint64_t>(value_ >> 80); }

  // The 26-character text; `parse(u.to_string())` gives `u` back.
  std::string to_string() const;

  friend auto operator<=>(const Ulid&, const Ulid&) = default;

 private:
  U128 value_ = 0;
};

enum class Kind : std::uint8_t { kMsg, kThr, kAtt, kTrf, kReg, kApc, kCmd, kGrp };

// The 4-byte prefix of `kind`: "msg_", "thr_", "att_", "trf_", "reg_", "apc_", "cmd_", "grp_".
std::string_view prefix(Kind kind);

struct Id {
  Kind kind = Kind::kMsg;
  Ulid ulid;

  // The id when `text` is the prefix of `kind` followed by a valid ULID.
  [[nodiscard]] static std::optional<Id> parse(Kind kind, std::string_view text);
  // A fresh id of `kind`; fails as `Ulid::generate`.
  [[nodiscard]] static std::expected<Id, std::error_code> generate(Kind kind);

  // The prefix followed by the ULID (30 characters).
  std::string to_string() const;

  friend bool operator==(const Id&, const Id&) = default;
};

// Whether `text` is a message id: "msg_" followed by a valid ULID.
bool is_message_id(std::string_view text);

}  // namespace parlox_proto::id
