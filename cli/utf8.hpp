// UTF-8 checks for command-line values and the display width of text in a terminal, so that
// help columns line up when they hold CJK text (two columns a character).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace parlox::args {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
[[nodiscard]] bool valid_utf8(std::string_view text);

// Terminal columns `text` takes: two for East Asian wide and full-width characters, zero for
// combining marks, one otherwise. An invalid byte counts one column.
[[nodiscard]] std::size_t display_width(std::string_view text);

// The character that starts at byte `at` of `text` and its length in bytes; a byte that does
// not start a well-formed sequence is U+FFFD of length one.
[[nodiscard]] std::pair<char32_t, std::size_t> next_char(std::string_view text, std::size_t at);

}  // namespace parlox::args
