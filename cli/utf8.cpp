/*
 * Walks UTF-8 text one sequence at a time to validate it, measure it in terminal columns or read a
 * single character. The strict decoder signals failure as length zero: validation stops at the
 * first one, while width counting charges a column and resumes one byte later. Widths come from
 * two range tables, and a code point in neither counts as one column.
 */
#include "cli/utf8.hpp"

#include <cstdint>

namespace parlox::args {
namespace {

struct Decoded {
  std::size_t length = 0;  // 0: not a valid sequence
  char32_t code_point = 0;
};

Decoded decode(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    return {1, lead};
  }
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if ((lead & 0xE0) == 0xC0) {
    len = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
    cp = lead & 0x07;
  } else {
    return {};
  }
  // The length is checked before any continuation byte is read, because indexing a string_view has
  // no bounds check. The two bytes E5 9C announce three and fail here.
  if (i + len > text.size()) {
    return {};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      return {};
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Indexed by sequence length, this holds the smallest code point that needs that many bytes. C0
  // AF decodes to 0x2F, below the 0x80 minimum for two bytes, so it is refused as overlong.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {};
  }
  return {len, static_cast<char32_t>(cp)};
}

struct Range {
  char32_t first;
  char32_t last;
};

// East Asian Wide and Fullwidth blocks (Unicode's EastAsianWidth W and F, grouped).
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
    {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

constexpr Range kZero[] = {
    {0x0300, 0x036F}, {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
};

bool in(const auto& ranges, char32_t cp) {
  for (const Range& r : ranges) {
    if (cp >= r.first && cp <= r.last) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    if (d.length == 0) {
      return false;
    }
    i += d.length;
  }
  return true;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    if (d.length == 0) {
      ++width;
      ++i;
      continue;
    }
    i += d.length;
    width += in(kZero, d.code_point) ? 0 : in(kWide, d.code_point) ? 2 : 1;
  }
  return width;
}

// `at` must be less than the text's size, since the lead byte is read unchecked.
std::pair<char32_t, std::size_t> next_char(std::string_view text, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  const std::size_t len = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : b0 >= 0xc0 ? 2 : 0;
  if (len == 0 || at + len > text.size()) {
    return {0xfffd, 1};
  }
  // The shift leaves just the lead byte's payload bits: 0x1f for length 2, 0x0f for 3 and 0x07 for
  // 4.
  char32_t cp = b0 & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[at + k]);
    if ((b & 0xc0) != 0x80) {
      return {0xfffd, 1};
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  return {cp, len};
}

}  // namespace parlox::args
