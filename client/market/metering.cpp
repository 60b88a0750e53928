/*
 * Turns JSON token counts into Counts and prices them. There are two ways in: parse takes three
 * separate values, limits each to 2^53 and requires cached input within input, while from_json
 * reads the text form that to_json writes and checks shape, type and sign. numerator then weighs
 * the three counts by the policy's prices and depends on the relation that parse checks.
 */
#include "client/market/metering.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>

namespace parlox_client::metering {
namespace {

// The library stores a parsed non-negative literal as unsigned, but a value built from a C++ int
// as signed, so both kinds are read. The unsigned test comes first because is_number_integer is
// true for both. A float such as 5.0 is neither and gives nullopt.
std::optional<std::uint64_t> token_count(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    return n <= kMaxJsonInteger ? std::optional(n) : std::nullopt;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    // The sign is tested before the cast, which would turn -1 into 2^64 - 1.
    if (n >= 0 && static_cast<std::uint64_t>(n) <= kMaxJsonInteger) {
      return static_cast<std::uint64_t>(n);
    }
  }
  return std::nullopt;
}

// A plain unsigned integer as the reader of stored counts expects it.
std::expected<std::uint64_t, error::Error> stored_count(const nlohmann::json& v,
                                                        std::string_view name) {
  // The short circuit matters: an unsigned value of 2^63 or more would come out negative from the
  // signed read.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    return v.get<std::uint64_t>();
  }
  return std::unexpected(
      invalid(fmt::format("invalid type: {}, expected u64 for `{}`", v.type_name(), name)));
}

}  // namespace

error::Error invalid(std::string message) { return error::Error::invalid(std::move(message)); }

std::expected<Counts, error::Error> Counts::parse(const nlohmann::json& input,
                                                  const nlohmann::json& cached_input,
                                                  const nlohmann::json& output) {
  std::array<std::uint64_t, 3> n{};
  const std::array<const nlohmann::json*, 3> args{&input, &cached_input, &output};
  // All three values are checked before they are compared, so a malformed output is reported even
  // when cached input is also too large.
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto v = token_count(*args[i]);
    if (!v) {
      return std::unexpected(invalid("missing or invalid token count"));
    }
    n[i] = *v;
  }
  // Equality is allowed: the whole input may come from the cache.
  if (n[1] > n[0]) {
    return std::unexpected(invalid("cached input exceeds inclusive input"));
  }
  return Counts{n[0], n[1], n[2]};
}

std::expected<Counts, error::Error> Counts::from_json(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  const auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded()) {
    return std::unexpected(invalid("invalid counts JSON"));
  }
  // In the order of the fields of Counts, since the index also selects the array element and the
  // slot in `n`.
  static constexpr std::array<std::string_view, 3> kNames{"input", "cached_input", "output"};
  std::array<std::uint64_t, 3> n{};
  if (v.is_array()) {
    if (v.size() != 3) {
      return std::unexpected(
          invalid(fmt::format("invalid length {}, expected 3 token counts", v.size())));
    }
    for (std::size_t i = 0; i < 3; ++i) {
      auto c = stored_count(v[i], kNames[i]);
      if (!c) {
        return std::unexpected(c.error());
      }
      n[i] = *c;
    }
  } else if (v.is_object()) {
    for (std::size_t i = 0; i < 3; ++i) {
      const auto it = v.find(kNames[i]);
      if (it == v.end()) {
        return std::unexpected(invalid(fmt::format("missing field `{}`", kNames[i])));
      }
      auto c = stored_count(*it, kNames[i]);
      if (!c) {
        return std::unexpected(c.error());
      }
      n[i] = *c;
    }
  } else {
    return std::unexpected(
        invalid(fmt::format("invalid type: {}, expected counts", v.type_name())));
  }
  return Counts{n[0], n[1], n[2]};
}

// Each count is widened before its multiplication, as 2^53 times a price of 10^12 does not fit in
// 64 bits. The subtraction is still 64-bit unsigned, so cached_input must not exceed input or it
// wraps. 1,000 input and 10 output tokens at prices 1,250,000 and 10,000,000 give 1,350,000,000.
U128 Counts::numerator(const config::UsageValidation& p) const {
  return U128{input - cached_input} * p.input_microcredits_per_million +
         U128{cached_input} * p.cached_input_microcredits_per_million +
         U128{output} * p.output_microcredits_per_million;
}

// Written by hand to keep the field order; the library's default object would sort "cached_input"
// first. The doubled braces are fmt's escape for single ones.
std::string Counts::to_json() const {
  return fmt::format(R"({{"input":{},"cached_input":{},"output":{}}})", input, cached_input,
                     output);
}

nlohmann::json Counts::json_value() const {
  return {{"input", input}, {"cached_input", cached_input}, {"output", output}};
}

}  // namespace parlox_client::metering
