// Field-by-field reading of wire records. A `Reader` views one JSON value as an object and
// reads its keys with typed operations; every fault becomes an `Invalid` naming the dotted
// path of the key (body.parts[2].mime) and one of three kinds. JSON null is never absence.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/json.hpp"

namespace parlox_proto::validate {

enum class Kind : std::uint8_t {
  kMissing,     // a required key is absent
  kInvalid,     // present, but of the wrong type, out of range or against the field's rule
  kNotAllowed,  // present where it must be absent
};

// "missing", "invalid" or "not_allowed".
std::string_view kind_word(Kind kind);

struct Invalid {
  std::string path;
  Kind kind;

  Invalid(std::string p, Kind k) : path(std::move(p)), kind(k) {}

  // The path, ": " and the kind word, e.g. "body.title: invalid".
  std::string display() const;
  friend bool operator==(const Invalid&, const Invalid&) = default;
};

// The path of element `index` of the array at `array_path`: "body.parts" and 2 give
// "body.parts[2]".
std::string index_path(std::string_view array_path, std::size_t index);

// Reads keys of one JSON value. When the value is not an object every key counts as absent.
// A key is the first member with exactly that name. The viewed value must outlive the reader
// and everything it returns.
class Reader {
 public:
  // `prefix` is the path of the object itself: "" at the top of the envelope, else e.g.
  // "body" or "body.parts[3]" (as given by `field` or `index_path` of the enclosing reader).
  Reader(std::string prefix, const json::Value& value)
      : prefix_(std::move(prefix)), value_(&value) {}

  const std::string& prefix() const { return prefix_; }
  const json::Value& value() const { return *value_; }

  // The member's value, or nullptr when absent.
  const json::Value* get(std::string_view key) const { return value_->get(key); }

  // The path of `key`: the prefix, '.' and the key; the key alone under an empty prefix.
  std::string field(std::string_view key) const;

  // The invalid error for `key`, for callers whose own rule on the field failed.
  Invalid invalid(std::string_view key) const { return {field(key), Kind::kInvalid}; }

  // Required keys: missing when absent, invalid when of the wrong type.
  [[nodiscard]] std::expected<const json::Value*, Invalid> required(std::string_view key) const;
  [[nodiscard]] std::expected<std::string_view, Invalid> string(std::string_view key) const;
  [[nodiscard]] std::expected<bool, Invalid> boolean(std::string_view key) const;
  // A number with no fractional part within [min, max] (3.0 reads as 3, 3.5 is invalid).
  [[nodiscard]] std::expected<std::int64_t, Invalid> integer(std::string_view key, std::int64_t min,
                                                             std::int64_t max) const;
  [[nodiscard]] std::expected<std::span<const json::Value>, Invalid> array(
      std::string_view key) const;

  // Optional keys: nothing when absent, invalid when present with another type (null too).
  [[nodiscard]] std::expected<std::optional<std::string_view>, Invalid> opt_string(
      std::string_view key) const;
  [[nodiscard]] std::expected<std::optional<std::int64_t>, Invalid> opt_integer(
      std::string_view key, std::int64_t min, std::int64_t max) const;
  // The object value itself (so a nested Reader can view it), or nullptr when absent.
  [[nodiscard]] std::expected<const json::Value*, Invalid> opt_object(std::string_view key) const;
  [[nodiscard]] std::expected<std::optional<std::span<const json::Value>>, Invalid> opt_array(
      std::string_view key) const;

  // not_allowed whenever `key` is present, whatever its value (null and false included).
  [[nodiscard]] std::expected<void, Invalid> forbid(std::string_view key) const;

 private:
  Invalid missing(std::string_view key) const { return {field(key), Kind::kMissing}; }

  std::string prefix_;
  const json::Value* value_;
};

// The integer a JSON number holds when it has no fractional part and lies within
// [min, max]; nothing otherwise. Shared by `Reader::integer` and readers of array elements.
std::optional<std::int64_t> as_integer(const json::Value& value, std::int64_t min,
                                       std::int64_t max);

}  // namespace parlox_proto::validate
