// The credential-leak scan: spots private-key armour and well-known vendor token forms in a
// text, so that nothing the client sends or hands to a model carries a credential. Only a
// label naming the kind is returned, never the matched text.
#pragma once

#include <optional>
#include <string_view>

namespace parlox_client::leaks {

// True for A-Z, a-z, 0-9, '_' and '-'.
bool token_char(unsigned char c);

// The label of the first kind of credential found in `text` ("private key", "Anthropic API
// key", "OpenAI API key", "API key", "AWS access key", "Aliyun access key", "GitHub token",
// "Slack token"), or nothing. Kinds are checked in that order, each over the whole text. A
// token counts only when its prefix starts the text or follows a byte that is not an ASCII
// letter or digit, and is followed by a long enough run of its character class. Allocates
// nothing; linear in the text for each kind.
std::optional<std::string_view> find(std::string_view text);

}  // namespace parlox_client::leaks
