/*
 * Table-driven checks of column counting and UTF-8 validation, including malformed input and the
 * empty string.
 */
#include "cli/utf8.hpp"

#include <gtest/gtest.h>

namespace parlox::args {
namespace {

TEST(Utf8, WidthCountsWideCharactersTwice) {
  struct Case {
    const char* name;
    std::string_view text;
    std::size_t width;
  };
  // The CJK row adds up as 12 columns for the option and space, 2 for the brackets and 4 for two
  // wide characters, 18 in all.
  const Case cases[] = {
      {"ascii", "--name <NAME>", 13},
      {"CJK value name", "--take-over <地址>", 18},
      {"full-width punctuation", "（，。）", 8},
      {"hangul and kana", "한カ", 4},
      {"combining mark", "e\xcc\x81", 1},
      {"invalid byte", "a\xff", 2},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_width(c.text), c.width);
  }
}

TEST(Utf8, Validity) {
  struct Case {
    const char* name;
    std::string_view text;
    bool valid;
  };
  // ED A0 80 decodes to 0xD800 and F4 90 80 80 to 0x110000, so both pass the bit-pattern checks
  // and fail on value alone.
  const Case cases[] = {
      {"ascii", "abc", true},
      {"CJK", "地址", true},
      {"four bytes", "\xf0\x9f\x98\x80", true},
      {"empty", "", true},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xc0\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"truncated", "\xe5\x9c", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_utf8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace parlox::args
