// The one way text that a node or a peer chose reaches a terminal: flattened to a single line
// that can neither steer the terminal (escape sequences, window titles, clearing the screen) nor
// reorder what is shown around it (bidirectional overrides).
#pragma once

#include <string>
#include <string_view>

namespace parlox_client::terminal_text {

// `text` as one line: invalid UTF-8 as U+FFFD; C0 and C1 controls (ESC included, so no escape
// sequence survives) and the bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E,
// U+2066 to U+2069) turned into blanks; every run of Unicode white space made one blank; nothing
// at either end. Text without any of these comes back unchanged.
[[nodiscard]] std::string flatten(std::string_view text);

// Whether `c` steers the terminal or the direction of the text around it: a C0 or C1 control
// or one of the bidirectional controls above. Views that keep a text's own layout use it to
// blank everything else that steers.
[[nodiscard]] bool steers(char32_t c);

}  // namespace parlox_client::terminal_text
