/*
 * Tests Reader, as_integer and the path helpers, mostly on one shared JSON object with members of
 * several types. One table runs the failing reads and compares both path and kind; further tests
 * cover successful reads, absent optional keys and values that are not objects. The numeric edge
 * cases call as_integer directly, since extreme doubles are easier to pass in there than through a
 * key.
 */
#include "proto/validate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/expected_matchers.hpp"

namespace parlox_proto::validate {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Invalid and outside the unnamed one below. Failures then print the path and kind.
void PrintTo(const Invalid& e, std::ostream* os) { *os << e.display(); }

namespace {

using json::Array;
using json::Object;
using json::Value;
using parlox_testkit::HasError;
using parlox_testkit::IsOk;
using parlox_testkit::IsOkAndHolds;

// The numbers are chosen around the range 0 to 7 used below: 7 sits on the upper bound, 8 and -1
// lie just outside, and 6.5 is inside but has a fraction. The tests share this object, so changing
// a member can affect several of them.
const Value kBody(Object{
    {"title", "hi"},
    {"flag", false},
    {"none", nullptr},
    {"count", 7.0},
    {"half", 6.5},
    {"big", 8},
    {"neg", -1},
    {"parts", Array{1, 2}},
    {"limits", Object{{"max", 3}}},
});

// Every operation on a present key of the wrong type, a null key and an absent key.
TEST(Reader, TypedReadsReportPathAndKind) {
  const Reader r("body", kBody);
  struct Case {
    const char* name;
    std::expected<void, Invalid> result;
    Invalid expected;
  };
  // Discards the success value and keeps the error, so reads with different result types fit in
  // one table. forbid already returns this type and is stored as it is.
  auto drop = [](const auto& e) -> std::expected<void, Invalid> {
    if (!e) {
      return std::unexpected(e.error());
    }
    return {};
  };
  const Case cases[] = {
      {"required absent", drop(r.required("x")), {"body.x", Kind::kMissing}},
      {"string absent", drop(r.string("x")), {"body.x", Kind::kMissing}},
      {"string of number", drop(r.string("count")), {"body.count", Kind::kInvalid}},
      {"string of null", drop(r.string("none")), {"body.none", Kind::kInvalid}},
      {"boolean absent", drop(r.boolean("x")), {"body.x", Kind::kMissing}},
      {"boolean of string", drop(r.boolean("title")), {"body.title", Kind::kInvalid}},
      {"integer absent", drop(r.integer("x", 0, 7)), {"body.x", Kind::kMissing}},
      {"integer above max", drop(r.integer("big", 0, 7)), {"body.big", Kind::kInvalid}},
      {"integer below min", drop(r.integer("neg", 0, 7)), {"body.neg", Kind::kInvalid}},
      {"integer with fraction", drop(r.integer("half", 0, 7)), {"body.half", Kind::kInvalid}},
      {"integer of null", drop(r.integer("none", 0, 7)), {"body.none", Kind::kInvalid}},
      {"array absent", drop(r.array("x")), {"body.x", Kind::kMissing}},
      {"array of object", drop(r.array("limits")), {"body.limits", Kind::kInvalid}},
      {"opt_string of null", drop(r.opt_string("none")), {"body.none", Kind::kInvalid}},
      {"opt_integer of fraction", drop(r.opt_integer("half", 0, 7)), {"body.half", Kind::kInvalid}},
      {"opt_object of array", drop(r.opt_object("parts")), {"body.parts", Kind::kInvalid}},
      {"opt_object of null", drop(r.opt_object("none")), {"body.none", Kind::kInvalid}},
      {"opt_array of string", drop(r.opt_array("title")), {"body.title", Kind::kInvalid}},
      {"forbid null", r.forbid("none"), {"body.none", Kind::kNotAllowed}},
      {"forbid false", r.forbid("flag"), {"body.flag", Kind::kNotAllowed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.result, HasError(c.expected));
  }
}

TEST(Reader, ReadsPresentValues) {
  const Reader r("body", kBody);
  EXPECT_THAT(r.string("title"), IsOkAndHolds(std::string_view("hi")));
  EXPECT_THAT(r.boolean("flag"), IsOkAndHolds(false));
  EXPECT_THAT(r.integer("count", 0, 7), IsOkAndHolds(std::int64_t{7}));
  // Equal bounds allow a single value, which shows that both ends are inclusive.
  EXPECT_THAT(r.opt_integer("count", 7, 7), IsOkAndHolds(std::optional<std::int64_t>(7)));
  // Compares addresses: required must return the member inside kBody, not a copy, and must treat
  // null as present.
  EXPECT_THAT(r.required("none"), IsOkAndHolds(kBody.get("none")));
  const auto parts = r.array("parts");
  ASSERT_THAT(parts, IsOk());
  EXPECT_EQ(parts->size(), 2u);
  const auto limits = r.opt_object("limits");
  ASSERT_THAT(limits, IsOk());
  // An absent key would also pass the IsOk check above, so the pointer is tested before it is
  // dereferenced below.
  ASSERT_NE(*limits, nullptr);
  // A nested reader takes its prefix from field(), which is how the path grows to body.limits.x.
  EXPECT_THAT(Reader(r.field("limits"), **limits).integer("x", 0, 1),
              HasError(Invalid{"body.limits.x", Kind::kMissing}));
  EXPECT_THAT(r.forbid("x"), IsOk());
}

TEST(Reader, OptionalReadsOfAbsentKeysGiveNothing) {
  const Reader r("", kBody);
  EXPECT_THAT(r.opt_string("x"), IsOkAndHolds(std::optional<std::string_view>()));
  EXPECT_THAT(r.opt_integer("x", 0, 1), IsOkAndHolds(std::optional<std::int64_t>()));
  // The cast gives the null a pointer type that can be compared with the result.
  EXPECT_THAT(r.opt_object("x"), IsOkAndHolds(static_cast<const Value*>(nullptr)));
  // std::span has no equality operator, so this result is unpacked by hand instead of being
  // matched as a whole.
  const auto a = r.opt_array("x");
  ASSERT_THAT(a, IsOk());
  EXPECT_FALSE(a->has_value());
}

TEST(Reader, NonObjectHasOnlyAbsentKeys) {
  // The array holds an object that does have a title, and the string is itself "title"; neither
  // may count as having the key. The values in the braces live until the loop ends, so the reader
  // can view them.
  for (const Value& v : {Value(Array{Object{{"title", "x"}}}), Value("title"), Value(nullptr)}) {
    const Reader r("", v);
    EXPECT_THAT(r.string("title"), HasError(Invalid{"title", Kind::kMissing}));
    // forbid succeeds on something that is not an object, so it cannot stand in for a type check.
    EXPECT_THAT(r.forbid("title"), IsOk());
  }
}

TEST(Reader, IntegerBoundsAndFraction) {
  struct Case {
    const char* name;
    Value value;
    std::optional<std::int64_t> expected;
  };
  // 7 and 7.0 must read alike, since only the numeric value counts and not how it was written.
  const Case cases[] = {
      {"upper bound", 7, 7},         {"upper bound written 7.0", 7.0, 7},
      {"lower bound", 0, 0},         {"above", 8, std::nullopt},
      {"below", -1, std::nullopt},   {"fraction", 6.5, std::nullopt},
      {"string", "3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(as_integer(c.value, 0, 7), c.expected);
  }
  // A built value beyond every int64 must not be converted, even under the widest bounds.
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  // As a double, hi rounds up to 2^63, so this value passes the range test and only the later
  // check before the cast refuses it. The lower end is different: -2^63 is exact as a double and
  // fits, so it reads as lo.
  EXPECT_EQ(as_integer(Value(9223372036854775808.0), lo, hi), std::nullopt);
  EXPECT_EQ(as_integer(Value(-9223372036854775808.0), lo, hi), lo);
  EXPECT_EQ(as_integer(Value(std::nan("")), lo, hi), std::nullopt);
}

TEST(Invalid, DisplayAndPaths) {
  const Reader top("", kBody);
  const Reader body("body", kBody);
  EXPECT_EQ(top.field("v"), "v");
  // The title is present and is a proper string; invalid() only builds the error and does not look
  // at the value.
  EXPECT_EQ(body.invalid("title").display(), "body.title: invalid");
  EXPECT_EQ(Invalid(body.field("title"), Kind::kMissing).display(), "body.title: missing");
  EXPECT_EQ(Invalid(index_path(body.field("parts"), 12), Kind::kInvalid).display(),
            "body.parts[12]: invalid");
  // The path comes from the prefix and key alone, so it does not matter that kBody has no member
  // named mime.
  EXPECT_EQ(Reader(index_path("body.parts", 3), kBody).field("mime"), "body.parts[3].mime");
  // error() may be called directly because flag is present, which makes forbid fail.
  EXPECT_EQ(body.forbid("flag").error().display(), "body.flag: not_allowed");
}

}  // namespace
}  // namespace parlox_proto::validate
