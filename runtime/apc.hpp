// The registration challenge as a runtime sees it: the quiz prompt rendered from the node's
// challenge (a document and questions about it), and the answer object read back out of
// whatever the runtime replied. Both are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "proto/json.hpp"

namespace parlox_runtime::apc {

// The prompt for `challenge`: the lead-in, the document, one "- {id}：{ask}" line per question,
// the answer instructions and, when the challenge has "answer_schema" (null included), the
// schema line with the value as compact JSON. Absent when "document" is not a string,
// "questions" not an array, or a question's "id" or "ask" not a string.
[[nodiscard]] std::optional<std::string> prompt(const parlox_proto::json::Value& challenge);

// The answer object in `reply`: the whole trimmed text when it is one JSON object, else the
// first "{" from which one JSON value reads as an object (what follows it ignored). Absent
// when there is none.
[[nodiscard]] std::optional<parlox_proto::json::Value> parse_answer(std::string_view reply);

}  // namespace parlox_runtime::apc
