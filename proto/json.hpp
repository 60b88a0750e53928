// The strict JSON value model and parser used for everything that is signed, verified or
// validated. Narrower than RFC 8259: no duplicate keys, no lone surrogates, no noncharacters,
// no escaped NUL, numbers within +-2^53, at most 64 nested containers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace parlox_proto::json {

class Value;
struct Member;

struct Null {
  friend bool operator==(Null, Null) = default;
};
using Array = std::vector<Value>;
// Members in document order; the parser never yields two members with the same key.
using Object = std::vector<Member>;

enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

class Value {
 public:
  using Variant = std::variant<Null, bool, double, std::string, Array, Object>;

  // Defined below, once `Member` is complete: the variant's constructors need it.
  Value();
  Value(std::nullptr_t);      // NOLINT: implicit by design
  Value(bool b);              // NOLINT
  Value(double d);            // NOLINT
  Value(int i);               // NOLINT
  Value(std::int64_t i);      // NOLINT
  Value(std::uint64_t i);     // NOLINT
  Value(std::string s);       // NOLINT
  Value(std::string_view s);  // NOLINT
  Value(const char* s);       // NOLINT
  Value(Array a);             // NOLINT
  Value(Object o);            // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // Typed views: a pointer to the held value, or nullptr when the value is of another kind.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const double* if_number() const { return std::get_if<double>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }

  // For an Object, the value of the first member whose key equals `key` byte for byte;
  // nullptr for a missing key and for every other kind.
  const Value* get(std::string_view key) const;

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  friend bool operator==(const Value&, const Value&);

 private:
  Variant v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(int i) : v_(static_cast<double>(i)) {}
inline Value::Value(std::int64_t i) : v_(static_cast<double>(i)) {}
inline Value::Value(std::uint64_t i) : v_(static_cast<double>(i)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}

enum class Code : std::uint8_t {
  kInvalidUtf8,
  kUnexpectedEnd,
  kUnexpectedToken,
  kTrailingData,
  kDuplicateKey,
  kLoneSurrogate,
  kNoncharacter,
  kNulCharacter,
  kControlCharacter,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kTooDeep,
};

// The code's wire word, e.g. "duplicate_key".
std::string_view code_word(Code code);

struct Error {
  Code code;
  std::size_t offset;  // byte offset into the input where the fault was found

  // "{code} at byte {offset}", e.g. "duplicate_key at byte 17".
  std::string display() const;
  friend bool operator==(const Error&, const Error&) = default;
};

// Parses one complete JSON text strictly; the first fault ends the parse.
[[nodiscard]] std::expected<Value, Error> parse(std::string_view text);

// The most arrays and objects `parse` accepts nested inside one another.
inline constexpr std::size_t kMaxNesting = 64;

// Whether `parse` reads back the exact text of `value` (members written once each, strings
// with only their control characters escaped, numbers in their shortest round-trip form, as
// the canonical writer does): valid UTF-8 without NUL or noncharacters in every string and key,
// no key twice in one object, numbers within +-2^53, at most `kMaxNesting` containers deep.
// Numbers nearer zero than the smallest normal double (zero aside) count as refused, as their
// text may read back as zero, so a false answer only means the text must be read to tell.
[[nodiscard]] bool reads_back(const Value& value);

// Whether no array or object in `text` lies more than `levels` deep, counting brackets outside
// strings only. The text need not be valid JSON: a lenient reader decides that afterwards, and
// this bound keeps the recursive walks over what it read within the stack.
[[nodiscard]] bool nesting_within(std::string_view text, std::size_t levels = kMaxNesting);

}  // namespace parlox_proto::json
