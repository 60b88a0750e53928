/*
 * Implements typed reads of JSON object members, turning each refusal into an Invalid with the
 * member's path. Required reads look the key up once and tell absence from a wrong type; most
 * optional reads test for absence first and then hand over to the required one. Integer reads go
 * through as_integer, which does all numeric checks before converting. Returned views and pointers
 * refer into the JSON value and copy nothing.
 */
#include "proto/validate.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string>

namespace parlox_proto::validate {

std::string_view kind_word(Kind kind) {
  switch (kind) {
    case Kind::kMissing:
      return "missing";
    case Kind::kInvalid:
      return "invalid";
    case Kind::kNotAllowed:
      return "not_allowed";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new Kind is left out of the switch.
  return "invalid";
}

std::string Invalid::display() const { return fmt::format("{}: {}", path, kind_word(kind)); }

// Paths are made for every nested object read, valid or not, so they are put together
// directly rather than through a format string.
std::string index_path(std::string_view array_path, std::size_t index) {
  const std::string digits = std::to_string(index);
  std::string path;
  // The extra 2 is for the brackets, so the appends below need no second allocation.
  path.reserve(array_path.size() + digits.size() + 2);
  path.append(array_path).append(1, '[').append(digits).append(1, ']');
  return path;
}

std::optional<std::int64_t> as_integer(const json::Value& value, std::int64_t min,
                                       std::int64_t max) {
  const double* d = value.if_number();
  if (d == nullptr) {
    return std::nullopt;
  }
  // Written so that NaN fails every comparison.
  if (!(*d >= static_cast<double>(min) && *d <= static_cast<double>(max))) {
    return std::nullopt;
  }
  // The range test has already refused infinities, so the difference is a plain fraction: 6.5
  // leaves 0.5 and -1.5 leaves -0.5, hence the comparison with zero.
  if (*d - std::trunc(*d) != 0) {
    return std::nullopt;
  }
  // max = INT64_MAX converts to 2^63, which no int64 holds; the cast would be undefined.
  if (!(*d >= -9223372036854775808.0 && *d < 9223372036854775808.0)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*d);
}

std::string Reader::field(std::string_view key) const {
  // A top-level key gets no leading dot: "title", not ".title".
  if (prefix_.empty()) {
    return std::string(key);
  }
  std::string path;
  path.reserve(prefix_.size() + 1 + key.size());
  path.append(prefix_).append(1, '.').append(key);
  return path;
}

// Accepts a value of any type, JSON null included, so a successful result is never a null pointer.
std::expected<const json::Value*, Invalid> Reader::required(std::string_view key) const {
  const json::Value* v = get(key);
  if (v == nullptr) {
    return std::unexpected(missing(key));
  }
  return v;
}

std::expected<std::string_view, Invalid> Reader::string(std::string_view key) const {
  const json::Value* v = get(key);
  if (v == nullptr) {
    return std::unexpected(missing(key));
  }
  if (const std::string* s = v->if_string()) {
    return std::string_view(*s);
  }
  return std::unexpected(invalid(key));
}

std::expected<bool, Invalid> Reader::boolean(std::string_view key) const {
  const json::Value* v = get(key);
  if (v == nullptr) {
    return std::unexpected(missing(key));
  }
  // Tests the pointer and not the flag, so a stored false is a successful read.
  if (const bool* b = v->if_bool()) {
    return *b;
  }
  return std::unexpected(invalid(key));
}

std::expected<std::int64_t, Invalid> Reader::integer(std::string_view key, std::int64_t min,
                                                     std::int64_t max) const {
  const json::Value* v = get(key);
  if (v == nullptr) {
    return std::unexpected(missing(key));
  }
  // as_integer does not say why it refused, so a wrong type, a fraction and a value out of range
  // all come out as kInvalid.
  if (const auto i = as_integer(*v, min, max)) {
    return *i;
  }
  return std::unexpected(invalid(key));
}

std::expected<std::span<const json::Value>, Invalid> Reader::array(std::string_view key) const {
  const json::Value* v = get(key);
  if (v == nullptr) {
    return std::unexpected(missing(key));
  }
  if (const json::Array* a = v->if_array()) {
    // The span points at the array's own elements, so changing the array's size can leave it
    // dangling.
    return std::span<const json::Value>(*a);
  }
  return std::unexpected(invalid(key));
}

std::expected<std::optional<std::string_view>, Invalid> Reader::opt_string(
    std::string_view key) const {
  // Absence is settled here, so an error from string() below can only be kInvalid, never kMissing.
  if (get(key) == nullptr) {
    return std::nullopt;
  }
  auto s = string(key);
  if (!s) {
    return std::unexpected(std::move(s.error()));
  }
  return *s;
}

std::expected<std::optional<std::int64_t>, Invalid> Reader::opt_integer(std::string_view key,
                                                                        std::int64_t min,
                                                                        std::int64_t max) const {
  if (get(key) == nullptr) {
    return std::nullopt;
  }
  auto i = integer(key, min, max);
  if (!i) {
    return std::unexpected(std::move(i.error()));
  }
  return *i;
}

std::expected<const json::Value*, Invalid> Reader::opt_object(std::string_view key) const {
  const json::Value* v = get(key);
  // An absent key is a success holding nullptr, so callers must check the result for an error and
  // then the pointer for null before using it.
  if (v == nullptr || v->if_object() != nullptr) {
    return v;
  }
  return std::unexpected(invalid(key));
}

std::expected<std::optional<std::span<const json::Value>>, Invalid> Reader::opt_array(
    std::string_view key) const {
  // An absent key gives an empty optional, while a present array with no elements gives a span of
  // size 0; callers can tell the two apart.
  if (get(key) == nullptr) {
    return std::nullopt;
  }
  auto a = array(key);
  if (!a) {
    return std::unexpected(std::move(a.error()));
  }
  return *a;
}

std::expected<void, Invalid> Reader::forbid(std::string_view key) const {
  // Only presence counts; the value is not looked at.
  if (get(key) != nullptr) {
    return std::unexpected(Invalid{field(key), Kind::kNotAllowed});
  }
  return {};
}

}  // namespace parlox_proto::validate
