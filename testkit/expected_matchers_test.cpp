#include "testkit/expected_matchers.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <string>

namespace {

using parlox_testkit::HasError;
using parlox_testkit::IsOk;
using parlox_testkit::IsOkAndHolds;
using ::testing::Eq;
using ::testing::Gt;
using ::testing::Not;

TEST(ExpectedMatchers, TakeInnerMatchersAndRejectTheOtherSide) {
  std::expected<int, std::string> value = 3;
  std::expected<int, std::string> error = std::unexpected("x");
  EXPECT_THAT(value, IsOk());
  EXPECT_THAT(value, IsOkAndHolds(Gt(2)));
  EXPECT_THAT(value, Not(IsOkAndHolds(Eq(4))));
  EXPECT_THAT(value, Not(HasError(Eq("x"))));
  EXPECT_THAT(error, Not(IsOk()));
  EXPECT_THAT(error, HasError(Eq("x")));
  EXPECT_THAT(error, Not(IsOkAndHolds(Eq(3))));
}

}  // namespace
