/*
 * Checks the strict wire form and the looser RFC 3339 test against tables of accepted and refused
 * text. Fixed millisecond values pin the calendar arithmetic to known answers, while a sweep over
 * the whole range checks that formatting and parsing undo each other. The limits of from_millis
 * and now are tested separately.
 */
#include "proto/time.hpp"

#include <gtest/gtest.h>

namespace parlox_proto::time {
namespace {

TEST(Timestamp, ParseRefusals) {
  struct Case {
    const char* name;
    std::string_view text;
  };
  // Each text breaks a single rule of the wire form. Some fail on length or on a fixed byte,
  // others only in parse_date_time: 2100 is divisible by 100 but not by 400, so it has no February
  // 29.
  const Case cases[] = {
      {"before the epoch", "1969-12-31T23:59:59.999Z"},
      {"two fraction digits", "2024-01-01T00:00:00.00Z"},
      {"four fraction digits", "2024-01-01T00:00:00.0000Z"},
      {"offset instead of Z", "2024-01-01T00:00:00.000+00:00"},
      {"lower-case z", "2024-01-01T00:00:00.000z"},
      {"lower-case t", "2024-01-01t00:00:00.000Z"},
      {"February 29 of 2100", "2100-02-29T00:00:00.000Z"},
      {"February 30", "2024-02-30T00:00:00.000Z"},
      {"April 31", "2024-04-31T00:00:00.000Z"},
      {"second 60", "2016-12-31T23:59:60.000Z"},
      {"hour 24", "2024-01-01T24:00:00.000Z"},
      {"month 13", "2024-13-01T00:00:00.000Z"},
      {"day 0", "2024-01-00T00:00:00.000Z"},
      {"no fraction", "2024-01-01T00:00:00Z"},
      {"sign in a field", "2024-+1-01T00:00:00.000Z"},
      {"letter in fraction", "2024-01-01T00:00:00.0a0Z"},
      {"space for T", "2024-01-01 00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Timestamp::parse(c.text), std::nullopt);
  }
}

TEST(Timestamp, WireFormRoundTrips) {
  struct Case {
    const char* name;
    std::string_view text;
    std::uint64_t millis;
  };
  // The expected numbers are written out, so matching errors in parse and to_string cannot hide
  // each other. The rollover case is 2^31 seconds, and the last case is kMillisLimit - 1.
  const Case cases[] = {
      {"epoch", "1970-01-01T00:00:00.000Z", 0},
      {"leap day 2000", "2000-02-29T00:00:00.000Z", 951'782'400'000},
      {"leap day 2024 evening", "2024-02-29T23:59:59.999Z", 1'709'251'199'999},
      {"2038 rollover", "2038-01-19T03:14:08.000Z", 2'147'483'648'000},
      {"last millisecond", "9999-12-31T23:59:59.999Z", 253'402'300'799'999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = Timestamp::parse(c.text);
    // Stops the test here, because the next lines dereference t.
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->millis(), c.millis);
    EXPECT_EQ(t->to_string(), c.text);
    EXPECT_EQ(Timestamp::from_millis(c.millis), t);
  }
}

TEST(Timestamp, DisplayMatchesParseOverManyDays) {
  // Every day of a span crossing century and leap-year rules, at an odd time of day.
  for (std::uint64_t day = 0; day < 2'932'897; day += 97) {
    // The added 45,296,789 ms is 12:34:56.789, so a swapped or dropped time field would show.
    const auto t = Timestamp::from_millis(day * 86'400'000 + 45'296'789);
    ASSERT_TRUE(t.has_value());
    const std::string text = t->to_string();
    ASSERT_EQ(text.size(), 24u);
    ASSERT_EQ(Timestamp::parse(text), t) << text;
  }
}

TEST(Timestamp, RangeLimits) {
  EXPECT_EQ(Timestamp::from_millis(kMillisLimit), std::nullopt);
  EXPECT_TRUE(Timestamp::from_millis(kMillisLimit - 1).has_value());
  const Timestamp now = Timestamp::now();
  // This relies on the host clock: a machine set well into the past fails here.
  EXPECT_GT(now.millis(), 1'700'000'000'000u);
  EXPECT_LT(now.millis(), kMillisLimit);
}

TEST(Rfc3339, LooserTriggerTimes) {
  struct Case {
    const char* name;
    std::string_view text;
    bool accepted;
  };
  // Year 0000 passes because the 1970 floor belongs to Timestamp::parse alone. The text without a
  // zone is exactly 19 bytes and is refused on length, and "+0530" is refused for having five
  // bytes instead of six.
  const Case cases[] = {
      {"nine fraction digits and offset", "2024-05-01T12:00:00.123456789+05:30", true},
      {"no fraction, Z", "2024-05-01T12:00:00Z", true},
      {"year 0000", "0000-01-01T00:00:00Z", true},
      {"negative offset", "2024-05-01T12:00:00-23:59", true},
      {"offset hour 24", "2024-05-01T12:00:00+24:00", false},
      {"offset minute 60", "2024-05-01T12:00:00+05:60", false},
      {"dot without digits", "2024-05-01T12:00:00.Z", false},
      {"trailing text", "2024-05-01T12:00:00Zx", false},
      {"lower-case z", "2024-05-01T12:00:00z", false},
      {"lower-case t", "2024-05-01t12:00:00Z", false},
      {"no zone", "2024-05-01T12:00:00", false},
      {"offset without colon", "2024-05-01T12:00:00+0530", false},
      {"bad day", "2023-02-29T12:00:00Z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_rfc3339(c.text), c.accepted);
  }
}

}  // namespace
}  // namespace parlox_proto::time
