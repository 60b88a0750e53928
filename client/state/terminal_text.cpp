/*
 * Turns untrusted bytes into one printable line. flatten first gets well-formed UTF-8 from
 * platform::utf8_lossy, then walks it character by character: next decodes, blank classifies, and
 * runs of blanks shrink to one space. blank builds on steers, so a character that steers also
 * separates words.
 */
#include "client/state/terminal_text.hpp"

#include <utility>

#include "client/state/platform.hpp"

namespace parlox_client::terminal_text {
namespace {

// The character at `at` of well-formed UTF-8 and its length.
std::pair<char32_t, std::size_t> next(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char first = byte(0);
  if (first < 0x80) {
    return {first, 1};
  }
  const std::size_t length = first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : 2;
  // Keeps the payload bits of the lead byte: for length 3 the mask is 0x7f >> 3 = 0x0f, so 0xe4
  // gives 4.
  char32_t c = first & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    c = (c << 6) | (byte(i) & 0x3f);
  }
  return {c, length};
}

bool blank(char32_t c) {
  // The Unicode White_Space property.
  const bool white = c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
                     (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
                     c == 0x205f || c == 0x3000;
  return steers(c) || white;
}

}  // namespace

bool steers(char32_t c) {
  const bool control = c < 0x20 || (c >= 0x7f && c <= 0x9f);
  const bool bidi = c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
                    (c >= 0x2066 && c <= 0x2069);
  return control || bidi;
}

std::string flatten(std::string_view raw) {
  const std::string text = platform::utf8_lossy(raw);
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (std::size_t at = 0; at < text.size();) {
    const auto [c, length] = next(text, at);
    if (blank(c)) {
      gap = true;
    } else {
      // The space waits for the next visible character, so blanks at the start or end leave
      // nothing behind.
      if (gap && !out.empty()) {
        out += ' ';
      }
      gap = false;
      out.append(text, at, length);
    }
    at += length;
  }
  return out;
}

}  // namespace parlox_client::terminal_text
