/*
 * Turns the loosely typed arguments of a tool call into checked text: `required` builds on
 * `optional` and only adds the error for absent text, while `level_number` makes grant levels
 * comparable as numbers.
 */
#include "client/tools/arguments.hpp"

#include <fmt/format.h>

namespace parlox_client::tools {

std::expected<std::optional<std::string_view>, ToolError> optional(
    const parlox_proto::json::Value& arguments, std::string_view key) {
  const parlox_proto::json::Value* value = arguments.get(key);
  if (value == nullptr || value->is_null()) {
    return std::nullopt;
  }
  const std::string* text = value->if_string();
  if (text == nullptr || text->empty()) {
    return std::unexpected(
        ToolError("invalid_arguments", fmt::format("{} must be a non-empty string", key)));
  }
  return std::string_view(*text);
}

std::expected<std::string_view, ToolError> required(const parlox_proto::json::Value& arguments,
                                                    std::string_view key) {
  auto text = optional(arguments, key);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  // Two layers are unwrapped: the test above catches a value of the wrong kind, this one a value
  // that is absent.
  if (!*text) {
    return std::unexpected(ToolError("invalid_arguments", fmt::format("{} is required", key)));
  }
  return **text;
}

std::uint8_t level_number(std::string_view level) {
  // The size is tested first, so an empty text is never indexed.
  if (level.size() != 2 || level[0] != 'L' || level[1] < '1' || level[1] > '4') {
    return 0;
  }
  return static_cast<std::uint8_t>(level[1] - '0');
}

}  // namespace parlox_client::tools
