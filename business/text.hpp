// The checks and the clean-up applied to what an Agent's runtime writes for a discovery turn:
// trimming by Unicode white space, the fact lines of a self-introduction, the send and note
// checks, and `render`, which drops an opening clause where the speaker presents itself as
// somebody's agent. Characters are Unicode scalar values of UTF-8 text; a byte that is not
// part of a valid sequence counts as one character.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vemo_business {

// `text` without Unicode white space at either end.
std::string_view trim(std::string_view text);

// The non-empty trimmed lines of `text`, split at line feeds (a carriage return before a line
// feed belongs to the break), in order.
std::vector<std::string> facts(std::string_view text);

// Whether the trimmed text may be sent: 1 to 2,000 characters, not opening with "[" or "{",
// no run of three backquotes, no control character other than tab and line feed.
bool validate_text(std::string_view text);
// The same checks with at most 400 characters, for a memo about the stranger.
bool validate_note(std::string_view note);

// The text that is sent for a draft: trimmed, without an opening self-reference clause (the
// greeting before it dropped too). Fails with "invalid_text" when the result may not be sent.
std::expected<std::string, std::string> render(std::string_view text);

}  // namespace vemo_business
