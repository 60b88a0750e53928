// Usage metering's shared values: one observation of token counts, with the pricing rule that
// turns counts into a cost numerator (millionths of a microcredit, unsigned 128-bit) under the
// configured policy (`config::UsageValidation`, an [[agent]] entry's `usage_validation` table).
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "client/state/config_metering.hpp"
#include "client/state/error.hpp"

namespace parlox_client::metering {

__extension__ using U128 = unsigned __int128;

using config::kMaxJsonInteger;

// The plain-text error of the metering code: displays as `message` alone.
error::Error invalid(std::string message);

struct Counts {
  std::uint64_t input = 0;         // inclusive of the cached tokens
  std::uint64_t cached_input = 0;  // the part of `input` served from the cache
  std::uint64_t output = 0;

  // Each argument a JSON non-negative integer of at most 2^53 (a float such as 5.0, a negative
  // number, a string or null fails), tested in order: "missing or invalid token count"; then
  // cached above input: "cached input exceeds inclusive input".
  [[nodiscard]] static std::expected<Counts, error::Error> parse(const nlohmann::json& input,
                                                                 const nlohmann::json& cached_input,
                                                                 const nlohmann::json& output);
  // Reads the JSON text form: an object whose three members are taken by name (unknown members
  // skipped), or an array of exactly three integers in field order.
  [[nodiscard]] static std::expected<Counts, error::Error> from_json(std::string_view text);

  // (input - cached) * input price + cached * cached price + output * output price. Below 2^119
  // for counts within the invariants, so it cannot overflow.
  U128 numerator(const config::UsageValidation& policy) const;
  // Compact JSON: {"input":..,"cached_input":..,"output":..}.
  std::string to_json() const;
  nlohmann::json json_value() const;

  friend bool operator==(const Counts&, const Counts&) = default;
};

// ceil(numerator / 1,000,000): whole microcredits of a cost numerator.
constexpr U128 microcredits(U128 numerator) {
  return numerator / 1'000'000 + (numerator % 1'000'000 != 0 ? 1 : 0);
}

}  // namespace parlox_client::metering
