#include "proto/jcs.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace parlox_proto::jcs {
namespace {

constexpr double kMaxSafe = 9007199254740992.0;  // 2^53

// The code point starting at byte `i` of `s`. Strings from the parser are valid UTF-8; for
// a hand-built string with a broken sequence the lead byte stands for itself.
char32_t code_point_at(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 1;
  char32_t cp = lead;
  if (lead >= 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else if (lead >= 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  }
  if (length == 1 || i + length > s.size()) {
    return lead;
  }
  for (std::size_t k = 1; k < length; ++k) {
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  return cp;
}

// The first UTF-16 code unit of `cp`.
char32_t first_utf16_unit(char32_t cp) {
  return cp < 0x10000 ? cp : 0xD800 + ((cp - 0x10000) >> 10);
}

// Key order of RFC 8785: by UTF-16 code units. UTF-8 byte order agrees with it except that
// characters above U+FFFF (surrogate pairs, units D800-DFFF) sort before U+E000-U+FFFF, so
// only the first differing character needs a closer look.
bool utf16_less(std::string_view a, std::string_view b) {
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (ib == b.end()) {
    return false;
  }
  if (ia == a.end()) {
    return true;
  }
  // Back up to the start of the character that differs; the bytes before are shared.
  std::size_t i = static_cast<std::size_t>(ia - a.begin());
  while (i > 0 && (static_cast<unsigned char>(a[i]) & 0xC0) == 0x80) {
    --i;
  }
  const char32_t ca = code_point_at(a, i);
  const char32_t cb = code_point_at(b, i);
  const char32_t ua = first_utf16_unit(ca);
  const char32_t ub = first_utf16_unit(cb);
  return ua != ub ? ua < ub : ca < cb;
}

void write_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes copied unchanged
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      continue;
    }
    out.append(s.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    switch (c) {
      case '\b':
        out.push_back('b');
        break;
      case '\t':
        out.push_back('t');
        break;
      case '\n':
        out.push_back('n');
        break;
      case '\f':
        out.push_back('f');
        break;
      case '\r':
        out.push_back('r');
        break;
      case '"':
      case '\\':
        out.push_back(static_cast<char>(c));
        break;
      default:
        out.append("u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

struct Scientific {
  std::string digits;  // significant digits, no point
  int exponent;        // value = d1.d2d3... times 10^exponent
};

// Splits to_chars' scientific text ("1.2345e-07") into its digits and exponent.
Scientific split_scientific(std::string_view text) {
  const std::size_t e = text.find('e');
  Scientific s{{}, 0};
  for (const char c : text.substr(0, e)) {
    if (c != '.') {
      s.digits.push_back(c);
    }
  }
  std::string_view exp = text.substr(e + 1);
  if (!exp.empty() && exp.front() == '+') {
    exp.remove_prefix(1);
  }
  std::from_chars(exp.data(), exp.data() + exp.size(), s.exponent);
  return s;
}

// The shortest digits that read back as `magnitude` (finite, positive, not a safe integer);
// among equally short candidates, the one nearest its exact value.
Scientific shortest_digits(double magnitude) {
  std::array<char, 64> buf;
  auto r =
      std::to_chars(buf.data(), buf.data() + buf.size(), magnitude, std::chars_format::scientific);
  Scientific shortest = split_scientific({buf.data(), r.ptr});
  const int k = static_cast<int>(shortest.digits.size());
  // to_chars with a precision rounds the exact binary value correctly (ties to even).
  r = std::to_chars(buf.data(), buf.data() + buf.size(), magnitude, std::chars_format::scientific,
                    k - 1);
  double back = 0;
  const char* end = r.ptr;
  std::from_chars(buf.data(), end, back);
  if (back == magnitude) {
    shortest = split_scientific({buf.data(), end});
  }
  while (shortest.digits.size() > 1 && shortest.digits.back() == '0') {
    shortest.digits.pop_back();
  }
  return shortest;
}

void layout(const Scientific& s, std::string& out) {
  const std::string& d = s.digits;
  const int k = static_cast<int>(d.size());
  const int n = s.exponent + 1;  // value = 0.d1d2... times 10^n
  if (k <= n && n <= 21) {
    out += d;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(d, 0, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(d, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += d;
  } else {
    out.push_back(d[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(d, 1);
    }
    out.push_back('e');
    out.push_back(n - 1 < 0 ? '-' : '+');
    out += std::to_string(std::abs(n - 1));
  }
}

bool append_number(double number, std::string& out) {
  if (!std::isfinite(number)) {
    return false;
  }
  if (number == 0) {
    out.push_back('0');
    return true;
  }
  if (std::fabs(number) <= kMaxSafe && std::trunc(number) == number) {
    std::array<char, 24> buf;
    const auto r =
        std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<std::int64_t>(number));
    out.append(buf.data(), r.ptr);
    return true;
  }
  if (number < 0) {
    out.push_back('-');
  }
  layout(shortest_digits(std::fabs(number)), out);
  return true;
}

// The members in canonical order. Equal keys keep document order: the pointers run in that
// order through one vector.
std::vector<const json::Member*> sorted_members(const json::Object& object) {
  std::vector<const json::Member*> members;
  members.reserve(object.size());
  for (const json::Member& m : object) {
    members.push_back(&m);
  }
  std::sort(members.begin(), members.end(), [](const json::Member* a, const json::Member* b) {
    if (utf16_less(a->key, b->key)) {
      return true;
    }
    return !utf16_less(b->key, a->key) && a < b;
  });
  return members;
}

// Calls `f` (f(const json::Member&) -> bool) on the members in canonical order, stopping at the
// first false, which it returns. An object already in that order, as the strict reader gives
// canonical text back and as most objects are built, is walked as it stands, with no sorting.
template <typename F>
bool each_in_order(const json::Object& object, F&& f) {
  bool in_order = true;
  for (std::size_t i = 1; i < object.size() && in_order; ++i) {
    in_order = utf16_less(object[i - 1].key, object[i].key);
  }
  if (in_order) {
    return std::all_of(object.begin(), object.end(), f);
  }
  const auto members = sorted_members(object);
  return std::all_of(members.begin(), members.end(), [&f](const json::Member* m) { return f(*m); });
}

bool write_value(const json::Value& value, std::string& out) {
  switch (value.kind()) {
    case json::Kind::kNull:
      out += "null";
      return true;
    case json::Kind::kBool:
      out += *value.if_bool() ? "true" : "false";
      return true;
    case json::Kind::kNumber:
      return append_number(*value.if_number(), out);
    case json::Kind::kString:
      write_string(*value.if_string(), out);
      return true;
    case json::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const json::Value& item : *value.if_array()) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        if (!write_value(item, out)) {
          return false;
        }
      }
      out.push_back(']');
      return true;
    }
    case json::Kind::kObject: {
      out.push_back('{');
      bool first = true;
      const bool written = each_in_order(*value.if_object(), [&](const json::Member& m) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        write_string(m.key, out);
        out.push_back(':');
        return write_value(m.value, out);
      });
      out.push_back('}');
      return written;
    }
  }
  return true;
}

// About the length of the canonical text of `value` (exact for text without escapes, a little
// over for numbers), so that a large text is written into room made once rather than grown by
// doubling, which would hold up to three times its size at the last step.
std::size_t size_hint(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::kNull:
    case json::Kind::kBool:
      return 5;
    case json::Kind::kNumber:
      return 24;
    case json::Kind::kString:
      return value.if_string()->size() + 2;
    case json::Kind::kArray: {
      std::size_t n = 2;
      for (const json::Value& item : *value.if_array()) {
        n += size_hint(item) + 1;
      }
      return n;
    }
    case json::Kind::kObject: {
      std::size_t n = 2;
      for (const json::Member& m : *value.if_object()) {
        n += m.key.size() + 4 + size_hint(m.value);
      }
      return n;
    }
  }
  return 0;
}

// Gives back the room a text was written into beyond its length when that is large.
void trim(std::string& text) {
  if (text.capacity() - text.size() > 65'536) {
    text.shrink_to_fit();
  }
}

}  // namespace

std::expected<std::string, Error> canonicalize(const json::Value& value) {
  std::string out;
  out.reserve(size_hint(value));
  if (!write_value(value, out)) {
    return std::unexpected(Error{});
  }
  trim(out);
  return out;
}

std::expected<Split, Error> canonicalize_split(const json::Value& value, std::string_view left_out,
                                               std::string_view prefix) {
  return canonicalize_split(value, std::span<const std::string_view>(&left_out, 1), prefix);
}

std::expected<Split, Error> canonicalize_split(const json::Value& value,
                                               std::span<const std::string_view> left_out,
                                               std::string_view prefix) {
  const json::Object* object = value.if_object();
  if (object == nullptr) {
    auto text = canonicalize(value);
    if (!text) {
      return std::unexpected(text.error());
    }
    return Split{*text, std::string(prefix) + *text};
  }
  // Each member is written once into `whole` and its text copied into `without`.
  Split out;
  const std::size_t hint = size_hint(value);
  out.whole.reserve(hint);
  out.without.reserve(prefix.size() + hint);
  out.whole.push_back('{');
  out.without.assign(prefix);
  out.without.push_back('{');
  const std::size_t opened = out.without.size();
  const bool written = each_in_order(*object, [&](const json::Member& m) {
    if (out.whole.size() > 1) {
      out.whole.push_back(',');
    }
    const std::size_t start = out.whole.size();
    write_string(m.key, out.whole);
    out.whole.push_back(':');
    if (!write_value(m.value, out.whole)) {
      return false;
    }
    if (std::find(left_out.begin(), left_out.end(), m.key) == left_out.end()) {
      if (out.without.size() > opened) {
        out.without.push_back(',');
      }
      out.without.append(out.whole, start);
    }
    return true;
  });
  if (!written) {
    return std::unexpected(Error{});
  }
  out.whole.push_back('}');
  out.without.push_back('}');
  trim(out.whole);
  trim(out.without);
  return out;
}

std::expected<std::string, Error> format_number(double number) {
  std::string out;
  if (!append_number(number, out)) {
    return std::unexpected(Error{});
  }
  return out;
}

}  // namespace parlox_proto::jcs
