// Readers for the arguments of an agent tool call (one JSON value, normally an object) and the
// grant-level number every handler compares levels with. The texts returned borrow from the
// arguments, which must outlive them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "client/tools/tool_error.hpp"
#include "proto/json.hpp"

namespace parlox_client::tools {

// Arguments that are not an object, a missing key or null: no text. A non-empty string: that
// string. Anything else (the empty string included): "invalid_arguments" with
// "{key} must be a non-empty string".
[[nodiscard]] std::expected<std::optional<std::string_view>, ToolError> optional(
    const parlox_proto::json::Value& arguments, std::string_view key);

// As `optional`, and "invalid_arguments" with "{key} is required" when there is no text.
[[nodiscard]] std::expected<std::string_view, ToolError> required(
    const parlox_proto::json::Value& arguments, std::string_view key);

// 1 to 4 for exactly "L1" to "L4"; 0 for every other text ("l3", "L03", "L0", "L5", "").
std::uint8_t level_number(std::string_view level);

}  // namespace parlox_client::tools
