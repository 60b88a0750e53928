// GoogleTest matchers for std::expected results:
//   EXPECT_THAT(parse("1"), IsOk());
//   EXPECT_THAT(parse("1"), IsOkAndHolds(Eq(1)));
//   EXPECT_THAT(parse("x"), HasError(Field(&Error::code, Code::kInvalid)));
#pragma once

#include <gmock/gmock.h>

#include <expected>
#include <ostream>

namespace parlox_testkit {

MATCHER(IsOk, "is a value") {
  if (!arg.has_value()) {
    *result_listener << "holds an error";
    return false;
  }
  return true;
}

MATCHER_P(IsOkAndHolds, inner, "is a value that matches") {
  if (!arg.has_value()) {
    *result_listener << "holds an error";
    return false;
  }
  return testing::ExplainMatchResult(inner, *arg, result_listener);
}

MATCHER_P(HasError, inner, "is an error that matches") {
  if (arg.has_value()) {
    *result_listener << "holds a value";
    return false;
  }
  return testing::ExplainMatchResult(inner, arg.error(), result_listener);
}

}  // namespace parlox_testkit
