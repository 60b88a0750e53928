// Canonical JSON (RFC 8785, JCS): the one byte form of a JSON value that signatures cover.
// No whitespace, members sorted by their keys' UTF-16 code units, strings with minimal
// escapes, numbers in the ECMAScript Number-to-String form.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "proto/json.hpp"

namespace parlox_proto::jcs {

// The only failure: a value built by the program holds an infinite or NaN number.
struct Error {
  // "non-finite number cannot be canonicalized".
  std::string_view display() const { return "non-finite number cannot be canonicalized"; }
  friend bool operator==(const Error&, const Error&) = default;
};

// The canonical UTF-8 text of `value`. Members of one object that share a key (only
// possible in hand-built values) are all written, in their input order.
[[nodiscard]] std::expected<std::string, Error> canonicalize(const json::Value& value);

// The canonical text of an object, and the canonical text of the same object without the
// members named `left_out`, made in one pass (a signed object and what its signature covers).
struct Split {
  std::string whole;
  std::string without;
};
// A value that is not an object has no members to leave out: both texts are its canonical text.
// `without` starts with `prefix` (a signing domain), so that a large object's text is not copied
// once more to put it behind one.
[[nodiscard]] std::expected<Split, Error> canonicalize_split(const json::Value& value,
                                                             std::string_view left_out,
                                                             std::string_view prefix = {});
// `canonicalize_split` leaving out every member named in `left_out`.
[[nodiscard]] std::expected<Split, Error> canonicalize_split(
    const json::Value& value, std::span<const std::string_view> left_out,
    std::string_view prefix = {});

// The ECMAScript Number-to-String text of `number`: 0 for either zero, exact digits for
// integers up to 2^53, otherwise the shortest round-trip digits laid out in plain or
// exponent form (1e+21, 0.000001, 1e-7).
[[nodiscard]] std::expected<std::string, Error> format_number(double number);

}  // namespace parlox_proto::jcs
