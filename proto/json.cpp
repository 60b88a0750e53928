/*
 * Turns strict JSON text into a `Value` tree, and tells whether a value built by the program would
 * be accepted if it were written out and parsed. `parse` first validates the whole text as UTF-8,
 * then a recursive descent `Parser` walks it once with a single cursor. That order matters,
 * because the later decoding of multi-byte characters does no bounds checks of its own.
 * `reads_back` applies limits on depth, numbers, strings and keys that go with the parser's, so a
 * change to one side needs a look at the other. `nesting_within` stands apart and only counts
 * brackets in raw text.
 */
#include "proto/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>
#include <unordered_set>

namespace parlox_proto::json {

// A linear scan that returns the first match, which matters for hand-built objects with repeated
// keys. Null means either that the key is absent or that this is not an object. The pointer refers
// into this value, so changing or destroying the object can invalidate it.
const Value* Value::get(std::string_view key) const {
  const Object* object = if_object();
  if (object == nullptr) {
    return nullptr;
  }
  for (const Member& member : *object) {
    if (member.key == key) {
      return &member.value;
    }
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

std::string_view code_word(Code code) {
  // Indexed by the numeric value of `Code`, so the words must stand in the order of its
  // enumerators, and a new code needs its word at the matching place.
  static constexpr std::array<std::string_view, 13> kWords = {
      "invalid_utf8",      "unexpected_end", "unexpected_token", "trailing_data",
      "duplicate_key",     "lone_surrogate", "noncharacter",     "nul_character",
      "control_character", "invalid_escape", "invalid_number",   "number_out_of_range",
      "too_deep",
  };
  const auto index = static_cast<std::size_t>(code);
  return index < kWords.size() ? kWords[index] : std::string_view("unknown");
}

std::string Error::display() const { return fmt::format("{} at byte {}", code_word(code), offset); }

namespace {

// Length of the longest prefix of `text` that is well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view text) {
  // Plain char may be signed, and then the comparisons with 0x80 and above would go wrong.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // Eight ASCII bytes at a time: the common case for wire JSON.
    while (i + 8 <= size) {
      std::uint64_t chunk;
      // memcpy permits a load from any alignment. The mask tests the top bit of each of the eight
      // bytes, so byte order plays no part.
      std::memcpy(&chunk, bytes + i, 8);
      if ((chunk & 0x8080808080808080ULL) != 0) {
        break;
      }
      i += 8;
    }
    // The fast loop may have ended exactly at the end of the text, so the index is tested again
    // before a byte is read.
    if (i >= size) {
      break;
    }
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // Per RFC 3629: the second byte's range depends on the lead, which excludes overlong
    // forms, UTF-16 surrogates and code points above U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) {
        low = 0xA0;
      } else if (lead == 0xED) {
        high = 0x9F;
      }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) {
        low = 0x90;
      } else if (lead == 0xF4) {
        high = 0x8F;
      }
    } else {
      // 80 to BF are continuation bytes, C0 and C1 could only start overlong forms, and F5 and
      // above would pass U+10FFFF.
      return i;
    }
    // A character cut off by the end of the text is reported at its lead byte. The length test
    // comes first because it guards the read of the second byte here and of the others below.
    if (i + length > size || bytes[i + 1] < low || bytes[i + 1] > high) {
      return i;
    }
    for (std::size_t k = 2; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) {
        return i;
      }
    }
    i += length;
  }
  return size;
}

bool is_noncharacter(char32_t cp) {
  // The mask catches the last two code points of each plane: U+1FFFE and U+1FFFF both leave
  // 0xFFFE.
  return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

// The deepest container depth accepted; the top level is 0.
constexpr int kMaxDepth = static_cast<int>(kMaxNesting) - 1;
// Integers up to this bound each have their own double. 2^53 + 1 would already round to 2^53 and
// be read as a different number.
constexpr std::uint64_t kMaxSafe = 9007199254740992ULL;  // 2^53
constexpr double kMaxSafeDouble = 9007199254740992.0;
// Objects this small are checked for duplicate keys by a scan, larger ones through a set.
constexpr std::size_t kLinearKeyScan = 8;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Writes the shortest form: U+00E9 gives C3 (C0 | 3) and A9 (80 | 29). The code point must not be
// a surrogate, which would come out as ill-formed UTF-8; `unicode_escape` sees to that before it
// calls.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes the multi-byte character at `p`; the input has already been validated as UTF-8.
char32_t decode_multibyte(const unsigned char* p, std::size_t* length) {
  // The lead byte alone picks the length: E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is U+20AC. An
  // ASCII byte would be taken for a two-byte character, so callers test for 0x80 and above first.
  if (p[0] < 0xE0) {
    *length = 2;
    return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (p[0] < 0xF0) {
    *length = 3;
    return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  *length = 4;
  return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
         (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Hash set of the keys of one object under construction, stored as indexes so that the
// members vector may grow (and move its strings) while the set is alive.
struct KeyHash {
  // Points at the vector object, not at its elements, so growth is harmless but the vector itself
  // must stay in place. A key must not change once its index is in the set, or its hash would no
  // longer match.
  const Object* object;
  std::size_t operator()(std::size_t i) const {
    return std::hash<std::string_view>{}((*object)[i].key);
  }
};
struct KeyEqual {
  const Object* object;
  bool operator()(std::size_t a, std::size_t b) const {
    return (*object)[a].key == (*object)[b].key;
  }
};
using KeySet = std::unordered_set<std::size_t, KeyHash, KeyEqual>;

// `value`, `array`, `object`, `number` and `string` start with `pos_` on the first character of
// their form and, on success, leave it just past the last. On failure a method has stored `error_`
// and returns false (or `kFailed`), and its callers return at once. Containers are built in
// locals, so a failed one never reaches `out`.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Value, Error> run() {
    skip_space();
    Value result;
    if (!value(result, 0)) {
      return std::unexpected(error_);
    }
    skip_space();
    // Only whitespace may follow the top-level value: `1 2` fails at byte 2.
    if (pos_ < text_.size()) {
      return std::unexpected(Error{Code::kTrailingData, pos_});
    }
    return result;
  }

 private:
  // Always returns false, so that a caller can record the error and leave in one statement.
  bool fail(Code code, std::size_t offset) {
    error_ = Error{code, offset};
    return false;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Does no bounds check; callers rule out `at_end` first.
  char peek() const { return text_[pos_]; }

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) {
      ++pos_;
    }
  }

  bool value(Value& out, int depth) {
    if (at_end()) {
      return fail(Code::kUnexpectedEnd, pos_);
    }
    switch (peek()) {
      case '"': {
        std::string s;
        if (!string(s)) {
          return false;
        }
        out = Value(std::move(s));
        return true;
      }
      case '[':
        // Tested before the container is entered, which bounds the recursion and so the stack.
        // Depths 0 to `kMaxNesting` - 1 pass, and the next container fails at its opening bracket.
        return depth > kMaxDepth ? fail(Code::kTooDeep, pos_) : array(out, depth);
      case '{':
        return depth > kMaxDepth ? fail(Code::kTooDeep, pos_) : object(out, depth);
      case 't':
        return literal("true", Value(true), out);
      case 'f':
        return literal("false", Value(false), out);
      case 'n':
        return literal("null", Value(nullptr), out);
      default:
        if (peek() == '-' || is_digit(peek())) {
          return number(out);
        }
        return fail(Code::kUnexpectedToken, pos_);
    }
  }

  bool literal(std::string_view word, Value result, Value& out) {
    const std::string_view rest = text_.substr(pos_);
    if (rest.starts_with(word)) {
      pos_ += word.size();
      out = std::move(result);
      return true;
    }
    // Text that stops inside the word, such as `tru`, counts as cut short, while `trux` is an
    // unexpected token. What follows a full word is not tested here: the x of `truex` is refused
    // by `run` or `after_member`.
    if (rest.size() < word.size() && word.starts_with(rest)) {
      return fail(Code::kUnexpectedEnd, pos_);
    }
    return fail(Code::kUnexpectedToken, pos_);
  }

  bool array(Value& out, int depth) {
    ++pos_;  // '['
    Array items;
    skip_space();
    // The empty array is handled before the loop, because the loop demands a value after the
    // bracket and after each comma. That is what refuses `[1,]`.
    if (!at_end() && peek() == ']') {
      ++pos_;
      out = Value(std::move(items));
      return true;
    }
    while (true) {
      skip_space();
      items.emplace_back();
      // Parsed straight into its slot. Nested calls fill containers of their own, so this
      // reference stays valid until the next `emplace_back`.
      if (!value(items.back(), depth + 1)) {
        return false;
      }
      const Next next = after_member(']');
      if (next == Next::kFailed) {
        return false;
      }
      if (next == Next::kClosed) {
        break;
      }
    }
    out = Value(std::move(items));
    return true;
  }

  enum class Next { kMore, kClosed, kFailed };

  // After an element or member: a comma continues, `close` ends the container.
  Next after_member(char close) {
    skip_space();
    if (at_end()) {
      fail(Code::kUnexpectedEnd, pos_);
      return Next::kFailed;
    }
    const char c = peek();
    ++pos_;
    if (c == close) {
      return Next::kClosed;
    }
    if (c != ',') {
      // The cursor has already moved past the character, so the offset steps back to it.
      fail(Code::kUnexpectedToken, pos_ - 1);
      return Next::kFailed;
    }
    return Next::kMore;
  }

  bool object(Value& out, int depth) {
    ++pos_;  // '{'
    Object members;
    // Stays empty until the object outgrows the linear scan. Both functors point at the local
    // `members`, so the set must not be used after the members are moved out at the end.
    KeySet keys(0, KeyHash{&members}, KeyEqual{&members});
    skip_space();
    if (!at_end() && peek() == '}') {
      ++pos_;
      out = Value(std::move(members));
      return true;
    }
    while (true) {
      skip_space();
      if (at_end()) {
        return fail(Code::kUnexpectedEnd, pos_);
      }
      if (peek() != '"') {
        return fail(Code::kUnexpectedToken, pos_);
      }
      // `string` moves the cursor, so the position of the opening quote is kept for reporting a
      // repeated key.
      const std::size_t key_offset = pos_;
      members.emplace_back();
      if (!string(members.back().key)) {
        return false;
      }
      if (!unique_key(members, keys)) {
        return fail(Code::kDuplicateKey, key_offset);
      }
      skip_space();
      if (at_end()) {
        return fail(Code::kUnexpectedEnd, pos_);
      }
      if (peek() != ':') {
        return fail(Code::kUnexpectedToken, pos_);
      }
      ++pos_;
      skip_space();
      if (!value(members.back().value, depth + 1)) {
        return false;
      }
      const Next next = after_member('}');
      if (next == Next::kFailed) {
        return false;
      }
      if (next == Next::kClosed) {
        break;
      }
    }
    out = Value(std::move(members));
    return true;
  }

  // Whether the last member's key differs from every earlier one.
  static bool unique_key(const Object& members, KeySet& keys) {
    const std::size_t last = members.size() - 1;
    if (members.size() <= kLinearKeyScan) {
      for (std::size_t i = 0; i < last; ++i) {
        if (members[i].key == members[last].key) {
          return false;
        }
      }
      return true;
    }
    // The ninth member is the first to get here: the eight earlier indexes, already known to
    // differ, are added once, and each later call adds just its own. `insert` reports false when
    // an equal key is present.
    if (keys.empty()) {
      for (std::size_t i = 0; i < last; ++i) {
        keys.insert(i);
      }
    }
    return keys.insert(last).second;
  }

  bool number(Value& out) {
    const std::size_t start = pos_;
    const std::size_t size = text_.size();
    if (text_[pos_] == '-') {
      ++pos_;
    }
    const std::size_t int_start = pos_;
    if (pos_ >= size || !is_digit(text_[pos_])) {
      return fail(Code::kInvalidNumber, pos_);
    }
    if (text_[pos_] == '0') {
      ++pos_;
      // A zero must be the whole integer part: `01` fails at byte 1, while `0`, `-0` and `0.5`
      // pass.
      if (pos_ < size && is_digit(text_[pos_])) {
        return fail(Code::kInvalidNumber, pos_);
      }
    } else {
      while (pos_ < size && is_digit(text_[pos_])) {
        ++pos_;
      }
    }
    const std::size_t int_end = pos_;
    // The spelling decides, not the value: `1.0` and `1e0` are converted by from_chars and do not
    // meet the digit limit for integers.
    bool integer_form = true;
    if (pos_ < size && text_[pos_] == '.') {
      integer_form = false;
      ++pos_;
      if (pos_ >= size || !is_digit(text_[pos_])) {
        return fail(Code::kInvalidNumber, pos_);
      }
      while (pos_ < size && is_digit(text_[pos_])) {
        ++pos_;
      }
    }
    if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integer_form = false;
      ++pos_;
      if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) {
        ++pos_;
      }
      if (pos_ >= size || !is_digit(text_[pos_])) {
        return fail(Code::kInvalidNumber, pos_);
      }
      while (pos_ < size && is_digit(text_[pos_])) {
        ++pos_;
      }
    }

    if (integer_form) {
      // At most 16 digits, so the sum cannot overflow.
      if (int_end - int_start > 16) {
        // 2^53 itself has 16 digits and leading zeros were refused above, so a longer run must be
        // too large.
        return fail(Code::kNumberOutOfRange, start);
      }
      std::uint64_t magnitude = 0;
      for (std::size_t i = int_start; i < int_end; ++i) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(text_[i] - '0');
      }
      if (magnitude > kMaxSafe) {
        return fail(Code::kNumberOutOfRange, start);
      }
      const double d = static_cast<double>(magnitude);
      // The sign is taken from the text, since the magnitude cannot carry it for zero: `-0`
      // becomes -0.0.
      out = Value(text_[start] == '-' ? -d : d);
      return true;
    }

    double d = 0;
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    const auto result = std::from_chars(first, last, d);
    if (result.ec == std::errc::result_out_of_range) {
      // from_chars reports underflow and overflow alike; a number whose magnitude is
      // below 1 can only have underflowed, and the nearest double to it is zero.
      if (decimal_magnitude_at_least_one(first, last)) {
        return fail(Code::kNumberOutOfRange, start);
      }
      // from_chars leaves `d` unmodified on this error, so the result is set here, keeping the
      // sign: `-1e-400` becomes -0.0.
      d = text_[start] == '-' ? -0.0 : 0.0;
    } else if (result.ec != std::errc() || result.ptr != last) {
      return fail(Code::kInvalidNumber, start);
    }
    // The bound holds for fraction and exponent forms too, so `1e16` is refused although a double
    // can hold it. Being a negated range test, it would also refuse NaN.
    if (!(d >= -kMaxSafeDouble && d <= kMaxSafeDouble)) {
      return fail(Code::kNumberOutOfRange, start);
    }
    out = Value(d);
    return true;
  }

  // For a number text already matched by the grammar: whether its value is 1 or more in
  // magnitude, judged from the position of its first non-zero digit and its exponent.
  static bool decimal_magnitude_at_least_one(const char* p, const char* end) {
    if (*p == '-') {
      ++p;
    }
    // `position` is the power of ten of the first significant digit plus one.
    std::int64_t position = 0;
    bool seen = false;
    bool after_point = false;
    // For `0.001e5`, the zero before the point is skipped, the two after it bring `position` to
    // -2, and the 1 leaves it there. Adding the exponent gives 3, which is above 0, and the value
    // is indeed 100. For `0.5` the result is 0, so it is below one.
    for (; p < end && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        after_point = true;
        continue;
      }
      if (!seen && *p == '0') {
        if (after_point) {
          --position;
        }
        continue;
      }
      seen = true;
      if (!after_point) {
        ++position;
      }
    }
    // With nothing but zero digits the value is zero, whatever the exponent says.
    if (!seen) {
      return false;
    }
    std::int64_t exponent = 0;
    bool negative = false;
    if (p < end) {
      ++p;  // 'e'
      if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
      }
      for (; p < end; ++p) {
        // Capped after each digit, so that an exponent of any length cannot overflow the 64-bit
        // sum.
        exponent = std::min<std::int64_t>(exponent * 10 + (*p - '0'), 1'000'000'000);
      }
    }
    return position + (negative ? -exponent : exponent) > 0;
  }

  bool hex4(std::uint32_t& out) {
    // `pos_` never passes the end of the text, so the subtraction cannot wrap. With fewer than
    // four characters left the text counts as cut short, even if one of them is not a hex digit.
    if (text_.size() - pos_ < 4) {
      return fail(Code::kUnexpectedEnd, text_.size());
    }
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(text_[pos_]);
      if (h < 0) {
        // Points at the bad digit itself, while an unknown escape letter is reported at its
        // backslash.
        return fail(Code::kInvalidEscape, pos_);
      }
      v = (v << 4) | static_cast<std::uint32_t>(h);
      ++pos_;
    }
    out = v;
    return true;
  }

  // The \u escape whose backslash is at `backslash`; `pos_` is just after the 'u'.
  bool unicode_escape(std::size_t backslash, std::string& out) {
    std::uint32_t unit = 0;
    if (!hex4(unit)) {
      return false;
    }
    char32_t cp = unit;
    // A low surrogate is only valid as the second half of a pair, which is consumed below, so one
    // met first is alone.
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return fail(Code::kLoneSurrogate, backslash);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // If the text ends right here, substr yields an empty view, and the high surrogate is
      // reported as lone.
      if (text_.substr(pos_, 2) != "\\u") {
        return fail(Code::kLoneSurrogate, backslash);
      }
      pos_ += 2;
      std::uint32_t low = 0;
      if (!hex4(low)) {
        return false;
      }
      if (low < 0xDC00 || low > 0xDFFF) {
        return fail(Code::kLoneSurrogate, backslash);
      }
      cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    // Only the escaped form arrives here; a raw NUL byte is refused by `string` as a control
    // character.
    if (cp == 0) {
      return fail(Code::kNulCharacter, backslash);
    }
    // Tested on the combined code point, so a pair that spells U+1FFFF is caught as well.
    if (is_noncharacter(cp)) {
      return fail(Code::kNoncharacter, backslash);
    }
    append_utf8(out, cp);
    return true;
  }

  // Appends to `out` without clearing it, so callers pass an empty string.
  bool string(std::string& out) {
    ++pos_;  // opening quote
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t size = text_.size();
    while (true) {
      // Copy runs of plain ASCII in one append.
      std::size_t run = pos_;
      while (run < size && bytes[run] >= 0x20 && bytes[run] < 0x80 && bytes[run] != '"' &&
             bytes[run] != '\\') {
        ++run;
      }
      out.append(text_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= size) {
        return fail(Code::kUnexpectedEnd, size);
      }
      const unsigned char c = bytes[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        return fail(Code::kControlCharacter, pos_);
      }
      if (c >= 0x80) {
        std::size_t length = 0;
        if (is_noncharacter(decode_multibyte(bytes + pos_, &length))) {
          return fail(Code::kNoncharacter, pos_);
        }
        // The raw bytes are copied as they stand, with no Unicode normalization, so composed and
        // decomposed spellings remain different strings.
        out.append(text_.data() + pos_, length);
        pos_ += length;
        continue;
      }
      // Quote, control and non-ASCII bytes are dealt with above, so the run can only have stopped
      // at a backslash.
      if (!escape(out)) {
        return false;
      }
    }
  }

  bool escape(std::string& out) {
    const std::size_t backslash = pos_;
    ++pos_;
    if (pos_ >= text_.size()) {
      return fail(Code::kUnexpectedEnd, text_.size());
    }
    const char e = text_[pos_];
    ++pos_;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        return unicode_escape(backslash, out);
      default:
        return fail(Code::kInvalidEscape, backslash);
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  // This initial value is not reported: `run` reads the error only after a failure, and each
  // failing path goes through `fail` first.
  Error error_{Code::kUnexpectedEnd, 0};
};

}  // namespace

std::expected<Value, Error> parse(std::string_view text) {
  // Bad UTF-8 anywhere takes precedence over an earlier syntax error: `[}` followed by a byte FF
  // is reported as invalid UTF-8 at byte 2.
  const std::size_t valid = valid_utf8_prefix(text);
  if (valid != text.size()) {
    return std::unexpected(Error{Code::kInvalidUtf8, valid});
  }
  return Parser(text).run();
}

namespace {

// Holds a string to what `Parser::string` can produce: well-formed UTF-8 without NUL or
// noncharacters. Other control characters pass, because they can be written as escapes.
bool string_reads_back(std::string_view s) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  // ASCII without NUL, the usual text, needs no decoding; the rest starts on a character.
  std::size_t i = 0;
  while (i < s.size() && bytes[i] != 0 && bytes[i] < 0x80) {
    ++i;
  }
  // Must come before the loop below, since `decode_multibyte` trusts the lead byte and reads the
  // rest unchecked.
  if (valid_utf8_prefix(s.substr(i)) != s.size() - i) {
    return false;
  }
  while (i < s.size()) {
    if (bytes[i] < 0x80) {
      if (bytes[i] == 0) {
        return false;
      }
      ++i;
      continue;
    }
    std::size_t length = 0;
    if (is_noncharacter(decode_multibyte(bytes + i, &length))) {
      return false;
    }
    i += length;
  }
  return true;
}

bool keys_unique(const Object& members) {
  if (members.size() <= kLinearKeyScan) {
    for (std::size_t i = 1; i < members.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (members[i].key == members[j].key) {
          return false;
        }
      }
    }
    return true;
  }
  std::vector<std::string_view> keys;
  keys.reserve(members.size());
  for (const Member& m : members) {
    keys.push_back(m.key);
  }
  // Sorting puts equal keys side by side, so comparing neighbours is enough. Only views are
  // sorted; the members keep their order and no key is copied.
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

// `depth` counts as `Parser::value` counts it: the top level is 0.
bool reads_back_at(const Value& value, int depth) {
  switch (value.kind()) {
    case Kind::kNull:
    case Kind::kBool:
      return true;
    case Kind::kNumber: {
      const double d = *value.if_number();
      const double magnitude = d < 0 ? -d : d;
      // Both zeros pass. Other magnitudes must lie between the smallest normal double and 2^53, so
      // 5e-324 is refused. NaN fails the comparisons, and infinity exceeds the upper bound.
      return d == 0 ||
             (magnitude >= std::numeric_limits<double>::min() && magnitude <= kMaxSafeDouble);
    }
    case Kind::kString:
      return string_reads_back(*value.if_string());
    case Kind::kArray:
      if (depth > kMaxDepth) {
        return false;
      }
      for (const Value& item : *value.if_array()) {
        if (!reads_back_at(item, depth + 1)) {
          return false;
        }
      }
      return true;
    case Kind::kObject:
      // The depth test comes first, so an object that is too deep costs no key comparison.
      if (depth > kMaxDepth || !keys_unique(*value.if_object())) {
        return false;
      }
      for (const Member& m : *value.if_object()) {
        if (!string_reads_back(m.key) || !reads_back_at(m.value, depth + 1)) {
          return false;
        }
      }
      return true;
  }
  return false;
}

}  // namespace

bool reads_back(const Value& value) { return reads_back_at(value, 0); }

// Uses constant memory and no recursion, so it can run on text of any depth. It does not check
// that the text is JSON or that brackets match: `[}` counts as opened and closed. With `levels` at
// 2, `[[1]]` passes and `[[[` fails at its third bracket.
bool nesting_within(std::string_view text, std::size_t levels) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  // Going byte by byte is enough for UTF-8, because no byte of a multi-byte character equals an
  // ASCII bracket, quote or backslash.
  for (const char c : text) {
    if (in_string) {
      // The character after a backslash is passed over, so `\"` does not end the string, while the
      // quote after `\\` does.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > levels) {
        return false;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The test for a depth above 0 keeps a stray closing bracket from wrapping the unsigned
      // count.
      --depth;
    }
  }
  return true;
}

}  // namespace parlox_proto::json
