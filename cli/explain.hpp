// Node refusals as the person reads them: a fixed Chinese sentence for every code the program
// knows, with the retry delay and the code in full-width parentheses; and `plain`, which flattens
// text written by others before it reaches the terminal.
#pragma once

#include <string>
#include <string_view>

#include "client/state/error.hpp"
#include "proto/brand.hpp"

namespace parlox::owner {

// The user text of `error`: for a node refusal with a known code, the fixed text for the
// current brand + "（N 秒后可以重试）" when a delay was given + "（code）"; for an unknown code,
// plain(code) + "：" + plain(message) + the retry part; for any other error its display text.
[[nodiscard]] std::string explain(parlox_client::error::Error error);
[[nodiscard]] std::string explain(parlox_client::error::Error error,
                                  const parlox_proto::brand::Brand& brand);

// A node's or a peer's `text` made safe for the terminal: terminal_text::flatten (controls and
// bidirectional overrides turned into blanks, white space runs made one blank, trimmed).
[[nodiscard]] std::string plain(std::string_view text);

}  // namespace parlox::owner
