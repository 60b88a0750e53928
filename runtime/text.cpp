/*
 * Trims by decoding one UTF-8 character at either end of a view and cutting it off while it is
 * white space. The backward step reuses the forward decoder, so both ends accept the same set.
 * Results are views into the caller's text, which must outlive them.
 */
#include "runtime/text.hpp"

#include <cstdint>

namespace parlox_runtime::text {
namespace {

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length in bytes of the white-space character starting at `s`, or 0.
std::size_t space_at_front(std::string_view s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    return is_space(b0) ? 1 : 0;
  }
  std::size_t n = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 0;
  if (n == 0 || s.size() < n) {
    return 0;
  }
  char32_t c = b0 & (n == 2 ? 0x1F : 0x0F);
  for (std::size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    c = (c << 6) | (b & 0x3F);
  }
  return is_space(c) ? n : 0;
}

// Length in bytes of the white-space character ending `s`, or 0.
std::size_t space_at_back(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    auto b = static_cast<unsigned char>(s[s.size() - n]);
    if ((b & 0xC0) != 0x80) {
      return space_at_front(s.substr(s.size() - n)) == n ? n : 0;
    }
  }
  return 0;
}

}  // namespace

std::string_view trim_start(std::string_view s) {
  while (!s.empty()) {
    auto n = space_at_front(s);
    if (n == 0) {
      break;
    }
    s.remove_prefix(n);
  }
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  while (!s.empty()) {
    auto n = space_at_back(s);
    if (n == 0) {
      break;
    }
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace parlox_runtime::text
