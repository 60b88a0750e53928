/*
 * Checks the limits of UsageValidation and its two JSON forms. Each limit case takes a fresh valid
 * record, changes at most one field and validates it, so a failure points at that field.
 */
#include "client/state/config_metering.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testkit/expected_matchers.hpp"

namespace parlox_client::config {
namespace {

using nlohmann::json;
using parlox_testkit::HasError;
using parlox_testkit::IsOk;
using testing::Property;

// Written out apart from `kMaxJsonInteger`, so changing that constant makes the budget cases fail.
constexpr std::uint64_t kTwoTo53 = std::uint64_t{1} << 53;

// The values are matched by position: budget, input, cached and output price, then silence.
// Reordering the struct's fields would shift them without a compile error.
UsageValidation valid_policy() {
  return UsageValidation{1'000, 1'250'000, 125'000, 10'000'000, 60};
}

TEST(UsageValidation, ValidityRuleAtEachLimit) {
  // `change` is a plain function pointer, so the lambdas in the table cannot capture anything.
  struct Case {
    const char* name;
    void (*change)(UsageValidation&);
    bool valid;
  };
  // Limits are tested on both sides, such as silence 3600 and 3601. The last case sets the cached
  // price to 9,000,000 against an input price of 1,250,000 and still passes, which a
  // ModelCallBudget would refuse.
  const Case cases[] = {
      {"as configured", [](UsageValidation&) {}, true},
      {"budget 0", [](UsageValidation& p) { p.budget_microcredits = 0; }, true},
      {"budget 2^53", [](UsageValidation& p) { p.budget_microcredits = kTwoTo53; }, true},
      {"budget 2^53+1", [](UsageValidation& p) { p.budget_microcredits = kTwoTo53 + 1; }, false},
      {"silence 0", [](UsageValidation& p) { p.max_usage_silence_s = 0; }, false},
      {"silence 1", [](UsageValidation& p) { p.max_usage_silence_s = 1; }, true},
      {"silence 3600", [](UsageValidation& p) { p.max_usage_silence_s = 3600; }, true},
      {"silence 3601", [](UsageValidation& p) { p.max_usage_silence_s = 3601; }, false},
      {"input price 0", [](UsageValidation& p) { p.input_microcredits_per_million = 0; }, false},
      {"cached price 0", [](UsageValidation& p) { p.cached_input_microcredits_per_million = 0; },
       false},
      {"output price 10^12",
       [](UsageValidation& p) { p.output_microcredits_per_million = 1'000'000'000'000; }, true},
      {"output price 10^12+1",
       [](UsageValidation& p) { p.output_microcredits_per_million = 1'000'000'000'001; }, false},
      {"cached above input",
       [](UsageValidation& p) { p.cached_input_microcredits_per_million = 9'000'000; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsageValidation p = valid_policy();
    c.change(p);
    if (c.valid) {
      EXPECT_THAT(p.validate(), IsOk());
    } else {
      EXPECT_THAT(p.validate(), HasError(Property(&error::Error::display,
                                                  "invalid validation budget, rate or silence "
                                                  "timeout")));
    }
  }
}

TEST(UsageValidation, JsonInDeclarationOrder) {
  // Comparing the exact text fixes the member order and the absence of spaces.
  EXPECT_EQ(valid_policy().to_json(),
            R"({"budget_microcredits":1000,"input_microcredits_per_million":1250000,)"
            R"("cached_input_microcredits_per_million":125000,)"
            R"("output_microcredits_per_million":10000000,"max_usage_silence_s":60})");
  // Parsing drops the order, so this compares only the members and values of the two forms.
  EXPECT_EQ(json::parse(valid_policy().to_json()), valid_policy().json_value());
}

}  // namespace
}  // namespace parlox_client::config
