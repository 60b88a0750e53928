/*
 * Runs the duration reader and the path expansion over literal inputs and compares the results.
 * The duration table holds accepted texts with their seconds, and refused ones with no value.
 */
#include "client/state/config_duration.hpp"

#include <gtest/gtest.h>

namespace parlox_client::config {
namespace {

TEST(ConfigDuration, Grammar) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> seconds;
  };
  // The large rows sit on the 64-bit limit: 213503982334601 days are 18446744073709526400 seconds,
  // 25215 short of the largest value, so one more day of 86400 no longer fits.
  const Case cases[] = {
      {"90s", 90},
      {"+2h", 7'200},
      {"30d", 2'592'000},
      {"0m", 0},
      {"0s", 0},
      {"007m", 420},
      {"18446744073709551615s", 18'446'744'073'709'551'615u},
      {"18446744073709551616s", std::nullopt},
      {"213503982334601d", 213'503'982'334'601u * 86'400},
      {"213503982334602d", std::nullopt},
      {"-5s", std::nullopt},
      {"90", std::nullopt},
      {"90S", std::nullopt},
      {"1.5h", std::nullopt},
      {"1 h", std::nullopt},
      {" 1h", std::nullopt},
      {"1h ", std::nullopt},
      {"1h30m", std::nullopt},
      {"1hm", std::nullopt},
      {"h", std::nullopt},
      {"+h", std::nullopt},
      {"-h", std::nullopt},
      {"++1h", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1w", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = duration(c.text);
    // Ends the test on a mismatch, so `*c.seconds` below is read only when both sides hold a
    // value.
    ASSERT_EQ(d.has_value(), c.seconds.has_value());
    if (d) {
      EXPECT_EQ(d->count(), *c.seconds);
    }
  }
}

TEST(ConfigDuration, Expand) {
  const std::filesystem::path home = "/home/ann";
  EXPECT_EQ(expand("~", home), "/home/ann");
  EXPECT_EQ(expand("~/", home), "/home/ann/");
  EXPECT_EQ(expand("~/src/x", home), "/home/ann/src/x");
  EXPECT_EQ(expand("~bob/x", home), "~bob/x");
  EXPECT_EQ(expand("", home), "");
  // A tilde counts only as the first character.
  EXPECT_EQ(expand("rel/~/x", home), "rel/~/x");
  EXPECT_EQ(expand("/abs", home), "/abs");
}

}  // namespace
}  // namespace parlox_client::config
