/*
 * Checks the argument readers against tables of small JSON inputs. Each input goes through both
 * `optional` and `required`, because the two must agree on text and on malformed values and differ
 * only when there is no text. The level table mixes the four valid names with near misses.
 */
#include "client/tools/arguments.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testkit/expected_matchers.hpp"

namespace parlox_client::tools {
namespace {

using parlox_proto::json::Value;
using parlox_testkit::HasError;
using parlox_testkit::IsOkAndHolds;

TEST(ToolArguments, OptionalAndRequired) {
  const auto args = [](std::string raw) { return *parlox_proto::json::parse(raw); };
  const ToolError must("invalid_arguments", "to must be a non-empty string");
  const ToolError is_required("invalid_arguments", "to is required");
  struct Case {
    const char* name;
    // The case owns the parsed value, and the texts returned point into it, so they stay valid for
    // the whole loop.
    Value arguments;
    std::optional<std::string_view> optional_text;  // when `optional` gives a value
    std::optional<ToolError> error;                 // the error of `optional`, if any
    ToolError required_error = ToolError("", "");   // used when there is no text
  };
  const Case cases[] = {
      {"text", args(R"({"to":"bob"})"), "bob", std::nullopt},
      {"missing", args(R"({"other":"x"})"), std::nullopt, std::nullopt, is_required},
      {"null", args(R"({"to":null})"), std::nullopt, std::nullopt, is_required},
      {"empty string", args(R"({"to":""})"), std::nullopt, must},
      {"number", args(R"({"to":5})"), std::nullopt, must},
      {"object", args(R"({"to":{}})"), std::nullopt, must},
      {"arguments an array", args(R"(["to"])"), std::nullopt, std::nullopt, is_required},
      {"arguments a string", args(R"("to")"), std::nullopt, std::nullopt, is_required},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opt = optional(c.arguments, "to");
    auto req = required(c.arguments, "to");
    // A bad value gives the same error from both readers. Only the last branch, with neither error
    // nor text, separates them: `optional` succeeds with nothing and `required` refuses.
    if (c.error) {
      EXPECT_THAT(opt, HasError(*c.error));
      EXPECT_THAT(req, HasError(*c.error));
    } else if (c.optional_text) {
      EXPECT_THAT(opt, IsOkAndHolds(c.optional_text));
      EXPECT_THAT(req, IsOkAndHolds(*c.optional_text));
    } else {
      EXPECT_THAT(opt, IsOkAndHolds(std::optional<std::string_view>()));
      EXPECT_THAT(req, HasError(c.required_error));
    }
  }
}

TEST(ToolArguments, LevelNumber) {
  struct Case {
    const char* text;
    std::uint8_t want;
  };
  // The misses cover a lower-case letter, a padded digit, the numbers on both sides of the range,
  // and texts too short or too long, such as "L3" with a trailing space.
  const Case cases[] = {{"L1", 1}, {"L2", 2}, {"L3", 3}, {"L4", 4}, {"l3", 0}, {"L03", 0},
                        {"L0", 0}, {"L5", 0}, {"", 0},   {"L", 0},  {"L3 ", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(level_number(c.text), c.want);
  }
}

}  // namespace
}  // namespace parlox_client::tools
