/*
 * Checks token counts at their limits: which JSON values parse accepts and which error wins, exact
 * prices and their rounding up to whole microcredits, and the text forms that from_json reads
 * back. Prices come from one small policy and from one with every price at 10^12, which takes the
 * products far beyond 64 bits.
 */
#include "client/market/metering.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testkit/expected_matchers.hpp"

namespace parlox_client::metering {
namespace {

using nlohmann::json;
using parlox_testkit::HasError;
using parlox_testkit::IsOk;
using parlox_testkit::IsOkAndHolds;
using testing::Eq;
using testing::Property;

constexpr std::uint64_t k2p53 = kMaxJsonInteger;

// The second to fourth values are the prices per million tokens for input, cached input and
// output.
config::UsageValidation valid_policy() {
  return config::UsageValidation{1'000, 1'250'000, 125'000, 10'000'000, 60};
}

TEST(Counts, ParseAcceptsOnlyIntegersUpTo2p53) {
  const json ok = 10;
  struct Case {
    const char* name;
    json input, cached, output;
    const char* error;  // nullptr: accepted
  };
  // The last row holds two faults, a cached count above input and a string as output, and fixes
  // that the bad value is the one reported.
  const Case cases[] = {
      {"2^53 everywhere", k2p53, k2p53, k2p53, nullptr},
      {"input 10 cached 10", 10, 10, 0, nullptr},
      {"one above 2^53", k2p53 + 1, 0, 0, "missing or invalid token count"},
      {"float 5.0", 10, 5.0, 0, "missing or invalid token count"},
      {"null output", 10, 0, nullptr, "missing or invalid token count"},
      {"negative", -1, 0, 0, "missing or invalid token count"},
      {"string", "10", 0, 0, "missing or invalid token count"},
      {"cached above input", 10, 11, 0, "cached input exceeds inclusive input"},
      {"first failure wins over cached", 10, 11, "x", "missing or invalid token count"},
  };
  for (const auto& c : cases) {
    // Names the table row in a failure message, which would otherwise show only the shared line.
    SCOPED_TRACE(c.name);
    auto r = Counts::parse(c.input, c.cached, c.output);
    if (c.error == nullptr) {
      EXPECT_THAT(r, IsOk());
    } else {
      EXPECT_THAT(r, HasError(Property(&error::Error::display, c.error)));
    }
  }
}

TEST(Counts, NumeratorPricesAndRoundsUp) {
  const config::UsageValidation p = valid_policy();
  // 1,000 x 1,250,000 + 10 x 10,000,000 = 1,350,000,000, which divides evenly into 1,350
  // microcredits.
  EXPECT_TRUE(Counts({1'000, 0, 10}).numerator(p) == 1'350'000'000);
  EXPECT_TRUE(microcredits(Counts({1'000, 0, 10}).numerator(p)) == 1'350);
  // One cached token is part of the input, so the uncached share is 0 and only the cached price
  // counts: 125,000 millionths, rounded up to 1 microcredit.
  EXPECT_TRUE(Counts({1, 1, 0}).numerator(p) == 125'000);
  EXPECT_TRUE(microcredits(Counts({1, 1, 0}).numerator(p)) == 1);
  EXPECT_TRUE(microcredits(0) == 0);

  const std::uint64_t top = 1'000'000'000'000;
  const config::UsageValidation max{0, top, top, top, 60};
  // With equal prices the split between cached and uncached input makes no difference, so both
  // cases below cost 2 x 2^53 tokens at 10^12 each.
  const U128 expected = U128{2} * k2p53 * top;
  EXPECT_TRUE(Counts({k2p53, k2p53, k2p53}).numerator(max) == expected);
  EXPECT_TRUE(Counts({k2p53, 0, k2p53}).numerator(max) == expected);
}

TEST(Counts, JsonFormsRoundTrip) {
  const Counts c{7, 3, 2};
  EXPECT_EQ(c.to_json(), R"({"input":7,"cached_input":3,"output":2})");
  EXPECT_THAT(Counts::from_json(c.to_json()), IsOkAndHolds(Eq(c)));
  // Members are found by name, so their order is free and the unknown "x" is skipped.
  EXPECT_THAT(Counts::from_json(R"({"output":2,"x":true,"cached_input":3,"input":7})"),
              IsOkAndHolds(Eq(c)));
  EXPECT_THAT(Counts::from_json("[7,3,2]"), IsOkAndHolds(Eq(c)));
  EXPECT_THAT(Counts::from_json(R"({"input":7,"output":2})"),
              HasError(Property(&error::Error::display, "missing field `cached_input`")));
  EXPECT_THAT(Counts::from_json("[7,3]"), testing::Not(IsOk()));
  // A number in quotes is refused, not converted.
  EXPECT_THAT(Counts::from_json(R"({"input":7,"cached_input":"3","output":2})"),
              testing::Not(IsOk()));
}

}  // namespace
}  // namespace parlox_client::metering
